#!/bin/bash
# Takes a picture of clatterquill-tray's preferences window, as the README
# shows it: the program of the build runs under a private Xvfb with a session
# bus, HOME and XDG directories of its own and OpenAL Soft's null backend;
# xwd grabs the window and netpbm turns it into a PNG.
#
#   tools/screenshot-preferences.sh [--program PATH] [OUT.png]
#
# PATH defaults to build-normal/tray/clatterquill-tray or build/..., OUT.png
# to docs/preferences.png; a second picture, with the clip set chooser open,
# goes beside it as OUT-clip-sets.png; a third, the Record my keyboard
# dialog in the middle of a session, goes beside them as
# record-keyboard.png where pulseaudio, pacat and sox are there: a private
# PulseAudio's null sink, playing soft noise, is the microphone. Run as
# root, the build's clip sets are shown in a private mount namespace over
# the installed clip root, so that the window lists them whatever is
# installed; otherwise the installed sets are listed.
# Beside them, the private XDG data directory holds a set of the user's own
# (a copy of the build's thock set under a pack's name), which is chosen; the
# second picture shows both kinds of set in the open chooser.
# Needs Xvfb, dbus-daemon, xwininfo, xwd, xdotool and netpbm (and, for the
# third picture, pulseaudio, pactl, pacat and sox).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
program=""
if [ "${1:-}" = --program ]; then program=$2; shift 2; fi
out=${1:-$repo/docs/preferences.png}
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
for tool in Xvfb dbus-daemon xwininfo xwd xwdtopnm pnmtopng pamcut xdotool; do
    command -v "$tool" >/dev/null || { echo "$0: needs $tool" >&2; exit 1; }
done

clips=$(dirname "$(dirname "$program")")/clips
root=/usr/local/share/clatterquill
if [ -z "${CQ_SCREENSHOT_PRIVATE:-}" ] && [ "$(id -u)" -eq 0 ] && [ -d "$clips" ] &&
    unshare -m true 2>/dev/null; then
    exec unshare -m env CQ_SCREENSHOT_PRIVATE=1 "$0" --program "$program" "$out"
fi
if [ -n "${CQ_SCREENSHOT_PRIVATE:-}" ]; then
    mount --make-rprivate /
    mkdir -p "$root"
    mount -t tmpfs tmpfs "$root"
    cp -r "$clips" "$root/clips"
    for about in "$repo"/data/clip-sets/*.ini; do # as installed
        set_dir=$root/clips/$(basename "$about" .ini)
        [ -d "$set_dir" ] && cp "$about" "$set_dir/about.ini"
    done
fi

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
# OpenAL takes the first driver that can: null plays, PulseAudio records.
printf '[general]\ndrivers = null,pulse\n' >"$tmp/alsoft.conf"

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
unset CLATTERQUILL_WAV_DIR GTK_THEME
own=$XDG_DATA_HOME/clatterquill/clips/cream-linears
mkdir -p "$own"
cp "$clips"/thock/*.flac "$own"/
printf '[Clip set]\nName=Cream linears, recorded at my desk\n' >"$own/about.ini"
recording=true
for tool in pulseaudio pactl pacat sox; do command -v "$tool" >/dev/null || recording=false; done
if $recording; then
    export PULSE_SERVER=unix:$tmp/pulse
    pulseaudio --daemonize=no -n --exit-idle-time=-1 --log-target=file:"$tmp/pulse.log" \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$tmp/pulse" \
        -L "module-null-sink sink_name=keys rate=48000 channels=1" &
    pids+=($!)
    for _ in $(seq 100); do pactl set-default-source keys.monitor 2>/dev/null && break; sleep 0.1; done
    sox -q -n -t raw -r 48000 -c 1 -b 16 -e signed - synth 60 pinknoise vol 0.05 |
        pacat --raw --rate=48000 --channels=1 --format=s16le &
    pids+=($!)
fi
"$program" --preferences --no-tray --gain=80 --clips=cream-linears 2>"$tmp/program.log" &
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
sleep 0.5 # drawn
mkdir -p "$(dirname "$out")"
xwd -id "$window" -silent | xwdtopnm 2>/dev/null | pnmtopng >"$out"
echo "$out"

# The chooser opened from the keyboard (its mnemonic, then Alt+Down): its
# list is a window of its own above the window, so the screen is grabbed
# and cut to the window's rectangle, widened to take in the list.
xdotool windowfocus --sync "$window" key alt+c sleep 0.2 key alt+Down
sleep 0.5
geometry() { xwininfo -id "$1" | sed -n "s/^ *$2: *\(-\?[0-9]*\).*/\1/p"; }
left=$(geometry "$window" "Absolute upper-left X") top=$(geometry "$window" "Absolute upper-left Y")
right=$((left + $(geometry "$window" Width))) bottom=$((top + $(geometry "$window" Height)))
for child in $(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p'); do
    xwininfo -id "$child" | grep -q "Map State: IsViewable" || continue
    [ "$child" = "$window" ] && continue
    x=$(geometry "$child" "Absolute upper-left X") y=$(geometry "$child" "Absolute upper-left Y")
    w=$(geometry "$child" Width) h=$(geometry "$child" Height)
    [ "$((y + h))" -gt "$bottom" ] && bottom=$((y + h))
    [ "$((x + w))" -gt "$right" ] && right=$((x + w))
done
sets_out=${out%.png}-clip-sets.png
xwd -root -silent | xwdtopnm 2>/dev/null |
    pamcut -left "$left" -top "$top" -width $((right - left)) -height $((bottom - top)) |
    pnmtopng >"$sets_out"
echo "$sets_out"

# The recording dialog, opened by its button's mnemonic: a name of the
# user's own, then the session and the first words of the line it asks for.
$recording || exit 0
xdotool key Escape sleep 0.3
xdotool windowfocus --sync "$window" key alt+o
dialog=$(window_named "Record my keyboard")
sleep 0.3
xdotool windowfocus --sync "$dialog" key ctrl+a type "Model M"
xdotool key Return sleep 0.5 type --delay 120 "The quick brown fox"
sleep 0.5
record_out=$(dirname "$out")/record-keyboard.png
xwd -id "$dialog" -silent | xwdtopnm 2>/dev/null | pnmtopng >"$record_out"
echo "$record_out"
xdotool key Escape
