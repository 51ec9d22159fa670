#!/bin/sh
# inputd_world.sh INPUTD DIR COMMAND...
# In the input VM, as root: what clatterquill-inputd needs to serve a
# program, then COMMAND with CLATTERQUILL_INPUTD_SOCKET and
# DBUS_SYSTEM_BUS_ADDRESS naming it. logind's records of one active session
# of root's on seat0 (c1), with this shell in its scope; a private system bus
# in DIR with python3-dbusmock's logind, the session unlocked; the service,
# started by systemd-socket-activate as the user _clatterquill-input with the
# group "input".
set -eu
inputd=$1 dir=$2
shift 2
mkdir -p "$dir"
scope=/sys/fs/cgroup/user.slice/user-0.slice/session-c1.scope
mkdir -p /run/systemd/sessions "$scope"
printf 'UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nCLASS=user\nTYPE=wayland\nSEAT=seat0\n' \
    >/run/systemd/sessions/c1
echo $$ >"$scope/cgroup.procs"
getent passwd _clatterquill-input >/dev/null ||
    useradd --system --no-create-home --gid input --shell /usr/sbin/nologin _clatterquill-input

bus=$dir/system_bus
cat >"$dir/bus.conf" <<CONF
<busconfig><type>system</type><listen>unix:path=$bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
CONF
dbus-daemon --nofork --config-file="$dir/bus.conf" &
bus_pid=$!
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$bus
/usr/bin/python3 -m dbusmock --system --template logind >"$dir/logind.log" 2>&1 &
logind_pid=$!
until gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 \
    --method org.freedesktop.DBus.Mock.AddSession c1 seat0 0 root true >/dev/null 2>&1; do
    sleep 0.2
done

export CLATTERQUILL_INPUTD_SOCKET=$dir/input.socket
systemd-socket-activate -l "$CLATTERQUILL_INPUTD_SOCKET" -E DBUS_SYSTEM_BUS_ADDRESS \
    setpriv --reuid=_clatterquill-input --regid=input --clear-groups \
    --no-new-privs "$inputd" 2>"$dir/inputd.log" &
service_pid=$!
until [ -S "$CLATTERQUILL_INPUTD_SOCKET" ]; do sleep 0.05; done
chmod 666 "$CLATTERQUILL_INPUTD_SOCKET"

status=0
"$@" || status=$?
# The service's own share: its memory, and its processor time in all (utime
# and stime, clock ticks), the typing included.
echo "clatterquill-inputd: $(grep VmRSS /proc/$service_pid/status | tr -s ' \t' ' '), CPU" \
    "$(awk '{print $14 + $15}' /proc/$service_pid/stat) ticks of $(getconf CLK_TCK) a second"
kill $service_pid $logind_pid $bus_pid 2>/dev/null || true
exit $status
