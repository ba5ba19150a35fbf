#!/bin/sh
# The event latency benchmark, in one command (see bench/README.md):
#   bench/events.sh [CLIENTS [IMAGES]]     (default 50 clients, 300 images)
# Installs what it needs when it is missing (the build dependencies), builds
# imgpress with the "bench" preset into build-bench and runs bench/events.py
# under $BENCH_DIR (default /tmp/imgpress-bench).
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh

build_server

exec "$PYTHON" bench/events.py --imgpress "$IMGPRESS" --dir "${BENCH_DIR:-/tmp/imgpress-bench}" \
  --clients "${1:-50}" --images "${2:-300}"
