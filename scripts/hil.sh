#!/bin/sh
# Real kernel drivers under test: builds what it needs, boots a QEMU guest with
# Debian's kernel (8250 UART, two ftdi_sio USB adapters, udevd) and runs the
# serial layer's tests and the program itself (under Xvfb) against them there.
# Ends with "N passed, M failed".
# The kernel, udevd and the guest's initramfs are cached in
# ${QARVELO_HIL_CACHE:-~/.cache/qarvelo-hil}. This host's own serial devices are
# never opened: the guest's devices have ptys and sockets as their far ends.
set -eu
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
# kmod: depmod for the guest kernel's modules. udev is not installed here: the
# guest runs udevd from its unpacked package, so it never starts on this host.
need="qemu-system-x86 busybox-static kmod"
missing=""
for p in $need; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends $missing
fi
scripts/deps.sh
# The tree scripts/test.sh builds (CI has just built it there).
dir=${QARVELO_HIL_BUILD:-build-test}
[ -f "$dir/CMakeCache.txt" ] ||
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQARVELO_WERROR="${QARVELO_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target tst_hil_serial qarvelo
exec python3 tests/hil/hil.py --build "$dir" --cache "${QARVELO_HIL_CACHE:-$HOME/.cache/qarvelo-hil}" "$@"
