#!/bin/sh
# Checks a commit on fresh Debian 12 machines, as before a release: each
# check unpacks a minimal bookworm root (debootstrap --variant=minbase, with
# git and sudo and nothing else), clones the commit into it and runs, under
# chroot with /proc, /dev, /sys and a tmpfs /tmp mounted:
#   ci      bash .ci/run as root, the whole suite; then a build installed with
#           -DCMAKE_INSTALL_PREFIX=/usr, whose program must list its sets
#   readme  the README's two commands in order, as a new user with sudo:
#           ./tools/install.sh, which builds, installs and starts the program;
#           with neither sound card nor display it must end with status 1 at
#           "unable to open audio device" (after installing the three sets,
#           which --list-clips must then list); then ./tools/test.sh
#   all     both, one after the other (the default)
#
#   tools/fresh-check.sh [ci|readme|all] [COMMIT]     COMMIT defaults to HEAD
#
# Needs root (it asks sudo otherwise) and the network to deb.debian.org. The
# minimal root is made once and kept as a tarball in the work directory,
# FRESH_CHECK_DIR (default /var/tmp/clatterquill-fresh-check), with each
# check's log. Everything is mounted in a mount namespace of its own, so the
# mounts go when the check ends, whatever way it ends; leftover processes in
# the root are killed. FRESH_CHECK_CPUS (a taskset list, e.g. 0-7) bounds
# the processors, and with them the jobs that the scripts start.
set -eu
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."
mode=${1:-all}
commit=$(git rev-parse --verify "${2:-HEAD}^{commit}")
work=${FRESH_CHECK_DIR:-/var/tmp/clatterquill-fresh-check}
. tools/lib.sh
mirror=$debian_mirror
case $mode in ci | readme | all) ;; *)
    echo "usage: $0 [ci|readme|all] [COMMIT]" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" -ne 0 ]; then
    exec sudo FRESH_CHECK_DIR="$work" FRESH_CHECK_CPUS="${FRESH_CHECK_CPUS:-}" "$self" "$mode" "$commit"
fi
# Re-entered in a private mount namespace: nothing mounted below leaks out.
if [ -z "${FRESH_CHECK_NAMESPACE:-}" ]; then
    FRESH_CHECK_NAMESPACE=1 exec unshare --mount --propagation private "$self" "$mode" "$commit"
fi

mkdir -p "$work"
base=$work/bookworm-minbase.tar

make_base() {
    need_debootstrap
    dir=$work/base.$$
    rm -rf "$dir"
    echo "== debootstrap --variant=minbase bookworm (once; kept in $base)"
    debootstrap --variant=minbase --include=git,sudo bookworm "$dir" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -20 "$work/debootstrap.log"; rm -rf "$dir"; exit 1; }
    tar -C "$dir" -cf "$base.$$" . && mv "$base.$$" "$base"
    rm -rf "$dir"
}
# Two checks may start at once: one makes the base, the other waits.
exec 9>"$work/base.lock"
flock 9
[ -s "$base" ] || make_base
flock -u 9

root=""
cleanup() {
    [ -n "$root" ] || return 0
    # Whatever still runs inside the root was started by the check.
    for link in /proc/[0-9]*/root; do
        [ "$(readlink "$link" 2>/dev/null)" = "$root" ] || continue
        pid=${link#/proc/}; kill -9 "${pid%/root}" 2>/dev/null || true
    done
    umount -R "$root" 2>/dev/null || umount -R -l "$root" 2>/dev/null || true
    rm -rf --one-file-system "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A fresh root with a clone of the commit in /root/clatterquill.
fresh_root() {
    cleanup # the root of the check before, if any
    root=$work/$1-root
    cleanup # one left by a check that was killed
    mkdir -p "$root" &&
        tar -C "$root" -xf "$base" &&
        cp /etc/resolv.conf "$root/etc/resolv.conf" &&
        echo "127.0.1.1 $(hostname)" >>"$root/etc/hosts" && # sudo looks itself up
        git bundle create "$root/root/clatterquill.bundle" --all 2>/dev/null &&
        mount --bind "$root" "$root" && # a mount point, as / is on a machine
        mount -t proc proc "$root/proc" &&
        mount -t sysfs sysfs "$root/sys" &&
        mount --rbind /dev "$root/dev" &&
        mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" || { echo "$1: cannot set up the root"; return 1; }
    in_root /root "git clone -q /root/clatterquill.bundle clatterquill &&
        git -C clatterquill checkout -q --detach $commit && rm clatterquill.bundle"
}

# in_root DIR COMMAND: as root, with a clean environment. Waited for in the
# background, so that a signal to the check ends it (and the cleanup kills
# what runs in the root) without waiting for the command.
in_root() {
    # shellcheck disable=SC2086
    ${FRESH_CHECK_CPUS:+taskset -c $FRESH_CHECK_CPUS} env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        chroot "$root" /bin/bash -c "cd $1 && $2" &
    wait $!
}

check_ci() {
    fresh_root ci || return 1
    log=$work/ci.log
    echo "== ci: bash .ci/run in a fresh root (log: $log)"
    status=0
    in_root /root/clatterquill "bash .ci/run" >"$log" 2>&1 || status=$?
    tail -3 "$log"
    [ $status -eq 0 ] || { echo "ci: .ci/run failed with status $status"; return 1; }

    echo "== ci: installed with -DCMAKE_INSTALL_PREFIX=/usr"
    in_root /root/clatterquill "cmake -S . -B build-usr -DCMAKE_INSTALL_PREFIX=/usr \
        -DBUILD_TESTING=OFF >/dev/null && cmake --build build-usr -j \$(nproc) >/dev/null &&
        cmake --install build-usr >/dev/null" >>"$log" 2>&1 || { echo "ci: /usr build failed"; return 1; }
    listed=$(in_root /root "clatterquill --list-clips" 2>>"$log") || true
    echo "$listed"
    [ "$listed" = "Installed clip sets: clatterquill thock typewriter" ] ||
        { echo "ci: the program installed in /usr does not list its sets"; return 1; }
    echo "ci: passed"
}

check_readme() {
    fresh_root readme || return 1
    log=$work/readme.log
    # A new user, not root, who may use sudo.
    in_root / "useradd -m -s /bin/bash newuser &&
        echo 'newuser ALL=(ALL) NOPASSWD:ALL' >/etc/sudoers.d/newuser &&
        mv /root/clatterquill /home/newuser/ && chown -R newuser: /home/newuser/clatterquill" ||
        { echo "readme: cannot make the user"; return 1; }
    as_user="sudo -u newuser -H env -i HOME=/home/newuser LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/bin:/usr/bin:/bin"

    echo "== readme: ./tools/install.sh in a fresh root, as a user (log: $log)"
    status=0
    in_root /home/newuser/clatterquill "$as_user ./tools/install.sh" >"$log" 2>&1 || status=$?
    tail -1 "$log"
    if [ $status -ne 1 ] || ! tail -1 "$log" | grep -q '^unable to open audio device "'; then
        echo "readme: install.sh ended with status $status; expected 1 at \"unable to open audio device\""
        return 1
    fi
    listed=$(in_root / "$as_user clatterquill --list-clips" 2>>"$log") || true
    echo "$listed"
    [ "$listed" = "Installed clip sets: clatterquill thock typewriter" ] ||
        { echo "readme: the installed program does not list its sets"; return 1; }

    echo "== readme: ./tools/test.sh"
    status=0
    in_root /home/newuser/clatterquill "$as_user ./tools/test.sh" >>"$log" 2>&1 || status=$?
    tail -3 "$log"
    [ $status -eq 0 ] || { echo "readme: test.sh failed with status $status"; return 1; }
    echo "readme: passed"
}

result=0
case $mode in
ci) check_ci || result=1 ;;
readme) check_readme || result=1 ;;
all)
    check_ci || result=1
    check_readme || result=1
    ;;
esac
echo "fresh check of $(git log -1 --format='%h %s' "$commit"): $([ $result -eq 0 ] && echo passed || echo FAILED)"
exit $result
