#!/bin/sh
# private-dev.sh CMD [ARGS...]
# Runs CMD in its own mount namespace where /dev is a small tmpfs holding no
# serial device and no console: null, zero, full, random, urandom, tty, ptmx,
# the host's pts (so tests still get pseudo-terminals) and an empty shm.
# The program, the tests and the benchmarks then cannot reach /dev/ttyS*,
# /dev/ttyUSB* or /dev/ttyACM* even by mistake. Needs root; the host's /dev is
# untouched and everything goes away when CMD ends.
set -eu
if [ $# -eq 0 ]; then
    echo "usage: $0 CMD [ARGS...]" >&2
    exit 2
fi
if [ "${QARVELO_PRIVATE_DEV:-}" != 1 ]; then
    export QARVELO_PRIVATE_DEV=1
    exec unshare --mount --propagation private -- "$0" "$@"
fi
dev=$(mktemp -d /var/tmp/qarvelo-dev.XXXXXX)
mount -t tmpfs -o mode=0755,size=1m qarvelo-dev "$dev"
node() { mknod -m 666 "$dev/$1" c "$2" "$3"; }
node null 1 3
node zero 1 5
node full 1 7
node random 1 8
node urandom 1 9
node tty 5 0
node ptmx 5 2
ln -s /proc/self/fd "$dev/fd"
ln -s /proc/self/fd/0 "$dev/stdin"
ln -s /proc/self/fd/1 "$dev/stdout"
ln -s /proc/self/fd/2 "$dev/stderr"
mkdir "$dev/pts" "$dev/shm"
mount --bind /dev/pts "$dev/pts"
mount -t tmpfs -o mode=1777,size=256m qarvelo-shm "$dev/shm"
mount --move "$dev" /dev
rmdir "$dev" 2>/dev/null || true
exec "$@"
