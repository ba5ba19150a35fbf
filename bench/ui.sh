#!/bin/sh
# The web page's benchmark, in one command (see bench/README.md):
#   bench/ui.sh [RUNS]            (default 5)
# Installs what it needs when it is missing (the build dependencies,
# chromium, chromium-driver, python3-selenium, python3-websockets), builds
# imgpress with the "bench" preset into build-bench (IMGPRESS=path uses a
# server already built), registers 10,000 small images (made once under
# $BENCH_DIR, default /tmp/imgpress-bench) with tools that do nothing, and
# prints the page's timings in headless chromium.
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh

need_packages chromium chromium-driver python3-selenium python3-websockets
if [ -z "${IMGPRESS:-}" ]; then build_server; fi

exec "$PYTHON" bench/ui.py --imgpress "$IMGPRESS" --dir "${BENCH_DIR:-/tmp/imgpress-bench}" --runs "${1:-5}"
