# shellcheck shell=sh disable=SC2034  # sets variables for the script that sources it
# Shared steps of the server benchmarks (throughput.sh, api.sh, events.sh);
# sourced, not run. The caller has cd'ed to the repository root.

# need_packages PKG...: installs the Debian packages among PKG that are
# missing, running apt-get update once first, and nothing when all are there.
need_packages() {
  missing=""
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $p"
    fi
  done
  [ -z "$missing" ] && return 0
  echo "installing:$missing" >&2
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing >&2
}

# build_server: the build dependencies, then imgpress and cjpeg-mod in
# Release mode with the "bench" preset (build-bench). Sets IMGPRESS.
build_server() {
  ./scripts/install-deps.sh >&2
  cmake --preset bench >/dev/null
  cmake --build build-bench -j 2 --target imgpress cjpeg-mod >&2
  IMGPRESS=$PWD/build-bench/imgpress
}

# real_tools: the tool directory the server runs in production, assembled as
# `make tools` does: links to Debian's tools under the names the server runs,
# beside the cjpeg-mod that CMake built. Sets TOOLS.
real_tools() {
  TOOLS=$PWD/build-bench/tools
  ln -sfn /usr/bin/advpng "$TOOLS/advpng"
  ln -sfn /usr/bin/advdef "$TOOLS/advdef"
  ln -sfn /usr/bin/gifsicle "$TOOLS/gifsicle"
  ln -sfn /usr/bin/pngquant "$TOOLS/pngquant-mod"
  test -x "$TOOLS/cjpeg-mod"
}

# build_revision REV: imgpress as of the git revision REV, built like
# build_server in a tree of its own under $BENCH_DIR/revs (kept for the next
# run). Sets REV_IMGPRESS.
build_revision() {
  commit=$(git rev-parse --verify "$1^{commit}")
  tree=${BENCH_DIR:-/tmp/imgpress-bench}/revs/$commit
  if [ ! -f "$tree/build-bench/imgpress" ]; then
    echo "building $1 ($commit) in $tree" >&2
    rm -rf "$tree" && mkdir -p "$tree"
    git archive "$commit" | tar -x -C "$tree"
    (cd "$tree" && cmake --preset bench >/dev/null && cmake --build build-bench -j 2 --target imgpress >&2)
  fi
  REV_IMGPRESS=$tree/build-bench/imgpress
}

# Debian's Python, which has python3-websockets (a python3 earlier on PATH
# may not).
PYTHON=/usr/bin/python3
