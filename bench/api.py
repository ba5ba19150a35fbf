"""API speed: wrk against GET /info and GET /images with 10,000 images
registered. Run through bench/api.sh, which installs and builds what this
needs.

    api.py --imgpress BIN --dir BENCH_DIR [--images N] [--duration S]

Makes N copies of one small PNG in folders of 1,000 under
BENCH_DIR/api/photos, gives the server a tool directory in which every tool
is /bin/true (nothing is compressed: each image ends COMPRESS_LARGER and is
put back), includes them all, waits for every result event, then runs
`wrk --latency` with 2 threads on 2 and on 64 connections against each
route and prints requests per second and latency percentiles.
"""
import argparse
import asyncio
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import urllib.request
import zlib

from server_harness import Server, include_and_wait

TOOL_NAMES = ["advpng", "advdef", "pngquant-mod", "cjpeg-mod", "gifsicle"]


def tiny_png(w=16, h=16):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + b"".join(bytes((x * 16 % 256, y * 16 % 256, 128)) for x in range(w)) for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def make_images(root, n):
    photos = os.path.join(root, "photos")
    stamp = os.path.join(root, f"photos.{n}.done")
    if not os.path.exists(stamp):
        shutil.rmtree(photos, ignore_errors=True)
        data = tiny_png()
        for i in range(n):
            d = os.path.join(photos, f"folder-{i // 1000:02d}")
            if i % 1000 == 0:
                os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, f"picture-{i:05d}.png"), "wb") as f:
                f.write(data)
        for old in os.listdir(root):
            if old.startswith("photos.") and old.endswith(".done"):
                os.remove(os.path.join(root, old))
        open(stamp, "w").close()
    return photos


def fake_tools(root):
    tools = os.path.join(root, "tools-true")
    os.makedirs(tools, exist_ok=True)
    for name in TOOL_NAMES:
        p = os.path.join(tools, name)
        if os.path.lexists(p):
            os.remove(p)
        os.symlink("/bin/true", p)
    return tools


def parse_wrk(out):
    def seconds(text):
        m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
        v, unit = float(m.group(1)), m.group(2)
        return v * {"us": 1e-6, "ms": 1e-3, "s": 1, "m": 60}[unit]
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    pct = {p: seconds(v) for p, v in re.findall(r"^\s+(50|75|90|99)%\s+(\S+)", out, re.M)}
    errors = re.search(r"Socket errors:.*|Non-2xx.*", out)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    return rps, pct, requests, errors.group(0).strip() if errors else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--imgpress", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--images", type=int, default=10000)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--wrk", default="wrk")
    args = ap.parse_args()
    root = os.path.join(args.dir, "api")
    os.makedirs(root, exist_ok=True)
    photos = make_images(root, args.images)
    tools = fake_tools(root)
    cache = os.path.join(root, "cache")
    shutil.rmtree(cache, ignore_errors=True)
    server = Server(args.imgpress, tools, cache, os.path.join(root, "imgpress.log"))
    try:
        print(f"including {args.images} images (tools that do nothing)...", file=sys.stderr, flush=True)
        t = time.monotonic()
        files, events, t0, t1 = asyncio.run(include_and_wait(server, [photos]))
        settle = time.monotonic() - t
        results = {}
        for evs in events.values():
            for _, e in evs:
                if e["event"] != "COMPRESS_START":
                    key = e.get("error", e["event"])
                    results[key] = results.get(key, 0) + 1
        with urllib.request.urlopen(server.base + "/images") as r:
            images_bytes = len(r.read())
        with urllib.request.urlopen(server.base + "/info") as r:
            info_bytes = len(r.read())
        rss_before = server.peak_rss_mib()
        rows = []
        for route in ["/info", "/images"]:
            for conns in [2, 64]:
                print(f"wrk {route} on {conns} connections, {args.duration} s...", file=sys.stderr, flush=True)
                cmd = [args.wrk, "-t", "2", "-c", str(conns), "-d", f"{args.duration}s", "--latency",
                       server.base + route]
                out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
                rows.append((route, conns) + parse_wrk(out))
        rss = server.peak_rss_mib()
        threads = server.threads()
    finally:
        server.stop()

    print()
    print(f"{len(files)} images registered in {settle:.1f} s (include, then every compression ended: "
          f"{', '.join(f'{v} {k}' for k, v in sorted(results.items()))})")
    print(f"answer sizes: /info {info_bytes} bytes, /images {images_bytes} bytes")
    print(f"wrk: 2 threads, {args.duration} s per case, keep-alive connections to 127.0.0.1, on {os.cpu_count()} cores "
          "shared with the server")
    print()
    print("route     connections   requests/s      p50 ms      p90 ms      p99 ms   requests   errors")
    for route, conns, rps, pct, n, err in rows:
        print(f"{route:9s} {conns:11d} {rps:12.1f} {pct['50'] * 1e3:11.2f} {pct['90'] * 1e3:11.2f} "
              f"{pct['99'] * 1e3:11.2f} {n:10d}   {err or 'none'}")
    print()
    print(f"server peak memory (VmHWM): {rss_before:.1f} MiB after the include, {rss:.1f} MiB after wrk; "
          f"threads at the end: {threads}")


if __name__ == "__main__":
    main()
