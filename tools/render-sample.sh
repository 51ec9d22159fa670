#!/bin/sh
# Strings a few clips of one set into a short typing phrase and renders it
# as a sound file and a spectrogram, to review a set by ear and eye.
#   tools/render-sample.sh CLIPS_DIR SET OUT_BASE   -> OUT_BASE.flac, OUT_BASE.png
set -eu
[ $# -eq 3 ] || { echo "usage: $0 CLIPS_DIR SET OUT_BASE" >&2; exit 2; }
dir="$1/$2"
out="$3"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# code:variant pairs: h e l l o space w o r l d Shift Enter, then the mouse
phrase="23:0 12:1 26:2 26:3 18:4 39:0 11:1 18:2 13:3 26:4 20:5 2a:0 1c:1 ff:0"
i=0
for kv in $phrase; do
    code=${kv%%:*}
    var=${kv##*:}
    for state in 1 0; do
        # a press, then its release after the key has been held a while
        gap=0.09
        [ "$state" = 0 ] && gap=0.06
        sox -q "$dir/$code-$state-$var.flac" "$tmp/$(printf %03d $i).wav" pad 0 "$gap"
        i=$((i + 1))
    done
done
sox -q "$tmp"/*.wav "$out.flac"
sox "$out.flac" -n rate 48k spectrogram -x 1200 -y 257 -z 90 -t "$2" -o "$out.png"
echo "$out.flac $out.png"
