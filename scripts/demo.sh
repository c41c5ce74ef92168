#!/usr/bin/env bash
# Builds the module and runs it as a user would: uhd_usrp_probe, then a short
# capture through the UHD Python API tuned near the carrier, a spectrum plot
# (PNG) and a one-line summary.
#
#   scripts/demo.sh                      the virtual board, no hardware
#   scripts/demo.sh --real               the first real board UHD finds
#   scripts/demo.sh --board "type=b200,serial=..." the board these UHD arguments name
#
# Further options go to examples/capture_spectrum.py (--freq, --rate, --gain,
# --seconds). The plot is written to <build>/demo/spectrum.png.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"

# The one-chip virtual board; its default carrier is at 100.25 MHz.
board="type=b200,module=virtual,serial=0009072C02872A13"
chosen=0
options=()
while [ $# -gt 0 ]; do
    case "$1" in
        --real) board="type=b200"; chosen=1; shift ;;
        --board) [ $# -ge 2 ] || { echo "--board needs UHD device arguments" >&2; exit 2; }
                 board="$2"; chosen=1; shift 2 ;;
        *) options+=("$1"); shift ;;
    esac
done
capture=(--freq 100e6 --rate 1e6)
# On the virtual board with its default scenario the carrier must be found
# where it is.
if [ "$chosen" = 0 ] && [ ${#options[@]} -eq 0 ] && [ -z "${VOZODUD_VIRTUAL_CARRIERS+set}" ]; then
    capture+=(--expect 100.25e6)
fi
capture+=("${options[@]}")

"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vozodud -j "$(nproc)"

export UHD_MODULE_PATH="$build/modules"
echo "=== uhd_usrp_probe --args \"$board\""
uhd_usrp_probe --args "$board"

mkdir -p "$build/demo"
echo "=== capture and spectrum"
/usr/bin/python3 "$here/examples/capture_spectrum.py" --args "$board" \
    --png "$build/demo/spectrum.png" "${capture[@]}"
