#!/bin/bash
# Builds and runs the benchmarks and measuring harnesses; every figure of
# BENCHMARKS.md comes from here. Results go to build-bench/results/.
#   tools/bench.sh [all|engine|valgrind|latency|resources|tray|import]   (default: all)
# Takes about eight minutes for "all"; QUICK=1 shortens the timed runs.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/setup-debian.sh test
what=${1:-all}
build=build-bench
out=$build/results
cmake -S . -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build $build -j "$(nproc)" >/dev/null
mkdir -p $out
bin=$build/bench

presses=200; idle=30; typing=10
[ "${QUICK:-0}" = 1 ] && { presses=40; idle=5; typing=3; }

machine() {
    echo "nproc $(nproc); $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'); kernel $(uname -r)"
}

engine() {
    echo "== engine benchmarks (Google Benchmark, OpenAL Soft null backend)"
    timeout 600 $bin/cq_bench --benchmark_counters_tabular=true | tee $out/engine.txt
}

# Instructions per steady-state play: callgrind counts only inside
# engine_play (or capture_on_record); the difference of N and 2N plays
# leaves out the first play, which loads the slot. Heap allocations: the
# difference of memcheck's totals for N and 2N plays.
per_play() { # tool-output-file N 2N
    echo "$2 $3" | awk -v a="$(cat "$1.$2")" -v b="$(cat "$1.$3")" '{ printf "%.0f", (b - a) / ($2 - $1) }'
}
valgrind_counts() {
    echo "== valgrind: instructions and allocations per play"
    for n in 1000 2000; do
        for mode in play record; do
            fn=engine_play; [ $mode = record ] && fn=capture_on_record
            timeout 300 valgrind --tool=callgrind --callgrind-out-file=$out/callgrind.$mode.$n \
                --toggle-collect="$fn*" $bin/cq_play_driver $n $mode 2>&1 |
                sed -n 's/.*Collected : //p' > $out/ir.$mode.$n
        done
        timeout 300 valgrind --tool=memcheck $bin/cq_play_driver $n 2>&1 |
            sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' | tr -d , > $out/allocs.$n
    done
    {
        echo "instructions per engine_play:            $(per_play $out/ir.play 1000 2000)"
        echo "instructions per record (callback+play): $(per_play $out/ir.record 1000 2000)"
        echo "heap allocations per play (memcheck):    $(per_play $out/allocs 1000 2000)"
    } | tee $out/valgrind.txt
}

# A staged installation, to measure the program as installed, with the
# alsoft.conf beside the real executable.
stage() {
    rm -rf $build/stage
    DESTDIR=$PWD/$build/stage cmake --install $build >/dev/null
    echo "$PWD/$build/stage/usr/local/bin/clatterquill"
}

latency() {
    echo "== end-to-end latency (Xvfb, XTest, wave writer into a FIFO)"
    installed=$(stage)
    : > $out/latency.txt
    for period in 1024 256 64; do
        for burst in 0 10; do
            timeout 300 $bin/cq_latency latency --period $period --periods 3 --presses $presses \
                --burst $burst --csv $out/latency-$period-$burst.csv | tee -a $out/latency.txt
        done
    done
    echo "-- as installed: through $installed, no period in ALSOFT_CONF" | tee -a $out/latency.txt
    for burst in 0 10; do
        timeout 300 $bin/cq_latency latency --program "$installed" --presses $presses \
            --burst $burst | tee -a $out/latency.txt
    done
}

resources() {
    echo "== resources and start-up (null backend, the default clip set)"
    installed=$(stage)
    : > $out/resources.txt
    timeout 300 $bin/cq_latency resources --idle $idle --typing $typing | tee -a $out/resources.txt
    echo "-- as installed: through $installed" | tee -a $out/resources.txt
    timeout 300 $bin/cq_latency resources --program "$installed" --idle $idle --typing $typing |
        tee -a $out/resources.txt
    timeout 300 $bin/cq_latency startup | tee -a $out/resources.txt
    timeout 300 $bin/cq_latency startup --program "$installed" | tee -a $out/resources.txt
}

# The tray build beside clatterquill, in the same run, each start with a
# session bus and XDG directories of its own: latency (at the installed mix
# period) with the preferences window open while a driver moves its controls
# through the accessibility tree (the gain slider between 90 and 100, so that
# the harness still counts presses by their level; a change that empties the
# clip store stops the clips sounding, and a lost press would throw the
# matching of presses to pulses off); CPU and memory with the icon embedded
# in trayer.
tray() {
    echo "== the tray build beside clatterquill"
    : > $out/tray.txt
    tray_program=$PWD/$build/tray/clatterquill-tray
    mover="while :; do /usr/bin/python3 $PWD/tests/tray_drive.py value Gain 90 value Gain 95 \
        value Gain 100; done"
    in_session() {
        home=$(mktemp -d)
        mkdir -p "$home/config" "$home/data" "$home/cache" "$home/runtime"
        env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
            XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
            GSETTINGS_BACKEND=memory timeout 300 dbus-run-session -- "$@" | tee -a $out/tray.txt
        rm -rf "$home"
    }
    for burst in 0 10; do
        echo "-- clatterquill" | tee -a $out/tray.txt
        in_session $bin/cq_latency latency --period 256 --periods 3 --presses $presses \
            --burst $burst
        echo "-- clatterquill-tray, window open, its controls moved" | tee -a $out/tray.txt
        in_session $bin/cq_latency latency --period 256 --periods 3 --presses $presses \
            --burst $burst \
            --program "$tray_program" --arg --preferences --arg --no-tray --beside "$mover"
    done
    echo "-- clatterquill" | tee -a $out/tray.txt
    in_session $bin/cq_latency resources --idle $idle --typing $typing
    echo "-- clatterquill-tray, icon in trayer" | tee -a $out/tray.txt
    in_session $bin/cq_latency resources --idle $idle --typing $typing \
        --program "$tray_program" --beside trayer
}

import_times() {
    echo "== clatterquill-import: time and peak memory"
    runs=10; [ "${QUICK:-0}" = 1 ] && runs=3
    timeout 600 $bin/cq_import_bench --runs $runs | tee $out/import.txt
}

machine | tee $out/machine.txt
case $what in
all) engine; valgrind_counts; latency; resources; tray; import_times ;;
engine) engine ;;
valgrind) valgrind_counts ;;
latency) latency ;;
resources) resources ;;
tray) tray ;;
import) import_times ;;
*) echo "usage: $0 [all|engine|valgrind|latency|resources|tray|import]" >&2; exit 2 ;;
esac
