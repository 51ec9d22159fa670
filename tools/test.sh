#!/bin/sh
# Runs the whole test suite: a normal build, and one with AddressSanitizer and
# UndefinedBehaviorSanitizer; then the tests where two threads meet (the
# control interface beside plays, the soak, the tray build on the kernel's
# devices) under ThreadSanitizer; then a
# minute of fuzzing the clip decoder, half a minute each of the pack
# importer's config reader and archive path, and twenty seconds each of the
# input service's request reader and the program's reader of its messages,
# each run counting as one test.
# Installs what it needs first, and ends with one line that adds up every
# suite.
set -eu
cd "$(dirname "$0")/.."
./tools/setup-debian.sh test

jobs=$(nproc)
status=0
passed=0; failed=0; skipped=0
run_suite() {
    name=$1; shift
    echo "== $name build"
    cmake -S . -B "build-$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DINPUT_VM_CACHE="$PWD/build-input-vm" "$@" >/dev/null
    cmake --build "build-$name" -j "$jobs" >/dev/null
    echo "== $name tests"
    log="build-$name/ctest.log"
    # shellcheck disable=SC2086
    (cd "build-$name" && ctest --output-on-failure -j "$jobs" ${ctest_args:-}) >"$log" 2>&1 ||
        status=1
    cat "$log"
    # "97% tests passed, 3 tests failed out of 91", skipped tests listed below it
    total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$log")
    bad=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$log")
    skip=$(grep -c '(Skipped)' "$log" || true)
    if [ -z "$total" ]; then
        echo "ctest of the $name build gave no summary"
        status=1
        return
    fi
    failed=$((failed + bad))
    skipped=$((skipped + skip))
    passed=$((passed + total - bad - skip))
}

run_suite normal
CLATTERQUILL_SOAK_SECONDS=60 ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite asan -DCLATTERQUILL_SANITIZE=address,undefined
CLATTERQUILL_SOAK_SECONDS=30 TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp" \
    ctest_args="-R Control|Soak|IdleOutput|TrayWayland|TrayLibrary" run_suite tsan -DCLATTERQUILL_SANITIZE=thread
fuzz() {
    echo "== $1 fuzzing, $3 s"
    if ./tools/fuzz.sh "$2" "$3"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        status=1
    fi
}
fuzz "clip decoder" clip_fuzz 60
fuzz "pack config reader" config_fuzz 30
fuzz "pack archive" pack_fuzz 30
fuzz "input service's request reader" request_fuzz 20
fuzz "program's reader of the input service" message_fuzz 20

echo "all suites: $passed passed, $failed failed, $skipped skipped"
exit $status
