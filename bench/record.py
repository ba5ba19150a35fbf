#!/usr/bin/python3
"""The durable record, measured (see bench/README.md, "record").

1. Recognition: N small PNGs (default 1,000) are compressed by fake tools
   that halve a file and count their runs; the server is killed and started
   again on the same cache directory, the folder is included again, and the
   time from /include to the last COMPRESS_SUCCESS is printed with the number
   of tool runs in the second run (must be 0).
2. /include of M files (default 20,000): the time of the POST /include round
   trip on a fresh cache directory, tools that exit at once.
"""
import argparse
import asyncio
import os
import shutil
import tempfile
import time

from server_harness import Server, include_and_wait

TOOL = """#!/bin/sh
echo "$0" >> "{calls}"
last=""
for a in "$@"; do case "$a" in /*) [ -z "$last" ] && last="$a" ;; esac; done
[ -n "{mode}" ] && exit 3
size=$(wc -c < "$last"); head -c $((size / 2)) "$last" > "$last.h"; cat "$last.h" > "$last"; rm -f "$last.h"
"""

PNG = b"\x89PNG\r\n\x1a\n" + b"\0\0\0\x0dIHDR" + b"\1" * 13 + b"\0" * 4 + b"\0\0\x01\x90IDAT" + b"d" * 400 + b"\0" * 4


def tools(root, calls, mode=""):
    os.makedirs(root)
    for name in ("advpng", "advdef", "pngquant-mod", "cjpeg-mod", "gifsicle"):
        path = os.path.join(root, name)
        with open(path, "w") as f:
            f.write(TOOL.format(calls=calls, mode=mode))
        os.chmod(path, 0o755)
    return root


def runs(calls):
    try:
        with open(calls) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


def folder(root, n):
    for i in range(n):
        d = os.path.join(root, "d%03d" % (i // 1000))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "i%05d.png" % i), "wb") as f:
            f.write(PNG + i.to_bytes(4, "big"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--imgpress", required=True)
    ap.add_argument("--recognise", type=int, default=1000)
    ap.add_argument("--include", type=int, default=20000)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="imgpress-bench-record-")
    try:
        calls = os.path.join(work, "calls.log")
        bin_dir = tools(os.path.join(work, "bin"), calls)
        photos, cache = os.path.join(work, "photos"), os.path.join(work, "cache")
        folder(photos, args.recognise)
        server = Server(args.imgpress, bin_dir, cache, os.path.join(work, "log1.txt"))
        files, events, t0, t1 = asyncio.run(include_and_wait(server, [photos]))
        first = runs(calls)
        server.proc.kill()
        server.proc.wait()
        server.log.close()
        print(f"first run: {len(files)} images compressed in {t1 - t0:.2f} s, {first} tool runs")

        t = time.monotonic()
        server = Server(args.imgpress, bin_dir, cache, os.path.join(work, "log2.txt"))
        started = time.monotonic() - t
        files, events, t0, t1 = asyncio.run(include_and_wait(server, [photos]))
        ok = sum(1 for evs in events.values() if any(e["event"] == "COMPRESS_SUCCESS" for _, e in evs))
        server.stop()
        print(f"after a kill and restart (start {started:.2f} s): {ok} of {len(files)} recognised in "
              f"{t1 - t0:.2f} s from /include to the last COMPRESS_SUCCESS; tool runs: {runs(calls) - first}")

        many = os.path.join(work, "many")
        folder(many, args.include)
        idle = tools(os.path.join(work, "bin-idle"), os.path.join(work, "idle.log"), mode="fail")
        server = Server(args.imgpress, idle, os.path.join(work, "cache2"), os.path.join(work, "log3.txt"))
        t = time.monotonic()
        answer = server.post("/include", {"paths": [many]})
        took = time.monotonic() - t
        server.stop()
        print(f"/include of {len(answer['files'])} files: {took:.2f} s")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
