#!/usr/bin/python3
"""The web page in a real browser, with the real server and the real tools.

Starts the built server on a free loopback port, checks how the page's files
are served (types, ETag and 304, Cache-Control, Content-Security-Policy, the
404 of an unknown file), then opens the page in headless chromium and does
what a person would: adds a folder of real images through the field (one
named like markup, one that fails), watches every row reach its final status,
compares the totals with /images, checks that every thumbnail loads and that
a turned photo's thumbnail stands upright, finds rows by filter, search and
sort, moves between rows with the keyboard, opens the compare view, restores,
forgets and compresses single rows, cancels a bulk restore, and survives a
restart of the server. The browser console must stay free of errors, except
for the refused connections while the server is down. A screenshot of the
filled page is kept in the artefacts directory.

Usage: page_test.py --binary BUILD/imgpress --tools BUILD/tools --artifacts DIR
"""

import argparse
import http.client
import json
import os
import shutil
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import road_test  # noqa: E402  (image makers and the server harness)
from browser import Browser, available  # noqa: E402
from selenium.common.exceptions import TimeoutException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

WAIT = 120  # seconds for the real tools to get through the folder
SHORT = 15  # seconds for anything the page does by itself

XSS_NAME = "<img src=x onerror=window.__xss=1>.png"
FINAL = ("saved", "larger", "failed", "original")

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return cond


def bmp(width, height):
    """A real 24-bit BMP: browsers show it, the server cannot compress it."""
    row = (width * 3 + 3) & ~3  # rows are padded to four bytes
    body = b"".join(b"".join(bytes((200, y * 40 % 256, x * 30 % 256)) for x in range(width)).ljust(row, b"\0")
                    for y in range(height))
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(header) + len(body), 0, 0, 14 + len(header)) + header + body


def make_folder(root):
    icc = road_test.icc_profile()
    files = {
        "photo.jpg": road_test.make_jpeg(480, 360, 1, road_test.exif_block(6), icc),
        "nested/beach.jpeg": road_test.make_jpeg(320, 240, 2, road_test.exif_block(1), icc),
        "alpha.png": road_test.make_png(200, 150, 6, road_test.photo_rows(200, 150, 4, 3)),
        "palette.png": road_test.make_png(64, 64, 3, [bytes(((x // 8 + y // 8) % 16) for x in range(64))
                                                       for y in range(64)],
                                          plte=b"".join(bytes((i * 16, 255 - i * 16, 128)) for i in range(16))),
        "anim.gif": road_test.make_animated_gif(120, 90, 3),
        XSS_NAME: road_test.make_png(96, 64, 2, road_test.photo_rows(96, 64, 3, 4)),
        "bitmap.jpg": bmp(8, 6),
    }
    out = {}
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        out[path] = data
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Server(road_test.Server):
    """The built server on a given port (or a free one), started as in the
    end-to-end test."""

    def __init__(self, binary, tools, cache, log_path, port=None):
        if port is None:
            super().__init__(binary, tools, cache, log_path)
            return
        self.port = port
        self.log = open(log_path, "ab")
        self.proc = road_test.subprocess.Popen(
            [binary, "-port", str(port), "-binDir", tools, "-cacheDir", cache],
            stdout=self.log, stderr=road_test.subprocess.STDOUT, stdin=road_test.subprocess.DEVNULL)


# ------------------------------------------------------------------ serving

def raw_get(port, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", path, headers=headers or {})
    res = conn.getresponse()
    body = res.read()
    conn.close()
    return res.status, {k.lower(): v for k, v in res.getheaders()}, body


def serving(port):
    types = {"/": "text/html; charset=utf-8", "/ui/app.js": "text/javascript; charset=utf-8",
             "/ui/style.css": "text/css; charset=utf-8", "/ui/icon.svg": "image/svg+xml"}
    for path, ctype in types.items():
        status, h, body = raw_get(port, path)
        check(status == 200 and h.get("content-type") == ctype and body, "%s: 200 %s" % (path, ctype))
        csp = h.get("content-security-policy", "")
        check("default-src 'none'" in csp and "connect-src 'self'" in csp and "frame-ancestors 'none'" in csp
              and "unsafe-inline" not in csp, "%s: a strict Content-Security-Policy" % path)
        check(h.get("x-content-type-options") == "nosniff", "%s: nosniff" % path)
        check(h.get("cache-control") == "no-cache", "%s: Cache-Control no-cache" % path)
        etag = h.get("etag", "")
        check(etag.startswith('"') and etag.endswith('"') and len(etag) > 8, "%s: a strong ETag" % path)
        for tag in (etag, "W/" + etag, '"other", ' + etag, "*"):
            status, h2, body = raw_get(port, path, {"If-None-Match": tag})
            check(status == 304 and body == b"" and h2.get("etag") == etag, "%s: If-None-Match %s gives 304" % (path, tag))
        status, _, _ = raw_get(port, path, {"If-None-Match": '"other"'})
        check(status == 200, "%s: another tag gives 200" % path)
    status, _, index = raw_get(port, "/")
    check(index == raw_get(port, "/ui/index.html")[2], "/ serves index.html")
    for path in ("/ui/nope.js", "/ui/", "/ui", "/ui/a/b", "/index.html", "/favicon.ico"):
        status, h, body = raw_get(port, path)
        check(status in (404, 301) and (status == 301 or body == b"404 page not found"), "%s: 404 page not found" % path)
    status, h, body = raw_get(port, "/info")
    check(body == b'{"ack":true}\n' and "content-security-policy" not in h, "the API's answers stay as they were")
    status, _, body = raw_get(port, "/failures")
    check(status == 200 and body == b'{"failures":{}}\n', "/failures with nothing registered")


# -------------------------------------------------------------------- page

class Page:
    def __init__(self, browser, port):
        self.b = browser
        self.d = browser.driver
        self.port = port

    def wait(self, what, cond, timeout=SHORT):
        try:
            return WebDriverWait(self.d, timeout, poll_frequency=0.1).until(lambda d: cond())
        except TimeoutException:
            check(False, "timed out waiting: " + what)
            return None

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def rows(self):
        """The drawn rows: {name: {...}} read from the page."""
        return {r["name"]: r for r in self.js("""
            return [...document.querySelectorAll('#rows .row:not([hidden])')].map(r => ({
              id: r.dataset.id, status: r.dataset.status,
              name: r.querySelector('.name').textContent,
              folder: r.querySelector('.folder').textContent,
              badge: r.querySelector('.badge').textContent,
              reason: r.querySelector('.reason').textContent,
              orig: r.querySelector('.orig').textContent,
              comp: r.querySelector('.comp').textContent,
              pct: r.querySelector('.pct').textContent}));""")}

    def row(self, name):
        for el in self.d.find_elements(By.CSS_SELECTOR, "#rows .row:not([hidden])"):
            if el.find_element(By.CSS_SELECTOR, ".name").text == name:
                return el
        return None

    def notice(self):
        return self.js("const n = document.getElementById('notice'); return n.hidden ? '' : n.textContent;")

    def add(self, path):
        field = self.d.find_element(By.ID, "add-paths")
        field.clear()
        field.send_keys(path)
        self.d.find_element(By.ID, "add-button").click()

    def api(self, path):
        status, _, body = raw_get(self.port, path)
        return json.loads(body)

    def settled(self, count):
        rows = self.rows()
        return len(rows) == count and all(r["status"] in FINAL for r in rows.values())

    def console_errors(self, allow=()):
        bad = []
        for e in self.b.read_console():
            if e["level"] in ("SEVERE", "WARNING") and not any(a in e["message"] for a in allow):
                bad.append(e["message"])
        return bad


def totals_match(page):
    files = page.api("/images")["files"]
    shown = page.js("""
        const t = (id) => document.getElementById(id);
        return {images: t('t-images').textContent, compressed: t('t-compressed').textContent,
                before: t('t-before').title, after: t('t-after').title};""")
    want = {"images": str(len(files)),
            "compressed": str(sum(1 for f in files if "compressedSize" in f)),
            "before": "%d bytes" % sum(f["originalSize"] for f in files),
            "after": "%d bytes" % sum(f.get("compressedSize", f["originalSize"]) for f in files)}
    return shown == want, shown, want


def thumbnails_loaded(page):
    return page.js("""
        const imgs = [...document.querySelectorAll('#rows .row:not([hidden]) img')];
        return imgs.length > 0 && imgs.every(i => i.complete) ? imgs.map(i => [i.naturalWidth, i.naturalHeight]) : null;""")


def filled_page(page, root, originals, artifacts):
    d = page.d
    d.get("http://127.0.0.1:%d/" % page.port)
    page.wait("the page connects", lambda: page.js("return document.getElementById('conn').dataset.state") == "open")
    check(d.title == "imgpress", "the page's title")
    check(page.js("return document.getElementById('empty').hidden") is False, "an empty list says so")

    page.add(root)
    n = len(originals)
    page.wait("every row reaches its final status", lambda: page.settled(n), WAIT)
    rows = page.rows()
    ids = {r["name"]: r["id"] for r in rows.values()}
    check(sorted(rows) == sorted(os.path.basename(p) for p in originals), "one row per image, by name")

    # Statuses as the server sees them.
    listed = {f["id"]: f for f in page.api("/images")["files"]}
    failed = page.api("/failures")["failures"]
    for name, r in rows.items():
        entry = listed[r["id"]]
        if "compressedSize" in entry:
            check(r["status"] == "saved" and r["badge"] == "saved" and r["pct"].endswith("%"), "%s: saved" % name)
        elif failed.get(r["id"]) == "COMPRESS_LARGER":
            check(r["status"] == "larger" and r["badge"] == "not smaller", "%s: not smaller" % name)
        else:
            check(r["status"] == "failed", "%s: failed, as /failures says (%s)" % (name, failed.get(r["id"])))
    check(failed.get(ids["bitmap.jpg"]) == "COMPRESS_FAILED", "/failures names the BMP's code")
    check(rows["bitmap.jpg"]["status"] == "failed" and "tool failed" in rows["bitmap.jpg"]["reason"],
          "the BMP shows its failure reason: %r" % rows["bitmap.jpg"]["reason"])
    for name in ("photo.jpg", "beach.jpeg", "alpha.png"):
        check(rows[name]["status"] == "saved", "%s compresses" % name)
    check(rows["beach.jpeg"]["folder"] == os.path.join(root, "nested"), "the folder is shown")

    ok, shown, want = totals_match(page)
    check(ok, "totals equal /images: %s vs %s" % (shown, want))

    # Markup in a file name is text, never markup.
    check(XSS_NAME in rows, "the markup-named file is listed by its name")
    check(page.js("return window.__xss === undefined && !document.querySelector('img[src=\"x\"]')"),
          "no script ran from a file name")

    sizes = page.wait("every thumbnail loads", lambda: thumbnails_loaded(page))
    check(sizes is not None and all(w > 0 and h > 0 for w, h in sizes), "every thumbnail has pixels: %s" % sizes)
    photo_thumb = page.js("""
        const r = [...document.querySelectorAll('#rows .row')].find(r => r.querySelector('.name').textContent === 'photo.jpg');
        const i = r.querySelector('img'); return [i.naturalWidth, i.naturalHeight];""")
    check(photo_thumb == [300, 400], "the turned photo's thumbnail stands upright: %s" % photo_thumb)

    # Find: filter, search, sort.
    Select(d.find_element(By.ID, "filter")).select_by_value("failed")
    page.wait("the filter shows the failed row", lambda: sorted(page.rows()) == ["bitmap.jpg"])
    Select(d.find_element(By.ID, "filter")).select_by_value("all")
    d.find_element(By.ID, "search").send_keys("PHO")
    page.wait("the search finds photo.jpg", lambda: sorted(page.rows()) == ["photo.jpg"])
    d.find_element(By.ID, "search").send_keys(Keys.CONTROL, "a", Keys.BACKSPACE)
    page.wait("the search is cleared", lambda: len(page.rows()) == n)
    Select(d.find_element(By.ID, "sort")).select_by_value("size")
    d.find_element(By.ID, "sort-dir").click()
    order = lambda: page.js("""return [...document.querySelectorAll('#rows .row:not([hidden])')]
        .sort((a, b) => a.dataset.index - b.dataset.index).map(r => r.dataset.id)""")
    by_size = [f["id"] for f in sorted(listed.values(), key=lambda f: -f["originalSize"])]
    page.wait("rows sort by size, largest first", lambda: order() == by_size)
    Select(d.find_element(By.ID, "sort")).select_by_value("name")
    d.find_element(By.ID, "sort-dir").click()
    by_name = [ids[k] for k in sorted(ids, key=lambda k: (k.lower(), k))]
    page.wait("rows sort by name again", lambda: order() == by_name)
    # A new order while a row's button has the focus (as when savings arrive
    # under "sort by saving"): the change is made without moving the focus.
    page.js("arguments[0].focus()", page.row("photo.jpg").find_element(By.CSS_SELECTOR, '[data-act="remove"]'))
    page.js("const s = document.getElementById('sort'); s.value = 'size'; s.dispatchEvent(new Event('change'))")
    page.wait("the focus follows its image through a new order", lambda: page.js(
        "const a = document.activeElement; return a.dataset.act === 'remove' && a.closest('.row').dataset.id") == ids["photo.jpg"])
    Select(d.find_element(By.ID, "sort")).select_by_value("name")
    page.wait("rows sort by name again", lambda: order() == by_name)

    # Keyboard: Arrow Down moves to the next row's same control.
    first = page.js("""return [...document.querySelectorAll('#rows .row')].find(r => r.dataset.index === '0')
        .querySelector('.name')""")
    first.send_keys(Keys.ARROW_DOWN)
    page.wait("Arrow Down goes to the next row", lambda: page.js(
        "return document.activeElement.classList.contains('name') && document.activeElement.closest('.row')?.dataset.index") == "1")

    os.makedirs(artifacts, exist_ok=True)
    shot = os.path.join(artifacts, "page.png")
    d.save_screenshot(shot)
    print("screenshot:", shot)

    # Compare view of a compressed photo: both files, both sizes.
    page.row("photo.jpg").find_element(By.CSS_SELECTOR, ".name").click()
    page.wait("the compare view opens", lambda: page.js("return document.getElementById('compare').open"))
    both = page.wait("both files load", lambda: page.js("""
        const b = document.getElementById('compare-before'), a = document.getElementById('compare-after');
        return b.complete && a.complete && b.naturalWidth > 0 && a.naturalWidth > 0 &&
          [b.currentSrc, a.currentSrc, b.naturalWidth, a.naturalWidth];"""))
    check(both and both[0].endswith("/image/%s/original" % ids["photo.jpg"])
          and both[1].endswith("/image/%s/compressed" % ids["photo.jpg"]), "compare shows original and compressed")
    sizes_text = d.find_element(By.CSS_SELECTOR, ".compare-sizes").text
    check("Original" in sizes_text and "Compressed" in sizes_text and "smaller" in sizes_text,
          "compare shows both sizes: %r" % sizes_text)
    slider = d.find_element(By.ID, "compare-split")
    slider.send_keys(Keys.ARROW_RIGHT)
    check(page.js("return getComputedStyle(document.getElementById('compare-stage')).getPropertyValue('--split')")
          .strip() == "51%", "the slider moves the split from the keyboard")
    d.find_element(By.ID, "compare-actual").click()
    check(page.js("return document.getElementById('compare-stage').classList.contains('actual')"), "1:1 zoom")
    d.save_screenshot(os.path.join(artifacts, "compare.png"))
    d.find_element(By.ID, "compare-close").click()
    page.wait("the compare view closes", lambda: not page.js("return document.getElementById('compare').open"))

    # Row actions: restore one, forget one, compress one again.
    photo = [p for p in originals if p.endswith("photo.jpg")][0]
    page.row("photo.jpg").find_element(By.CSS_SELECTOR, '[data-act="restore"]').click()
    page.wait("photo.jpg shows restored", lambda: page.rows()["photo.jpg"]["status"] == "original")
    check(read(photo) == originals[photo], "restore puts the original's bytes back")

    page.row("alpha.png").find_element(By.CSS_SELECTOR, '[data-act="remove"]').click()
    page.wait("alpha.png leaves the list", lambda: "alpha.png" not in page.rows())
    check(all(not f["path"].endswith("alpha.png") for f in page.api("/images")["files"]), "the server forgot alpha.png")

    page.row("photo.jpg").find_element(By.CSS_SELECTOR, '[data-act="compress"]').click()
    page.wait("photo.jpg compresses again", lambda: page.rows()["photo.jpg"]["status"] == "saved", WAIT)
    check(len(read(photo)) < len(originals[photo]), "photo.jpg is smaller again on disk")

    # A bulk restore asks first; cancelling changes nothing.
    beach = [p for p in originals if p.endswith("beach.jpeg")][0]
    before = read(beach)
    d.find_element(By.CSS_SELECTOR, '[data-bulk="restore"]').click()
    page.wait("the bulk restore asks", lambda: page.js("return document.getElementById('confirm').open"))
    d.find_element(By.ID, "confirm-cancel").click()
    page.wait("the question closes", lambda: not page.js("return document.getElementById('confirm').open"))
    time.sleep(0.3)  # a restore would answer well within this
    check(read(beach) == before and page.rows()["beach.jpeg"]["status"] == "saved", "cancel restores nothing")

    ok, shown, want = totals_match(page)
    check(ok, "totals still equal /images: %s vs %s" % (shown, want))
    errors = page.console_errors()
    check(not errors, "the console has no errors or warnings: %s" % errors)
    return n  # alpha.png is forgotten, but still in the folder


def restart(page, server_args, root, expect):
    server = server_args["server"]
    server.stop()
    page.wait("the page says the connection is lost", lambda: "Lost the connection" in page.notice())
    check(page.js("return document.getElementById('conn').dataset.state") == "closed", "the status shows it")
    server_args["server"] = Server(server_args["binary"], server_args["tools"], server_args["cache"],
                                   server_args["log"], port=page.port)
    page.wait("the page reconnects", lambda: "Reconnected" in page.notice(), 40)
    page.wait("the reloaded list is empty (a new run knows no images)", lambda: len(page.rows()) == 0)
    page.add(root)
    page.wait("the rows come back after including again", lambda: page.settled(expect), WAIT)
    # Files compressed before the restart are recognised; their original
    # sizes come with the list, which the page loads again after the events.
    try:
        page.wait("the totals catch up with /images", lambda: totals_match(page)[0], 10)
    except Exception:
        pass
    ok, shown, want = totals_match(page)
    check(ok, "after the restart the totals equal /images: %s vs %s" % (shown, want))
    errors = page.console_errors(allow=("ERR_CONNECTION_REFUSED", "WebSocket connection to"))
    check(not errors, "after the restart, no console errors but the refused connections: %s" % errors)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--tools", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    if not available():
        print("chromium or chromedriver missing: run scripts/install-deps.sh", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="imgpress-ui-")
    log_path = os.path.join(work, "server.log")
    cache = os.path.join(work, "cache")
    root = os.path.join(work, "pictures")
    originals = make_folder(root)
    binary, tools = os.path.abspath(args.binary), os.path.abspath(args.tools)
    state = {"server": Server(binary, tools, cache, log_path), "binary": binary, "tools": tools,
             "cache": cache, "log": log_path}
    browser = None
    try:
        serving(state["server"].port)
        browser = Browser()
        page = Page(browser, state["server"].port)
        left = filled_page(page, root, originals, os.path.abspath(args.artifacts))
        restart(page, state, root, left)
    finally:
        if browser:
            with open(os.path.join(args.artifacts, "console.json"), "w") as f:
                json.dump(browser.console, f, indent=1)
            browser.close()
        try:
            state["server"].stop()
        except Exception as e:  # already gone
            print("stopping the server:", e, file=sys.stderr)
        if failures:
            sys.stderr.write(open(log_path, "rb").read().decode("utf-8", "replace")[-4000:])
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("the page holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
