#!/bin/sh
# Installs the packages it needs, builds, installs into /usr/local (with the
# input service, enabled where systemd runs) and starts clatterquill on the
# current X display.
set -eu
cd "$(dirname "$0")/.."
. tools/lib.sh
./tools/setup-debian.sh build
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
# Notes what it installs, for tools/uninstall.sh.
$as_root ./tools/install-build.sh build-release
# Where systemd runs, the input service: its user (in the group of the input
# devices), then its socket, enabled and listening.
if [ -d /run/systemd/system ]; then
    $as_root sh -c 'getent group input >/dev/null || groupadd --system input
        getent passwd _clatterquill-input >/dev/null ||
            useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
                --gid input --comment "clatterquill input service" _clatterquill-input
        systemctl daemon-reload
        systemctl enable --now clatterquill-input.socket'
fi
exec /usr/local/bin/clatterquill "$@"
