#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a bounded time, all at once, each on
# a copy of its committed seed corpus (so the repository's corpus does not
# grow with every run). Usage: fuzz/run.sh <build dir> [seconds each]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="${2:-60}"
work="$build/fuzz-runs"
rm -rf "$work"
mkdir -p "$work"

pids=()
names=()
for corpus in "$here"/corpus/*/; do
    name="$(basename "$corpus")"
    mkdir -p "$work/$name/corpus"
    cp "$corpus"/* "$work/$name/corpus/"
    (cd "$work/$name" && ASAN_OPTIONS=detect_leaks=0 \
        "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=6144 \
        -print_final_stats=1 corpus >log 2>&1) &
    pids+=("$!")
    names+=("$name")
done

status=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "fuzz_${names[$i]}: $(grep -E '^stat::number_of_executed_units' "$work/${names[$i]}/log" | awk '{print $2}') runs, no failure"
    else
        echo "fuzz_${names[$i]} FAILED:"
        tail -60 "$work/${names[$i]}/log"
        status=1
    fi
done
exit "$status"
