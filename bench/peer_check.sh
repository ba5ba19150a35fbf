#!/bin/sh
# The peer check benchmark, in one command (see bench/README.md):
#   bench/peer_check.sh [CONNECTIONS] [ROUNDS]
# Builds peer_check_bench in the "bench" preset's directory (BUILD picks
# another) and runs it.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DIMGPRESS_BUILD_BENCH=ON -DIMGPRESS_BUILD_TESTS=OFF
fi
cmake --build "$BUILD" -j "${JOBS:-2}" --target peer_check_bench
exec "$BUILD/bench/peer_check_bench" "$@"
