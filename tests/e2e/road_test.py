#!/usr/bin/python3
"""The whole road of an image, with the real tools.

Starts the built server on a free loopback port with the real tool directory
and a fresh cache directory, makes a folder of realistic images, listens on
the event channel with a real WebSocket client, includes the folder and
checks what a user would: every image gets one start and one result event;
compressed files are smaller and still decode; a JPEG keeps its EXIF and ICC
blocks; "original" serves the untouched original; thumbnails are PNGs within
400x400; "/images" lists the right sizes; "/restore" puts every original
back byte for byte. Every file keeps its inode, owner, group, mode and
access and modification times through compression and restoring, a
read-only file is left alone, links and a FIFO in the folder are not taken
in, and the cache is private (folders 0700, files 0600). Then it compresses a second folder, kills the server,
edits one compressed file, starts it again on the same cache directory and
includes the folder again: every file compressed before is recognised (no
tool rewrites it, its sizes and original are right), the edited one is a new
original, and restore gives the true originals and the edit.

Usage: road_test.py --binary BUILD/imgpress --tools BUILD/tools
"""

import argparse
import asyncio
import http.client
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

import websockets

TIMEOUT = 120  # seconds for all compressions of one folder

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return cond


# ---------------------------------------------------------------- images

def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def make_png(width, height, color_type, rows, extra=(), plte=None, trns=None, depth=8):
    raw = b"".join(b"\0" + r for r in rows)
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 0))
    for kind, data in extra:
        out += png_chunk(kind, data)
    if plte is not None:
        out += png_chunk(b"PLTE", plte)
    if trns is not None:
        out += png_chunk(b"tRNS", trns)
    return out + png_chunk(b"IDAT", zlib.compress(raw, 1)) + png_chunk(b"IEND", b"")


def photo_rows(width, height, channels, seed):
    """Smooth gradients with grain, like a photo: tools can really shrink it."""
    rnd = random.Random(seed)
    rows = []
    for y in range(height):
        row = bytearray(width * channels)
        for x in range(width):
            base = (x * 255 // width, y * 255 // height, (x + y) * 127 // (width + height) + 64)
            for c in range(channels):
                v = base[c % 3] + rnd.randint(-6, 6) if c < 3 else (255 if (x // 16 + y // 16) % 3 else 96)
                row[x * channels + c] = max(0, min(255, v))
        rows.append(bytes(row))
    return rows


def make_jpeg(width, height, seed, exif, icc):
    """A photo-like JPEG from Debian's cjpeg, with an EXIF and an ICC block."""
    ppm = b"P6\n%d %d\n255\n" % (width, height) + b"".join(photo_rows(width, height, 3, seed))
    jpeg = subprocess.run(["cjpeg", "-quality", "95"], input=ppm, stdout=subprocess.PIPE, check=True).stdout
    app1 = b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif
    icc_body = b"ICC_PROFILE\0\x01\x01" + icc
    app2 = b"\xff\xe2" + struct.pack(">H", len(icc_body) + 2) + icc_body
    return jpeg[:2] + app1 + app2 + jpeg[2:]


def exif_block(orientation):
    # "Exif\0\0" + a big-endian TIFF header with one IFD entry: Orientation.
    tiff = b"MM\0\x2a" + struct.pack(">I", 8) + struct.pack(">H", 1)
    tiff += struct.pack(">HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack(">I", 0)
    return b"Exif\0\0" + tiff


def icc_profile():
    body = bytearray(b"imgpress test profile " * 30)
    return struct.pack(">I", len(body) + 4) + bytes(body)


def lzw_literal_stream(pixels):
    """GIF LZW data made of literal codes only (8-bit codes, 9-bit width),
    with a clear code before the table would grow: valid for every decoder."""
    codes, out, acc, nbits = [], bytearray(), 0, 0
    for i, p in enumerate(pixels):
        if i % 254 == 0:
            codes.append(256)
        codes.append(p)
    codes.append(257)
    for code in codes:
        acc |= code << nbits
        nbits += 9
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits:
        out.append(acc & 0xFF)
    blocks = bytearray([8])
    for at in range(0, len(out), 255):
        piece = out[at:at + 255]
        blocks += bytes([len(piece)]) + piece
    return bytes(blocks) + b"\0"


def make_animated_gif(width, height, frames):
    palette = b"".join(bytes((i, (i * 3) % 256, 255 - i)) for i in range(256))
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF7, 0, 0) + palette
    out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for f in range(frames):
        pixels = [((x + y + f * 40) // 4) % 256 for y in range(height) for x in range(width)]
        out += b"\x21\xf9\x04\x04\x0a\x00\x00\x00"  # 100 ms per frame
        out += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0) + lzw_literal_stream(pixels)
    return out + b"\x3b"


def make_folder(root, seed):
    """Writes the test images; returns {path: bytes}."""
    icc = icc_profile()
    files = {
        "photo.jpg": make_jpeg(480, 360, seed, exif_block(6), icc),
        "nested/deeper/photo2.jpeg": make_jpeg(320, 240, seed + 1, exif_block(3), icc),
        "alpha.png": make_png(200, 150, 6, photo_rows(200, 150, 4, seed + 2)),
        "gamma.png": make_png(200, 150, 2, photo_rows(200, 150, 3, seed + 3), extra=[(b"gAMA", struct.pack(">I", 45455))]),
        "palette.png": make_png(64, 64, 3, [bytes(((x // 8 + y // 8) % 16) for x in range(64)) for y in range(64)],
                                plte=b"".join(bytes((i * 16, 255 - i * 16, 128)) for i in range(16))),
        "anim.gif": make_animated_gif(120, 90, 3),
        "really-a-jpeg.png": make_jpeg(160, 120, seed + 4, exif_block(1), icc),
        "bitmap.jpg": b"BM" + struct.pack("<IHHI", 70, 0, 0, 54) + bytes(64),
        "notes.txt": b"not an image",
    }
    files["readonly.jpg"] = make_jpeg(160, 120, seed + 5, exif_block(1), icc)
    out = {}
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if not rel.endswith(".txt"):
            out[path] = data
            # Dates of their own, a private mode and, where the test may,
            # another owner: all of them must survive.
            os.chmod(path, 0o444 if rel == "readonly.jpg" else 0o640)
            if os.geteuid() == 0:
                os.chown(path, 4321, 4322)
            os.utime(path, ns=(1_000_000_000_123_456_789, 1_100_000_000_987_654_321))
    # Not images to take in: links (to text and to an image) and a FIFO.
    os.symlink(os.path.join(root, "notes.txt"), os.path.join(root, "link-to-text.png"))
    os.symlink(os.path.join(root, "photo.jpg"), os.path.join(root, "link-to-photo.jpg"))
    os.mkfifo(os.path.join(root, "fifo.png"))
    return out


def metadata(path):
    st = os.lstat(path)
    return (st.st_ino, st.st_uid, st.st_gid, st.st_mode, st.st_atime_ns, st.st_mtime_ns)


def check_private_cache(cache):
    for folder in ("backup", "work", "thumbnail"):
        top = os.path.join(cache, folder)
        if not os.path.isdir(top):
            continue
        check(os.lstat(top).st_mode & 0o777 == 0o700, "cache folder %s is 0700" % folder)
        for name in os.listdir(top):
            mode = os.lstat(os.path.join(top, name)).st_mode & 0o777
            check(mode == 0o600, "cache file %s/%s is 0600, not %o" % (folder, name, mode))
    work = os.path.join(cache, "work")
    check(not os.path.isdir(work) or os.listdir(work) == [], "no working copy is left behind")


# ------------------------------------------------------------- decoding

def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", data[16:24])


def png_decodes(data):
    """Walks the chunks, checks every CRC and inflates the image data."""
    at, idat, ihdr = 8, b"", None
    while at + 12 <= len(data):
        (n,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + n]
        (crc,) = struct.unpack(">I", data[at + 8 + n:at + 12 + n])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            return False
        if kind == b"IHDR":
            ihdr = body
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        at += 12 + n
    if ihdr is None:
        return False
    try:
        return len(zlib.decompress(idat)) > 0
    except zlib.error:
        return False


def jpeg_segments(data):
    """The marker segments before the scan: [(marker, body)]."""
    segs, at = [], 2
    while at + 4 <= len(data) and data[at] == 0xFF:
        marker = data[at + 1]
        (n,) = struct.unpack(">H", data[at + 2:at + 4])
        segs.append((marker, data[at + 4:at + 2 + n]))
        if marker == 0xDA:
            break
        at += 2 + n
    return segs


def jpeg_decode_size(data):
    r = subprocess.run(["djpeg", "-pnm"], input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0 or r.stderr:
        return None
    header = r.stdout.split(b"\n", 3)
    w, h = header[1].split()
    return int(w), int(h)


def gif_frames(path):
    r = subprocess.run(["gifsicle", "--info", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        return None
    first = r.stdout.splitlines()[0]
    return int(first.split()[2]) if "images" in first or "image" in first else None


def decodes_like(path, before, after):
    """The compressed file is still an image of the same kind and size."""
    if before[:2] == b"\xff\xd8":
        return jpeg_decode_size(after) is not None and jpeg_decode_size(after) == jpeg_decode_size(before)
    if before[:4] == b"\x89PNG":
        return png_decodes(after) and png_size(after) == png_size(before)
    if before[:3] == b"GIF":
        return after[:3] == b"GIF" and gif_frames(path) == 3
    return False


# ---------------------------------------------------------------- server

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, tools, cache, log_path):
        self.port = free_port()
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen([binary, "-port", str(self.port), "-binDir", tools, "-cacheDir", cache],
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        raise RuntimeError("server did not start, see " + log_path)

    def request(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request(method, path, body=json.dumps(body) if body is not None else None)
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res.status, res.getheader("Content-Type"), data

    def json(self, method, path, body=None):
        status, _, data = self.request(method, path, body)
        assert status == 200, (method, path, status, data)
        return json.loads(data)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)
        self.log.close()


class Listener:
    """A WebSocket client on its own thread, collecting events."""

    def __init__(self, port):
        self.events = []
        self.lock = threading.Lock()
        self.ready = threading.Event()
        self.stop = False
        self.thread = threading.Thread(target=lambda: asyncio.run(self.run(port)), daemon=True)
        self.thread.start()
        if not self.ready.wait(20):
            raise RuntimeError("WebSocket client did not connect")

    async def run(self, port):
        async with websockets.connect("ws://127.0.0.1:%d/ws" % port, origin="file://") as ws:
            self.ready.set()
            while not self.stop:
                try:
                    msg = await asyncio.wait_for(ws.recv(), 0.2)
                except asyncio.TimeoutError:
                    continue
                except websockets.ConnectionClosed:
                    return
                with self.lock:
                    self.events.append(msg)

    def wait_results(self, ids):
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            with self.lock:
                done = {json.loads(m)["id"] for m in self.events if json.loads(m)["event"] != "COMPRESS_START"}
            if set(ids) <= done:
                return True
            time.sleep(0.1)
        return False

    def of(self, image_id):
        with self.lock:
            return [m for m in self.events if json.loads(m)["id"] == image_id]


def encode_id(path):
    return urllib.parse.quote(path, safe="")


# ------------------------------------------------------------ the road

def first_folder(server, root, cache):
    originals = make_folder(root, seed=1)
    before = {path: metadata(path) for path in originals}
    listener = Listener(server.port)
    files = server.json("POST", "/include", {"paths": [root]})["files"]
    check(sorted(f["path"] for f in files) == sorted(originals), "include lists every image once")
    check([f["path"] for f in files] == sorted(f["path"] for f in files), "include lists in path order")
    ids = {f["path"]: f["id"] for f in files}
    check(listener.wait_results(ids.values()), "a result event for every image")
    time.sleep(0.3)  # nothing more may arrive
    # Before anything reads the files (a read may move the access time).
    for path in originals:
        check(metadata(path) == before[path], "%s: inode, owner, mode and times kept, %s against %s"
              % (os.path.relpath(path, root), metadata(path), before[path]))
    check(os.path.islink(os.path.join(root, "link-to-photo.jpg")), "a link stays a link")

    listed = {f["path"]: f for f in server.json("GET", "/images")["files"]}
    for path, original in originals.items():
        name = os.path.relpath(path, root)
        image_id = ids[path]
        events = [json.loads(m) for m in listener.of(image_id)]
        kinds = sorted(e["event"] for e in events)
        check(len(events) == 2 and "COMPRESS_START" in kinds, "%s: one start and one result, got %s" % (name, kinds))
        result = next((e for e in events if e["event"] != "COMPRESS_START"), {})
        with open(path, "rb") as f:
            now = f.read()
        entry = listed.get(path, {})
        check(entry.get("originalSize") == len(original), "%s: originalSize" % name)
        if result.get("event") == "COMPRESS_SUCCESS":
            check(len(now) < len(original), "%s: smaller on disk" % name)
            check(result["compressedSize"] == len(now) == entry.get("compressedSize"), "%s: sizes agree" % name)
            check(decodes_like(path, original, now), "%s: still decodes with the same size" % name)
            status, _, served = server.request("GET", "/image/%s/original" % image_id)
            check(status == 200 and served == original, "%s: original serves the untouched bytes" % name)
            status, _, served = server.request("GET", "/image/%s/compressed" % image_id)
            check(status == 200 and served == now, "%s: compressed serves the file" % name)
        else:
            check(now == original, "%s: failed compression leaves the file untouched" % name)
            check("compressedSize" not in entry, "%s: no compressedSize while not compressed" % name)
        if original[:2] == b"\xff\xd8" and result.get("event") == "COMPRESS_SUCCESS":
            want = [s for s in jpeg_segments(original) if s[0] in (0xE1, 0xE2)]
            got = [s for s in jpeg_segments(now) if s[0] in (0xE1, 0xE2)]
            check(got == want, "%s: EXIF and ICC blocks survive" % name)
        status, ctype, thumb = server.request("GET", "/image/%s/thumbnail" % image_id)
        if original[:2] == b"\xff\xd8" or original[:4] == b"\x89PNG":
            size = png_size(thumb)
            check(status == 200 and ctype == "image/png" and size is not None and png_decodes(thumb)
                  and max(size) <= 400, "%s: thumbnail is a PNG within 400x400" % name)
        else:
            check(status == 200 and thumb == original, "%s: no thumbnail, the original is served" % name)

    by_name = {os.path.relpath(p, root): json.loads(m) for p in originals for m in listener.of(ids[p])
               if json.loads(m)["event"] != "COMPRESS_START"}
    check(by_name["readonly.jpg"]["event"] == "COMPRESS_FAILED", "a read-only file is left alone")
    check(by_name["bitmap.jpg"] == {"event": "COMPRESS_FAILED", "id": ids[os.path.join(root, "bitmap.jpg")],
                                    "error": "COMPRESS_FAILED"}, "the BMP fails with COMPRESS_FAILED")
    for name in ("photo.jpg", "nested/deeper/photo2.jpeg", "really-a-jpeg.png", "alpha.png", "gamma.png"):
        check(by_name[name]["event"] == "COMPRESS_SUCCESS", "%s compresses" % name)

    check_private_cache(cache)
    check(server.json("POST", "/restore", {"ids": list(ids.values())}) == {"success": True}, "restore answers")
    for path in originals:
        restored = by_name[os.path.relpath(path, root)]["event"] == "COMPRESS_SUCCESS"
        # A file left alone keeps all but its access time, which this test's
        # reads may have moved.
        want = before[path] if restored else before[path][:4] + before[path][5:]
        got = metadata(path) if restored else metadata(path)[:4] + metadata(path)[5:]
        check(got == want, "%s: restored with its inode, owner, mode and times" % os.path.relpath(path, root))
    for path, original in originals.items():
        with open(path, "rb") as f:
            check(f.read() == original, "%s: restored byte for byte" % os.path.relpath(path, root))
    check(all("compressedSize" not in f for f in server.json("GET", "/images")["files"]), "nothing compressed after restore")
    listener.stop = True


def second_folder(binary, tools, cache, root, log_path):
    originals = make_folder(root, seed=7)
    server = Server(binary, tools, cache, log_path)
    listener = Listener(server.port)
    files = server.json("POST", "/include", {"paths": [root]})["files"]
    check(listener.wait_results([f["id"] for f in files]), "second folder: every result")
    compressed = {}
    for f in files:
        if any(json.loads(m)["event"] == "COMPRESS_SUCCESS" for m in listener.of(f["id"])):
            with open(f["path"], "rb") as fh:
                compressed[f["path"]] = fh.read()
    check(compressed, "second folder: some files compressed")
    listener.stop = True
    # Killed, as a crash or a power cut would stop it.
    server.proc.kill()
    server.proc.wait(timeout=20)
    server.log.close()

    # One compressed file is edited between the runs: a new original.
    edited_path = sorted(compressed)[0]
    edited = originals[edited_path] + b"\0"  # trailing bytes every decoder ignores
    with open(edited_path, "wb") as fh:
        fh.write(edited)

    # A new run on the same cache directory recognises what it compressed:
    # no tool touches those files again, and restore gives the true original.
    server = Server(binary, tools, cache, log_path)
    listener = Listener(server.port)
    files = server.json("POST", "/include", {"paths": [root]})["files"]
    check(len(files) == len(originals), "after a restart the folder is taken in again")
    check(listener.wait_results([f["id"] for f in files]), "after restart: every result")
    listed = {f["path"]: f for f in server.json("GET", "/images")["files"]}
    for f in files:
        path, rel = f["path"], os.path.relpath(f["path"], root)
        if path not in compressed or path == edited_path:
            continue
        events = [json.loads(m) for m in listener.of(f["id"])]
        check([e["event"] for e in events] == ["COMPRESS_START", "COMPRESS_SUCCESS"],
              "%s: recognised with a start and a success event, not %s" % (rel, events))
        with open(path, "rb") as fh:
            check(fh.read() == compressed[path], "%s: no tool ran on it again" % rel)
        check(events[-1].get("compressedSize") == len(compressed[path]), "%s: success carries its size" % rel)
        check(listed[path].get("originalSize") == len(originals[path]), "%s: originalSize is the original's" % rel)
        check(listed[path].get("compressedSize") == len(compressed[path]), "%s: compressedSize is the file's" % rel)
        _, _, served = server.request("GET", "/image/%s/original" % f["id"])
        check(served == originals[path], "%s: original served after a restart" % rel)
    edited_id = next(f["id"] for f in files if f["path"] == edited_path)
    check(listed[edited_path].get("originalSize") == len(edited), "edited file: a new original")
    # The record, read as the README shows.
    import sqlite3
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(cache, "record.db"), uri=True)
    count, saved = db.execute(
        "SELECT count(*), sum(original_size - result_size) FROM images WHERE state='compressed';").fetchone()
    db.close()
    check(count >= len(compressed) and saved > 0, "the record counts the compressed files: %s, %s" % (count, saved))

    server.json("POST", "/restore", {"ids": [f["id"] for f in files]})
    for path, original in originals.items():
        with open(path, "rb") as fh:
            on_disk = fh.read()
        want = edited if path == edited_path else original
        check(on_disk == want, "%s: restore after a restart gives the %s" %
              (os.path.relpath(path, root), "edited file" if path == edited_path else "true original"))
    check(edited_id is not None, "edited file listed")
    listener.stop = True
    server.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--tools", required=True)
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="imgpress-e2e-")
    log_path = os.path.join(work, "server.log")
    cache = os.path.join(work, "cache")
    try:
        server = Server(os.path.abspath(args.binary), os.path.abspath(args.tools), cache, log_path)
        try:
            first_folder(server, os.path.join(work, "pictures"), cache)
        finally:
            server.stop()
        second_folder(os.path.abspath(args.binary), os.path.abspath(args.tools), cache,
                      os.path.join(work, "more"), log_path)
    finally:
        if failures:
            with open(log_path, "rb") as f:
                sys.stderr.write(f.read().decode("utf-8", "replace")[-6000:])
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("work directory:", work)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("the whole road holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
