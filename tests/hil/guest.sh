#!/bin/sh
# Runs inside the guest as its first process after the switch to the host's
# root: mounts, starts udevd, runs the test binaries and the program's own
# scenario against the real drivers, writes their logs to /hil/results and
# powers off.
. /hil/env.sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs -o mode=0755 run /run
mount -t tmpfs -o mode=1777 tmp /tmp
mkdir -p /dev/pts /dev/shm /run/lock /run/udev/rules.d
mount -t devpts -o mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs -o mode=1777 shm /dev/shm
# The source, build and cache directories where the host has them, over the
# guest's own /tmp and /run too: read-only shares under a writable layer of the
# guest's own, as its root is.
i=0
while [ "$i" -lt "${HIL_SHARE_COUNT:-0}" ]; do
    eval "dir=\$HIL_SHARE_PATH_$i"
    layer=/run/hil-share/$i
    mkdir -p "$layer/lower" "$layer/upper" "$layer/work" "$dir"
    mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=512000 "share$i" "$layer/lower" &&
        mount -t overlay -o "lowerdir=$layer/lower,upperdir=$layer/upper,workdir=$layer/work" \
            "share$i" "$dir" ||
        echo "HIL-NO-SHARE $dir" >/dev/console
    i=$((i + 1))
done
echo "HIL-BOOTED $(cut -d' ' -f1 /proc/uptime)" >/dev/console

off() {
    sync
    /bin/busybox poweroff -f
    echo o >/proc/sysrq-trigger
}
trap off EXIT

# The guest kernel's modules, for udevd and modprobe.
mkdir -p "/lib/modules/$HIL_KVER"
mount --bind "$HIL_MODULES" "/lib/modules/$HIL_KVER"
for r in $HIL_RULE_FILES; do cp "$HIL_RULES/$r" /run/udev/rules.d/; done
ln -s "$HIL_UDEVADM" /run/systemd-udevd
/run/systemd-udevd --daemon 2>/dev/null
"$HIL_UDEVADM" trigger --action=add
modprobe -a xhci_pci ftdi_sio
"$HIL_UDEVADM" settle --timeout=20
for i in $(seq 100); do
    [ -e "$HIL_BYID0" ] && [ -e "$HIL_BYID1" ] && break
    sleep 0.1 # stays: nothing tells when udev has made both links
done
ls -l /dev/serial/by-id >/dev/console 2>&1
echo "HIL-DEVICES $(ls /dev/ttyUSB* 2>/dev/null | tr '\n' ' ')" >/dev/console

export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES='qt.qpa.*=false'
export QARVELO_LOCK_DIR=/run/lock
export HIL_CTL=/hil/ctl HIL_SHARE=/hil HIL_UART=/dev/ttyS1 HIL_RESULTS=/hil/results
for t in tst_hil_serial; do
    bin=$(find "$HIL_BUILD/tests" -name "$t" -type f -perm -u+x | head -n 1)
    if [ -z "$bin" ]; then
        echo "FAIL!  : $t::initTestCase() binary not built" >"/hil/results/$t.txt"
        continue
    fi
    echo "HIL-RUN $t" >/dev/console
    timeout 400 "$bin" -o "/hil/results/$t.txt,txt" $HIL_ONLY >/dev/null 2>&1
    echo "HIL-RAN $t rc=$?" >/dev/console
done
if [ -z "$HIL_ONLY" ]; then
    echo "HIL-RUN program" >/dev/console
    QARVELO_BUILD_DIR="$HIL_BUILD" timeout 300 /usr/bin/python3 -B "$HIL_SRC/tests/hil/program.py" \
        >/hil/results/program.log 2>&1
    echo "HIL-RAN program rc=$?" >/dev/console
fi
echo "HIL-DONE $(cut -d' ' -f1 /proc/uptime)" >/dev/console
