#!/bin/sh
# input-vm.sh CACHE WORK COMMAND...
# Boots Debian's own kernel under qemu, with the host's / read-only over 9p
# below a RAM overlay (so the build tree's programs run there as they are)
# and WORK read-write at its own path, and runs COMMAND there as root after
# loading uinput and evdev and starting udevd. Exits with COMMAND's status;
# 125 when the guest never ran it. CACHE keeps the kernel and the initramfs
# between runs (made once, under a lock, by whichever run comes first).
# Needs root on the host (9p of /), qemu-system-x86, busybox-static, kmod,
# cpio, xz-utils and udev.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1" "$2"
cache=$(cd "$1" && pwd); work=$(cd "$2" && pwd); shift 2

# The generic kernel package that linux-image-amd64 names in apt's lists.
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1
}

# Downloads it into the directory $1 and names it in pkg; with lists that
# are missing or name a kernel the mirror no longer has, updates them and
# asks again.
download_kernel() {
    pkg=$(kernel_package)
    [ -n "$pkg" ] && (cd "$1" && apt-get download -q "$pkg" >/dev/null 2>&1) && return
    apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
    pkg=$(kernel_package)
    if [ -z "$pkg" ]; then
        echo "input-vm: apt's lists name no linux-image-*-amd64 for linux-image-amd64" >&2
        exit 1
    fi
    (cd "$1" && apt-get download -q "$pkg" >/dev/null)
}

prepare_kernel() {
    K=$cache/kernel
    [ -f "$K/ok" ] && return
    rm -rf "$K" && mkdir -p "$K"
    dl=$(mktemp -d)
    chown _apt "$dl" 2>/dev/null || true # apt's download user writes there
    download_kernel "$dl"
    # The generic kernel: the -cloud- one has neither uinput nor 9p.
    dpkg-deb --fsys-tarfile "$dl"/linux-image-*.deb | tar -x -C "$K" --wildcards \
        './boot/vmlinuz-*' './lib/modules/*/modules.order' './lib/modules/*/modules.builtin*' \
        './lib/modules/*/kernel/drivers/virtio/*' './lib/modules/*/kernel/net/9p/*' \
        './lib/modules/*/kernel/fs/9p/*' './lib/modules/*/kernel/fs/netfs/*' \
        './lib/modules/*/kernel/fs/fscache/*' './lib/modules/*/kernel/fs/overlayfs/*' \
        './lib/modules/*/kernel/drivers/input/evdev.ko' \
        './lib/modules/*/kernel/drivers/input/misc/uinput.ko'
    rm -rf "$dl"
    kver=$(ls "$K/lib/modules")
    depmod -b "$K" "$kver"
    # The bzImage's xz payload boots straight into the kernel, seconds
    # sooner under emulation than through its own decompressor.
    off=$(LC_ALL=C grep -abo "$(printf '\3757zXZ')" "$K/boot/vmlinuz-$kver" | head -1 | cut -d: -f1)
    tail -c +$((off + 1)) "$K/boot/vmlinuz-$kver" | xz -dc >"$K/vmlinux" 2>/dev/null || true
    [ "$(head -c 4 "$K/vmlinux" | od -An -c | tr -d ' ')" = "177ELF" ] || rm -f "$K/vmlinux"
    echo "$pkg" >"$K/ok"
}

prepare_initramfs() {
    [ -f "$cache/initrd.cpio.gz" ] && return
    kver=$(ls "$cache/kernel/lib/modules")
    d=$(mktemp -d)
    mkdir -p "$d/bin" "$d/lib/modules" "$d/proc" "$d/sys" "$d/dev" "$d/newroot"
    cp /bin/busybox "$d/bin/"
    for a in sh mount mkdir cat cut insmod switch_root poweroff echo sync; do ln -s busybox "$d/bin/$a"; done
    for m in virtio_pci 9pnet_virtio 9p overlay; do
        modprobe -d "$cache/kernel" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" {print $2}'
    done | awk '!seen[$0]++' | while read -r ko; do
        cp "$ko" "$d/lib/modules/"
        basename "$ko" .ko >>"$d/modules.list"
    done
    cp "$here/init" "$d/init"
    chmod 755 "$d/init"
    (cd "$d" && find . | cpio -o -H newc --quiet | gzip -1) >"$cache/initrd.tmp"
    mv "$cache/initrd.tmp" "$cache/initrd.cpio.gz"
    rm -rf "$d"
}

if [ "$(id -u)" -ne 0 ]; then
    echo "input-vm: skipped: needs root (the host's / is shared with the guest over 9p)" >&2
    exit 77
fi
for tool in qemu-system-x86_64 busybox cpio xz depmod flock; do
    if ! command -v "$tool" >/dev/null && [ ! -x "/bin/$tool" ]; then
        echo "input-vm: skipped: $tool is missing (tools/setup-debian.sh test installs it)" >&2
        exit 77
    fi
done
(
    flock 9
    prepare_kernel
    prepare_initramfs
) 9>"$cache/.lock"

# What the guest runs, as a script in WORK: quoted here, word by word.
run=$work/guest-run.sh
{
    echo "#!/bin/sh"
    echo "export CQ_KERNEL_MODULES='$cache/kernel'"
    # A sanitizer build's settings reach the guest, whose environment is new.
    for name in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS CLATTERQUILL_SOAK_SECONDS; do
        eval "value=\${$name:-}"
        [ -n "$value" ] && echo "export $name='$value'"
    done
    printf 'exec sh %s' "'$here/guest.sh'"
    for word in "$@"; do printf " '%s'" "$(printf '%s' "$word" | sed "s/'/'\\\\''/g")"; done
    echo
} >"$run"
chmod +x "$run"

K=$cache/kernel
kernel=$K/vmlinux
[ -f "$kernel" ] || kernel=$(ls "$K"/boot/vmlinuz-*)
# No usable KVM on these machines. Two processors, each on a host thread
# of its own: with one, a sound server and its clients in the guest take
# turns on it, and their audio glitches whenever the host is busy.
accel="-accel tcg,tb-size=64,thread=multi"
log=$work/vm.log
timeout "${VM_TIMEOUT:-600}" qemu-system-x86_64 $accel -m 1024 -smp 2 \
    -nographic -nodefaults -no-user-config -no-reboot -serial stdio \
    -kernel "$kernel" -initrd "$cache/initrd.cpio.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3 cq.work=$work cq.run=$run" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$work,mount_tag=work,security_model=none,multidevs=remap" \
    </dev/null >"$log" 2>&1 || true
sed 's/\x1b[[0-9;?]*[a-zA-Z]//g; s/\x1bc//g' "$log" | grep -a -v -E '^\[ *[0-9]|^(SeaBIOS|Booting)'
rc=$(sed -n 's/^cq-exit=\([0-9]*\).*/\1/p' "$log" | tail -1)
exit "${rc:-125}"
