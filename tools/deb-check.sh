#!/bin/bash
# Installs the Debian package that tools/package.sh built into a fresh
# Debian 12 root (debootstrap, bookworm, from deb.debian.org) with apt, as a
# user would, runs the installed programs there, purges it and checks that
# nothing of it is left: the root's files after the purge are the files
# before the install (with the libraries it depends on). Needs root
# (debootstrap, chroot, a mount namespace) and the network; takes about two
# minutes.
#   tools/deb-check.sh [PACKAGE.deb]     default: the one in build-deb/
set -euo pipefail
cd "$(dirname "$0")/.."
mirror=http://deb.debian.org/debian
work=$PWD/build-deb
deb=${1:-$(ls "$work"/clatterquill_*_"$(dpkg --print-architecture)".deb 2>/dev/null | tail -n 1)}
[ -f "$deb" ] || { echo "$0: no package; build it with tools/package.sh" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root for debootstrap and chroot" >&2; exit 1; }
command -v debootstrap >/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap

root=$work/root
echo "== fresh bookworm root in $root"
rm -rf "$root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; exit 1; }
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"

# The rest runs in a mount namespace of its own, so that the mounts of the
# root go away with it whatever happens.
export DEB_NAME=${deb##*/}
unshare --mount --propagation private bash -euo pipefail -c '
root=$1
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"; }
# Every file of the root but the package manager'\''s own records and caches.
files() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./sys -o -path ./tmp \
        -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \
        -o -path ./run \) -prune -o -print) | LC_ALL=C sort
}
check() { # WHAT COMMAND...: runs it in the root, shows its output, fails when it fails
    local what=$1 out status=0; shift
    echo "-- $what"
    out=$(in_root "$@" 2>&1) || status=$?
    [ -z "$out" ] || printf "%s\n" "$out" | sed "s/^/   /"
    if [ $status -ne 0 ]; then echo "$what: failed with status $status" >&2; exit 1; fi
}

in_root apt-get update -q >/dev/null
# man and bash-completion, to see that each finds what the package gives it;
# and the libraries that the package depends on, first: their own scripts
# leave files (system users, a machine id) that no purge of this package
# should be asked to take away.
in_root apt-get install -y -q --no-install-recommends man-db bash-completion >/dev/null
depends=$(dpkg-deb -f "$root/tmp/$DEB_NAME" Depends)
echo "== its dependencies: $depends"
in_root apt-get satisfy -y -q --no-install-recommends "$depends" >/dev/null
files >"$root/../files-before"

echo "== apt install ./$DEB_NAME"
in_root apt-get install -y -q --no-install-recommends "/tmp/$DEB_NAME" 2>&1 |
    grep -E "^(Setting up clatterquill|E:)" || true
in_root dpkg -s clatterquill | grep -E "^(Status|Version):"
sets=$(cd "$root/usr/share/clatterquill/clips" && ls)
[ -n "$sets" ] || { echo "the package holds no clip sets" >&2; exit 1; }
check "clatterquill --list-clips lists the sets of the package" sh -c \
    "clatterquill --list-clips | tee /dev/stderr | grep -qx \"Installed clip sets: $(echo $sets)\""
check "clatterquill -h" clatterquill -h
check "clatterquill -V" clatterquill -V
if in_root test -e /usr/bin/clatterquill-import; then
    check "clatterquill-import --help" clatterquill-import --help
fi
if in_root test -e /usr/bin/clatterquill-tray; then
    check "clatterquill-tray --help | head -2" sh -c "clatterquill-tray --help | head -2"
fi
check "man -w for every program" sh -c "for p in \$(dpkg -L clatterquill | grep ^/usr/bin/); do man -w \${p##*/}; done"
check "completion loaded by name" bash -c "source /usr/share/bash-completion/bash_completion
    for p in \$(dpkg -L clatterquill | grep ^/usr/bin/); do
        _completion_loader \${p##*/}; complete -p \${p##*/}; done"
check "nothing in /usr/local" sh -c "! dpkg -L clatterquill | grep ^/usr/local"

echo "== apt purge clatterquill"
in_root apt-get purge -y -q clatterquill 2>&1 | grep -E "^(Removing|Purging|E:)" || true
files >"$root/../files-after"
check "no file named after it, anywhere" sh -c \
    "! find / -xdev -path /tmp -prune -o -name \"*clatterquill*\" -print | grep ."
' check "$root"

echo "== left behind"
if diff "$work/files-before" "$work/files-after"; then
    echo "nothing: the root holds the same $(wc -l <"$work/files-after") files as before the install"
else
    echo "$0: files changed by installing and purging the package (above)" >&2
    exit 1
fi
