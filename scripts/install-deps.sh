#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# they are missing. Usage: scripts/install-deps.sh [extra package ...]
set -euo pipefail

packages=(
    g++ cmake make pkg-config
    libuhd-dev uhd-host python3-uhd python3-numpy
    # The demo's plot. python3-munkres satisfies matplotlib's font tools in
    # place of python3-scipy: 40 MB to download instead of 81.
    python3-munkres python3-matplotlib
    liblimesuite-dev libboost-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev
    "$@"
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
