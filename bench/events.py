"""Event latency: how long a compression result takes to reach 50 connected
WebSocket clients. Run through bench/events.sh, which installs and builds
what this needs.

    events.py --imgpress BIN --dir BENCH_DIR [--clients 50] [--images 300]

The server gets a tool directory of fake tools: the quantiser does nothing,
the recompressor sleeps 10-90 ms, cuts 16 bytes off the file (so the result
is a success) and, as the last thing before it exits, writes the time of day
to a stamp file named after the image. The clients are plain sockets read
through epoll in this one process, each frame stamped with the time of day
as soon as recv() returns. For every result event and every client:

  tool exit -> arrival   the stamp file's time to the frame's arrival;
  tool exit -> log line  the stamp to the server's "~~>" log line of the
                         event (millisecond resolution: the server's own part);
  spread                 per event, the last client's arrival less the first.
"""
import argparse
import base64
import datetime
import json
import os
import re
import select
import shutil
import socket
import statistics
import struct
import threading
import time

from server_harness import Server, RESULT_EVENTS

FAKE_RECOMPRESSOR = """#!/bin/sh
# A stand-in for advpng/advdef: called as NAME -z -3 FILE.
f=$3
sleep 0.0$(( $$ % 9 + 1 ))
truncate -s -16 "$f"
date +%s.%N >"{stamps}/$(basename "$f")"
"""


def tiny_png(seed, w=24, h=24):
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + b"".join(bytes(((x * 7 + seed) % 256, (y * 11) % 256, 90)) for x in range(w))
                   for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


class Client:
    """One WebSocket client on a blocking-handshake, then non-blocking socket."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Origin: http://127.0.0.1\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            part = self.sock.recv(4096)
            if not part:
                raise RuntimeError("the server closed the WebSocket handshake")
            head += part
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status + b" ":
            raise RuntimeError(f"handshake refused: {status!r}")
        self.buf = head.split(b"\r\n\r\n", 1)[1]
        self.sock.setblocking(False)
        self.arrivals = []  # (time of day, event)

    def read(self):
        now = None
        while True:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                break
            if now is None:
                now = time.time()
            if not data:
                raise RuntimeError("the server closed a WebSocket")
            self.buf += data
        self.parse(now)

    def parse(self, now):
        b = self.buf
        while len(b) >= 2:
            opcode = b[0] & 0x0F
            n = b[1] & 0x7F
            at = 2
            if n == 126:
                if len(b) < 4:
                    break
                n = struct.unpack(">H", b[2:4])[0]
                at = 4
            elif n == 127:
                if len(b) < 10:
                    break
                n = struct.unpack(">Q", b[2:10])[0]
                at = 10
            if len(b) < at + n:
                break
            if opcode == 1:
                self.arrivals.append((now, json.loads(b[at:at + n])))
            b = b[at + n:]
        self.buf = b


def log_times(log_path):
    """{(event, id): time of day} from the server's "~~>" log lines."""
    today = datetime.date.today()
    out = {}
    pat = re.compile(r"(\d\d):(\d\d):(\d\d)\.(\d{3}) .*~~> map\[(.*)\]")
    with open(log_path, errors="replace") as f:
        for line in f:
            m = pat.search(line)
            if not m:
                continue
            fields = dict(kv.split(":", 1) for kv in m.group(5).split(" "))
            t = datetime.datetime(today.year, today.month, today.day, int(m.group(1)), int(m.group(2)),
                                  int(m.group(3)), int(m.group(4)) * 1000).timestamp()
            out[(fields["event"], fields["id"])] = t
    return out


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def line(name, values):
    ms = [v * 1000 for v in values]
    return (f"{name:34s} {len(ms):7d} {statistics.median(ms):9.2f} {pct(ms, 90):9.2f} {pct(ms, 99):9.2f} "
            f"{max(ms):9.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--imgpress", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--images", type=int, default=300)
    args = ap.parse_args()
    root = os.path.join(args.dir, "events")
    shutil.rmtree(root, ignore_errors=True)
    photos, stamps, tools, cache = (os.path.join(root, d) for d in ("photos", "stamps", "tools", "cache"))
    for d in (photos, stamps, tools):
        os.makedirs(d)
    for i in range(args.images):
        with open(os.path.join(photos, f"picture-{i:04d}.png"), "wb") as f:
            f.write(tiny_png(i))
    script = FAKE_RECOMPRESSOR.replace("{stamps}", stamps)
    for name in ("advpng", "advdef"):
        with open(os.path.join(tools, name), "w") as f:
            f.write(script)
        os.chmod(os.path.join(tools, name), 0o755)
    for name in ("pngquant-mod", "cjpeg-mod", "gifsicle"):
        os.symlink("/bin/true", os.path.join(tools, name))

    log = os.path.join(root, "imgpress.log")
    server = Server(args.imgpress, tools, cache, log)
    try:
        clients = [Client(server.port) for _ in range(args.clients)]
        time.sleep(0.3)  # every session registered with the broadcaster
        ep = select.epoll()
        by_fd = {}
        for c in clients:
            ep.register(c.sock.fileno(), select.EPOLLIN)
            by_fd[c.sock.fileno()] = c
        answer = {}
        poster = threading.Thread(target=lambda: answer.update(server.post("/include", {"paths": [photos]})))
        t0 = time.monotonic()
        poster.start()
        want = args.images * 2  # a start and a result per image
        deadline = time.monotonic() + 600
        while any(len(c.arrivals) < want for c in clients):
            if time.monotonic() > deadline:
                raise RuntimeError("timed out waiting for events")
            for fd, _ in ep.poll(1.0):
                by_fd[fd].read()
        wall = time.monotonic() - t0
        poster.join()
        rss = server.peak_rss_mib()
    finally:
        server.stop()

    id_to_name = {f["id"]: os.path.basename(f["path"]) for f in answer["files"]}
    logged = log_times(log)
    exit_to_arrival, exit_to_log, log_to_arrival, first, spread, start_spread = [], [], [], [], [], []
    outcomes = {}
    per_event = {}
    for c in clients:
        for t, e in c.arrivals:
            per_event.setdefault((e["event"], e["id"]), []).append(t)
    for (kind, i), times in per_event.items():
        if kind == "COMPRESS_START":
            start_spread.append(max(times) - min(times))
            continue
        outcomes[kind] = outcomes.get(kind, 0) + 1
        spread.append(max(times) - min(times))
        stamp_file = os.path.join(stamps, id_to_name[i])
        if kind not in RESULT_EVENTS or not os.path.exists(stamp_file):
            continue
        stamp = float(open(stamp_file).read())
        exit_to_arrival += [t - stamp for t in times]
        first.append(min(times) - stamp)
        if (kind, i) in logged:
            exit_to_log.append(logged[(kind, i)] - stamp)
            log_to_arrival += [t - logged[(kind, i)] for t in times]

    print()
    print(f"{args.clients} WebSocket clients, {args.images} images, {len(per_event)} events "
          f"({', '.join(f'{v} {k}' for k, v in sorted(outcomes.items()))} and their starts), "
          f"{wall:.1f} s from the include to the last arrival; {os.cpu_count()} cores")
    print()
    print(f"{'milliseconds':34s} {'samples':>7s} {'median':>9s} {'p90':>9s} {'p99':>9s} {'max':>9s}")
    print(line("tool exit -> arrival, all clients", exit_to_arrival))
    print(line("tool exit -> first client", first))
    print(line("spread, result (last - first)", spread))
    print(line("spread, start (last - first)", start_spread))
    if exit_to_log:
        print(line("tool exit -> server log line (1ms)", exit_to_log))
        print(line("server log line -> arrival (1ms)", log_to_arrival))
    print()
    print(f"server peak memory (VmHWM): {rss:.1f} MiB")


if __name__ == "__main__":
    main()
