#!/bin/sh
# The API benchmark, in one command (see bench/README.md):
#   bench/api.sh [SECONDS]       (default 10 s per wrk run)
# Installs what it needs when it is missing (the build dependencies, wrk,
# python3-websockets), builds imgpress with the "bench" preset into
# build-bench, registers 10,000 small images (made once under $BENCH_DIR,
# default /tmp/imgpress-bench) with tools that do nothing, and prints wrk's
# requests per second and latencies for GET /info and GET /images on 2 and on
# 64 connections.
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh

need_packages wrk python3-websockets
build_server

exec "$PYTHON" bench/api.py --imgpress "$IMGPRESS" --dir "${BENCH_DIR:-/tmp/imgpress-bench}" \
  --duration "${1:-10}" --wrk "$(command -v wrk)"
