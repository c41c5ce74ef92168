#!/usr/bin/env bash
# Builds the module and runs the whole test suite on the virtual board, then
# again under AddressSanitizer with UndefinedBehaviorSanitizer, the threaded
# tests under ThreadSanitizer, and each fuzzer for a bounded time. Any
# sanitizer report fails the run. Each build has its own tree:
#   BUILD_DIR (build/), ASAN_BUILD_DIR (<BUILD_DIR>-asan),
#   TSAN_BUILD_DIR (<BUILD_DIR>-tsan), FUZZ_BUILD_DIR (<BUILD_DIR>-fuzz);
# FUZZ_SECONDS (60) bounds each fuzzer; VOZODUD_SANITIZED_RUNS=0 skips all
# but the plain run.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/install-deps.sh"

jobs="$(nproc)"
build="${BUILD_DIR:-$here/build}"
asan_build="${ASAN_BUILD_DIR:-$build-asan}"
tsan_build="${TSAN_BUILD_DIR:-$build-tsan}"
fuzz_build="${FUZZ_BUILD_DIR:-$build-fuzz}"
fuzz_seconds="${FUZZ_SECONDS:-60}"
suppressions="$here/tests/sanitizers"

stage() { echo "=== $1 ($(date +%T), ${SECONDS}s in)"; }

stage "plain build and tests"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
[ "${VOZODUD_SANITIZED_RUNS:-1}" = 0 ] && exit 0

# Reports go to files as well as failing their process, so that a report in
# a child program whose failure a test tolerates still fails the run.
fail_on_reports() {
    local reports="$1"
    if compgen -G "$reports/*" >/dev/null; then
        echo "Sanitizer reports:"
        for report in "$reports"/*; do
            echo "--- $report"
            cat "$report"
        done
        return 1
    fi
}

sanitized_build() {
    local tree="$1" sanitize="$2"
    cmake -S "$here" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOZODUD_BUILD_BENCH=OFF \
        -DVOZODUD_SANITIZE="$sanitize" -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=all" >/dev/null
    cmake --build "$tree" -j "$jobs"
    rm -rf "$tree/sanitizer-reports"
    mkdir -p "$tree/sanitizer-reports"
}

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
sanitized_build "$asan_build" address,undefined
reports="$asan_build/sanitizer-reports"
asan_options="halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1"
asan_options+=":suppressions=$suppressions/asan.supp:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
status=0
# Our own programs with the leak check; UHD's programs and Python (which
# tests start, and which load our module) we do not own and do not check
# for leaks, though every other ASan and UBSan check applies in them.
ASAN_OPTIONS="$asan_options:detect_leaks=1" \
    ctest --test-dir "$asan_build" --output-on-failure -j "$jobs" -LE uhd_programs || status=1
ASAN_OPTIONS="$asan_options:detect_leaks=0" \
    ctest --test-dir "$asan_build" --output-on-failure -j "$jobs" -L uhd_programs || status=1
fail_on_reports "$reports" || status=1
unset UBSAN_OPTIONS LSAN_OPTIONS
[ "$status" = 0 ] || exit 1

stage "ThreadSanitizer, threaded tests"
sanitized_build "$tsan_build" thread
reports="$tsan_build/sanitizer-reports"
export TSAN_OPTIONS="suppressions=$suppressions/tsan.supp:second_deadlock_stack=1:log_path=$reports/tsan"
ctest --test-dir "$tsan_build" --output-on-failure -j "$jobs" -L threaded || status=1
fail_on_reports "$reports" || status=1
unset TSAN_OPTIONS
[ "$status" = 0 ] || exit 1

stage "fuzzers, ${fuzz_seconds}s each"
CXX=clang++-14 cmake -S "$here" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVOZODUD_BUILD_TESTS=OFF -DVOZODUD_BUILD_BENCH=OFF -DVOZODUD_BUILD_FUZZERS=ON >/dev/null
cmake --build "$fuzz_build" -j "$jobs" --target vozodud_fuzzers
"$here/fuzz/run.sh" "$fuzz_build" "$fuzz_seconds"
stage "done"
