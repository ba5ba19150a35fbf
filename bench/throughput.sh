#!/bin/sh
# The compression throughput benchmark, in one command (see bench/README.md):
#   bench/throughput.sh [ROUNDS] [REV...]   (default 3 rounds)
# Installs what it needs when it is missing (the build dependencies,
# imagemagick, advancecomp, pngquant, gifsicle, python3-websockets), builds
# imgpress and cjpeg-mod with the "bench" preset into build-bench, assembles
# the tool directory build-bench/tools as `make tools` does, makes the
# corpus once under $BENCH_DIR (default /tmp/imgpress-bench) and prints the
# figures: imgpress against the same tool command lines run with
# `xargs -P $(nproc)`. Each REV (a git revision, e.g. an earlier commit) is
# built the same way in a worktree of its own under $BENCH_DIR/revs and run
# in the same rounds, with the same tools, so that a change is measured
# against what came before it under the same conditions.
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh

need_packages imagemagick advancecomp pngquant gifsicle python3-websockets
build_server
real_tools

BENCH_DIR=${BENCH_DIR:-/tmp/imgpress-bench}
ROUNDS=${1:-3}
[ $# -gt 0 ] && shift
REVS="$*"
set -- --imgpress "$IMGPRESS" --tools "$TOOLS" --dir "$BENCH_DIR" --rounds "$ROUNDS"
for rev in $REVS; do
  build_revision "$rev"
  set -- "$@" --against "$rev=$REV_IMGPRESS"
done
exec "$PYTHON" bench/throughput.py "$@"
