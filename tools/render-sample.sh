#!/bin/bash
# Renders a typed sentence through the real program, to review a clip set by
# ear and eye. For each set it starts a private Xvfb, runs clatterquill on it
# with OpenAL Soft's wave writer as the output device, types "The quick brown
# fox jumps over the lazy dog." (Shift, the full stop and Enter included) at a
# human pace with xdotool, clicks the mouse once, and ends the program by
# ending the X server. The render is trimmed of its silent ends and drawn as a
# spectrogram, beside single presses and releases of A, Space, Enter, Shift
# and the mouse button, straight from the set's files:
#   OUTDIR/SET.wav  stereo, 16-bit, 48 kHz, as the program placed every key
#   OUTDIR/SET.png  spectrogram: the sentence, then the single presses
# With clipmeasure in the build (or --measure PATH), it also prints the set's
# measures (tail tonality, energy above 8 kHz, centroid, tail level, variant
# brightness) per key group.
#
#   tools/render-sample.sh [--program PATH] [--clips-root DIR] [--measure PATH]
#                          [OUTDIR] [SET...]
#
# PATH defaults to the program of a build in the checkout (build-normal/,
# build/) or else the installed one; DIR to the clips/ beside that program,
# where the build renders the sets, or else the installed clip root. OUTDIR
# defaults to ./sample-renders, the sets to clatterquill, typewriter, thock.
# Needs Xvfb, xdotool and sox.
set -euo pipefail

SENTENCE="The quick brown fox jumps over the lazy dog."
# xdotool types a character every half of its delay and holds each key for a
# quarter of it: 300 ms gives about 80 words a minute. Each word has a pace of
# its own, as a person's would.
TYPE_DELAYS_MS=(300 260 340 280 320 250 360 300 270)
WARMUP_KEYCODE=97   # code 0x59: no set has a clip for it, so it stays silent
STEP_TIMEOUT=15     # seconds for each wait below

repo=$(cd "$(dirname "$0")/.." && pwd)
program=""
clips_root=""
measure=""
while [ $# -gt 0 ]; do
    case "$1" in
        --program) program=$2; shift 2 ;;
        --clips-root) clips_root=$2; shift 2 ;;
        --measure) measure=$2; shift 2 ;;
        -h|--help) sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        -*) echo "$0: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
outdir=${1:-sample-renders}
[ $# -gt 0 ] && shift
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(clatterquill typewriter thock)

if [ -z "$program" ]; then
    for candidate in "$repo/build-normal/clatterquill" "$repo/build/clatterquill" \
                     "$(command -v clatterquill || true)"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then program=$candidate; break; fi
    done
fi
if [ -z "$program" ] || [ ! -x "$program" ]; then
    echo "$0: no built or installed clatterquill; use --program" >&2
    exit 1
fi
if [ -z "$clips_root" ]; then
    clips_root=$(dirname "$program")/clips
    [ -d "$clips_root" ] || clips_root=/usr/local/share/clatterquill/clips
fi
if [ -z "$measure" ] && [ -x "$(dirname "$program")/clipsynth/clipmeasure" ]; then
    measure=$(dirname "$program")/clipsynth/clipmeasure
fi
for tool in Xvfb xdotool sox; do
    command -v $tool >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
mkdir -p "$outdir"

tmp=$(mktemp -d)
xvfb_pid=""
program_pid=""
stop_pid() { # PID: TERM, then KILL after two seconds
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null || return 0
    for _ in $(seq 20); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL "$1" 2>/dev/null || true
}
cleanup() {
    stop_pid "$xvfb_pid"; xvfb_pid=""
    stop_pid "$program_pid"; program_pid=""
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# wait_until SECONDS COMMAND...: polls every tenth of a second.
wait_until() {
    local tries=$(($1 * 10)); shift
    while [ $tries -gt 0 ]; do
        "$@" && return 0
        sleep 0.1; tries=$((tries - 1))
    done
    return 1
}
display_ready() { grep -q '^[0-9][0-9]*$' "$tmp/display"; }
recording() { grep -q '^scancode ' "$tmp/stderr"; }
program_gone() { ! kill -0 "$program_pid" 2>/dev/null; }

start_xvfb() {
    : >"$tmp/display"
    Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 320x240x24 \
        3>"$tmp/display" >/dev/null 2>&1 &
    xvfb_pid=$!
    wait_until $STEP_TIMEOUT display_ready || { echo "$0: Xvfb did not start" >&2; exit 1; }
    DISPLAY=":$(head -n 1 "$tmp/display")"
    export DISPLAY
}

# Keys and buttons that the sentence, Enter and the click make the program
# record, a press and a release each: every character, Shift around each
# capital, Return, one mouse button.
expected_events() {
    local capitals=${SENTENCE//[^A-Z]/}
    echo $(( (${#SENTENCE} + ${#capitals} + 2) * 2 ))
}

render_set() {
    local set=$1 dir=$clips_root/$1
    [ -d "$dir" ] || { echo "$0: no clip set $dir" >&2; exit 1; }
    local raw=$tmp/$set-raw.wav
    printf '[general]\ndrivers = wave\nfrequency = 48000\nchannels = stereo\nsample-type = int16\n[wave]\nfile = %s\n' \
        "$raw" >"$tmp/alsoft.conf"
    start_xvfb
    : >"$tmp/stderr"
    env -u CLATTERQUILL_WAV_DIR ALSOFT_CONF="$tmp/alsoft.conf" \
        "$program" -v -p "$dir" 2>"$tmp/stderr" >/dev/null &
    program_pid=$!
    # The program records once it prints a scancode line for a warm-up tap.
    local tries=$((STEP_TIMEOUT * 4))
    until recording; do
        program_gone || [ $tries -le 0 ] && { cat "$tmp/stderr" >&2; echo "$0: the program does not record" >&2; exit 1; }
        xdotool key --delay 0 $WARMUP_KEYCODE
        sleep 0.25; tries=$((tries - 1))
    done
    sleep 0.5
    local word i=0
    for word in $SENTENCE; do
        [ $i -gt 0 ] && word=" $word"
        xdotool type --delay "${TYPE_DELAYS_MS[i % ${#TYPE_DELAYS_MS[@]}]}" "$word"
        i=$((i + 1))
    done
    sleep 0.3
    xdotool key --delay 90 Return
    sleep 0.6
    xdotool mousemove 160 120 click 1
    sleep 1.2 # the last clip rings out; the writer renders in real time
    local heard
    heard=$(grep '^scancode ' "$tmp/stderr" | grep -vc "^scancode $((WARMUP_KEYCODE - 8))/" || true)
    if [ "$heard" -ne "$(expected_events)" ]; then
        echo "$0: $set: the program recorded $heard events of $(expected_events)" >&2
        missed=1
    fi
    # Ending the X server ends the program (status 1), which flushes the writer.
    stop_pid "$xvfb_pid"; xvfb_pid=""
    wait_until $STEP_TIMEOUT program_gone || { echo "$0: the program did not end" >&2; exit 1; }
    program_pid=""
    [ -s "$raw" ] || { echo "$0: nothing rendered for $set" >&2; exit 1; }
    # The header sizes were never fixed: read to the end of the data; trim
    # the silent ends, keeping a little air around the sound.
    sox -q -V1 --ignore-length "$raw" "$outdir/$set.wav" \
        silence 1 0.002 0.05% reverse silence 1 0.002 0.05% reverse pad 0.15 0.25
    draw_set "$set" "$dir"
    printf '%s: %s events, %s s -> %s/%s.wav, %s/%s.png\n' "$set" "$heard" \
        "$(soxi -D "$outdir/$set.wav")" "$outdir" "$set" "$outdir" "$set"
}

# clip_file DIR CODE STATE: the set's single recording or its first variant.
clip_file() {
    local ext name
    for name in "$(printf '%02x-%d' "$2" "$3")" "$(printf '%02x-%d-0' "$2" "$3")"; do
        for ext in flac wav ogg opus; do
            [ -f "$1/$name.$ext" ] && { echo "$1/$name.$ext"; return 0; }
        done
    done
    return 1
}

# The picture: the typed sentence, a pause, then each single key as the set
# has it, press and release apart, so that a line or a band running through
# the sentence can be told from the sound of one key.
SINGLE_KEYS="30 57 28 42 255"   # A, Space, Enter, left Shift, mouse button
draw_set() {
    local set=$1 dir=$2 parts=() i=0 code state clip
    sox -q "$outdir/$set.wav" -c 1 "$tmp/part-$i.wav" remix - pad 0 0.4
    parts+=("$tmp/part-$i.wav")
    for code in $SINGLE_KEYS; do
        for state in 1 0; do
            clip=$(clip_file "$dir" "$code" "$state") || continue
            i=$((i + 1))
            sox -q "$clip" -r 48000 -c 1 -b 16 "$tmp/part-$i.wav" pad 0 "$([ "$state" = 1 ] && echo 0.12 || echo 0.3)"
            parts+=("$tmp/part-$i.wav")
        done
    done
    sox -q "${parts[@]}" "$tmp/$set-picture.wav"
    sox "$tmp/$set-picture.wav" -n spectrogram -x 1800 -y 257 -z 90 \
        -t "$set: \"$SENTENCE\", Enter, click | single: A, Space, Enter, Shift, mouse" \
        -c "clatterquill render-sample.sh" -o "$outdir/$set.png"
}

missed=0
for set in "${sets[@]}"; do
    [ -z "$measure" ] || "$measure" "$clips_root/$set" | tail -n +3
    render_set "$set"
done
exit $missed
