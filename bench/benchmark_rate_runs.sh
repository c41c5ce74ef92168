#!/bin/sh
# UHD's benchmark_rate at the boards' full rates on the paced virtual board,
# run after run: for each run the load of the machine before it and the
# counts benchmark_rate ends with (dropped samples, overruns, underruns, late
# commands), then how many runs of each case came out clean. Meant for an
# idle machine: another program's load shows as losses here.
#
#   bench/benchmark_rate_runs.sh [build dir] [runs] [seconds per run] [case filter]
#
# Cases: "duplex 2x61.44", "rx 2x61.44", "tx 2x61.44" on the one-chip board,
# "duplex 4x30.72" on the two-chip board; a filter picks those whose name
# contains it.
set -u

build=${1:-build}
runs=${2:-10}
seconds=${3:-30}
filter=${4:-}
benchmark=/usr/libexec/uhd/examples/benchmark_rate
one_chip=type=b200,module=virtual,serial=0009072C02872A13
two_chip=type=b200,module=virtual,serial=000000001C0DE042

if [ ! -x "$benchmark" ]; then
    echo "no $benchmark (Debian's uhd-host)" >&2
    exit 1
fi
if [ ! -d "$build/modules" ]; then
    echo "no $build/modules: build the module first" >&2
    exit 1
fi
UHD_MODULE_PATH=$(cd "$build/modules" && pwd)
export UHD_MODULE_PATH
# The default scenario (carrier and noise), paced as real hardware is.
export VOZODUD_VIRTUAL_PACED=1

# The number a summary line such as "Num dropped samples:   0" carries;
# "?" when the run did not print it.
count() {
    value=$(sed -n "s/^ *$2: *\([0-9][0-9]*\).*/\1/p" "$1" | tail -n 1)
    echo "${value:-?}"
}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
all_clean=1

run_case() {
    name=$1
    shift
    case "$name" in *"$filter"*) ;; *) return ;; esac
    clean=0
    run=1
    while [ "$run" -le "$runs" ]; do
        load=$(cut -d' ' -f1-3 /proc/loadavg)
        timeout $((seconds + 60)) "$benchmark" --duration "$seconds" "$@" >"$log" 2>&1
        status=$?
        dropped=$(count "$log" "Num dropped samples")
        overruns=$(count "$log" "Num overruns detected")
        underruns=$(count "$log" "Num underruns detected")
        late=$(count "$log" "Num late commands")
        received=$(count "$log" "Num received samples")
        sent=$(count "$log" "Num transmitted samples")
        printf '%-15s run %2d  load %-15s exit %3d  received %11s  sent %11s  dropped %8s  overruns %5s  underruns %5s  late %4s\n' \
            "$name" "$run" "$load" "$status" "$received" "$sent" "$dropped" "$overruns" "$underruns" "$late"
        if [ "$status" -eq 0 ] && [ "$dropped$overruns$underruns$late" = "0000" ]; then
            clean=$((clean + 1))
        fi
        run=$((run + 1))
    done
    printf '%-15s %d of %d runs clean\n' "$name" "$clean" "$runs"
    [ "$clean" -eq "$runs" ] || all_clean=0
}

echo "benchmark_rate, $runs runs of $seconds s per case, $(nproc) processors"
run_case "duplex 2x61.44" --args "$one_chip" --rx_rate 61.44e6 --tx_rate 61.44e6 --channels 0,1
run_case "rx 2x61.44" --args "$one_chip" --rx_rate 61.44e6 --channels 0,1
run_case "tx 2x61.44" --args "$one_chip" --tx_rate 61.44e6 --channels 0,1
run_case "duplex 4x30.72" --args "$two_chip" --rx_rate 30.72e6 --tx_rate 30.72e6 --channels 0,1,2,3
[ "$all_clean" -eq 1 ]
