#!/bin/bash
# Builds and runs the benchmarks and measuring harnesses; every figure of
# BENCHMARKS.md comes from here. Results go to build-bench/results/.
#   tools/bench.sh [all|engine|valgrind|latency|resources|tray|import|record|kernel|servers]   (default: all)
# Takes about eight minutes for "all"; QUICK=1 shortens the timed runs.
# "kernel" (not part of "all"; about three minutes, as root) boots Debian's
# kernel under qemu (tests/vm/input-vm.sh) and measures there the kernel
# back end beside the X one.
# "servers" (not part of "all"; about 30 minutes) installs PulseAudio and
# PipeWire, runs each as a private daemon with a null sink, and measures key
# press -> sink for the program as installed on each of its paths, idle and
# with every core busy. PULSE_SETTINGS and PIPEWIRE_SETTINGS may name OpenAL
# settings to measure beside it (see pulse_settings below).
# "servers pipewire-pause" (not part of "servers"; about 40 minutes) presses
# after each 31 s of quiet, once the own stream is paused, IDLE_PRESSES (30)
# times: with the sink's recording at the server's default cycle, which keeps
# the graph running at 1024 frames while the program's stream is paused (as
# another stream playing would), and with a passive recording, which lets the
# graph stop (as where nothing else plays); today's path beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/setup-debian.sh test
what=${1:-all}
build=build-bench
out=$build/results
cmake -S . -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build $build -j "${JOBS:-6}" >/dev/null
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
    echo "== alSourcePlay beside the loopback render of PipeWire's own stream"
    for sources in "8 0" "32 0" "32 1"; do
        # shellcheck disable=SC2086
        timeout 120 $bin/cq_loopback_contention 10 $sources
    done | tee $out/contention.txt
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

# ---- key press -> sink, through real PulseAudio and PipeWire servers ----

# Debian's servers and the libraries the recorder links.
servers_setup() {
    pkgs="pulseaudio pulseaudio-utils pipewire pipewire-bin pipewire-pulse wireplumber
libpulse-dev libpipewire-0.3-dev dbus-daemon"
    # shellcheck disable=SC2086
    ./tools/setup-debian.sh test $pkgs
    cmake -S . -B $build >/dev/null # finds libpulse and libpipewire now
    cmake --build $build -j "${JOBS:-6}" --target cq_latency clatterquill >/dev/null
}

# Each server runs as root (this machine has no other user) in a private
# runtime directory with a private session bus; root may take real-time
# priority, as a desktop's servers get it through rtkit. Every process is
# started in the foreground of this shell and stopped by the pid that $!
# gave, once: a pid file may outlive its process, and its pid be reused.
started=""
server_env() { # dir
    mkdir -p "$1/run" "$1/home" && chmod 700 "$1/run"
    export XDG_RUNTIME_DIR="$1/run" HOME="$1/home"
    unset PULSE_SERVER PIPEWIRE_REMOTE
}

pulse_start() { # dir
    server_env "$1"
    # -n: no default.pa, only the modules named; auth-anonymous: no cookie.
    pulseaudio --daemonize=no -n --exit-idle-time=-1 --log-level=debug \
        --log-target=file:"$1/server.log" \
        -L "module-native-protocol-unix auth-anonymous=1" \
        -L "module-null-sink sink_name=cqnull rate=48000" -L module-always-sink &
    started="$started $!"
    server_pids=$!
    sleep 1
    pactl set-default-sink cqnull
    underrun_pattern='Implicit underrun'
}

# A virtual machine, as PipeWire tells one: its own vm.overrides apply when
# the DMI tables name a hypervisor, so pipewire runs with a private
# /sys/class whose dmi/id says QEMU (root only, in a mount namespace).
vm_dmi() { # dir
    mkdir -p "$1/class/dmi/id"
    echo QEMU > "$1/class/dmi/id/sys_vendor"
    echo "Standard PC (Q35 + ICH9, 2009)" > "$1/class/dmi/id/product_name"
}

pipewire_start() { # dir [-vm]
    server_env "$1"
    dbus-daemon --session --nofork --print-address=3 3>"$1/bus" & started="$started $!"
    for _ in $(seq 50); do [ -s "$1/bus" ] && break; sleep 0.1; done
    DBUS_SESSION_BUS_ADDRESS=$(head -1 "$1/bus")
    export DBUS_SESSION_BUS_ADDRESS
    if [ "${2:-}" = -vm ]; then
        vm_dmi "$1"
        PIPEWIRE_DEBUG=3 unshare -m sh -c 'mount --bind "$0" /sys/class && exec pipewire' \
            "$1/class" >"$1/server.log" 2>&1 &
    else
        PIPEWIRE_DEBUG=3 pipewire >"$1/server.log" 2>&1 &
    fi
    started="$started $!"; server_pids=$!
    sleep 0.5
    wireplumber >"$1/wireplumber.log" 2>&1 & started="$started $!"; server_pids="$server_pids,$!"
    PIPEWIRE_DEBUG=3 pipewire-pulse >>"$1/server.log" 2>&1 &
    started="$started $!"; server_pids="$server_pids,$!"
    sleep 2
    pactl load-module module-null-sink sink_name=cqnull rate=48000 >/dev/null
    pactl set-default-sink cqnull
    sleep 1
    underrun_pattern='underrun\|xrun'
}

# Stops what this shell started, newest first, and waits for each.
server_stop() {
    local pid
    for pid in $(echo "$started" | tr ' ' '\n' | tac); do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    started=""
    unset DBUS_SESSION_BUS_ADDRESS
}

busy=""
busy_start() {
    busy=""
    for _ in $(seq "$(nproc)"); do
        sh -c 'while :; do :; done' & busy="$busy $!"
    done
}
busy_stop() {
    local pid
    for pid in $busy; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    busy=""
}

sink_run() { # dir server label options...
    local dir=$1 server=$2 label=$3 before after
    shift 3
    before=$(grep -c "$underrun_pattern" "$dir/server.log" || true)
    load_before=$(cut -d' ' -f1 /proc/loadavg)
    : > "$dir/program.txt"
    timeout 1500 $bin/cq_latency sink --server "$server" --watch "$server_pids" \
        --stderr "$dir/program.txt" "$@" >"$dir/run.txt" 2>&1 || true
    after=$(grep -c "$underrun_pattern" "$dir/server.log" || true)
    { echo "-- $label: $*"; cat "$dir/run.txt"; echo "  load average before: $load_before"
      grep -m1 "PipeWire's own stream" "$dir/program.txt" | sed 's/^/  program: /' || true
      echo "  server log: $((after - before)) underrun lines"; } |
        tee -a $out/servers.txt
}

# OpenAL settings to measure beside the program as installed, one a line:
# backend[:ALSA device] period_size periods [frequency]; none by default
# (BENCHMARKS.md keeps the figures of those measured before).
pulse_settings=''
pipewire_settings=''

# The program as a user starts it, on each of its paths side by side, idle
# and with a busy loop per core: through PipeWire its own stream ("own"),
# and today's path ("openal": OpenAL's device through the PulseAudio
# service, which the program takes when its PipeWire data thread cannot be
# real-time; --no-rt 1 runs it so). Idle CPU is measured from 31 s after
# the last tone, when the own stream has been made inactive (30 s idle);
# each press after 31 s of quiet finds it so.
path_args() { # own|openal
    [ "$1" = openal ] && echo "--no-rt 1"
    return 0
}
installed_runs() { # dir server paths runs [idle-press runs: path:seconds ...]
    local dir=$1 server=$2 paths=$3 runs=$4 spaced=${5:-} load run path
    presses=${SINK_PRESSES:-460}; idle_s=10
    [ "${QUICK:-0}" = 1 ] && { presses=30; idle_s=5; }
    # SINK_LOADS= (empty) runs only the spaced presses.
    for load in ${SINK_LOADS-idle loaded}; do
        [ "$load" = loaded ] && busy_start
        for run in $(seq "$runs"); do
            for path in $paths; do
                idle_arg=$idle_s; [ "$load" = loaded ] && idle_arg=0
                # shellcheck disable=SC2046
                sink_run "$dir" "$server" "as installed, $path, $load, run $run" \
                    --program "$installed" --driver default --presses $presses \
                    --idle $idle_arg --settle 31 $(path_args $path)
            done
        done
        busy_stop
    done
    [ "${QUICK:-0}" = 1 ] && return 0
    # path:seconds, or path:seconds:passive (the recording keeps no graph running)
    for spaced_run in $spaced; do
        IFS=: read -r path seconds monitor <<<"$spaced_run"
        monitor_args=""; what=""
        [ "$monitor" = passive ] && { monitor_args="--monitor-passive 1"; what=", the recording passive"; }
        # shellcheck disable=SC2046,SC2086
        sink_run "$dir" "$server" "as installed, $path, each press after $seconds s idle$what" \
            --program "$installed" --driver default --presses ${IDLE_PRESSES:-30} --warmup 1 \
            --spacing "$(echo "$seconds" | awk '{ print $1 * 1000 }')" --idle 0 \
            $(path_args "$path") $monitor_args
    done
}

sink_matrix() { # dir server settings
    dir=$1 server=$2
    presses=${SINK_PRESSES:-80}; idle_s=10
    [ "${QUICK:-0}" = 1 ] && { presses=30; idle_s=5; }
    # The loop runs in this shell, so that busy_stop on the way out knows
    # the busy loops it started.
    while read -r driver period periods frequency; do
        [ -n "$driver" ] || continue
        set -- --driver "${driver%%:*}" --period "$period" --periods "$periods" --presses $presses
        [ "${driver#*:}" != "$driver" ] && set -- "$@" --alsa-device "${driver#*:}"
        [ -n "$frequency" ] && set -- "$@" --frequency "$frequency"
        for load in ${SINK_LOADS:-idle loaded}; do
            [ "$load" = loaded ] && busy_start
            for run in $(seq "${SINK_RUNS:-2}"); do
                idle_arg=$idle_s; [ "$load" = loaded ] && idle_arg=0
                sink_run "$dir" "$server" "$load, run $run" "$@" --idle $idle_arg
            done
            busy_stop
        done
    done <<<"$3"
    return 0
}

# One table row per run, from servers.txt.
servers_table() {
    {
        echo "| server | OpenAL setting | run | presses | load average | press -> sink, median / p95 ms | engine_play -> sink, median / p95 ms | tones lost, broken, extra | underrun lines in the server's log | idle CPU, program + server % |"
        echo "|---|---|---|---|---|---|---|---|---|---|"
        awk '
            /^== / { server = substr($0, 4); sub(/ [0-9.]+/, "", server) }
            /^-- / { run = substr($0, 4); sub(/:.*/, "", run) }
            /^sink: / {
                setting = $0; sub(/^sink: [a-z]+ sink, OpenAL /, "", setting); sub(/;.*/, "", setting)
                t = $0; sub(/.*tone: /, "", t); split(t, n, " ")
                tones = n[1] ", " n[3] ", " n[5]; cpu = ""
                c = $0; sub(/^[^;]*; /, "", c); split(c, m, " "); presses = m[1]
            }
            /load average before:/ { load = $4 }
            /XTest press -> sink/ { press = $6 " / " $8 }
            /engine_play -> sink/ { play = $5 " / " $7 }
            /CPU idle/ {
                for (i = 1; i < NF; i++) { if ($i == "program") p = $(i + 1); if ($i == "server") q = $(i + 1) }
                cpu = p " + " q
            }
            /server log:/ {
                printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", server, setting, run, presses, load, press, play, tones, $3, cpu
            }' $out/servers.txt
    } > $out/servers-table.md
    cat $out/servers-table.md
}

# One server in a subshell of its own, so that its environment and its
# processes end with it, on success, failure or interruption alike.
server_measure() { # root pulse|pipewire|pipewire-vm
    (
        trap 'busy_stop; server_stop' EXIT
        trap 'exit 130' INT
        trap 'exit 143' TERM
        case $2 in
        pulse)
            version=$(pulseaudio --version)
            echo "== PulseAudio ${version##* }" | tee -a $out/servers.txt
            pulse_start "$1/pulse"
            sink_matrix "$1/pulse" pulse "${PULSE_SETTINGS-$pulse_settings}"
            IDLE_PRESSES=${IDLE_PRESSES:-10} installed_runs "$1/pulse" pulse openal 2 "openal:4.5"
            ;;
        pipewire-pause)
            version=$(pipewire --version)
            echo "== PipeWire ${version##* }, the first click after a pause" | tee -a $out/servers.txt
            pipewire_start "$1/$2"
            SINK_LOADS='' installed_runs "$1/$2" pipewire "" 0 \
                "own:31 own:31:passive openal:4.5 openal:4.5:passive"
            ;;
        pipewire | pipewire-vm)
            version=$(pipewire --version) # its last line: "Linked with libpipewire 0.3.65"
            where=""; [ "$2" = pipewire-vm ] && where=" in a virtual machine"
            echo "== PipeWire ${version##* }$where" | tee -a $out/servers.txt
            pipewire_start "$1/$2" "${2#pipewire}"
            pw-metadata -n settings 0 | sed -n "s/.*key:'\(clock\.[a-z-]*quantum\)' value:'\([0-9]*\)'.*/  settings: \1 \2/p" |
                tee -a $out/servers.txt
            sink_matrix "$1/$2" pipewire "${PIPEWIRE_SETTINGS-$pipewire_settings}"
            if [ "$2" = pipewire ]; then
                IDLE_PRESSES=${IDLE_PRESSES:-10} installed_runs "$1/$2" pipewire "own openal" 2 \
                    "own:4.5 openal:4.5"
                # Whether a cycle of 128 frames holds: PIPEWIRE_LATENCY
                # overrides node.latency for the program's stream.
                PIPEWIRE_LATENCY=128/48000 installed_runs "$1/$2" pipewire own 1
            else
                SINK_LOADS=idle installed_runs "$1/$2" pipewire "own openal" 1
            fi
            ;;
        esac
    )
}

servers() { # [pulse|pipewire|pipewire-vm|pipewire-pause]: one of them, appending to the results
    echo "== key press -> sink through PulseAudio and PipeWire (null sinks)"
    servers_setup
    installed=$(stage)
    [ -z "${1:-}" ] && : > $out/servers.txt
    root=$(mktemp -d /tmp/cq-servers-XXXXXX)
    trap 'rm -rf "$root"' EXIT
    for server in ${1:-pulse pipewire pipewire-vm}; do
        server_measure "$root" "$server"
    done
    servers_table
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

# In the input VM, under emulation: the kernel back end (a uinput keyboard,
# the kernel's timestamp -> alSourcePlay, idle CPU, memory), from /dev/input
# itself and then through clatterquill-inputd, then the X back end on an
# Xvfb in the same machine (XTest -> engine_play -> audio, idle CPU, memory),
# so that all are measured alike.
kernel_input() {
    echo "== the kernel back end and the X one, in the input VM (qemu, emulated)"
    cmake --build $build -j "${JOBS:-6}" --target cq_kernel_bench cq_latency clatterquill clatterquill-inputd >/dev/null
    # The kernel that tools/test.sh downloaded, when it ran here.
    tests/vm/input-vm.sh build-input-vm $build/input-vm/work-bench sh -c \
        "$PWD/$bin/cq_kernel_bench --presses $presses --idle $idle &&
         $PWD/bench/inputd_world.sh $PWD/$build/inputd/clatterquill-inputd /tmp/inputd-world \
             $PWD/$bin/cq_kernel_bench --presses $presses --idle $idle &&
         $PWD/$bin/cq_latency latency --period 256 --periods 3 --presses $presses &&
         $PWD/$bin/cq_latency resources --idle $idle --typing $typing" |
        grep -v '^cq-\|^guest:' | tee $out/kernel.txt
}

import_times() {
    echo "== clatterquill-import: time and peak memory"
    runs=10; [ "${QUICK:-0}" = 1 ] && runs=3
    timeout 600 $bin/cq_import_bench --runs $runs | tee $out/import.txt
}

record_times() {
    echo "== clatterquill-record: cutting a 2-minute session, peak memory"
    runs=5; [ "${QUICK:-0}" = 1 ] && runs=2
    cmake --build $build -j 6 --target cq_record_bench >/dev/null
    timeout 600 $bin/cq_record_bench --runs $runs | tee $out/record.txt
}

machine | tee $out/machine.txt
case $what in
all) engine; valgrind_counts; latency; resources; tray; import_times; record_times ;;
engine) engine ;;
valgrind) valgrind_counts ;;
latency) latency ;;
resources) resources ;;
tray) tray ;;
import) import_times ;;
record) record_times ;;
kernel) kernel_input ;;
servers) servers "${2:-}" ;;
*) echo "usage: $0 [all|engine|valgrind|latency|resources|tray|import|record|kernel|servers]" >&2; exit 2 ;;
esac
