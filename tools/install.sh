#!/bin/sh
# Installs the packages it needs, builds, installs into /usr/local and starts
# clatterquill on the current X display.
set -eu
cd "$(dirname "$0")/.."
. tools/lib.sh
./tools/setup-debian.sh build
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
# Notes what it installs, for tools/uninstall.sh.
$as_root ./tools/install-build.sh build-release
exec /usr/local/bin/clatterquill "$@"
