#!/bin/sh
# The thumbnail benchmark, in one command (see bench/README.md):
#   bench/thumbnail.sh [RUNS]
# Installs what the comparison needs when it is missing (Debian's imagemagick
# and libjpeg-turbo-progs), builds the benchmark in Release mode, makes the
# test images once under $BENCH_DIR (default /tmp/imgpress-bench) and prints
# the table. BUILD picks the build directory (default build-bench, the
# "bench" CMake preset).
set -eu
cd "$(dirname "$0")/.."

missing=""
for p in imagemagick libjpeg-turbo-progs; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# ImageMagick's own binary, not any wrapper that may come first on PATH.
CONVERT=/usr/bin/convert-im6.q16
[ -x "$CONVERT" ] || CONVERT=$(command -v convert)

BUILD=${BUILD:-build-bench}
if [ "$BUILD" = build-bench ]; then
  cmake --preset bench >/dev/null
else
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DIMGPRESS_BUILD_BENCH=ON -DIMGPRESS_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" -j 2 --target thumbnail_bench

exec "$BUILD/bench/thumbnail_bench" --dir "${BENCH_DIR:-/tmp/imgpress-bench}" --runs "${1:-7}" \
  --convert "$CONVERT" --djpeg "$(command -v djpeg)"
