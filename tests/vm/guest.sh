#!/bin/sh
# Inside the input VM, as root: the kernel's input modules, udevd (which
# hands new event nodes to the group "input"), a cgroup tree (for logind's
# session lookup), then the command.
set -u
modprobe -d "$CQ_KERNEL_MODULES" uinput && modprobe -d "$CQ_KERNEL_MODULES" evdev ||
    { echo "guest: cannot load uinput and evdev"; exit 125; }
mount -t cgroup2 cgroup2 /sys/fs/cgroup 2>/dev/null || true
mkdir -p /run/udev
/lib/systemd/systemd-udevd --daemon 2>/dev/null
udevadm trigger --action=add --subsystem-match=input --subsystem-match=misc
udevadm settle --timeout=20
echo "guest: ready at $(cut -d' ' -f1 /proc/uptime) s"
"$@"
