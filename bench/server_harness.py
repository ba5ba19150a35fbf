"""Helpers shared by the server benchmarks: start imgpress on a free
loopback port, talk to its HTTP API, follow its WebSocket events, and read
its memory and CPU figures from /proc."""
import asyncio
import json
import os
import socket
import subprocess
import time
import urllib.request

import websockets

ORIGIN = "http://127.0.0.1"
RESULT_EVENTS = ("COMPRESS_SUCCESS", "COMPRESS_FAILED")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One imgpress process; its log goes to `log_path`."""

    def __init__(self, binary, tools, cache_dir, log_path, port=None):
        self.port = port or free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        os.makedirs(cache_dir, exist_ok=True)
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            [binary, "-port", str(self.port), "-binDir", tools, "-cacheDir", cache_dir],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"imgpress ended with status {self.proc.returncode}; see {log_path}")
            try:
                self.get("/info")
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=60) as r:
            return json.loads(r.read())

    def post(self, path, body):
        req = urllib.request.Request(self.base + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.loads(r.read())

    def ws_url(self):
        return f"ws://127.0.0.1:{self.port}/ws"

    def connect(self):
        """A websockets client connection (an awaitable)."""
        return websockets.connect(self.ws_url(), origin=ORIGIN, ping_interval=None, max_queue=None,
                                  close_timeout=1)

    def status(self):
        """The fields of /proc/PID/status, values as text."""
        out = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                out[key] = value.strip()
        return out

    def peak_rss_mib(self):
        return int(self.status()["VmHWM"].split()[0]) / 1024

    def cpu_seconds(self):
        """(own user+sys, reaped children's user+sys) in seconds."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        # after the ")" field 3 (state) is index 0: utime=14, stime=15,
        # cutime=16, cstime=17 in proc(5) numbering.
        utime, stime, cutime, cstime = (int(fields[i - 3]) for i in (14, 15, 16, 17))
        return (utime + stime) / tick, (cutime + cstime) / tick

    def threads(self):
        return int(self.status()["Threads"])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


async def include_and_wait(server, paths, timeout=3600):
    """Connects one WebSocket client, posts `paths` to /include and waits for
    one result event per image the answer lists. Returns (answer files,
    {id: [(monotonic time, event dict), ...]}, time of the post, time of the
    last result)."""
    events = {}
    async with server.connect() as ws:
        loop = asyncio.get_running_loop()
        t0 = time.monotonic()
        post = loop.run_in_executor(None, server.post, "/include", {"paths": paths})
        files = None
        pending = None
        last = t0
        while True:
            if files is None and post.done():
                files = post.result()["files"]
                pending = {f["id"] for f in files}
                for i, evs in events.items():
                    if any(e["event"] in RESULT_EVENTS for _, e in evs):
                        pending.discard(i)
            if pending is not None and not pending:
                return files, events, t0, last
            try:
                msg = await asyncio.wait_for(ws.recv(), timeout=0.05 if files is None else timeout)
            except asyncio.TimeoutError:
                if files is None:
                    continue
                raise
            now = time.monotonic()
            ev = json.loads(msg)
            events.setdefault(ev["id"], []).append((now, ev))
            if ev["event"] in RESULT_EVENTS:
                last = now
                if pending is not None:
                    pending.discard(ev["id"])
