"""Drives the real qarvelo executable under Xvfb: pseudo-terminals the test
holds, an X server of its own, xdotool for keys and mouse, and screen pixels
read from the server's frame buffer file. Standard library only.

Every process started here is stopped by its PID when the session ends, also
when a check fails."""
import errno
import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import tty

import xwd

# Colours the port window paints.
GREEN = (0, 128, 0)       # lit activity cell
LIGHT_RED = (255, 0, 0)   # modem indicator, line on
DARK_GREY = (128, 128, 128)  # modem indicator, line off
WHITE = (255, 255, 255)   # Receive box

ARTIFACTS = os.environ.get("QARVELO_E2E_ARTIFACTS", "")


class Timeout(AssertionError):
    pass


def wait_until(what, probe, timeout=20.0, interval=0.05):
    """Polls probe() until it returns something true; the end-to-end twin of
    QTRY_VERIFY. Returns that value, or fails naming what was awaited."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout("timed out waiting for " + what)
        time.sleep(interval)  # stays: what probe() looks at tells nobody when it changes


class Pty:
    """A pseudo-terminal pair; the program gets the slave's path, the test
    keeps the master. The slave is not kept open unless asked: a port that
    another process has open is not offered. Until somebody opens the slave
    the master reads EIO, which the read helpers take as nothing yet."""

    def __init__(self, keep_slave=False):
        self.master, slave = os.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(slave)
        if keep_slave:
            self.slave = slave
        else:
            os.close(slave)
            self.slave = None
        os.set_blocking(self.master, False)

    def _read(self, n):
        try:
            return os.read(self.master, n)
        except BlockingIOError:
            return b""
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            # Stays: no slave open (any more), select keeps saying readable,
            # and nothing tells when the program opens it again.
            time.sleep(0.01)
            return b""

    def write(self, data):
        os.write(self.master, data)

    def write_all(self, data, timeout=60.0):
        """Writes all of data as fast as the reader at the other end takes it."""
        view = memoryview(data)
        deadline = time.monotonic() + timeout
        while view:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout("%d bytes not taken from %s" % (len(view), self.path))
            if select.select([], [self.master], [], left)[1]:
                try:
                    view = view[os.write(self.master, view[:65536]):]
                except BlockingIOError:
                    pass

    def read_some(self, n):
        """Up to n bytes that are there now, without waiting."""
        return self._read(n)

    def read_exactly(self, n, timeout=20.0):
        out = bytearray()
        deadline = time.monotonic() + timeout
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout("expected %d bytes on %s, got %r" % (n, self.path, bytes(out)))
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                out += self._read(n - len(out))
        return bytes(out)

    def read_until(self, marker, timeout=20.0):
        """Everything up to and including the first marker. Bytes the program
        wrote to this port before the marker come before it: a marker sent
        after what must not write anything more shows that nothing did."""
        out = bytearray()
        deadline = time.monotonic() + timeout
        while marker not in out:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout("expected %r on %s, got %r" % (marker, self.path, bytes(out)))
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                out += self._read(65536)
        return bytes(out)

    def drain(self):
        try:
            while os.read(self.master, 65536):
                pass
        except (BlockingIOError, OSError):
            pass

    def stty(self):
        """The slave's settings as stty reports them, one flag per word."""
        out = subprocess.run(["stty", "-F", self.path, "-a"], capture_output=True, text=True,
                             check=True, timeout=10).stdout
        return out.replace(";", " ").split()

    def close(self):
        for fd in (self.master, self.slave):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.master = self.slave = None


def poll_timeout_ms(pid, words):
    """The timeout of the poll() or ppoll() a thread sleeps in, from the words
    of its /proc syscall file: milliseconds, None for no timeout, False when
    it sleeps in no poll at all."""
    if not words or words[0] not in ("7", "271"):
        return False
    arg = int(words[3], 16)
    if words[0] == "7":  # poll(fds, nfds, int timeout)
        arg &= 0xFFFFFFFF
        return None if arg >= 0x80000000 else arg
    if arg == 0:  # ppoll(fds, nfds, const struct timespec *timeout, ...)
        return None
    try:
        with open("/proc/%d/mem" % pid, "rb") as mem:
            mem.seek(arg)
            sec, nsec = struct.unpack("qq", mem.read(16))
    except (OSError, struct.error):
        return False
    return sec * 1000 + nsec // 1000000


def stop(proc, grace=5.0):
    """Ends a process this harness started, by its PID."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(grace)


class DBusSession:
    """A private dbus session bus for one scenario, so that assistive
    technology (AT-SPI) runs between the program and the test alone. The
    AT-SPI services it starts on demand end when the bus goes away."""

    def __init__(self):
        # The services the bus starts inherit its environment: each bus gets a
        # home and runtime directory of its own, or the AT-SPI launchers of
        # scenarios running side by side share (and remove) one socket.
        self.dir = tempfile.mkdtemp(prefix="qarvelo-bus-")
        runtime = os.path.join(self.dir, "run")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=runtime,
                   XDG_CACHE_HOME=os.path.join(self.dir, "cache"))
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     start_new_session=True, env=env)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            self.stop()
            raise AssertionError("dbus-daemon gave no address")

    def stop(self):
        stop(self.proc)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def atspi_read(env, *names, timeout=30.0):
    """What assistive technology reads from the program over AT-SPI, for the
    accessible objects of those names (see atspi_read.py)."""
    import json
    reader = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_read.py")
    for attempt in range(3):
        out = subprocess.run([SYSTEM_PYTHON, "-B", reader] + list(names), env=env,
                             capture_output=True, text=True, timeout=timeout)
        # A reader that could not register with the accessibility bus (its
        # launcher busy on a loaded machine) read nothing: ask again once the
        # launcher answers.
        if out.returncode == 0 or "register with accessibility bus" not in out.stderr:
            break
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                        "/org/a11y/bus", "org.a11y.Bus.GetAddress"], env=env,
                       capture_output=True, timeout=timeout)
    if out.returncode != 0:
        raise AssertionError("AT-SPI reader failed: " + out.stderr.strip()[-2000:])
    return json.loads(out.stdout)


# python3-pyatspi is installed for the system's Python, not for another one
# that may come first on PATH.
SYSTEM_PYTHON = "/usr/bin/python3"


class Xvfb:
    def __init__(self, width, height, workdir):
        self.fbdir = os.path.join(workdir, "fb")
        os.mkdir(self.fbdir)
        r, w = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (width, height),
                 "-nolisten", "tcp", "-fbdir", self.fbdir, "-noreset"],
                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            os.close(w)
            w = None
            number = b""
            deadline = time.monotonic() + 30
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([r], [], [], left)[0]:
                    raise Timeout("Xvfb did not report its display")
                chunk = os.read(r, 16)
                if not chunk:
                    raise AssertionError("Xvfb ended before reporting its display")
                number += chunk
        except BaseException:
            if w is not None:
                os.close(w)
            stop(getattr(self, "proc", None))
            raise
        finally:
            os.close(r)
        self.display = ":" + number.decode().strip()
        self.width, self.height = width, height

    def screenshot(self):
        with open(os.path.join(self.fbdir, "Xvfb_screen0"), "rb") as f:
            return xwd.read(f.read())

    def stop(self):
        stop(self.proc)


class Session:
    """One X server and one run of the program. Use as a context manager."""

    def __init__(self, build_dir, ports, size=(800, 600), env=None, program=None, name="e2e",
                 window_manager=False, args=(), config=None):
        self.window_manager = window_manager  # run openbox on the X server first
        self.wm = None
        self.build_dir = build_dir
        self.program = program or os.path.join(build_dir, "qarvelo")
        # {"COM1": Pty or "loopback"} for QARVELO_PORTS; None leaves it unset, and
        # the machine's devices are then looked for in an empty fake sysfs.
        self.ports = ports
        self.args = list(args)  # the program's command line
        self.config = config or {}  # {"qarvelo/ports": text} under XDG_CONFIG_HOME
        self.size = size
        self.extra_env = env or {}
        self.name = name
        self.xvfb = None
        self.proc = None
        self.workdir = None
        self.log_path = None

    # -- life cycle --
    def __enter__(self):
        self.workdir = tempfile.mkdtemp(prefix="qarvelo-e2e-")
        try:
            self.xvfb = Xvfb(self.size[0], self.size[1], self.workdir)
            self.env = dict(os.environ)
            for k in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "SESSION_MANAGER"):
                self.env.pop(k, None)
            home = os.path.join(self.workdir, "home")
            os.mkdir(home)
            runtime = os.path.join(self.workdir, "run")
            os.mkdir(runtime, 0o700)
            # Lock files of this run only: other tests may run at the same time.
            locks = os.path.join(self.workdir, "locks")
            os.mkdir(locks)
            self.env.update({
                "DISPLAY": self.xvfb.display,
                "HOME": home,
                "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_RUNTIME_DIR": runtime,
                "QT_QPA_PLATFORM": "xcb",
                "QT_LOGGING_RULES": "qt.qpa.*=false",
                "QARVELO_LOCK_DIR": locks,
            })
            if self.ports is None:
                self.env.pop("QARVELO_PORTS", None)
                sysfs = os.path.join(self.workdir, "sys")
                os.makedirs(os.path.join(sysfs, "class", "tty"))
                self.env["QARVELO_SYSFS_ROOT"] = sysfs
            else:
                self.env["QARVELO_PORTS"] = ",".join(
                    "%s=%s" % (com, p if isinstance(p, str) else p.path)
                    for com, p in self.ports.items())
            for rel, text in self.config.items():
                path = os.path.join(self.env["XDG_CONFIG_HOME"], rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            self.env.update(self.extra_env)
            if self.window_manager:
                self.start_window_manager()
            self.start_program()
        except BaseException:
            self.close()
            raise
        return self

    def start_window_manager(self):
        """Starts openbox and waits until it manages the screen."""
        if not shutil.which("openbox"):
            raise AssertionError("openbox is missing: run scripts/deps.sh")
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)

        def running():
            if self.wm.poll() is not None:
                raise AssertionError("openbox ended at start (status %s)" % self.wm.returncode)
            out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                 capture_output=True, text=True, timeout=10).stdout
            return "window id" in out
        wait_until("the window manager", running)

    def start_program(self):
        self.log_path = os.path.join(self.workdir, "qarvelo.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([self.program] + self.args, env=self.env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            try:
                self.save_screenshot(self.name + "-failure")
            except Exception:
                pass
            try:
                with open(self.log_path, "rb") as f:
                    text = f.read().decode(errors="replace").strip()
                if text:
                    print("--- program output ---\n" + text)
            except Exception:
                pass
        self.close()
        return False

    def close(self):
        try:
            stop(self.proc)
            stop(self.wm)
        finally:
            try:
                if self.xvfb:
                    self.xvfb.stop()
            finally:
                if getattr(self, "log", None):
                    self.log.close()
                if self.workdir:
                    shutil.rmtree(self.workdir, ignore_errors=True)

    # -- the program --
    def alive(self):
        return self.proc.poll() is None

    def output(self):
        """What the program wrote to standard output and error so far."""
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_exit(self, timeout=10.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Timeout("the program did not end")

    def asleep(self):
        """True when the program waits and does nothing else: every thread
        sleeps in the kernel (none is running or ready to run), and the main
        thread's event loop waits in poll() with no timer due within 100 ms. A
        program that spins, or polls on a short tick, never is; one that was
        woken for a moment is on a later look (wait_until it)."""
        pid = self.proc.pid
        for tid in os.listdir("/proc/%d/task" % pid):
            task = "/proc/%d/task/%s/" % (pid, tid)
            try:
                with open(task + "stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "R":
                        return False
                if int(tid) != pid:
                    continue
                with open(task + "syscall") as f:
                    words = f.read().split()
            except (OSError, IndexError):
                if int(tid) == pid:
                    return False
                continue  # a thread that ended meanwhile
            wait = poll_timeout_ms(pid, words)
            if wait is False or (wait is not None and wait < 100):
                return False
        return True

    def cpu_seconds(self):
        """User plus system CPU time of the program so far."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])  # utime, stime
        return ticks / os.sysconf("SC_CLK_TCK")

    # -- X --
    def xdotool(self, *args, timeout=20.0, check=True):
        return subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env,
                              capture_output=True, text=True, timeout=timeout, check=check)

    def key(self, *keys):
        # A short delay between keys: the program needs a moment to open a
        # menu or a dialog before the next key reaches it.
        for k in keys:
            self.xdotool("key", "--delay", "60", k)

    def program_windows(self):
        """The program's mapped windows, its open menus among them."""
        r = self.xdotool("search", "--onlyvisible", "--pid", self.proc.pid, check=False)
        return set(r.stdout.split())

    def menu(self, opener, *keys):
        """Opens a menu with its key (alt+p), waits until it is on screen and
        only then sends the keys that choose in it: sent earlier, they go to
        the window below."""
        before = self.program_windows()
        self.key(opener)
        wait_until("the %s menu to open" % opener, lambda: self.program_windows() - before)
        self.key(*keys)

    def type(self, text):
        self.xdotool("type", "--delay", "40", text)

    def windows(self, name, prefix=False):
        """Visible windows of that name (or whose name starts with it)."""
        literal = re.sub(r"([][.*+?(){}|^$\\])", r"\\\1", name)  # POSIX ERE
        pattern = "^" + literal + ("" if prefix else "$")
        r = self.xdotool("search", "--onlyvisible", "--name", pattern, check=False)
        return [w for w in r.stdout.split() if w]

    def wait_window(self, name, timeout=20.0, prefix=False):
        return wait_until("window %r" % name, lambda: self.windows(name, prefix), timeout)[0]

    def wait_no_window(self, name, timeout=20.0, prefix=False):
        wait_until("window %r to close" % name, lambda: not self.windows(name, prefix), timeout)

    def focused(self):
        """The window that has the keyboard focus: where typed keys go."""
        return self.xdotool("getwindowfocus", check=False).stdout.strip()

    def wait_focused(self, name, timeout=20.0, prefix=False):
        """Waits until a visible window of that name is mapped and has the
        keyboard focus, and returns it: keys sent before then go elsewhere."""
        def probe():
            wins = self.windows(name, prefix)
            focus = self.focused() if wins else ""
            return focus if focus in wins else None
        try:
            return wait_until("window %r to have the keyboard focus" % name, probe, timeout)
        except Timeout:
            focus = self.focused()
            title = self.xdotool("getwindowname", focus, check=False).stdout.strip() \
                if focus else ""
            raise Timeout("timed out waiting for window %r to have the keyboard focus "
                          "(visible: %r; focus on %s %r)"
                          % (name, self.windows(name, prefix), focus, title))

    def window_geometry(self, wid):
        out = self.xdotool("getwindowgeometry", "--shell", wid).stdout
        vals = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(vals["X"]), int(vals["Y"]), int(vals["WIDTH"]), int(vals["HEIGHT"])

    def outer_rect(self, wid):
        """(x, y, width, height) of the window with the frame a window manager
        put around it: the window's topmost ancestor below the root, borders
        included. Without a window manager, the window itself."""
        def info(w, *args):
            return subprocess.run(["xwininfo", "-id", str(w)] + list(args), env=self.env,
                                  capture_output=True, text=True, timeout=10, check=True).stdout
        top = str(wid)
        while True:
            tree = info(top, "-tree")
            parent = next(l for l in tree.splitlines() if "Parent window id:" in l)
            if "(the root window)" in parent:
                break
            top = parent.split("Parent window id:")[1].split()[0]
        vals = {}
        for line in info(top).splitlines():
            if ":" in line:
                k, v = line.strip().split(":", 1)
                vals[k] = v.strip()
        b = int(vals["Border width"])  # the absolute position is the border's already
        return (int(vals["Absolute upper-left X"]), int(vals["Absolute upper-left Y"]),
                int(vals["Width"]) + 2 * b, int(vals["Height"]) + 2 * b)

    def click(self, x, y):
        self.xdotool("mousemove", "--sync", x, y)
        self.xdotool("click", "1")

    def screenshot(self):
        return self.xvfb.screenshot()

    def save_screenshot(self, name, image=None):
        if not ARTIFACTS:
            return None
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        (image or self.screenshot()).save_png(path)
        return path

    def open_port(self, configure_keys=("Return",)):
        """Answers "Select Port" with Enter and the configuration dialog with
        the given keys (default: Enter, keeping 9600 8N1)."""
        self.wait_focused("Select Port")
        self.key("Return")
        self.wait_no_window("Select Port")
        wid = self.wait_focused("Configure ", prefix=True)
        self.key(*configure_keys)
        self.wait_no_window("Configure ", prefix=True)
        self.focus_frame()
        return wid

    def focus_frame(self):
        """Waits until the frame has the keyboard focus again: a closed dialog
        hands it back, and until then the frame's shortcuts are dead."""
        return self.wait_focused("Kelvo Qarvelo")

    def focus(self, wid):
        self.xdotool("windowfocus", "--sync", wid)

    # Options menu of a port window, opened with alt+o: the first item is
    # active, Down skips the separators (and a greyed Send Break).
    CAPTURE_ITEM = ("Down",) * 4  # Strings, Repeat, DTR, RTS, Capture to File…
    SEND_FILE_ITEM = ("Down",) * 5

    def start_capture(self, path, raw=False):
        """Options/Capture to File… into path, as a text log or raw bytes.
        In the file dialog the name field has the focus and Tab leads to the
        file type list, where Home picks the first (log) filter and Home, Down
        the second (raw) whatever was chosen before. The filter is picked before the name
        is typed: a change of filter rewrites a typed name's suffix."""
        self.menu("alt+o", *self.CAPTURE_ITEM, "Return")
        self.wait_focused("Capture to File")
        self.key("Tab", *(("Home", "Down") if raw else ("Home",)), "shift+Tab")
        self.type(path)
        self.key("Return")
        self.wait_no_window("Capture to File")
        self.focus_frame()

    def send_file(self, path):
        """Options/Send File… of path. Returns the progress window ("Send
        File - COMn"), or None when the send was over before one showed (a tiny
        file). The progress window leaves the keyboard focus with the frame."""
        self.menu("alt+o", *self.SEND_FILE_ITEM, "Return")
        dialog = self.wait_focused("Send File")
        self.type(path)
        self.key("Return")
        wait_until("the file dialog to close", lambda: dialog not in self.windows("Send File"))

        def progress():
            found = self.windows("Send File - ", prefix=True)
            return found[0] if found else None
        try:  # the program shows it together with closing the dialog
            return wait_until("the Send File progress window", progress, timeout=1.0)
        except Timeout:
            self.focus_frame()
            return progress()

    def dismiss(self, name, key="Return"):
        """Answers the window of that name with a key once it has the focus,
        and waits until it is gone and the frame has the focus back."""
        self.wait_focused(name)
        self.key(key)
        self.wait_no_window(name)
        self.focus_frame()


def flock_free(path):
    """True when nobody holds the device: it opens and takes an exclusive lock."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


# -- screen analysis --

def find_colour(img, colour, box=None):
    """Bounding boxes (x0, y0, x1, y1, count) of the 4-connected areas of one
    exact colour, biggest first; box limits the search."""
    x0, y0, x1, y1 = box or (0, 0, img.width, img.height)
    target = bytes(colour)
    seen = set()
    areas = []
    for y in range(y0, y1):
        row = img.rows[y]
        x = row.find(target, 3 * x0)
        while x != -1 and x < 3 * x1:
            if x % 3 == 0 and (x // 3, y) not in seen:
                areas.append(_flood(img, x // 3, y, target, seen, (x0, y0, x1, y1)))
            x = row.find(target, x + 1)
    areas.sort(key=lambda a: -a[4])
    return areas


def _flood(img, sx, sy, target, seen, box):
    bx0, by0, bx1, by1 = box
    stack = [(sx, sy)]
    seen.add((sx, sy))
    xs0 = xs1 = sx
    ys0 = ys1 = sy
    n = 0
    while stack:
        x, y = stack.pop()
        n += 1
        xs0, xs1, ys0, ys1 = min(xs0, x), max(xs1, x), min(ys0, y), max(ys1, y)
        for nx, ny in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
            if bx0 <= nx < bx1 and by0 <= ny < by1 and (nx, ny) not in seen \
                    and img.rows[ny][3 * nx:3 * nx + 3] == target:
                seen.add((nx, ny))
                stack.append((nx, ny))
    return (xs0, ys0, xs1 + 1, ys1 + 1, n)


def crop(img, x0, y0, x1, y1):
    return xwd.Image(x1 - x0, y1 - y0, [r[3 * x0:3 * x1] for r in img.rows[y0:y1]])
