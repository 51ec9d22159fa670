#!/bin/sh
# Builds a libFuzzer target with clang (ASan, UBSan) in build-fuzz/ and runs
# it for a bounded time; fails when it finds a crash.
#   tools/fuzz.sh [TARGET] [SECONDS [LIBFUZZER FLAGS...]]     default 60 seconds
# TARGET: clip_fuzz (the clip decoder, the default), config_fuzz (the pack
# importer's config reader), pack_fuzz (the importer's .zip packs),
# request_fuzz (what clatterquill-inputd reads from a client) or message_fuzz
# (what the program reads from the service).
# The corpus grows in build-fuzz/fuzz/corpus (clip_fuzz) or
# build-fuzz/fuzz/TARGET-data/corpus and survives between runs; crashing inputs
# land in build-fuzz/fuzz/artifacts.
set -eu
cd "$(dirname "$0")/.."
./tools/setup-debian.sh test
target=clip_fuzz
case "${1:-}" in
clip_fuzz | config_fuzz | pack_fuzz | request_fuzz | message_fuzz) target=$1; shift ;;
"" | [0-9]*) ;;
*) echo "tools/fuzz.sh: unknown target $1 (clip_fuzz, config_fuzz, pack_fuzz, request_fuzz, message_fuzz)" >&2; exit 1 ;;
esac
seconds=${1:-60}
[ $# -gt 0 ] && shift

build=build-fuzz
work=$build/fuzz
data=$work
[ "$target" = clip_fuzz ] || data=$work/$target-data
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target "$target" -j "$(nproc)" >/dev/null
mkdir -p "$data/corpus" "$data/seeds" "$work/artifacts"

# A clip's header may claim far more frames than the file holds, and the
# decoder then asks for a buffer of that size, which it never fills. Above
# 256 MiB malloc returns null here, as on a machine without that much memory,
# and the decoder must refuse the file like any other it cannot use.
# The target writes its own OpenAL Soft configuration (the null backend);
# nothing of the caller's may reroute or clutter it.
unset ALSOFT_DRIVERS ALSOFT_LOGLEVEL ALSOFT_LOGFILE

asan_options=allocator_may_return_null=1:max_allocation_size_mb=256:detect_leaks=1
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1

# The inputs that showed the libraries' own leaks, replayed without
# symbolizing, as on a machine without llvm-symbolizer: the suppressions
# must hold there too.
if [ "$target" = clip_fuzz ] &&
    ! ASAN_OPTIONS=$asan_options:symbolize=0 "$work/clip_fuzz" fuzz/findings/* >"$work/findings.log" 2>&1; then
    echo "clip_fuzz failed on fuzz/findings without a symbolizer; log: $work/findings.log"
    grep -avE 'libmpg123|^Note: ' "$work/findings.log" | tail -30
    exit 1
fi

CLIP_FUZZ_SEEDS=$data/seeds PACK_FUZZ_SEEDS=$data/seeds WIRE_FUZZ_SEEDS=$data/seeds ASAN_OPTIONS=$asan_options \
    "$work/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$target-" "$@" "$data/corpus" "$data/seeds" \
    >"$data/last-run.log" 2>&1 || status=$?

# The decoders complain on standard error about every broken input; show
# libFuzzer's own lines, and the end of the log when it failed.
grep -aE '^(#[0-9]+[[:space:]]+(INITED|DONE)|stat::|INFO: seed corpus)' "$data/last-run.log" || true
grep -aE '^#[0-9]+: cov' "$data/last-run.log" | tail -1 # the last line of a -fork run
if [ "${status:-0}" -ne 0 ]; then
    echo "$target failed with status $status; log: $data/last-run.log"
    grep -avE 'libmpg123|^Note: ' "$data/last-run.log" | tail -60
    exit 1
fi
