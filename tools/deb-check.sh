#!/bin/bash
# Installs the Debian package that tools/package.sh built into a fresh
# Debian 12 root (debootstrap, bookworm, from deb.debian.org) with apt, as a
# user would, runs the installed programs there, purges it and checks that
# nothing of it is left: the root's files after the purge are the files
# before the install (with the libraries it depends on). Needs root
# (debootstrap, chroot, a mount namespace) and the network; takes about two
# minutes.
#   tools/deb-check.sh [PACKAGE.deb]     default: the one in build-deb/
#   tools/deb-check.sh --clean-build     first builds the package in a fresh
#       root of its own, from the checkout's files, with nothing but
#       debhelper and the package's Build-Depends; two minutes more
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/${0##*/}
cd "$(dirname "$0")/.."
. tools/lib.sh
mirror=$debian_mirror
work=$PWD/build-deb
arch=$(dpkg --print-architecture)

in_root() { # COMMAND...: in the root, with a clean environment
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}

check() { # WHAT COMMAND...: runs it in the root, shows its output, fails when it fails
    local what=$1 out status=0
    shift
    echo "-- $what"
    out=$(in_root "$@" 2>&1) || status=$?
    [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/   /'
    if [ $status -ne 0 ]; then
        echo "$what: failed with status $status" >&2
        exit 1
    fi
}

# Every file of the root but the package manager's own records and caches.
files() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./sys -o -path ./tmp \
        -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \
        -o -path ./run \) -prune -o -print) | LC_ALL=C sort
}

# Inside the mount namespace (see below): the root's /proc and /dev.
mount_root() {
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
}

build_inside() {
    mount_root
    in_root apt-get update -q >/dev/null
    in_root apt-get install -y -q --no-install-recommends build-essential dpkg-dev debhelper >/dev/null
    in_root apt-get build-dep -y -q /src/clatterquill >/dev/null
    local tests
    tests=$(in_root dpkg-query -W -f='${Package}\n' | grep -cE 'gtest|googletest|benchmark|xvfb' || true)
    echo "   $(in_root dpkg-query -W | wc -l) packages installed there, $tests of them for testing"
    if ! in_root sh -c 'cd /src/clatterquill && dpkg-buildpackage -us -uc -b' >"$work/clean-build.log" 2>&1; then
        tail -30 "$work/clean-build.log"
        echo "$0: the package did not build; log: $work/clean-build.log" >&2
        exit 1
    fi
}

check_inside() {
    local deb_name=$1
    mount_root
    in_root apt-get update -q >/dev/null
    # man and bash-completion, to see that each finds what the package gives
    # it; and the libraries that the package depends on, first: their own
    # scripts leave files (system users, a machine id) that no purge of this
    # package should be asked to take away.
    in_root apt-get install -y -q --no-install-recommends man-db bash-completion >/dev/null
    local depends
    depends=$(dpkg-deb -f "$root/tmp/$deb_name" Depends)
    echo "== its dependencies: $depends"
    in_root apt-get satisfy -y -q --no-install-recommends "$depends" >/dev/null
    files >"$work/files-before"

    echo "== apt install ./$deb_name"
    in_root apt-get install -y -q --no-install-recommends "/tmp/$deb_name" 2>&1 |
        grep -E '^(Setting up clatterquill|E:)' || true
    in_root dpkg -s clatterquill | grep -E '^(Status|Version):'
    local sets
    sets=$(cd "$root/usr/share/clatterquill/clips" && echo *)
    [ "$sets" != "*" ] || { echo "the package holds no clip sets" >&2; exit 1; }
    check "clatterquill --list-clips lists the sets of the package" sh -c \
        "clatterquill --list-clips | tee /dev/stderr | grep -qx 'Installed clip sets: $sets'"
    check "clatterquill -h" clatterquill -h
    check "clatterquill -V" clatterquill -V
    if [ -e "$root/usr/bin/clatterquill-import" ]; then
        check "clatterquill-import --help" clatterquill-import --help
    fi
    if [ -e "$root/usr/bin/clatterquill-tray" ]; then
        check "clatterquill-tray --help | head -2" sh -c "clatterquill-tray --help | head -2"
    fi
    local programs
    programs=$(in_root dpkg -L clatterquill | sed -n 's|^/usr/bin/||p' | tr '\n' ' ')
    check "man -w for every program" sh -c "for p in $programs; do man -w \$p; done"
    check "its completion, loaded by name" bash -c \
        "source /usr/share/bash-completion/bash_completion
        for p in $programs; do _completion_loader \$p; complete -p \$p; done"
    check "nothing in /usr/local" sh -c "! dpkg -L clatterquill | grep ^/usr/local"
    check "the input service's user, in the group input alone" sh -c \
        "id _clatterquill-input && [ \"\$(id -Gn _clatterquill-input)\" = input ]"
    check "the input service's socket enabled" \
        test -L /etc/systemd/system/sockets.target.wants/clatterquill-input.socket

    echo "== apt purge clatterquill"
    in_root apt-get purge -y -q clatterquill 2>&1 | grep -E '^(Removing|Purging|E:)' || true
    files >"$work/files-after"
    check "no file named after it, anywhere" sh -c \
        "! find / -xdev -path /tmp -prune -o -name '*clatterquill*' -print | grep ."
    check "nor its user" sh -c "! getent passwd _clatterquill-input"
}

# The steps inside run in a mount namespace of their own, so that the
# mounts of the root go away with it whatever happens.
if [ "${1:-}" = --inside ]; then
    root=$3
    "$2"_inside "${4:-}"
    exit 0
fi
inside() { # STEP ROOT [ARG]
    unshare --mount --propagation private "$self" --inside "$@"
}

fresh_root() { # DIR
    echo "== fresh bookworm root in $1"
    rm -rf "$1"
    debootstrap --variant=minbase bookworm "$1" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -20 "$work/debootstrap.log"; exit 1; }
    cp /etc/resolv.conf "$1/etc/resolv.conf"
}

[ "$(id -u)" -eq 0 ] || { echo "$0: needs root for debootstrap and chroot" >&2; exit 1; }
need_debootstrap
mkdir -p "$work"

if [ "${1:-}" = --clean-build ]; then
    fresh_root "$work/build-root"
    mkdir -p "$work/build-root/src/clatterquill"
    checkout_files | tar --null --files-from=- -cf - | tar -xf - -C "$work/build-root/src/clatterquill"
    echo "== dpkg-buildpackage there, with its Build-Depends alone (log: $work/clean-build.log)"
    inside build "$work/build-root"
    deb=$(ls "$work"/build-root/src/clatterquill_*_"$arch".deb)
else
    deb=${1:-$(ls "$work"/clatterquill_*_"$arch".deb 2>/dev/null | tail -n 1)}
fi
[ -f "$deb" ] || { echo "$0: no package; build it with tools/package.sh" >&2; exit 1; }

fresh_root "$work/root"
cp "$deb" "$work/root/tmp/"
inside check "$work/root" "${deb##*/}"

echo "== left behind"
if diff "$work/files-before" "$work/files-after"; then
    echo "nothing: the root holds the same $(wc -l <"$work/files-after") files as before the install"
else
    echo "$0: files changed by installing and purging the package (above)" >&2
    exit 1
fi
