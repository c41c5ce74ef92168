#!/usr/bin/env bash
# Builds the module and runs the whole test suite on the virtual board, then
# again under AddressSanitizer with UndefinedBehaviorSanitizer, the threaded
# tests under ThreadSanitizer, and each fuzzer for a bounded time. Any
# sanitizer report fails the run. Each build has its own tree:
#   BUILD_DIR (build/), ASAN_BUILD_DIR (<BUILD_DIR>-asan),
#   TSAN_BUILD_DIR (<BUILD_DIR>-tsan), FUZZ_BUILD_DIR (<BUILD_DIR>-fuzz);
# FUZZ_SECONDS (60) bounds each fuzzer; VOZODUD_SANITIZED_RUNS=0 skips all
# but the plain run. Last, scripts/ci-fresh-root.sh runs the README's
# commands in a freshly made Debian bookworm root (VOZODUD_SKIP_FRESH_ROOT=1
# skips it).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# gnuradio for the GNU Radio example's test (about a minute to install).
"$here/scripts/install-deps.sh" gnuradio

jobs="$(nproc)"
build="${BUILD_DIR:-$here/build}"
asan_build="${ASAN_BUILD_DIR:-$build-asan}"
tsan_build="${TSAN_BUILD_DIR:-$build-tsan}"
fuzz_build="${FUZZ_BUILD_DIR:-$build-fuzz}"
fuzz_seconds="${FUZZ_SECONDS:-60}"
suppressions="$here/tests/sanitizers"

stage() {
    current_stage="$1"
    echo "=== $1 ($(date +%T), ${SECONDS}s in)"
}
# What failed, said again at the end: a long log is often seen by its tail.
failures=()
status=0
note_failure() {
    failures+=("$current_stage: $1")
    status=1
}

# Runs ctest with the arguments given and adds its counts to the totals that
# the run's last line reports, over every stage; a failure names its tests.
passed=0
failed=0
run_ctest() {
    local output
    output="$(mktemp)"
    local result=0
    ctest --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$output" || result=1
    local counts
    counts="$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$output" | tail -n 1)"
    local names
    names="$(sed -n '/^The following tests FAILED:/,$s/^[[:space:]]*[0-9]* - \([^ ]*\).*/\1/p' "$output" | paste -sd ' ')"
    [ "$result" = 0 ] || failure_details "$output"
    rm -f "$output"
    if [ -n "$counts" ]; then
        set -- $counts
        add_counts "$(($2 - $1)) $1"
    fi
    [ "$result" = 0 ] || note_failure "ctest ${names:-(no test named)}"
}
# What each failed assertion said, kept for the end of the run: in a long log
# they scroll out of sight. A detail line starts with "failure | ", which no
# program's own output does, so that a run that runs this script (the fresh
# root's) can take its details over.
details="$(mktemp)"
trap 'rm -f "$details"' EXIT
failure_details() {
    awk -v stage="$current_stage" '
        /: Failure$/ { lines = 10; print "failure | " stage ": " $0; next }
        /^\[/ { lines = 0 }
        lines > 0 { lines--; print "failure |   " $0 }
    ' "$1" | head -n 40 >>"$details"
    sed -n 's/^\(\[  FAILED  \] .*([0-9]* ms)\)$/failure | \1/p' "$1" >>"$details"
}
# Adds "<passed> <failed>" to the totals; nothing when given nothing.
add_counts() {
    [ -n "$1" ] || return 0
    set -- $1
    passed=$((passed + $1))
    failed=$((failed + $2))
}
# The last line of the run: the tests of every stage, counted together.
finish() {
    local failure
    if [ -s "$details" ]; then
        echo "What the failed tests said:"
        cat "$details"
    fi
    for failure in "${failures[@]}"; do
        echo "FAILED $failure"
    done
    echo "tests: $passed passed, $failed failed"
    exit "$status"
}

stage "plain build and tests"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
# A failing stage does not stop the later ones: CI shows every failure.
run_ctest --test-dir "$build"
[ "${VOZODUD_SANITIZED_RUNS:-1}" = 0 ] && finish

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

# Builds the tree with the sanitizers given, all of it or only the programs
# of the tests with the CTest label given. Every report is fatal.
sanitized_build() {
    local tree="$1" sanitize="$2" label="${3:-}"
    # float-cast-overflow (a NaN or huge double made an integer) is not part
    # of GCC's "undefined" set; hostile values reach exactly such casts.
    local checks=""
    [[ "$sanitize" == *undefined* ]] && checks="-fsanitize=float-cast-overflow"
    cmake -S "$here" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOZODUD_BUILD_BENCH=OFF \
        -DVOZODUD_SANITIZE="$sanitize" -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=all $checks" >/dev/null
    if [ -n "$label" ]; then
        # Each test's program is named as the test.
        mapfile -t targets < <(ctest --test-dir "$tree" -N -L "$label" | sed -n 's/^ *Test *#[0-9]*: //p')
        cmake --build "$tree" -j "$jobs" --target "${targets[@]}"
    else
        cmake --build "$tree" -j "$jobs"
    fi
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
# Our own programs with the leak check; UHD's programs and Python (which
# tests start, and which load our module) we do not own and do not check
# for leaks, though every other ASan and UBSan check applies in them.
ASAN_OPTIONS="$asan_options:detect_leaks=1" \
    run_ctest --test-dir "$asan_build" -LE uhd_programs
ASAN_OPTIONS="$asan_options:detect_leaks=0" \
    run_ctest --test-dir "$asan_build" -L uhd_programs
fail_on_reports "$reports" || note_failure "sanitizer reports (above)"
unset UBSAN_OPTIONS LSAN_OPTIONS

stage "ThreadSanitizer, threaded tests"
sanitized_build "$tsan_build" thread threaded
reports="$tsan_build/sanitizer-reports"
export TSAN_OPTIONS="suppressions=$suppressions/tsan.supp:second_deadlock_stack=1:log_path=$reports/tsan"
run_ctest --test-dir "$tsan_build" -L threaded
fail_on_reports "$reports" || note_failure "sanitizer reports (above)"
unset TSAN_OPTIONS

stage "fuzzers, ${fuzz_seconds}s each"
# Everything instrumented for coverage, the fuzzers themselves linked with libFuzzer.
CXX=clang++-14 cmake -S "$here" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVOZODUD_BUILD_TESTS=OFF -DVOZODUD_BUILD_BENCH=OFF -DVOZODUD_BUILD_FUZZERS=ON \
    -DVOZODUD_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$fuzz_build" -j "$jobs" --target vozodud_fuzzers
"$here/fuzz/run.sh" "$fuzz_build" "$fuzz_seconds" || note_failure "a fuzzer (above)"

stage "Debian package: build, install, found by UHD, remove"
"$here/scripts/ci-package.sh" || note_failure "scripts/ci-package.sh"

stage "a fresh Debian bookworm root: the README's commands"
fresh_output="$(mktemp)"
"$here/scripts/ci-fresh-root.sh" 2>&1 | tee "$fresh_output" || note_failure "scripts/ci-fresh-root.sh"
add_counts "$(sed -n 's/^tests: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$fresh_output" | tail -n 1)"
sed -n 's/^failure | /failure | in the fresh root, /p' "$fresh_output" >>"$details"
rm -f "$fresh_output"
stage "done"
finish
