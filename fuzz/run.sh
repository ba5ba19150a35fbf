#!/bin/sh
# fuzz/run.sh TARGET SECONDS [libFuzzer options...]
# Builds fuzz_TARGET with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-fuzz/, apart from the normal build)
# and fuzzes it for SECONDS, starting from the committed seeds in
# fuzz/corpus/TARGET. New inputs go to build-fuzz/corpus/TARGET; a crash is
# written to build-fuzz/crash-TARGET-*; once fixed, copy it into
# fuzz/corpus/TARGET so that `make test` keeps replaying it.
# Targets: json_body range_date png_chunks thumbnail http_head ws_frame
set -eu

usage() { echo "usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]" >&2; exit 2; }
[ $# -ge 2 ] || usage
target=$1 seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
[ -d "$root/fuzz/corpus/$target" ] || { echo "unknown target: $target" >&2; usage; }

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzzing needs clang (Debian package clang); installing it" >&2
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get install -y -qq --no-install-recommends clang || {
    echo "could not install clang: run apt-get install clang" >&2; exit 1; }
fi

build=${IMGPRESS_FUZZ_BUILD:-$root/build-fuzz}
if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=""
  command -v ccache >/dev/null 2>&1 && launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ $launcher \
    -DIMGPRESS_FUZZ=ON -DIMGPRESS_BUILD_TESTS=OFF -DIMGPRESS_SANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined"
fi
cmake --build "$build" -j "${JOBS:-2}" --target "fuzz_$target"

mkdir -p "$build/corpus/$target"
cd "$build"
# Memory per input is bounded like the server's (thumbnails stay well within it).
exec "./fuzz/fuzz_$target" "$build/corpus/$target" "$root/fuzz/corpus/$target" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 -artifact_prefix="$build/crash-$target-" \
  -print_final_stats=1 "$@"
