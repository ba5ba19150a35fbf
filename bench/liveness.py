"""Liveness under load: the HTTP API beside nginx, with idle connections held
open, and while a restore waits for a long compression. Run through
bench/liveness.sh, which installs and builds what this needs.

    liveness.py --imgpress BIN --dir BENCH_DIR --wrk WRK --nginx NGINX [--duration S]
"""
import argparse
import asyncio
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from api import fake_tools, make_images, parse_wrk
from server_harness import Server, include_and_wait

# pngquant-mod sleeps 30 s on a path holding "slow"; every other call does
# nothing, so those images end COMPRESS_LARGER at once.
SLOW_TOOL = """#!/bin/sh
case "$*" in *slow*) sleep 30 ;; esac
exit 0
"""


def wrk(bin_, url, conns, duration):
    out = subprocess.run([bin_, "-t", "2", "-c", str(conns), "-d", f"{duration}s", "--latency", url],
                         check=True, capture_output=True, text=True).stdout
    return parse_wrk(out)


def start_nginx(bin_, root, files):
    """nginx serving `files` (name -> bytes) on a free port; returns (process, base URL)."""
    www = os.path.join(root, "www")
    os.makedirs(www, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
    os.chmod(root, 0o755)
    os.chmod(www, 0o755)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = os.path.join(root, "nginx.conf")
    user = "user root;" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""{user}
worker_processes auto;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path {root}/tmp;
  proxy_temp_path {root}/tmp;
  fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp;
  scgi_temp_path {root}/tmp;
  types {{ application/json json; }}
  server {{
    listen 127.0.0.1:{port};
    root {www};
  }}
}}
""")
    proc = subprocess.Popen([bin_, "-c", conf, "-p", root, "-g", "daemon off;"])
    for _ in range(100):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/info.json").read()
            break
        except OSError:
            time.sleep(0.05)
    return proc, f"http://127.0.0.1:{port}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--imgpress", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--images", type=int, default=10000)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--wrk", default="wrk")
    ap.add_argument("--nginx", default="nginx")
    ap.add_argument("--against", action="append", default=[], metavar="LABEL=BIN",
                    help="another imgpress build whose /info and /images rows are measured in the same run")
    args = ap.parse_args()
    against = [tuple(a.split("=", 1)) for a in args.against]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    root = os.path.join(args.dir, "liveness")
    os.makedirs(root, exist_ok=True)
    photos = make_images(os.path.join(args.dir, "api"), args.images)
    tools = os.path.join(root, "tools-slow")
    shutil.rmtree(tools, ignore_errors=True)
    shutil.copytree(fake_tools(os.path.join(args.dir, "api")), tools, symlinks=True)
    os.remove(os.path.join(tools, "pngquant-mod"))
    with open(os.path.join(tools, "pngquant-mod"), "w") as f:
        f.write(SLOW_TOOL)
    os.chmod(os.path.join(tools, "pngquant-mod"), 0o755)
    slow_dir = os.path.join(root, "slow")
    os.makedirs(slow_dir, exist_ok=True)
    with open(os.path.join(photos, "folder-00", "picture-00000.png"), "rb") as f:
        png = f.read()

    cache = os.path.join(root, "cache")
    shutil.rmtree(cache, ignore_errors=True)
    server = Server(args.imgpress, tools, cache, os.path.join(root, "imgpress.log"))
    nginx_root = tempfile.mkdtemp(prefix="imgpress-nginx-")
    nginx = None
    rows, idle_rows, wait_rows, against_rows, others = [], [], [], [], []
    try:
        print(f"including {args.images} images...", file=sys.stderr, flush=True)
        asyncio.run(include_and_wait(server, [photos]))
        with urllib.request.urlopen(server.base + "/images") as r:
            images_body = r.read()
        with urllib.request.urlopen(server.base + "/info") as r:
            info_body = r.read()
        nginx, nbase = start_nginx(args.nginx, nginx_root, {"info.json": info_body, "images.json": images_body})

        others = []
        for label, binary in against:
            print(f"including {args.images} images in {label}...", file=sys.stderr, flush=True)
            other_cache = os.path.join(root, "cache-" + label.replace("/", "_"))
            shutil.rmtree(other_cache, ignore_errors=True)
            other = Server(binary, tools, other_cache, os.path.join(root, "imgpress-" + label.replace("/", "_") + ".log"))
            others.append((label, other))
            asyncio.run(include_and_wait(other, [photos]))
        for route, static in [("/info", "/info.json"), ("/images", "/images.json")]:
            for conns in [2, 64]:
                print(f"wrk {route} on {conns} connections...", file=sys.stderr, flush=True)
                ours = wrk(args.wrk, server.base + route, conns, args.duration)
                theirs = wrk(args.wrk, nbase + static, conns, args.duration)
                rows.append((route, conns, ours, theirs))
                for label, other in others:
                    against_rows.append((label, route, conns, wrk(args.wrk, other.base + route, conns, args.duration),
                                         ours, theirs))
        for _, other in others:
            other.stop()
        others = []

        print("holding 1,000 idle connections...", file=sys.stderr, flush=True)
        host, port = server.base.split("//")[1].split(":")
        idle = []
        for i in range(1000):
            s = socket.create_connection((host, int(port)))
            if i % 2 == 0:
                s.sendall(b"GET /info HTTP/1.1\r\n")  # a head that never ends
            idle.append(s)
        idle_rows.append(("/info", 64, wrk(args.wrk, server.base + "/info", 64, args.duration), server.threads()))
        for s in idle:
            s.close()

        print("GET /images with nothing waiting...", file=sys.stderr, flush=True)
        base = wrk(args.wrk, server.base + "/images", 2, args.duration)
        with open(os.path.join(slow_dir, "slow.png"), "wb") as f:
            f.write(png)
        req = urllib.request.Request(server.base + "/include", json.dumps({"paths": [slow_dir]}).encode(), method="POST")
        slow_id = json.loads(urllib.request.urlopen(req).read())["files"][0]["id"]
        time.sleep(1)  # the dispatcher starts it within 100 ms; the tool then sleeps 30 s
        restore_done = []

        def restore():
            r = urllib.request.Request(server.base + "/restore", json.dumps({"ids": [slow_id]}).encode(),
                                       method="POST")
            t = time.monotonic()
            urllib.request.urlopen(r, timeout=120).read()
            restore_done.append(time.monotonic() - t)

        th = threading.Thread(target=restore)
        th.start()
        time.sleep(0.5)
        print("GET /images while a restore waits for a 30 s compression...", file=sys.stderr, flush=True)
        waiting = wrk(args.wrk, server.base + "/images", 2, args.duration)
        still_waiting = not restore_done
        th.join()
        wait_rows = [("nothing waiting", base, True), ("restore waiting", waiting, still_waiting)]
        restore_secs = restore_done[0] if restore_done else float("nan")
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(nginx_root, ignore_errors=True)
        server.stop()
        for _, other in others:
            other.stop()

    print()
    print(f"{args.images} images; answers: /info {len(info_body)} bytes, /images {len(images_body)} bytes; "
          f"wrk 2 threads, {args.duration} s per case, keep-alive, {os.cpu_count()} cores shared")
    print()
    print("route     conns |  imgpress req/s   p50 ms   p99 ms |  nginx req/s   p50 ms   p99 ms | ratio")
    for route, conns, (rps, pct, n, err), (nrps, npct, nn, nerr) in rows:
        print(f"{route:9s} {conns:5d} | {rps:15.1f} {pct['50'] * 1e3:8.2f} {pct['99'] * 1e3:8.2f} | "
              f"{nrps:12.1f} {npct['50'] * 1e3:8.2f} {npct['99'] * 1e3:8.2f} | {rps / nrps:5.2f}x"
              f"{'  errors: ' + err if err else ''}{'  nginx errors: ' + nerr if nerr else ''}")
    if against_rows:
        print()
        print("earlier build      route     conns |  its req/s   p50 ms   p99 ms | this build / it | its / nginx")
        for label, route, conns, (rps, pct, n, err), ours, theirs in against_rows:
            print(f"{label[:18]:18s} {route:9s} {conns:5d} | {rps:10.1f} {pct['50'] * 1e3:8.2f} {pct['99'] * 1e3:8.2f} | "
                  f"{ours[0] / rps:14.2f}x | {rps / theirs[0]:10.2f}x{'  errors: ' + err if err else ''}")
    print()
    for route, conns, (rps, pct, n, err), threads in idle_rows:
        print(f"with 1,000 idle connections open: {route} on {conns} connections {rps:.1f} req/s, "
              f"p50 {pct['50'] * 1e3:.2f} ms, p99 {pct['99'] * 1e3:.2f} ms; server threads {threads}"
              f"{'  errors: ' + err if err else ''}")
    print()
    for name, (rps, pct, n, err), valid in wait_rows:
        print(f"GET /images, 2 connections, {name:16s}: {rps:8.1f} req/s, p50 {pct['50'] * 1e3:7.2f} ms, "
              f"p99 {pct['99'] * 1e3:7.2f} ms{'' if valid else '  (the restore ended during the run)'}")
    b, w = wait_rows[0][1][1]['50'], wait_rows[1][1][1]['50']
    print(f"p50 with a restore waiting / with nothing waiting: {w / b:.2f}x (target <= 2x); "
          f"the restore answered after {restore_secs:.1f} s")


if __name__ == "__main__":
    main()
