#!/bin/sh
# Installs the Debian packages imgpress needs to build, test and run, and
# only those that are missing; runs `apt-get update` once, and only when
# something has to be installed. Safe to run any number of times.
set -eu

PACKAGES="
build-essential cmake pkg-config zlib1g-dev libgtest-dev
libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libspdlog-dev
libspng-dev libjpeg62-turbo-dev libturbojpeg0-dev
advancecomp pngquant gifsicle
libjpeg-turbo-progs python3 python3-websockets curl
libsqlite3-dev sqlite3 libssl-dev
chromium chromium-driver python3-selenium
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

echo "installing:$missing"
SUDO=""
if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
    echo "these packages are missing and installing them needs root:$missing" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
