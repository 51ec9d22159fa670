#!/bin/bash
# Takes a picture of clatterquill-tray's "Record my keyboard" dialog in the
# middle of a session, as the README shows it: the program of the build runs
# under a private Xvfb with a session bus, HOME and XDG directories of its
# own, and a private PulseAudio whose null sink's monitor is the microphone;
# the room's quiet is soft noise played into that sink (sox and pacat);
# the window's button opens the dialog, Enter starts the session, xdotool
# types the start of the line it asks for; xwd grabs the dialog and netpbm
# turns it into a PNG.
#
#   tools/screenshot-record.sh [--program PATH] [OUT.png]
#
# PATH defaults to build-normal/tray/clatterquill-tray or build/..., OUT.png
# to docs/record-keyboard.png. Needs Xvfb, dbus-daemon, pulseaudio, pactl,
# pacat, sox, xwininfo, xwd, xdotool and netpbm.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
program=""
if [ "${1:-}" = --program ]; then program=$2; shift 2; fi
out=${1:-$repo/docs/record-keyboard.png}
case "$out" in /*) ;; *) out=$PWD/$out ;; esac
if [ -z "$program" ]; then
    for candidate in "$repo/build-normal/tray/clatterquill-tray" "$repo/build/tray/clatterquill-tray"; do
        if [ -x "$candidate" ]; then program=$candidate; break; fi
    done
fi
if [ -z "$program" ] || [ ! -x "$program" ]; then
    echo "$0: no built clatterquill-tray; build it or use --program" >&2
    exit 1
fi
for tool in Xvfb dbus-daemon pulseaudio pactl pacat sox xwininfo xwd xwdtopnm pnmtopng xdotool; do
    command -v "$tool" >/dev/null || { echo "$0: needs $tool" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/home/config" "$tmp/home/data" "$tmp/home/cache" "$tmp/home/runtime"
chmod 700 "$tmp/home/runtime"
printf '[general]\ndrivers = pulse\n' >"$tmp/alsoft.conf"

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$tmp/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "$0: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -1 "$tmp/display")"
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
pids+=("$(echo "$bus" | sed -n 2p)")

export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | head -1)
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/config XDG_DATA_HOME=$tmp/home/data
export XDG_CACHE_HOME=$tmp/home/cache XDG_RUNTIME_DIR=$tmp/home/runtime
export GSETTINGS_BACKEND=memory ALSOFT_CONF=$tmp/alsoft.conf LC_ALL=C.UTF-8
export PULSE_SERVER=unix:$tmp/pulse
unset CLATTERQUILL_WAV_DIR GTK_THEME

pulseaudio --daemonize=no -n --exit-idle-time=-1 --log-target=file:"$tmp/pulse.log" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$tmp/pulse" \
    -L "module-null-sink sink_name=keys rate=48000 channels=1" &
pids+=($!)
for _ in $(seq 100); do pactl set-default-source keys.monitor 2>/dev/null && break; sleep 0.1; done
sox -q -n -t raw -r 48000 -c 1 -b 16 -e signed - synth 60 pinknoise vol 0.05 |
    pacat --raw --rate=48000 --channels=1 --format=s16le &
pids+=($!)

"$program" --preferences --no-tray 2>"$tmp/program.log" &
pids+=($!)

window_named() {
    local window=""
    for _ in $(seq 100); do
        window=$(xwininfo -name "$1" 2>/dev/null |
                 sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p' || true)
        [ -n "$window" ] && break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        echo "$0: the window \"$1\" did not show:" >&2
        cat "$tmp/program.log" >&2
        exit 1
    fi
    echo "$window"
}
window=$(window_named "clatterquill preferences")
sleep 0.5
xdotool windowfocus --sync "$window" key alt+o
dialog=$(window_named "Record my keyboard")
sleep 0.3
# A name of the user's own, then the session: the first words of the line.
xdotool windowfocus --sync "$dialog" key ctrl+a type "Model M"
xdotool key Return
sleep 0.5
xdotool type --delay 120 "The quick brown fox"
sleep 0.5
mkdir -p "$(dirname "$out")"
xwd -id "$dialog" -silent | xwdtopnm 2>/dev/null | pnmtopng >"$out"
echo "$out"
xdotool key Escape
