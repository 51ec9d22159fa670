#!/bin/sh
# Runs the whole test suite: a normal build, and one with AddressSanitizer and
# UndefinedBehaviorSanitizer. Installs what it needs first.
set -eu
cd "$(dirname "$0")/.."
./tools/setup-debian.sh

jobs=$(nproc)
status=0
run_suite() {
    name=$1; shift
    echo "== $name build"
    cmake -S . -B "build-$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "build-$name" -j "$jobs" >/dev/null
    echo "== $name tests"
    (cd "build-$name" && ctest --output-on-failure -j "$jobs") || status=1
}

run_suite normal
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite asan -DCLATTERQUILL_SANITIZE=address,undefined
exit $status
