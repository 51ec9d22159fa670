#!/bin/sh
# Builds the clip decoder fuzz target with clang (libFuzzer, ASan, UBSan) in
# build-fuzz/ and runs it for a bounded time; fails when it finds a crash.
#   tools/fuzz.sh [SECONDS [LIBFUZZER FLAGS...]]     default 60 seconds
# The corpus grows in build-fuzz/fuzz/corpus and survives between runs;
# crashing inputs land in build-fuzz/fuzz/artifacts.
set -eu
cd "$(dirname "$0")/.."
./tools/setup-debian.sh test
seconds=${1:-60}
[ $# -gt 0 ] && shift

build=build-fuzz
work=$build/fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target clip_fuzz -j "$(nproc)" >/dev/null
mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts"

# A clip's header may claim far more frames than the file holds, and the
# decoder then asks for a buffer of that size, which it never fills. Above
# 256 MiB malloc returns null here, as on a machine without that much memory,
# and the decoder must refuse the file like any other it cannot use.
CLIP_FUZZ_SEEDS=$work/seeds \
ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=256:detect_leaks=1 \
LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0 \
UBSAN_OPTIONS=print_stacktrace=1 \
    "$work/clip_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$work/seeds" \
    >"$work/last-run.log" 2>&1 || status=$?

# The decoders complain on standard error about every broken input; show
# libFuzzer's own lines, and the end of the log when it failed.
grep -aE '^(#[0-9]+[[:space:]]+(INITED|DONE)|stat::|INFO: seed corpus)' "$work/last-run.log" || true
grep -aE '^#[0-9]+: cov' "$work/last-run.log" | tail -1 # the last line of a -fork run
if [ "${status:-0}" -ne 0 ]; then
    echo "clip_fuzz failed with status $status; log: $work/last-run.log"
    grep -avE 'libmpg123|^Note: ' "$work/last-run.log" | tail -60
    exit 1
fi
