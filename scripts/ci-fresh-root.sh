#!/usr/bin/env bash
# Proves the README's two commands on a machine that has nothing but Debian
# bookworm's minimal system: makes such a root from Debian's archive, puts a
# clean clone of this checkout's commit in it and runs there, as a user
# would, `scripts/demo.sh` to its summary line and the plain build and tests
# of `scripts/test.sh`. Needs root (or sudo) for the chroot; the root lives in
# a temporary folder and is removed on every path.
#
# Its last line counts the tests run inside the root ("tests: N passed, N
# failed"). VOZODUD_SKIP_FRESH_ROOT=1 skips it. FRESH_ROOT_MIRROR (Debian's
# own) names the archive. Nothing of this machine's packages or downloads
# goes into the root: it fetches every package as a fresh machine would.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
mirror="${FRESH_ROOT_MIRROR:-http://deb.debian.org/debian}"

fail() { echo "ci-fresh-root: FAILED: $*" >&2; exit 1; }

if [ "${VOZODUD_SKIP_FRESH_ROOT:-0}" = 1 ]; then
    echo "ci-fresh-root: skipped (VOZODUD_SKIP_FRESH_ROOT=1)"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=VOZODUD_SKIP_FRESH_ROOT,FRESH_ROOT_MIRROR "$0" "$@"
fi

"$here/scripts/install-deps.sh" mmdebstrap
commit="$(git -C "$here" rev-parse HEAD)"

work="$(mktemp -d /var/tmp/vozodud-fresh-root.XXXXXX)"
trap 'rm -rf --one-file-system "$work"' EXIT
trap 'exit 1' INT TERM HUP
root="$work/root"

echo "ci-fresh-root: making a minimal bookworm root from $mirror"
mmdebstrap --quiet --variant=minbase --components=main bookworm "$root" \
    "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
    "deb ${mirror%/debian}/debian-security bookworm-security main" ||
    fail "mmdebstrap could not make the root"

# A clone holds only what the commit holds: no build trees, no changes that
# are not committed.
git clone --quiet --no-local "$here" "$root/root/vozodud"
git -C "$root/root/vozodud" checkout --quiet --detach "$commit"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The commands run inside: the environment a fresh login as root has, no
# variable of this run.
mkdir -p "$work/result"
cat >"$work/result/run.sh" <<'EOF'
set -uo pipefail
cd /root/vozodud
status=0
echo "=== scripts/demo.sh (${SECONDS}s in)"
scripts/demo.sh 2>&1 | tee /tmp/demo.log || status=1
summary="$(tail -n 1 /tmp/demo.log)"
if [[ "$summary" != "carrier at 100.250000 MHz "*", none lost; plot "* ]]; then
    echo "ci-fresh-root: scripts/demo.sh did not end with its summary line: $summary"
    status=1
fi
echo "=== VOZODUD_SANITIZED_RUNS=0 scripts/test.sh (${SECONDS}s in)"
VOZODUD_SANITIZED_RUNS=0 scripts/test.sh 2>&1 | tee /tmp/test.log || status=1
grep -E '^tests: [0-9]+ passed, [0-9]+ failed$' /tmp/test.log | tail -n 1 >/work-result/counts
exit "$status"
EOF

# Private mounts in a namespace of their own: whatever way this ends, the
# kernel takes them down with the namespace, and nothing is left mounted in
# the root when it is removed.
made=$SECONDS
result=0
unshare --mount --pid --fork --propagation private bash -euo pipefail -c "
    mount -t proc proc '$root/proc'
    mount -t sysfs sysfs '$root/sys'
    mount --rbind /dev '$root/dev'
    mount -t tmpfs tmpfs '$root/tmp'
    mount -t tmpfs tmpfs '$root/run'
    mkdir -p '$root/work-result'
    mount --bind '$work/result' '$root/work-result'
    exec chroot '$root' /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash /work-result/run.sh
" || result=1
echo "ci-fresh-root: root and clone ready after ${made}s; the README's commands took $((SECONDS - made))s in it"

counts="$(cat "$work/result/counts" 2>/dev/null || true)"
[ -n "$counts" ] || { echo "ci-fresh-root: the tests in the fresh root reported no counts"; result=1; }
echo "${counts:-tests: 0 passed, 1 failed}"
exit "$result"
