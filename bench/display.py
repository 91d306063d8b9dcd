#!/usr/bin/env python3
"""The real program on an X display (Xvfb), ports opened through its dialogs
as a user does, against `cat` on the same kind of pseudo-terminal in the same
run. Parts (all by default):

  receive  N MiB of all byte values into a pty, the window against `cat`:
           receive rate, its ratio to cat's, CPU per MiB (the program's, and
           the X server's on its behalf), RSS; every byte read and the Receive
           box ending on the true tail (read over AT-SPI).
  screen   byte written to the first change of the Receive box on screen, idle
           and under a 400 KB/s stream (responsiveness.py's measurement).
  many     16 windows each receiving 200 KB/s at once: program and X server
           CPU, key-to-line latency in one of them, RSS per window, every box
           ending on its true tail.
  repeat   F4 (50 x "U") with Repeat on, on a pty set to 115200: CPU of a core.

    display.py [--runs 5] [--mib 32] [--windows 16] [--parts receive,screen,many,repeat]
    display.py --parts receive --capture raw   # or log: a capture running meanwhile,
                                               # started through Options/Capture to File
    display.py --quick       # 2 runs, 8 MiB, 10 samples: for iterating
"""
import argparse
import fcntl
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
import responsiveness as resp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CHUNK = 65536


def pattern(seed_len=CHUNK):
    """A block holding every byte value, in an order new to each call, so a
    box still showing the previous run's tail does not pass as this run's."""
    block = bytearray(os.urandom(seed_len))
    block[:256] = bytes(range(256))
    return bytes(block)


def display_form(data):
    return "".join(chr(c) if 33 <= c <= 125 else "<%02X>" % c for c in data)


def ends_on_tail(text, tail_bytes):
    """The box shows the last characters of the display form of the stream."""
    want = display_form(tail_bytes)
    return bool(text) and len(text) <= len(want) and want.endswith(text)


def inq(fd):
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), "little")


def open_slave(pty):
    """A second descriptor on the slave, never read: its input count says
    whether the reader has taken everything."""
    return os.open(pty.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)


def feed(pty, slave_fd, data, total):
    """Writes `total` bytes (data repeated) into the master as fast as the
    reader takes them; returns the seconds until the reader has them all."""
    os.set_blocking(pty.master, True)
    view = memoryview(data)
    t0 = time.monotonic()
    left = total
    while left:
        n = os.write(pty.master, view[:min(len(view), left)])
        left -= n
        if n < len(view):
            view2 = view[n:]
            while len(view2) and left:
                k = os.write(pty.master, view2[:left])
                left -= k
                view2 = view2[k:]
    while inq(slave_fd):
        time.sleep(0.0002)
    t = time.monotonic() - t0
    os.set_blocking(pty.master, False)
    return t


def atspi_boxes(env, name="Receive"):
    out = subprocess.run([bl.harness.SYSTEM_PYTHON, "-B", os.path.join(HERE, "atspi_boxes.py"),
                          name], env=env, capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise RuntimeError("AT-SPI reader failed: " + out.stderr.strip()[-2000:])
    return json.loads(out.stdout)


def wait_tails(env, tails, timeout=10.0):
    """Every window's box on its stream's tail (boxes are read as assistive
    technology reads them); returns the windows that are not."""
    deadline = time.monotonic() + timeout
    while True:
        boxes = atspi_boxes(env)
        bad = [w for w, tail in tails.items() if not ends_on_tail(boxes.get(w, ""), tail)]
        if not bad or time.monotonic() > deadline:
            return bad, boxes
        time.sleep(0.2)


def run_cat(total, data):
    """cat reading the slave into /dev/null: the same read side as the
    program's, with nothing after it."""
    pty = bl.Pty()
    try:
        with open(os.devnull, "wb") as null:
            cat = subprocess.Popen(["cat", pty.path], stdout=null, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        bl.wait_until("cat to open the pty", lambda: any(
            os.path.realpath(os.path.join("/proc/%d/fd" % cat.pid, f)) == pty.path
            for f in os.listdir("/proc/%d/fd" % cat.pid)), timeout=10, interval=0.01)
        slave = open_slave(pty)
        c0 = bl.proc_cpu_seconds(cat.pid)
        t = feed(pty, slave, data, total)  # until cat has read every byte
        cpu = bl.proc_cpu_seconds(cat.pid) - c0
        os.close(slave)
        bl.stop(cat)
        return t, cpu
    finally:
        pty.close()


def part_receive(a, out):
    total = a.mib << 20
    bus = bl.harness.DBusSession()
    pty = bl.Pty()
    env = {"DBUS_SESSION_BUS_ADDRESS": bus.address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}
    try:
        with bl.Session({"COM1": pty}, env=env) as s:
            s.start()
            s.open_port(first=True)
            time.sleep(0.5)
            box = find_box(s)  # while it is empty
            capdir = tempfile.TemporaryDirectory(prefix="qarvelo-capture-")
            cap = os.path.join(capdir.name, "cap." + ("bin" if a.capture == "raw" else "log"))
            if a.capture != "none":
                s.start_capture(cap, raw=a.capture == "raw")
                bl.wait_until("the capture file", lambda: os.path.exists(cap), timeout=10)
            slave = open_slave(pty)
            rows = []
            streams = []  # what the window was fed, run by run
            for run in range(a.runs if "receive" in a.parts else 0):
                data = pattern()
                tail = data[-4096:]  # the stream is whole blocks
                # Alternate who goes first: the load on the machine drifts.
                order = ("cat", "win") if run % 2 == 0 else ("win", "cat")
                r = {}
                for who in order:
                    if who == "cat":
                        r["cat_t"], r["cat_cpu"] = run_cat(total, data)
                    else:
                        c0, x0 = s.cpu_seconds(), bl.proc_cpu_seconds(s.xvfb.proc.pid)
                        r["win_t"] = feed(pty, slave, data, total)
                        streams.append(data)
                        r["win_cpu"] = s.cpu_seconds() - c0
                        r["x_cpu"] = bl.proc_cpu_seconds(s.xvfb.proc.pid) - x0
                bad, boxes = wait_tails(s.env, {"COM1": tail})
                r["tail_ok"] = not bad
                r["rss"] = s.rss_kib() / 1024
                rows.append(r)
                print("  run %d: cat %.1f MiB/s, window %.1f MiB/s, ratio %.2f; CPU ms/MiB cat %.1f, "
                      "window %.1f, X %.1f; tail %s" % (
                          run + 1, a.mib / r["cat_t"], a.mib / r["win_t"], r["cat_t"] / r["win_t"],
                          1000 * r["cat_cpu"] / a.mib, 1000 * r["win_cpu"] / a.mib,
                          1000 * r["x_cpu"] / a.mib, "ok" if r["tail_ok"] else "WRONG %r" %
                          boxes.get("COM1", "")[-40:]), flush=True)
            os.close(slave)
            if rows and a.capture != "none":
                out["capture_ok"] = check_capture(cap, a.capture, streams, total)
            capdir.cleanup()
            if "screen" in a.parts:
                part_screen(a, s, pty, box, out)
    finally:
        pty.close()
        bus.stop()
    if not rows:
        return
    print()
    print("receive, %d MiB of all byte values, %d runs%s:" % (
        a.mib, a.runs, "" if a.capture == "none" else ", a %s capture running" % a.capture))
    bl.figures("  cat rate", [a.mib / r["cat_t"] for r in rows], "MiB/s")
    bl.figures("  window rate", [a.mib / r["win_t"] for r in rows], "MiB/s")
    out["ratio"] = bl.figures("  ratio window/cat (target >= 0.8)",
                              [r["cat_t"] / r["win_t"] for r in rows])
    bl.figures("  cat CPU", [r["cat_cpu"] / a.mib for r in rows], "ms/MiB", 1000)
    bl.figures("  window CPU", [r["win_cpu"] / a.mib for r in rows], "ms/MiB", 1000)
    bl.figures("  X server CPU during the window's run", [r["x_cpu"] / a.mib for r in rows],
               "ms/MiB", 1000)
    out["cpu_ratio"] = bl.figures("  window CPU / cat CPU (target <= 2)",
                                  [r["win_cpu"] / max(r["cat_cpu"], 1 / bl.TICK) for r in rows])
    bl.figures("  program VmRSS after", [r["rss"] for r in rows], "MiB")
    out["tails"] = all(r["tail_ok"] for r in rows)
    print("  every byte read and the box on the true tail: %s" % ("yes" if out["tails"] else "NO"))
    if "capture_ok" in out:
        print("  the capture file holds the streams: %s" % ("yes" if out["capture_ok"] else "NO"))


def check_capture(path, fmt, streams, total):
    """Raw: the file is the streams byte for byte. Log: as many RX lines as the
    streams have line ends (each ends one), every line stamped; the bytes
    themselves are checked by the unit tests and bench_receive."""
    def settled():  # the writer hands a batch over every 50 ms
        size = os.path.getsize(path)
        time.sleep(0.3)
        return size == os.path.getsize(path)
    bl.wait_until("the capture file to settle", settled, timeout=30)
    with open(path, "rb") as f:
        if fmt == "raw":
            for data in streams:
                for _ in range(total // len(data)):
                    if f.read(len(data)) != data:
                        return False
            return f.read(1) == b""
        stamp = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} RX ")
        lines = ends = 0
        for line in f:
            if not stamp.match(line):
                return False
            lines += 1
            ends += line.endswith(b"<0A>\n")
        want = sum(data.count(b"\n") * (total // len(data)) for data in streams)
        return ends == want and lines >= want


def find_box(s):
    scr = s.screen()
    x0, y0, x1, y1 = bl.find_receive_box(scr)
    scr.close()
    return (x0 + 3, y0 + 3, x1 - 3, y1 - 3)


def part_screen(a, s, pty, box, out):
    scr = s.screen()

    def write_one():
        t = time.monotonic()
        os.write(pty.master, b"W")
        return t

    idle = resp.screen_latency(s, scr, box, write_one, a.samples)
    writer = resp.PacedWriter(pty, 400000)
    writer.start()
    time.sleep(1.0)
    chars = [b":", b"."]

    def switch():
        writer.switch(chars[0])
        chars.reverse()
        while writer.switched_at is None:
            time.sleep(0.0002)
        return writer.switched_at

    loaded = resp.screen_latency(s, scr, box, switch, a.samples, settle=0.1)
    writer.running = False
    writer.join()
    scr.close()
    print()
    out["screen_idle"] = bl.figures("line to screen, idle (target <= 16)", idle, "ms", 1000)
    out["screen_load"] = bl.figures("line to screen, 400 KB/s (target <= 16)", loaded, "ms", 1000)


class MultiWriter(threading.Thread):
    """`rate` bytes per second into each master, in 10 ms slices."""

    def __init__(self, ptys, rate, data):
        super().__init__(daemon=True)
        self.ptys, self.rate, self.data = ptys, rate, data
        self.running = True
        self.written = [0] * len(ptys)
        self.behind = 0

    def run(self):
        per = int(self.rate * 0.010)
        t = time.monotonic()
        while self.running:
            for i, p in enumerate(self.ptys):
                o = self.written[i] % len(self.data)
                chunk = (self.data[o:] + self.data)[:per]
                try:
                    self.written[i] += os.write(p.master, chunk)
                except BlockingIOError:
                    pass
            t += 0.010
            delay = t - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                self.behind += 1
                t = time.monotonic()


def part_many(a, out):
    n = a.windows
    bus = bl.harness.DBusSession()
    ptys = [bl.Pty() for _ in range(n)]
    env = {"DBUS_SESSION_BUS_ADDRESS": bus.address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}
    try:
        with bl.Session({"COM%d" % (i + 1): p for i, p in enumerate(ptys)}, env=env) as s:
            s.start()
            s.open_port(first=True)
            time.sleep(1)
            rss1 = s.rss_kib() / 1024
            for _ in range(n - 1):
                s.open_port(first=False)
            time.sleep(1)
            rssn = s.rss_kib() / 1024
            slaves = [open_slave(p) for p in ptys]
            data = pattern(4096)
            w = MultiWriter(ptys, a.rate, data)
            w.start()
            time.sleep(1)
            cpu, xcpu = [], []
            for _ in range(a.runs):
                c, x, t = s.cpu_seconds(), bl.proc_cpu_seconds(s.xvfb.proc.pid), time.monotonic()
                time.sleep(a.seconds)
                dt = time.monotonic() - t
                cpu.append((s.cpu_seconds() - c) / dt)
                xcpu.append((bl.proc_cpu_seconds(s.xvfb.proc.pid) - x) / dt)
            keys = resp.key_latency(s, ptys[-1], a.samples)  # the active window: the last opened
            rate = [x / (time.monotonic() - t) for x in w.written]
            w.running = False
            w.join()
            # Each stream ends on bytes of its own, then every box must show them.
            tails = {}
            for i, p in enumerate(ptys):
                end = pattern(512)
                os.set_blocking(p.master, True)
                os.write(p.master, end)
                os.set_blocking(p.master, False)
                tails["COM%d" % (i + 1)] = end
            bl.wait_until("every window to read its stream",
                          lambda: not any(inq(f) for f in slaves), timeout=30, interval=0.01)
            bad, boxes = wait_tails(s.env, tails)
            rss_after = s.rss_kib() / 1024
            for f in slaves:
                os.close(f)
    finally:
        for p in ptys:
            p.close()
        bus.stop()
    print()
    print("%d windows, each receiving %d bytes/s (writer behind %d times):" % (n, a.rate, w.behind))
    out["many_cpu"] = bl.figures("  program CPU", cpu, "% of a core", 100)
    bl.figures("  X server CPU", xcpu, "% of a core", 100)
    out["many_key"] = bl.figures("  key to line in one (target < 50)", keys, "ms", 1000)
    print("  RSS: 1 window %.1f MiB, %d windows %.1f MiB (%.2f MiB per added window), "
          "after the streams %.1f MiB" % (rss1, n, rssn, (rssn - rss1) / (n - 1), rss_after))
    print("  every box on its true tail: %s" % ("yes" if not bad else "NO: %s" % bad))
    out["many_tails"] = not bad


def part_repeat(a, out):
    pty = bl.Pty()
    stop = threading.Event()
    got = [0]

    def drain():
        while not stop.is_set():
            if select.select([pty.master], [], [], 0.05)[0]:
                try:
                    got[0] += len(os.read(pty.master, 65536))
                except (BlockingIOError, OSError):
                    pass

    keys = ("Tab", "Tab", "Home") + ("Down",) * 10 + ("Return",)  # 115200
    try:
        with bl.Session({"COM1": pty}) as s:
            s.start()
            s.open_port(first=True)
            s.key("alt+p", "Down", "Return")
            s.wait_window("Configure COM1.*")
            s.key(*keys)
            bl.wait_until("the configuration dialog to close",
                          lambda: not s.windows("Configure COM1.*"))
            s.focus_frame()
            if "115200" not in pty.stty():
                print("repeat: the pty is not at 115200: %s" % pty.stty()[:8])
            t = threading.Thread(target=drain, daemon=True)
            t.start()
            s.key("F4", "ctrl+p")
            time.sleep(1)
            cpu, rate = [], []
            for _ in range(a.runs):
                c, g, w = s.cpu_seconds(), got[0], time.monotonic()
                time.sleep(a.seconds)
                dt = time.monotonic() - w
                cpu.append((s.cpu_seconds() - c) / dt)
                rate.append((got[0] - g) / dt)
            s.key("ctrl+p")
            stop.set()
            t.join()
    finally:
        stop.set()
        pty.close()
    print()
    print("Repeat, F4 (50 bytes) on a 115200 pty:")
    out["repeat_cpu"] = bl.figures("  program CPU (target <= 5)", cpu, "% of a core", 100)
    bl.figures("  bytes on the line", rate, "bytes/s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--mib", type=int, default=32)
    ap.add_argument("--samples", type=int, default=30)
    ap.add_argument("--windows", type=int, default=16)
    ap.add_argument("--rate", type=int, default=200000, help="bytes/s per window (many)")
    ap.add_argument("--seconds", type=float, default=5, help="per CPU measurement (many, repeat)")
    ap.add_argument("--parts", default="receive,screen,many,repeat")
    ap.add_argument("--capture", choices=("none", "raw", "log"), default="none",
                    help="receive with a capture to a file running")
    ap.add_argument("--quick", action="store_true", help="2 runs, 8 MiB, 10 samples, 3 s")
    a = ap.parse_args()
    if a.quick:
        a.runs, a.mib, a.samples, a.seconds = 2, 8, 10, 3
    a.parts = a.parts.split(",")
    with open("/proc/loadavg") as f:
        print("display: load average %s at the start (%d cores)" % (" ".join(f.read().split()[:3]),
                                                                    os.cpu_count()))
    out = {}
    if "receive" in a.parts or "screen" in a.parts:
        part_receive(a, out)
    if "many" in a.parts:
        part_many(a, out)
    if "repeat" in a.parts:
        part_repeat(a, out)
    with open("/proc/loadavg") as f:
        print("load average %s at the end" % " ".join(f.read().split()[:3]))

    def ok(key, test):
        return "%s %s" % (key, "-" if out.get(key) is None else "met" if test(out[key]) else "MISSED")
    print("targets: " + ", ".join([
        ok("ratio", lambda v: v >= 0.8), ok("cpu_ratio", lambda v: v <= 2),
        ok("screen_idle", lambda v: v <= 16), ok("screen_load", lambda v: v <= 16),
        ok("many_key", lambda v: v < 50), ok("repeat_cpu", lambda v: v <= 5)]))


if __name__ == "__main__":
    main()
