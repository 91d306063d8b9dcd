#!/usr/bin/env python3
"""Real serial drivers under test: boots a QEMU (TCG) guest running Debian's
kernel with the host's root read-only over 9p and the source, build and cache
directories shared at their own paths (wherever they are, /tmp included), gives
it a 16550 (ttyS1) and two FTDI USB adapters (ttyUSB0 on a pty, ttyUSB1 on a
socket), runs the project's own test binaries and the program itself (under
Xvfb) inside it against those devices and prints one summary line "N passed, M
failed".

The far ends of the emulated devices are this harness's own ptys and sockets;
nothing of the host's serial devices is touched. The guest asks the harness for
what only the host can do (unplug, replug, read the UART's registers, what the
device models were told) through request files in a shared directory.
"""

import argparse
import glob
import json
import lzma
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import termios
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

INITRD_MODULES = ["virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev",
                  "virtio_pci", "netfs", "fscache", "9pnet", "9pnet_virtio", "9p", "overlay"]
UDEV_RULES = ["50-udev-default.rules", "60-serial.rules", "80-drivers.rules"]
SERIALS = {"ftdi0": "HIL0001", "ftdi1": "HIL0002"}


def log(msg):
    print("hil: " + msg, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


# ---- assets (cached between runs) --------------------------------------------

def newest_kernel_package():
    out = subprocess.run(["apt-cache", "search", "--names-only", r"^linux-image-6\.1\.0-[0-9]+-amd64$"],
                         check=True, capture_output=True, text=True).stdout
    names = sorted((m.group(0) for m in re.finditer(r"linux-image-6\.1\.0-(\d+)-amd64", out)),
                   key=lambda n: int(n.split("-")[3]))
    if not names:
        raise SystemExit("hil: no linux-image-6.1.0-N-amd64 package known to apt")
    return names[-1]


def extract_vmlinux(bzimage, out):
    # The ELF kernel boots straight through PVH, twice as fast as the bzImage.
    data = open(bzimage, "rb").read()
    pos = data.find(b"\xfd7zXZ\x00")
    while pos >= 0:
        try:
            elf = lzma.LZMADecompressor().decompress(data[pos:])
            if elf.startswith(b"\x7fELF"):
                with open(out + ".tmp", "wb") as f:
                    f.write(elf)
                os.rename(out + ".tmp", out)
                return
        except lzma.LZMAError:
            pass
        pos = data.find(b"\xfd7zXZ\x00", pos + 1)
    raise SystemExit("hil: no xz-compressed ELF kernel in " + bzimage)


def module_order(moddir):
    """The initramfs modules with their dependencies, dependencies first."""
    deps = {}
    for line in open(os.path.join(moddir, "modules.dep")):
        path, _, rest = line.partition(":")
        name = os.path.basename(path)[:-3].replace("-", "_")
        deps[name] = (path, [os.path.basename(d)[:-3].replace("-", "_") for d in rest.split()])
    order = []

    def visit(n):
        if n in order:
            return
        for d in deps[n][1]:
            visit(d)
        order.append(n)
    for m in INITRD_MODULES:
        if m in deps:
            visit(m)
    return [(n, deps[n][0]) for n in order]


INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /lower /upper /newroot
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules.list); do insmod /mod/$m.ko || echo "insmod $m failed"; done
o=trans=virtio,version=9p2000.L,msize=512000
mount -t 9p -o ro,$o root /lower || { echo HIL-NO-ROOT; poweroff -f; }
mount -t tmpfs -o mode=0755 upper /upper
mkdir -p /upper/u /upper/w
mount -t overlay -o lowerdir=/lower,upperdir=/upper/u,workdir=/upper/w root /newroot
mkdir -p /newroot/hil
mount -t 9p -o $o hil /newroot/hil
mount --move /dev /newroot/dev
umount /proc /sys
exec switch_root /newroot /bin/sh /hil/guest.sh
"""


def build_shim(cache):
    """The TIOCMGET shim QEMU runs with (rebuilt when its source changes)."""
    src = os.path.join(HERE, "tiocm_shim.c")
    out = os.path.join(cache, "tiocm_shim.so")
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(src):
        run(["gcc", "-shared", "-fPIC", "-O2", "-Wall", "-Werror", "-o", out + ".tmp", src, "-ldl"])
        os.rename(out + ".tmp", out)
    return out


def build_assets(cache):
    os.makedirs(cache, exist_ok=True)
    stamp = os.path.join(cache, "assets.json")
    if os.path.exists(stamp):
        a = json.load(open(stamp))
        if all(os.path.exists(a[k]) for k in ("vmlinux", "initrd", "modules", "udevadm")):
            return a
    pkg = newest_kernel_package()
    kver = pkg[len("linux-image-"):]
    dl = os.path.join(cache, "deb")
    os.makedirs(dl, exist_ok=True)
    systemd = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "systemd"], check=True,
                             capture_output=True, text=True).stdout
    # udevd must match the host's systemd, whose libraries it uses.
    for want in (pkg, "udev=" + systemd):
        base = want.split("=")[0]
        if not glob.glob(os.path.join(dl, base + "_*.deb")):
            log("downloading " + want)
            # As root apt would hand the download to its sandbox user, who cannot write here.
            sandbox = ["-o", "APT::Sandbox::User=root"] if os.getuid() == 0 else []
            run(["apt-get", "download"] + sandbox + [want], cwd=dl, stdout=subprocess.DEVNULL)
    kdir = os.path.join(cache, "kernel")
    shutil.rmtree(kdir, ignore_errors=True)
    run(["dpkg-deb", "-x", glob.glob(os.path.join(dl, pkg + "_*.deb"))[0], kdir])
    run(["depmod", "-b", kdir, kver])
    udir = os.path.join(cache, "udev")
    shutil.rmtree(udir, ignore_errors=True)
    run(["dpkg-deb", "-x", glob.glob(os.path.join(dl, "udev_*.deb"))[0], udir])
    vmlinux = os.path.join(cache, "vmlinux")
    extract_vmlinux(os.path.join(kdir, "boot", "vmlinuz-" + kver), vmlinux)

    moddir = os.path.join(kdir, "lib", "modules", kver)
    work = tempfile.mkdtemp(prefix="hil-initrd-")
    try:
        for d in ("bin", "dev", "mod"):
            os.makedirs(os.path.join(work, d))
        shutil.copy("/bin/busybox", os.path.join(work, "bin", "busybox"))
        os.symlink("busybox", os.path.join(work, "bin", "sh"))
        names = []
        for name, rel in module_order(moddir):
            shutil.copy(os.path.join(moddir, rel), os.path.join(work, "mod", name + ".ko"))
            names.append(name)
        open(os.path.join(work, "modules.list"), "w").write("\n".join(names) + "\n")
        with open(os.path.join(work, "init"), "w") as f:
            f.write(INIT)
        os.chmod(os.path.join(work, "init"), 0o755)
        run(["mknod", "-m", "600", os.path.join(work, "dev", "console"), "c", "5", "1"])
        run(["mknod", "-m", "666", os.path.join(work, "dev", "null"), "c", "1", "3"])
        initrd = os.path.join(cache, "initramfs.cpio.gz")
        # The host has no cpio: busybox's.
        files = subprocess.run(["busybox", "find", "."], cwd=work, check=True, capture_output=True).stdout
        cpio = subprocess.run(["busybox", "cpio", "-o", "-H", "newc"], cwd=work, input=files,
                              check=True, capture_output=True).stdout
        import gzip
        with open(initrd + ".tmp", "wb") as f:
            f.write(gzip.compress(cpio, 6))
        os.rename(initrd + ".tmp", initrd)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    a = {"kver": kver, "vmlinux": vmlinux, "initrd": initrd, "modules": moddir,
         "udevadm": os.path.join(udir, "bin", "udevadm"),
         "rules": os.path.join(udir, "lib", "udev", "rules.d")}
    json.dump(a, open(stamp, "w"))
    return a


# ---- the far ends ----------------------------------------------------------

class Far:
    """The host end of one emulated device: records what the guest sent and
    sends what a test asks for."""

    def __init__(self, name, fd):
        self.name, self.fd = name, fd
        self.lock = threading.Lock()
        self.got = bytearray()
        self.answers = {}          # bytes received -> bytes sent back
        self.unplug_at = None      # (bytes received, callback)
        self.cancel = False        # a send in progress stops (unplugged)

    def feed(self, data):
        with self.lock:
            self.got += data
            trig = self.unplug_at
            if trig and len(self.got) >= trig[0]:
                self.unplug_at = None
                threading.Thread(target=trig[1], daemon=True).start()
            for k, v in list(self.answers.items()):
                if self.got.endswith(k):
                    self.send(v)

    def send(self, data, pace=None):
        view = memoryview(data)
        deadline = time.monotonic() + 60
        self.cancel = False
        while view and time.monotonic() < deadline and not self.cancel:
            try:
                n = os.write(self.fd, view[:4096])
                view = view[n:]
                if pace:
                    pace(len(data) - len(view))
            except BlockingIOError:
                time.sleep(0.002)  # stays: poll() on a pty master misses the room made
            except OSError:
                return len(data) - len(view)
        return len(data) - len(view)


# ---- QMP ---------------------------------------------------------------------

class Qmp:
    def __init__(self, path, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)  # stays: QEMU makes its QMP socket when it gets to it
        self.sock.settimeout(10)
        self.buf = b""
        self.events = []
        self.lock = threading.Lock()
        self._line()
        self.cmd("qmp_capabilities")

    def _line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("qmp closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def cmd(self, name, **args):
        with self.lock:
            self.sock.sendall(json.dumps({"execute": name, "arguments": args}).encode() + b"\n")
            while True:
                m = self._line()
                if "event" in m:
                    self.events.append(m)
                    continue
                if "error" in m:
                    raise RuntimeError("%s: %s" % (name, m["error"].get("desc")))
                return m.get("return")

    def hmp(self, text):
        return self.cmd("human-monitor-command", **{"command-line": text})

    def wait_event(self, name, pred=lambda e: True, timeout=10):
        deadline = time.monotonic() + timeout
        with self.lock:
            while time.monotonic() < deadline:
                for i, e in enumerate(self.events):
                    if e["event"] == name and pred(e):
                        del self.events[i]
                        return e
                self.sock.settimeout(max(0.01, deadline - time.monotonic()))
                try:
                    self.events.append(self._line())
                except socket.timeout:
                    break
            self.sock.settimeout(10)
        raise TimeoutError("no %s event" % name)


# ---- the run -----------------------------------------------------------------

def outermost(paths):
    """The real paths of these directories, less any inside another of them."""
    out = []
    for p in sorted({os.path.realpath(p) for p in paths}, key=len):
        if not any(p == q or p.startswith(q + "/") for q in out):
            out.append(p)
    return out


class Guest:
    def __init__(self, assets, build, cache, work, only=""):
        self.a, self.build, self.work, self.only = assets, os.path.realpath(build), work, only
        # The guest mounts its own /tmp and /run over the host's root: what it
        # reads of ours comes through shares of its own, mounted where they
        # are here, so that a clone or build tree under /tmp works too.
        self.shares = outermost([ROOT, self.build, cache])
        self.share = os.path.join(work, "share")
        self.ctl = os.path.join(self.share, "ctl")
        os.makedirs(self.ctl)
        os.makedirs(os.path.join(self.share, "results"))
        self.trace = os.path.join(work, "qemu-trace.log")
        self.trace_pos = 0
        self.fars = {}
        self.slave_of = {}
        self.stop = threading.Event()
        self.qemu = None
        self.console = bytearray()
        self.plugged = {"ftdi0": True, "ftdi1": True}

    def pty(self, name):
        master, slave = os.openpty()
        tty.setraw(master)
        tty.setraw(slave)
        os.set_blocking(master, False)
        self.fars[name] = Far(name, master)
        path = os.ttyname(slave)
        self.slave_of[name] = slave  # QEMU opens it by name
        return path

    def write_env(self):
        real = os.path.realpath
        env = {
            "HIL_KVER": self.a["kver"], "HIL_MODULES": real(self.a["modules"]),
            "HIL_UDEVADM": real(self.a["udevadm"]), "HIL_RULES": real(self.a["rules"]),
            "HIL_RULE_FILES": " ".join(UDEV_RULES), "HIL_BUILD": self.build,
            "HIL_SRC": real(ROOT), "HIL_ONLY": self.only,
            "HIL_SHARE_COUNT": str(len(self.shares)),
            "HIL_BYID0": "/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_%s-if00-port0" % SERIALS["ftdi0"],
            "HIL_BYID1": "/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_%s-if00-port0" % SERIALS["ftdi1"],
        }
        for i, path in enumerate(self.shares):
            env["HIL_SHARE_PATH_%d" % i] = path
        with open(os.path.join(self.share, "env.sh"), "w") as f:
            for k, v in env.items():
                if "'" in v:
                    raise SystemExit("hil: a quote in %s is more than the guest's shell takes: %s" % (k, v))
                f.write("export %s='%s'\n" % (k, v))
        shutil.copy(os.path.join(HERE, "guest.sh"), os.path.join(self.share, "guest.sh"))

    def start(self):
        self.write_env()
        s1 = self.pty("s1")
        u0 = self.pty("ftdi0")
        self.u1sock = os.path.join(self.work, "u1.sock")
        self.qmp_path = os.path.join(self.work, "qmp.sock")
        cmd = ["qemu-system-x86_64", "-nodefaults", "-no-user-config", "-machine", "pc",
               "-accel", "tcg,tb-size=256", "-cpu", "max", "-smp", "1", "-m", "768",
               "-display", "none", "-no-reboot",
               "-bios", "/usr/share/qemu/qboot.rom", "-kernel", self.a["vmlinux"],
               "-initrd", self.a["initrd"],
               "-append", "console=ttyS0 rdinit=/init panic=-1 quiet loglevel=3",
               "-chardev", "stdio,id=con,signal=off", "-serial", "chardev:con",
               "-chardev", "serial,id=s1,path=" + s1,
               "-device", "isa-serial,chardev=s1,index=1",
               "-device", "qemu-xhci,id=xhci",
               "-chardev", "serial,id=u0,path=" + u0,
               "-device", "usb-serial,id=ftdi0,bus=xhci.0,chardev=u0,serial=" + SERIALS["ftdi0"],
               "-chardev", "socket,id=u1,path=%s,server=on,wait=off" % self.u1sock,
               "-device", "usb-serial,id=ftdi1,bus=xhci.0,chardev=u1,serial=" + SERIALS["ftdi1"],
               "-virtfs", "local,path=/,mount_tag=root,security_model=none,readonly=on,multidevs=remap",
               "-virtfs", "local,path=%s,mount_tag=hil,security_model=none" % self.share,
               "-qmp", "unix:%s,server=on,wait=off" % self.qmp_path,
               "-trace", "serial_update_parameters", "-trace", "usb_serial_set_baud",
               "-trace", "usb_serial_set_data", "-trace", "usb_serial_handle_control",
               "-trace", "usb_serial_unsupported_*", "-D", self.trace]
        for i, path in enumerate(self.shares):
            cmd += ["-virtfs", "local,path=%s,mount_tag=share%d,security_model=none,readonly=on,"
                    "multidevs=remap" % (path.replace(",", ",,"), i)]
        # Input lines on the pty-backed devices, as the harness sets them.
        qenv = dict(os.environ)
        qenv["LD_PRELOAD"] = self.a["shim"]
        qenv["HIL_TIOCM_MAP"] = ";".join("%s=%s" % (path, self.lines_file(name))
                                         for name, path in (("s1", s1), ("ftdi0", u0)))
        for name in ("s1", "ftdi0"):
            self.set_lines(name, 0)
        self.qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True, env=qenv)
        self.qmp = Qmp(self.qmp_path)
        self.connect_u1()
        threading.Thread(target=self.pump, daemon=True).start()
        threading.Thread(target=self.serve, daemon=True).start()

    def lines_file(self, name):
        return os.path.join(self.work, "lines-" + name)

    def set_lines(self, name, bits):
        path = self.lines_file(name)
        with open(path + ".tmp", "w") as f:
            f.write(str(bits))
        os.rename(path + ".tmp", path)

    def connect_u1(self):
        # A socket-backed adapter is plugged in while its host end is connected.
        self.u1 = socket.socket(socket.AF_UNIX)
        self.u1.connect(self.u1sock)
        self.u1.setblocking(False)
        self.fars["ftdi1"] = Far("ftdi1", self.u1.fileno())
        self.plugged["ftdi1"] = True

    def pull_u1(self):
        # Closing the host end unplugs it: QEMU stops reading the chardev first
        # (device_del under incoming data crashes QEMU 7.2's usb-serial).
        far = self.fars["ftdi1"]
        far.cancel = True
        far.fd = -1
        self.u1.close()
        self.plugged["ftdi1"] = False

    def pump(self):
        out = self.qemu.stdout.fileno()
        while not self.stop.is_set():
            fds = {f.fd: f for f in list(self.fars.values()) if f.fd >= 0}
            try:
                r, _, _ = select.select([out] + list(fds), [], [], 0.05)
            except (OSError, ValueError):
                continue  # a socket closed under us
            for fd in r:
                try:
                    data = os.read(fd, 65536)
                except (BlockingIOError, OSError):
                    data = b""
                if fd == out:
                    if not data:
                        return
                    self.console += data
                    if os.environ.get("HIL_VERBOSE"):
                        sys.stdout.buffer.write(data)
                        sys.stdout.flush()
                elif data:
                    fds[fd].feed(data)
                else:
                    time.sleep(0.01)  # stays: a far end whose peer went keeps selecting readable

    # What the device models were told, from QEMU's trace.
    def trace_lines(self):
        try:
            return open(self.trace, errors="replace").read().splitlines()
        except OSError:
            return []

    def usb_addr(self, dev):
        info = self.qmp.hmp("info usb")
        for line in info.splitlines():
            m = re.search(r"Device (\d+)\.(\d+),.*ID: (\S+)", line)
            if m and m.group(3) == dev:
                return "%s:%s" % (m.group(1), m.group(2))
        return None

    def lines_of(self, dev):
        """Trace lines of one USB device (its current bus address)."""
        addr = self.usb_addr(dev)
        tag = "dev %s " % addr if addr else None
        return [l for l in self.trace_lines() if tag and tag in l]

    def params(self, dev):
        if dev == "s1":
            # The format is what the driver wrote to the line-control register;
            # the rate is what QEMU's model made of the divisor (the trace line
            # whose format matches, so a console line is never taken).
            v = self.qmp.hmp("i /b 0x2fb")
            m = re.search(r"=\s*(0x[0-9a-f]+)", v)
            if not m:
                return "error " + v.strip()
            lcr = int(m.group(1), 16)
            data = (lcr & 3) + 5
            stop = ("1.5" if data == 5 else "2") if lcr & 4 else "1"
            if not lcr & 8:
                parity = "n"
            elif lcr & 0x20:
                parity = "s" if lcr & 0x10 else "m"
            else:
                parity = "e" if lcr & 0x10 else "o"
            model_parity = "N" if parity == "n" else ("E" if lcr & 0x10 else "O")
            baud = None
            for line in reversed(self.trace_lines()):
                m = re.search(r"serial_update_parameters baudrate=(\d+) parity='(.)' data=(\d+) stop=(\d+)", line)
                if m and m.group(2) == model_parity and int(m.group(3)) == data and \
                        m.group(4) == ("2" if lcr & 4 else "1"):
                    baud = m.group(1)
                    break
            return "baud=%s parity=%s data=%d stop=%s lcr=0x%02x" % (baud, parity, data, stop, lcr)
        baud = fmt = None
        refused = []
        for line in self.lines_of(dev):
            m = re.search(r"usb_serial_set_baud .*?(\d+)\s*$", line)
            if m:
                baud = m.group(1)
            m = re.search(r"control 0x4004, value 0x([0-9a-f]+)", line)
            if m:  # FTDI SET_DATA as the driver sent it
                v = int(m.group(1), 16)
                refused = []
                fmt = "parity=%s data=%d stop=%s" % ("noems??"[(v >> 8) & 7], v & 0xff,
                                                     ["1", "1.5", "2", "?"][(v >> 11) & 3])
            m = re.search(r"usb_serial_unsupported_(\w+)", line)
            if m and "control" not in m.group(1):
                refused.append(m.group(1))
        return "baud=%s %s model-refused=%s" % (baud, fmt, ",".join(sorted(set(refused[-1:]))) or "-")

    def modem_out(self, dev):
        if dev == "s1":
            v = self.qmp.hmp("i /b 0x2fc")
            m = re.search(r"=\s*(0x[0-9a-f]+)", v)
            mcr = int(m.group(1), 16) if m else 0
            return "dtr=%d rts=%d mcr=0x%02x" % (mcr & 1, (mcr >> 1) & 1, mcr)
        dtr = rts = None
        for line in self.lines_of(dev):
            m = re.search(r"control 0x4001, value 0x([0-9a-f]+)", line)
            if m:  # FTDI SET_MODEM_CTRL: bits 8, 9 say which of DTR, RTS is set
                v = int(m.group(1), 16)
                if v & 0x100:
                    dtr = v & 1
                if v & 0x200:
                    rts = (v >> 1) & 1
        return "dtr=%s rts=%s" % (dtr, rts)

    def unplug(self, dev):
        if not self.plugged[dev]:
            return "ok"
        if dev == "ftdi1":
            self.pull_u1()
            return "ok"
        self.qmp.cmd("device_del", id=dev)
        self.qmp.wait_event("DEVICE_DELETED", lambda e: e.get("data", {}).get("device") == dev)
        self.plugged[dev] = False
        far = self.fars[dev]
        far.cancel = True
        if dev in self.slave_of:  # what the model had not taken yet must not reach the next plug
            termios.tcflush(self.slave_of[dev], termios.TCIFLUSH)
        return "ok"

    def plug(self, dev):
        if dev == "ftdi1":
            self.connect_u1()
            return "ok"
        chardev = {"ftdi0": "u0", "ftdi1": "u1"}[dev]
        self.qmp.cmd("device_add", driver="usb-serial", id=dev, bus="xhci.0", chardev=chardev,
                     serial=SERIALS[dev])
        self.plugged[dev] = True
        return "ok"

    def handle(self, words):
        op, args = words[0], words[1:]
        if op == "unplug":
            return self.unplug(args[0])
        if op == "plug":
            return self.plug(args[0])
        if op == "params":
            return self.params(args[0])
        if op == "modem":
            return self.modem_out(args[0])
        if op == "lines":  # lines dev cts=1 dsr=0 cd=1 ri=0
            bit = {"cts": 0x020, "dsr": 0x100, "cd": 0x040, "ri": 0x080}
            mask = sum(bit[k] for k, v in (a.split("=") for a in args[1:]) if v == "1")
            self.set_lines(args[0], mask)
            return "ok"
        far = self.fars[args[0]] if args else None
        if op == "farclear":
            with far.lock:
                far.got = bytearray()
                far.answers = {}
            return "ok"
        if op == "fardump":  # what the far end got, into a file of the share
            with far.lock:
                data = bytes(far.got)
            with open(os.path.join(self.share, args[1]), "wb") as f:
                f.write(data)
            return str(len(data))
        if op == "farsend":  # farsend dev file [unplug-after-bytes]
            data = open(os.path.join(self.share, args[1]), "rb").read()
            after = int(args[2]) if len(args) > 2 else None

            def go():
                done = {"u": False}

                def pace(sent):
                    if after is not None and not done["u"] and sent >= after:
                        done["u"] = True
                        threading.Thread(target=self.unplug, args=(args[0],), daemon=True).start()
                far.send(data, pace)
            threading.Thread(target=go, daemon=True).start()
            return "ok"
        if op == "faranswer":  # faranswer dev hex-when hex-answer
            with far.lock:
                far.answers[bytes.fromhex(args[1])] = bytes.fromhex(args[2])
            return "ok"
        if op == "unplugat":  # unplug once the far end got this many bytes
            with far.lock:
                far.unplug_at = (int(args[1]), lambda: self.unplug(args[0]))
            return "ok"
        return "unknown " + op

    def serve(self):
        while not self.stop.is_set():
            try:
                reqs = sorted(n for n in os.listdir(self.ctl) if n.startswith("req-"))
            except OSError:
                reqs = []
            for n in reqs:
                p = os.path.join(self.ctl, n)
                words = open(p).read().split()
                os.unlink(p)
                try:
                    answer = self.handle(words)
                except Exception as e:  # the guest sees it as the answer
                    answer = "error %s" % e
                ans = os.path.join(self.ctl, "ans-" + n[4:])
                with open(ans + ".tmp", "w") as f:
                    f.write(answer)
                os.rename(ans + ".tmp", ans)
            time.sleep(0.01)  # stays: the guest's requests come as files over 9p

    def wait(self, timeout):
        try:
            self.qemu.wait(timeout)
        except subprocess.TimeoutExpired:
            log("guest did not finish within %d s: stopping it" % timeout)
            self.kill()
        self.stop.set()

    def kill(self):
        if self.qemu and self.qemu.poll() is None:
            os.killpg(self.qemu.pid, signal.SIGKILL)
            self.qemu.wait()


def count_results(results):
    """PASS/FAIL lines of the Qt Test logs, and the tables the tests wrote."""
    passed = failed = skipped = 0
    fails = []
    for path in sorted(glob.glob(os.path.join(results, "*.txt"))):
        for line in open(path, errors="replace"):
            if re.match(r"(PASS|FAIL!|SKIP|XPASS|XFAIL) +:", line) is None:
                continue
            if "::initTestCase()" in line or "::cleanupTestCase()" in line:
                if line.startswith("FAIL!"):
                    failed += 1
                    fails.append(line.strip())
                continue
            if line.startswith(("PASS", "XFAIL")):
                passed += 1
            elif line.startswith("SKIP"):
                skipped += 1
            else:
                failed += 1
                fails.append(line.strip())
    return passed, failed, skipped, fails


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="build tree with the test binaries")
    ap.add_argument("--cache", default=os.path.expanduser("~/.cache/qarvelo-hil"))
    ap.add_argument("--only", default="",
                    help="these test functions of tst_hil_serial only (Qt Test names), no program run")
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("--keep", action="store_true", help="keep the run's directory")
    opts = ap.parse_args()

    t0 = time.monotonic()
    assets = build_assets(opts.cache)
    assets["shim"] = build_shim(opts.cache)
    log("assets ready in %.1f s (kernel %s)" % (time.monotonic() - t0, assets["kver"]))
    work = tempfile.mkdtemp(prefix="qarvelo-hil-")
    g = Guest(assets, opts.build, opts.cache, work, opts.only)
    extra_pass = extra_fail = 0
    try:
        t1 = time.monotonic()
        g.start()
        g.wait(opts.timeout)
        log("guest ran %.1f s" % (time.monotonic() - t1))
        if g.qemu.returncode not in (0, None, -signal.SIGKILL):
            log("QEMU ended with status %d" % g.qemu.returncode)
            extra_fail += 1
    except Exception as e:
        log("harness error: %s" % e)
        extra_fail += 1
    finally:
        g.stop.set()
        g.kill()
    console = g.console.decode(errors="replace")
    open(os.path.join(work, "console.log"), "w").write(console)
    booted = "HIL-BOOTED" in console
    done = "HIL-DONE" in console
    if booted:
        extra_pass += 1
    else:
        log("the guest did not boot; console:\n" + console[-3000:])
        extra_fail += 1
    if booted and not done:
        log("the guest did not finish; console tail:\n" + console[-3000:])
        extra_fail += 1
    for path in sorted(glob.glob(os.path.join(g.share, "results", "*.md"))):
        print(open(path).read())
    passed, failed, skipped, fails = count_results(os.path.join(g.share, "results"))
    for f in fails:
        print(f)
    if failed:
        for path in sorted(glob.glob(os.path.join(g.share, "results", "*.txt"))):
            for line in open(path, errors="replace"):
                if "Loc:" in line or line.startswith(("FAIL!", "   Actual", "   Expected", "QWARN", "QDEBUG")):
                    print("  " + line.rstrip())
    passed += extra_pass
    failed += extra_fail
    if skipped:
        print("%d skipped" % skipped)
    print("%d passed, %d failed" % (passed, failed))
    if opts.keep or failed:
        log("run directory: " + work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
