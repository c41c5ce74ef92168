#!/usr/bin/env bash
# Builds the Debian package, installs it into this system, checks that UHD
# finds and opens the virtual boards without UHD_MODULE_PATH, and removes the
# package again. Meant for disposable CI machines: it changes /usr for a few
# seconds, and while the package is installed every UHD program of this
# machine loads the module. Runs as root or through sudo.
# VOZODUD_SKIP_PACKAGE_TEST=1 skips the install; so does a module installed
# already, which it leaves alone.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${PACKAGE_BUILD_DIR:-${BUILD_DIR:-$here/build}-package}"
package_name=uhd-vozodud
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

fail() { echo "ci-package: FAILED: $*" >&2; exit 1; }

# Where Debian's UHD loads modules from: its own libdir.
uhd_modules="$(pkg-config --variable=libdir uhd)/uhd/modules"

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DVOZODUD_BUILD_TESTS=OFF -DVOZODUD_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target vozodud -j "$(nproc)"

# cmake --install with a plain /usr prefix puts the module where UHD looks.
staging="$(mktemp -d)"
trap 'rm -rf "$staging"' EXIT
DESTDIR="$staging" cmake --install "$build" >/dev/null
[ -f "$staging$uhd_modules/libuhd_vozodud.so" ] ||
    fail "cmake --install did not put the module in $uhd_modules: $(cd "$staging" && find . -type f)"

rm -f "$build"/"$package_name"_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/"$package_name"_*.deb)"
contents="$(dpkg-deb -c "$deb")"
grep -q " \.$uhd_modules/libuhd_vozodud.so$" <<<"$contents" ||
    fail "the package does not hold $uhd_modules/libuhd_vozodud.so"
depends="$(dpkg-deb -f "$deb" Depends)"
for needed in libuhd4.3.0 liblimesuite22.09-1; do
    grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" ||
        fail "the package does not depend on $needed: $depends"
done

if [ "${VOZODUD_SKIP_PACKAGE_TEST:-0}" = 1 ]; then
    echo "ci-package: $(basename "$deb") built; install test skipped (VOZODUD_SKIP_PACKAGE_TEST=1)"
    exit 0
fi
if [ -e "$uhd_modules/libuhd_vozodud.so" ]; then
    echo "ci-package: $(basename "$deb") built; install test skipped: $uhd_modules/libuhd_vozodud.so exists already"
    exit 0
fi

remove_package() { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "$package_name" >/dev/null 2>&1; }
trap 'remove_package; rm -rf "$staging"' EXIT
installing="$("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" 2>&1)" ||
    fail "apt-get install $deb:"$'\n'"$installing"

found="$(env -u UHD_MODULE_PATH uhd_find_devices --args type=b200,module=virtual 2>&1)" || true
for serial in 0009072C02872A13 000000001C0DE042; do
    grep -q "serial: $serial" <<<"$found" ||
        fail "uhd_find_devices did not find the virtual board $serial with the package installed:"$'\n'"$found"
done

# Found is discovery only: opening the board runs the rest of the module.
probed="$(env -u UHD_MODULE_PATH uhd_usrp_probe --args type=b200,module=virtual,serial=0009072C02872A13 2>&1)" ||
    fail "uhd_usrp_probe failed with the package installed:"$'\n'"$probed"
grep -q "Mboard: B210" <<<"$probed" || fail "uhd_usrp_probe did not describe a B210:"$'\n'"$probed"

remove_package
trap 'rm -rf "$staging"' EXIT
[ ! -e "$uhd_modules/libuhd_vozodud.so" ] || fail "removing the package left the module in $uhd_modules"
echo "ci-package: $(basename "$deb") installs into $uhd_modules; uhd_find_devices finds both virtual boards, uhd_usrp_probe opens one; removed again"
