"""Compression throughput: imgpress against the same tools run directly.

Run through bench/throughput.sh, which installs and builds what this needs.

    throughput.py --imgpress BIN --tools DIR --dir BENCH_DIR [--rounds N]

Makes a corpus of photo-like PNG, JPEG and GIF files once under
BENCH_DIR/throughput/corpus, then per round, on fresh copies of it:
  server: starts imgpress with a new cache directory, connects a WebSocket
          client, posts the folder to /include and waits for one result
          event per image; wall time from the post to the last result;
  direct: runs bench/direct_compress.sh (the server's tool command lines)
          on every file with `xargs -P $(nproc)`; wall time of xargs.
Prints the wall times, their ratio, the bytes saved per format by each,
the CPU time each spent and the server's peak resident set (VmHWM).
"""
import argparse
import asyncio
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

from server_harness import Server, include_and_wait, RESULT_EVENTS

HERE = os.path.dirname(os.path.abspath(__file__))
CONVERT = "/usr/bin/convert-im6.q16" if os.path.exists("/usr/bin/convert-im6.q16") else "convert"
CORPUS_VERSION = "3"

# (width, height) by megapixels, 4:3.
SIZES = {1.0: (1152, 864), 1.2: (1280, 960), 1.5: (1440, 1080), 2.0: (1632, 1224), 3.0: (2048, 1536),
         4.0: (2304, 1728), 6.0: (3000, 2000), 8.0: (3264, 2448), 12.0: (4000, 3000)}

# (format, megapixels, how many). Mostly small pictures and a few large ones:
# pngquant takes 3-4 s of CPU per megapixel on these photo-like pictures, so
# the PNGs stay at 4 MP and below to keep a round within a minute or two.
PLAN = [
    ("jpg", 1.0, 4), ("jpg", 1.2, 3), ("jpg", 1.5, 3), ("jpg", 2.0, 3), ("jpg", 3.0, 3),
    ("jpg", 6.0, 2), ("jpg", 8.0, 1), ("jpg", 12.0, 1),
    ("png", 1.0, 5), ("png", 1.2, 4), ("png", 1.5, 2), ("png", 2.0, 2), ("png", 4.0, 1),
    ("gif", 1.0, 4), ("gif", 1.2, 2), ("gif", 1.5, 2), ("gif", 2.0, 1), ("gif", 3.0, 1),
    ("gif", 6.0, 1), ("gif", 12.0, 1),
]

PALETTES = [("#556b2f", "#d8c8a0"), ("#1d3557", "#f1faee"), ("#6d2e46", "#f4d35e"), ("#2a4d14", "#c9e4ca"),
            ("#3c2a21", "#e5e5cb"), ("#0b3954", "#ff6663"), ("#5f0f40", "#fb8b24"), ("#264653", "#e9c46a")]


def corpus_plan():
    """The corpus as a list of (relative path, format, w, h, seed, options)."""
    rng = random.Random(20240601)
    items = []
    for fmt, mp, n in PLAN:
        for _ in range(n):
            items.append((fmt, mp))
    rng.shuffle(items)
    out = []
    for i, (fmt, mp) in enumerate(items):
        w, h = SIZES[mp]
        if rng.random() < 0.3:
            w, h = h, w  # portrait
        folder = ("trip", "home", "work")[i % 3]
        opts = {
            "palette": PALETTES[rng.randrange(len(PALETTES))],
            "quality": rng.choice([88, 90, 92, 95]),
            "sampling": rng.choice(["2x2", "2x2", "1x1"]),
            # About half of the PNGs carry gAMA/cHRM (ImageMagick's default),
            # which makes the server pick advdef; the others are stripped
            # (advpng). Two have an alpha channel.
            "strip": rng.random() < 0.5,
            "alpha": fmt == "png" and rng.random() < 0.15,
            "grain": rng.choice([0.25, 0.35, 0.45]),
        }
        out.append((f"{folder}/img-{i:02d}.{fmt}", fmt, w, h, 1000 + i, opts))
    return out


def make_picture(path, fmt, w, h, seed, o):
    """A photo-like picture: a soft fractal landscape blended with a sky-like
    gradient and a vignette, with sensor-like grain."""
    c0, c1 = o["palette"]
    cmd = [CONVERT, "-seed", str(seed), "-size", f"{w}x{h}", f"plasma:{c0}-{c1}", "-blur", "0x2",
           "(", "-size", f"{w}x{h}", f"gradient:{c1}-{c0}", ")", "-compose", "softlight", "-composite",
           "(", "-size", f"{w}x{h}", "radial-gradient:white-gray30", ")", "-compose", "multiply", "-composite",
           "-attenuate", str(o["grain"]), "+noise", "Gaussian", "-depth", "8"]
    if fmt == "jpg":
        cmd += ["-quality", str(o["quality"]), "-sampling-factor", o["sampling"]]
    if fmt == "png":
        if o["alpha"]:
            cmd += ["(", "-size", f"{w}x{h}", "radial-gradient:white-black", ")", "-alpha", "off",
                    "-compose", "copy_opacity", "-composite"]
        if o["strip"]:
            cmd += ["-strip"]
    cmd.append(path)
    subprocess.run(cmd, check=True)


def ensure_corpus(root):
    corpus = os.path.join(root, "corpus")
    stamp = os.path.join(root, "corpus.done")
    plan = corpus_plan()
    if os.path.exists(stamp) and open(stamp).read().strip() == CORPUS_VERSION:
        return corpus, plan
    shutil.rmtree(corpus, ignore_errors=True)
    for rel, *_ in plan:
        os.makedirs(os.path.dirname(os.path.join(corpus, rel)), exist_ok=True)
    print(f"generating {len(plan)} pictures under {corpus} (once; a few minutes)...", file=sys.stderr, flush=True)
    t = time.monotonic()
    # Largest first, so the two workers end together.
    order = sorted(plan, key=lambda p: -p[2] * p[3])
    with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        list(pool.map(lambda p: make_picture(os.path.join(corpus, p[0]), *p[1:]), order))
    with open(stamp, "w") as f:
        f.write(CORPUS_VERSION + "\n")
    print(f"  done in {time.monotonic() - t:.0f} s", file=sys.stderr, flush=True)
    return corpus, plan


def sizes_of(top, plan):
    return {rel: os.path.getsize(os.path.join(top, rel)) for rel, *_ in plan}


def fresh_copy(corpus, dst):
    shutil.rmtree(dst, ignore_errors=True)
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    subprocess.run(["cp", "-r", corpus, dst], check=True)
    subprocess.run(["sync"], check=True)


def run_server(args, corpus, plan, work, binary=None):
    photos = os.path.join(work, "server", "photos")
    fresh_copy(corpus, photos)
    cache = os.path.join(work, "server", "cache")
    shutil.rmtree(cache, ignore_errors=True)
    server = Server(binary or args.imgpress, args.tools, cache, os.path.join(work, "server", "imgpress.log"))
    try:
        files, events, t0, t1 = asyncio.run(include_and_wait(server, [photos]))
        rss = server.peak_rss_mib()
        own_cpu, tools_cpu = server.cpu_seconds()
        threads = server.threads()
    finally:
        server.stop()
    # Concurrency seen from the events: workers between start and result.
    marks = []
    failed = {}
    for i, evs in events.items():
        start = next((t for t, e in evs if e["event"] == "COMPRESS_START"), None)
        end = next((t for t, e in evs if e["event"] in RESULT_EVENTS), None)
        res = next((e for _, e in evs if e["event"] in RESULT_EVENTS), None)
        if res and res["event"] == "COMPRESS_FAILED":
            failed[res.get("error", "?")] = failed.get(res.get("error", "?"), 0) + 1
        if start is not None and end is not None:
            marks += [(start, 1), (end, -1)]
    running = peak = 0
    for _, d in sorted(marks):
        running += d
        peak = max(peak, running)
    first_start = min((t for t, _ in marks), default=t0) - t0
    return {
        "wall": t1 - t0, "sizes": sizes_of(photos, plan), "rss": rss, "own_cpu": own_cpu,
        "tools_cpu": tools_cpu, "images": len(files), "peak_workers": peak, "first_start": first_start,
        "failed": failed, "threads": threads,
    }


def run_direct(args, corpus, plan, work):
    photos = os.path.join(work, "direct", "photos")
    fresh_copy(corpus, photos)
    paths = sorted(os.path.join(photos, rel) for rel, *_ in plan)
    env = dict(os.environ, TOOLS=args.tools, CORPUS=corpus, ROOT=photos, PYTHON=sys.executable)
    before = os.times()
    t0 = time.monotonic()
    subprocess.run(["xargs", "-0", "-n", "1", "-P", str(args.direct_jobs), "sh",
                    os.path.join(HERE, "direct_compress.sh")],
                   input=b"\0".join(p.encode() for p in paths), env=env, check=True)
    wall = time.monotonic() - t0
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return {"wall": wall, "sizes": sizes_of(photos, plan), "tools_cpu": cpu}


def mib(n):
    return n / (1 << 20)


def report(args, plan, original, rounds, root):
    fmts = ["jpg", "png", "gif"]
    names = {"jpg": "JPEG", "png": "PNG", "gif": "GIF"}
    count = {f: sum(1 for p in plan if p[1] == f) for f in fmts}
    mp = sum(p[2] * p[3] for p in plan) / 1e6
    print()
    print(f"corpus: {len(plan)} images ({', '.join(f'{count[f]} {names[f]}' for f in fmts)}), "
          f"{mp:.1f} megapixels, {mib(sum(original.values())):.1f} MiB, in {root}/corpus")
    print(f"cores: {os.cpu_count()}; server workers at most {os.cpu_count() + 1}; direct: xargs -P {args.direct_jobs}")
    print()
    print("round   server s   direct s   server/direct   server CPU s (own + tools)   direct CPU s   "
          "peak workers   first start ms")
    for n, (s, d) in enumerate(rounds, 1):
        print(f"{n:5d}   {s['wall']:8.2f}   {d['wall']:8.2f}   {s['wall'] / d['wall']:13.3f}   "
              f"{s['own_cpu'] + s['tools_cpu']:12.1f} ({s['own_cpu']:.2f} + {s['tools_cpu']:.1f})   "
              f"{d['tools_cpu']:12.1f}   {s['peak_workers']:12d}   {s['first_start'] * 1000:14.0f}")
    ratios = [s["wall"] / d["wall"] for s, d in rounds]
    ratio = statistics.median(ratios)
    sw = statistics.median(s["wall"] for s, _ in rounds)
    dw = statistics.median(d["wall"] for _, d in rounds)
    print()
    print(f"wall time: server {sw:.2f} s, direct {dw:.2f} s; server/direct {ratio:.3f} "
          f"(target <= 1.05: {'met' if ratio <= 1.05 else 'MISSED'})" + (" (medians)" if len(rounds) > 1 else ""))
    print()
    s, d = rounds[-1]
    print("bytes saved (last round)   files     original        server saved           direct saved")
    for f in fmts + ["all"]:
        rels = [p[0] for p in plan if f == "all" or p[1] == f]
        o = sum(original[r] for r in rels)
        ss = o - sum(s["sizes"][r] for r in rels)
        ds = o - sum(d["sizes"][r] for r in rels)
        label = names.get(f, "all")
        print(f"{label:26s} {len(rels):6d} {o:12d} {ss:12d} {100 * ss / o:6.1f}%  {ds:12d} {100 * ds / o:6.1f}%")
    same_s = sum(1 for r in original if s["sizes"][r] >= original[r])
    same_d = sum(1 for r in original if d["sizes"][r] >= original[r])
    print(f"left as they were (not smaller or failed): server {same_s}, direct {same_d}; "
          f"server failure events: {s['failed'] or 'none'}")
    print()
    rss = max(s["rss"] for s, _ in rounds)
    print(f"server peak memory (VmHWM, tools not counted): {rss:.1f} MiB "
          f"(target < 64 MiB: {'met' if rss < 64 else 'MISSED'}); threads at the end: {s['threads']}")


def report_against(against, rounds, others):
    """Wall times of the other builds beside this one's, round by round."""
    print()
    labels = [label for label, _ in against]
    print("round   this s " + "".join(f"  {label[:14]:>14s} s  this/it" for label in labels))
    for n, ((s, _), o) in enumerate(zip(rounds, others), 1):
        print(f"{n:5d} {s['wall']:8.2f} " + "".join(f"  {o[label]['wall']:16.2f}  {s['wall'] / o[label]['wall']:7.3f}"
                                           for label in labels))
    for label in labels:
        ratio = statistics.median(s["wall"] / o[label]["wall"] for (s, _), o in zip(rounds, others))
        cpu = statistics.median(o[label]["own_cpu"] for o in others)
        same = all(s["sizes"] == o[label]["sizes"] for (s, _), o in zip(rounds, others))
        print(f"this build / {label}: {ratio:.3f} (median of the rounds' ratios); its own CPU {cpu:.2f} s against "
              f"{statistics.median(s['own_cpu'] for s, _ in rounds):.2f} s; files {'the same' if same else 'DIFFER'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--imgpress", required=True)
    ap.add_argument("--tools", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--direct-jobs", type=int, default=os.cpu_count() or 1,
                    help="xargs -P for the direct run (default: the number of cores)")
    ap.add_argument("--against", action="append", default=[], metavar="LABEL=BIN",
                    help="another imgpress build run in the same rounds, e.g. an earlier revision")
    args = ap.parse_args()
    against = [tuple(a.split("=", 1)) for a in args.against]
    root = os.path.join(args.dir, "throughput")
    corpus, plan = ensure_corpus(root)
    original = sizes_of(corpus, plan)
    work = os.path.join(root, "run")
    rounds, others = [], []
    for n in range(args.rounds):
        # Rotate which goes first, so none always gets a cooler machine.
        kinds = ["server", "direct"] + [label for label, _ in against]
        order = kinds[n % len(kinds):] + kinds[:n % len(kinds)]
        got = {}
        for what in order:
            print(f"round {n + 1}: {what}...", file=sys.stderr, flush=True)
            if what == "direct":
                got[what] = run_direct(args, corpus, plan, work)
            else:
                got[what] = run_server(args, corpus, plan, work, dict(against).get(what))
        rounds.append((got["server"], got["direct"]))
        others.append({label: got[label] for label, _ in against})
    report(args, plan, original, rounds, root)
    if against:
        report_against(against, rounds, others)


if __name__ == "__main__":
    main()
