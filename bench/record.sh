#!/bin/sh
# The record's benchmark, in one command (see bench/README.md):
#   bench/record.sh [RECOGNISE] [INCLUDE]     (default 1000 and 20000 files)
# Builds imgpress with the "bench" preset (IMGPRESS=path skips the build and
# uses that binary), then prints the time to recognise RECOGNISE compressed
# files after a kill and restart (and the tool runs: must be 0), and the
# time of one /include of INCLUDE files.
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh

need_packages python3-websockets
[ -n "${IMGPRESS:-}" ] || build_server
exec "$PYTHON" bench/record.py --imgpress "$IMGPRESS" --recognise "${1:-1000}" --include "${2:-20000}"
