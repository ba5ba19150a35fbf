"""The web page with 10,000 registered images, in headless chromium.

Registers 10,000 tiny PNGs with tools that do nothing (every compression
ends "not smaller"), then measures in the browser:

- first rows: from navigation to the first rows drawn (the page's
  "imgpress:first-rows" mark, taken in the frame that draws them; it covers
  fetching and parsing /images and /failures, sorting and drawing);
- 1,000 events at once: the page's main thread is held busy while the
  server sends 1,000 events (500 compressions); from the moment it is free
  until the frame that shows the last of them;
- 1,000 events live: the same at the server's own pace; the page's main
  thread time spent applying and drawing them (sum of its
  "imgpress:events" measures) and the number of frames they took.
"""
import argparse
import asyncio
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))

from api import fake_tools, make_images  # noqa: E402
from browser import Browser  # noqa: E402
from server_harness import RESULT_EVENTS, Server, include_and_wait  # noqa: E402
from selenium.common.exceptions import TimeoutException  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

N_IMAGES = 10000
N_COMPRESS = 500  # two events each


def results_of(server, ids, timeout=120):
    """Posts /compress for `ids` and waits for a result event of each;
    returns the time the last one arrived (time.time())."""
    async def run():
        async with server.connect() as ws:
            pending = set(ids)
            await asyncio.get_running_loop().run_in_executor(None, server.post, "/compress", {"ids": ids})
            deadline = time.monotonic() + timeout
            while pending:
                msg = await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.monotonic()))
                e = json.loads(msg)
                if e["event"] in RESULT_EVENTS:
                    pending.discard(e["id"])
            return time.time()
    return asyncio.run(run())


def first_rows(driver, url, runs):
    times = []
    for _ in range(runs):
        driver.get(url)
        t = WebDriverWait(driver, 30, 0.05).until(lambda d: d.execute_script(
            "const m = performance.getEntriesByName('imgpress:first-rows'); return m.length ? m[0].startTime : null"))
        times.append(t)
        rows = driver.execute_script("return document.querySelectorAll('#rows .row:not([hidden])').length")
        assert rows > 0, "no rows drawn"
    return times


def wait_live(driver):
    WebDriverWait(driver, 30, 0.05).until(
        lambda d: d.execute_script("return document.getElementById('conn').dataset.state") == "open")


def burst(driver, server, ids, hold):
    """Holds the page busy while the server sends the events of `ids`."""
    driver.execute_script("performance.clearMeasures('imgpress:events')")
    done = {}
    t = threading.Thread(target=lambda: done.setdefault("at", results_of(server, ids)))
    t.start()
    free_at = driver.execute_script(
        "const until = performance.now() + arguments[0]; while (performance.now() < until) {}"
        "return [performance.now(), Date.now()];", hold * 1000)
    t.join(120)
    if done.get("at", 1e18) * 1000 > free_at[1]:
        return None  # the events were not all sent while the page was busy
    want = 2 * len(ids)
    try:
        end = WebDriverWait(driver, 60, 0.05).until(lambda d: d.execute_script("""
        let n = 0;
        for (const m of performance.getEntriesByName('imgpress:events')) {
          if (m.startTime < arguments[0]) continue;
          n += m.detail; if (n >= arguments[1]) return m.startTime + m.duration;
        }
        return null;""", free_at[0], want))
    except TimeoutException:
        return None
    return end - free_at[0]


def live(driver, server, ids):
    driver.execute_script("performance.clearMeasures('imgpress:events')")
    t0 = time.monotonic()
    results_of(server, ids)
    server_seconds = time.monotonic() - t0
    want = 2 * len(ids)
    got = WebDriverWait(driver, 30, 0.05).until(lambda d: d.execute_script("""
        const ms = performance.getEntriesByName('imgpress:events');
        const n = ms.reduce((a, m) => a + m.detail, 0);
        return n >= arguments[0] ? [ms.reduce((a, m) => a + m.duration, 0), ms.length,
                                    Math.max(...ms.map(m => m.duration))] : null;""", want))
    return server_seconds, got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--imgpress", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    photos = make_images(args.dir, N_IMAGES)
    tools = fake_tools(args.dir)
    cache = os.path.join(args.dir, "cache-ui")
    server = Server(args.imgpress, tools, cache, os.path.join(args.dir, "imgpress-ui.log"))
    browser = None
    try:
        print(f"including {N_IMAGES} images (tools that do nothing)...", file=sys.stderr, flush=True)
        files, _, _, _ = asyncio.run(include_and_wait(server, [photos]))
        ids = [f["id"] for f in files]
        browser = Browser()
        d = browser.driver
        url = f"http://127.0.0.1:{server.port}/"
        firsts = first_rows(d, url, args.runs)
        wait_live(d)
        server_s, (main_ms, frames, worst) = live(d, server, ids[-N_COMPRESS:])
        # The page is held busy a good while longer than the server took.
        hold = min(50, server_s * 1.5 + 2)
        bursts = []
        for r in range(args.runs):
            chunk = ids[(r * N_COMPRESS) % len(ids):][:N_COMPRESS]
            b = burst(d, server, chunk, hold=hold)
            if b is not None:
                bursts.append(b)
        errors = [e["message"] for e in browser.read_console() if e["level"] == "SEVERE"]
        print(f"images registered: {len(ids)}")
        print(f"first rows drawn after navigation: median {statistics.median(firsts):.0f} ms "
              f"(runs: {', '.join(f'{t:.0f}' for t in firsts)})")
        if bursts:
            print(f"1,000 events at once, shown after: median {statistics.median(bursts):.0f} ms "
                  f"(runs: {', '.join(f'{t:.0f}' for t in bursts)})")
        else:
            print("1,000 events at once: not measured (the server did not send them within the hold); run again")
        print(f"1,000 events live over {server_s:.2f} s: page main thread {main_ms:.0f} ms in {frames} frames, "
              f"longest frame {worst:.1f} ms")
        if errors:
            print("console errors:", errors)
    finally:
        if browser:
            browser.close()
        server.stop()


if __name__ == "__main__":
    main()
