#!/bin/sh
# Runs the whole test suite: a normal build, and one with AddressSanitizer and
# UndefinedBehaviorSanitizer; then the tests where two threads meet (named
# *Threads*) under ThreadSanitizer; then a minute of fuzzing the clip decoder.
# Installs what it needs first.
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
    # shellcheck disable=SC2086
    (cd "build-$name" && ctest --output-on-failure -j "$jobs" ${ctest_args:-}) || status=1
}

run_suite normal
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite asan -DCLATTERQUILL_SANITIZE=address,undefined
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp" ctest_args="-R Threads" \
    run_suite tsan -DCLATTERQUILL_SANITIZE=thread
echo "== clip decoder fuzzing, 60 s"
./tools/fuzz.sh 60 || status=1
exit $status
