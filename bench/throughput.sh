#!/bin/sh
# The compression throughput benchmark, in one command (see bench/README.md):
#   bench/throughput.sh [ROUNDS]        (default 3 rounds)
# Installs what it needs when it is missing (the build dependencies,
# imagemagick, advancecomp, pngquant, gifsicle, python3-websockets), builds
# imgpress and cjpeg-mod with the "bench" preset into build-bench, assembles
# the tool directory build-bench/tools as `make tools` does, makes the
# corpus once under $BENCH_DIR (default /tmp/imgpress-bench) and prints the
# figures: imgpress against the same tool command lines run with
# `xargs -P $(nproc)`.
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh

need_packages imagemagick advancecomp pngquant gifsicle python3-websockets
build_server
real_tools

exec "$PYTHON" bench/throughput.py --imgpress "$IMGPRESS" --tools "$TOOLS" \
  --dir "${BENCH_DIR:-/tmp/imgpress-bench}" --rounds "${1:-3}"
