#!/bin/sh
# Installs the Debian packages that building, running and testing need.
# Safe to run again: packages already present are left alone.
set -eu

packages="build-essential cmake pkg-config
libopenal-dev libopenal1 libsndfile1-dev libx11-dev libxtst-dev
nlohmann-json3-dev libzip-dev
libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
xvfb xdotool x11-utils sox libsox-fmt-all valgrind"

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
        missing="$missing $p"
done
[ -z "$missing" ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
