#!/bin/sh
# Installs the packages it needs, builds, installs into /usr/local and starts
# clatterquill on the current X display.
set -eu
cd "$(dirname "$0")/.."
./tools/setup-debian.sh build
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo cmake --install build-release
exec /usr/local/bin/clatterquill "$@"
