#!/bin/sh
# The liveness benchmark, in one command (see bench/README.md):
#   bench/liveness.sh [SECONDS] [REV...]   (default 10 s per wrk run)
# Installs what it needs when it is missing (the build dependencies, wrk,
# nginx-light, python3-websockets), builds imgpress with the "bench" preset,
# registers 10,000 small images with tools that do nothing, and prints:
#   - GET /info and GET /images on 2 and 64 connections, beside nginx serving
#     the same bytes as static files in the same run;
#   - GET /info on 64 connections while 1,000 idle connections are open;
#   - GET /images latency while a restore waits for a 30 s compression,
#     against the same with nothing waiting.
# Each REV (a git revision) is built alike and its /info and /images rows
# are measured in the same run, with the same images.
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh

need_packages wrk nginx-light python3-websockets
build_server

SECONDS_EACH=${1:-10}
[ $# -gt 0 ] && shift
REVS="$*"
set -- --imgpress "$IMGPRESS" --dir "${BENCH_DIR:-/tmp/imgpress-bench}" --duration "$SECONDS_EACH" \
  --wrk "$(command -v wrk)" --nginx "$(command -v nginx || echo /usr/sbin/nginx)"
for rev in $REVS; do
  build_revision "$rev"
  set -- "$@" --against "$rev=$REV_IMGPRESS"
done
exec "$PYTHON" bench/liveness.py "$@"
