"""What a user does, on the real program: Xvfb, pseudo-terminals held by the
test, keys through xdotool; checked on the line and on the screen."""
import datetime
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness as h
import screen
import ser2net
import termios

BUILD_DIR = os.environ.get("QARVELO_BUILD_DIR", "")
ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZ"


def flags(pty):
    words = pty.stty()
    return words, words[words.index("speed") + 1]


class Scenarios(unittest.TestCase):
    def setUp(self):
        self.ptys = []

    def tearDown(self):
        for p in self.ptys:
            p.close()

    def pty(self, keep_slave=False):
        p = h.Pty(keep_slave)
        self.ptys.append(p)
        return p

    def session(self, ports, **kw):
        return h.Session(BUILD_DIR, ports, name=self.id().rsplit(".", 1)[1], **kw)

    def one_window(self, s, scale=1):
        img = s.screenshot()
        wins = screen.port_windows(img, scale)
        self.assertEqual(len(wins), 1, "one port window on screen: %r" % wins)
        return img, wins[0]

    def nothing_more(self, s, pty, what="nothing more", marker="#"):
        """Types a marker key on the active port window and reads up to it:
        whatever the program still had to send comes before the marker on the
        line (one send path, keys in order), so the marker must come alone."""
        s.type(marker)
        self.assertEqual(pty.read_until(marker.encode()), marker.encode(), what)

    def wait_screen(self, s, what, probe, scale=1, timeout=20):
        """Waits until probe(image, window) holds; returns that image."""
        def attempt():
            img = s.screenshot()
            wins = screen.port_windows(img, scale)
            return img if len(wins) == 1 and probe(img, wins[0]) else None
        return h.wait_until(what, attempt, timeout)

    def test_start_opens_com1_at_9600_8n1_raw(self):
        com1 = self.pty()
        with self.session({"COM1": com1, "COM2": "loopback"}) as s:
            s.wait_window("Select Port")  # comes up by itself
            s.save_screenshot("select-port")
            s.open_port()
            words, speed = flags(com1)
            self.assertEqual(speed, "9600")
            for f in ("cs8", "-parenb", "-cstopb", "cread", "clocal", "-crtscts", "-ixon", "-ixoff",
                      "-icanon", "-isig", "-echo", "-opost", "-icrnl", "-inlcr", "-igncr", "-istrip"):
                self.assertIn(f, words)
            words = words[words.index("min"):]
            self.assertEqual(words[:3], ["min", "=", "1"])
            self.assertTrue(s.alive())

    def test_typing_sends_each_key(self):
        com1 = self.pty()
        with self.session({"COM1": com1}) as s:
            s.open_port()
            s.type("Hello")
            s.key("Return")
            self.assertEqual(com1.read_exactly(6), b"Hello\r")
            img = self.wait_screen(s, "TX6 lit",
                                   lambda img, w: screen.lit_cells(img, w) == ([6], []))
            s.save_screenshot("typed-hello", img)
            self.nothing_more(s, com1, "nothing more than the keys")

    def test_received_bytes_step_the_rx_light(self):
        com1 = self.pty()
        with self.session({"COM1": com1}) as s:
            s.open_port()
            img, win = self.one_window(s)
            self.assertEqual(screen.lit_cells(img, win), ([], []), "fresh window: nothing lit")
            com1.write(bytes([0x41, 0x42, 0x0D, 0x0A, 0x00, 0xFF]))
            img = self.wait_screen(s, "RX6 lit", lambda img, w: screen.lit_cells(img, w) == ([], [6]))
            s.save_screenshot("received", img)

    def test_f1_and_repeat_send_whole_alphabets(self):
        com1 = self.pty()
        with self.session({"COM1": com1}) as s:
            s.open_port()
            s.key("F1")
            self.assertEqual(com1.read_exactly(26), ALPHABET)
            self.nothing_more(s, com1, "one alphabet")
            s.key("F1")  # the last text sent is the alphabet again
            self.assertEqual(com1.read_exactly(26), ALPHABET)
            s.key("ctrl+p")
            got = com1.read_exactly(26 * 3, timeout=10)
            s.key("ctrl+p")
            # Repeat is off: what it still sent comes before a key typed after
            # Ctrl+P, and nothing comes between that key and the next one.
            s.type("#")
            before, _, after = com1.read_until(b"#").partition(b"#")
            got += before
            self.assertEqual(after, b"", "Repeat went on")
            self.nothing_more(s, com1, "Repeat went on", marker="%")
            self.assertGreaterEqual(len(got), 26 * 3)
            self.assertEqual(len(got) % 26, 0, "only whole alphabets: %d bytes" % len(got))
            self.assertEqual(got, ALPHABET * (len(got) // 26))
            self.assertTrue(s.alive())

    def test_loopback_dtr_and_rts_drive_their_partners(self):
        with self.session({"COM2": "loopback"}) as s:
            s.open_port()
            all_on = dict.fromkeys(screen.INDICATOR_LEFT, "on")

            def shows(expected):
                return lambda img, w: screen.indicators(img, w) == expected

            self.wait_screen(s, "every line on", shows(all_on))
            s.key("ctrl+d")
            dtr_off = dict(all_on, DTR="off", DSR="off", DCD="off")
            img = self.wait_screen(s, "DTR, DSR, DCD off", shows(dtr_off))
            s.save_screenshot("loopback-dtr-off", img)
            s.key("ctrl+r")
            self.wait_screen(s, "RTS, CTS off too", shows(dict.fromkeys(screen.INDICATOR_LEFT, "off")))
            s.key("ctrl+d")
            self.wait_screen(s, "DTR, DSR, DCD back on",
                             shows(dict(all_on, RTS="off", CTS="off")))

    # The configuration dialog, focus on OK: Tab, Tab reaches Baud rate, then
    # Parity, Data bits and Stop bits follow; Home/End/Down pick entries.
    BAUD_115200 = ("Home",) + ("Down",) * 10     # the eleventh entry
    MARK_5_15 = ("Tab", "Tab") + BAUD_115200 + (
                 "Tab", "Home", "Down", "Down", "Down",  # Mark
                 "Tab", "Home",                  # 5
                 "Tab", "Home", "Down",          # 1.5
                 "Return")

    def configure(self, s, caption, keys):
        s.menu("alt+p", "Down", "Return")  # Port/Configure, the item under Open
        s.wait_focused("Configure " + caption)
        s.key(*keys)
        s.wait_no_window("Configure " + caption)

    def test_configure_on_a_pty_and_refusals(self):
        com1 = self.pty()
        with self.session({"COM1": com1}) as s:
            s.open_port()
            self.configure(s, "COM1   9600, None, 8, 1",
                           ("Tab", "Tab", "End", "Tab", "Tab", "Tab", "End", "Return"))  # 4000000, 2 stop
            s.focus_frame()
            words, speed = flags(com1)
            self.assertEqual(speed, "4000000")
            for f in ("cs8", "cstopb", "-parenb"):
                self.assertIn(f, words)

            # 5 data bits with 2 stop bits: refused with a message, port unchanged.
            self.configure(s, "COM1   4000000, None, 8, 2",
                           ("Tab", "Tab", "Tab", "Tab", "Home", "Return"))
            s.wait_window("Configure COM1")
            s.save_screenshot("configure-refused")
            self.assertEqual(flags(com1), (words, speed))
            s.dismiss("Configure COM1")

            # A pseudo-terminal always runs 8 bits without parity: the device
            # refuses Mark, 5, 1.5 and the port keeps what it ran.
            self.configure(s, "COM1   4000000, None, 8, 2", self.MARK_5_15)
            s.dismiss("Configure COM1")
            self.assertEqual(flags(com1), (words, speed))
            s.menu("alt+p", "Down", "Return")
            s.wait_window("Configure COM1   4000000, None, 8, 2")

    def test_configure_mark_parity_five_data_bits_on_the_loopback_plug(self):
        with self.session({"COM2": "loopback"}) as s:
            s.open_port()
            self.configure(s, "COM2   9600, None, 8, 1", self.MARK_5_15)
            s.focus_frame()
            # The next dialog's caption is read back from the port.
            s.menu("alt+p", "Down", "Return")
            s.wait_window("Configure COM2   115200, Mark, 5, 1.5")

    def test_busy_port_is_not_offered(self):
        busy, free, console = self.pty(), self.pty(), self.pty(keep_slave=True)
        holder = subprocess.Popen(["picocom", "-q", "-b", "9600", busy.path], stdin=console.slave,
                                  stdout=console.slave, stderr=console.slave, start_new_session=True)
        try:
            h.wait_until("picocom to hold the port", lambda: not h.flock_free(busy.path))
            with self.session({"COM1": busy, "COM2": free}) as s:
                s.open_port()  # the first entry offered
                s.type("x")
                self.assertEqual(free.read_exactly(1), b"x", "COM2 was opened")
                # Once the next key has reached COM2 the program is done with
                # the first: anything it wrote to the busy port is readable.
                s.type("y")
                self.assertEqual(free.read_exactly(1), b"y")
                self.assertEqual(busy.read_some(4096), b"", "the busy port got bytes")
        finally:
            h.stop(holder)

    def test_hang_up_neither_freezes_nor_spins(self):
        com1 = self.pty()
        with self.session({"COM1": com1}) as s:
            s.open_port()
            com1.write(b"hi")
            self.wait_screen(s, "RX2 lit", lambda img, w: screen.lit_cells(img, w) == ([], [2]))
            com1.close()  # the other end goes away
            # The port is given up: its lines show off, nothing polls it.
            self.wait_screen(s, "every line off", lambda img, w: screen.indicators(img, w)
                             == dict.fromkeys(screen.INDICATOR_LEFT, "off"))
            h.wait_until("the program to wait asleep after the hang-up", s.asleep)
            s.save_screenshot("hung-up")
            for name in ("Configure COM1", "Port/Open"):
                if s.windows(name):  # a note about the lost port may be up
                    s.dismiss(name)
            s.focus_frame()
            s.menu("alt+h", "a")
            s.dismiss("About")
            self.assertTrue(s.alive())

    def test_two_ports_tile_and_exit(self):
        com1, com2 = self.pty(), self.pty()
        with self.session({"COM1": com1, "COM2": com2}) as s:
            s.open_port()
            s.menu("alt+p", "o")
            s.open_port()  # COM1 is in use: the list starts at COM2
            s.type("2")
            self.assertEqual(com2.read_exactly(1), b"2")
            s.type("3")  # once it is on COM2, the program is done with the "2"
            self.assertEqual(com2.read_exactly(1), b"3")
            self.assertEqual(com1.read_some(4096), b"", "a key for COM2 reached COM1")
            s.menu("alt+w", "Down", "Down", "Down", "Return")  # Tile Vertical
            com1.write(b"abc")
            com2.write(b"defgh")

            def both(img):
                wins = screen.port_windows(img)
                if len(wins) != 2:
                    return None
                lit = [screen.lit_cells(img, w)[1] for w in wins]
                return sorted(lit) == [[3], [5]] and wins

            def attempt():
                img = s.screenshot()
                return both(img) and img

            img = h.wait_until("two windows side by side, RX3 and RX5 lit", attempt)
            wins = screen.port_windows(img)
            self.assertLess(wins[0].receive[2], wins[1].receive[0], "side by side")
            s.save_screenshot("two-ports-tiled", img)

            s.menu("alt+p", "x")
            self.assertEqual(s.wait_exit(), 0)
        for p in (com1, com2):
            self.assertTrue(h.flock_free(p.path), p.path + " released")

    def test_high_dpi_layout_does_not_overlap(self):
        com1 = self.pty()
        with self.session({"COM1": com1}, size=(1280, 1024), env={"QT_SCALE_FACTOR": "2"}) as s:
            s.open_port()
            s.type("Hi")
            com1.write(b"x")
            self.assertEqual(com1.read_exactly(2), b"Hi")
            img = self.wait_screen(s, "TX2 and RX1 lit",
                                   lambda img, w: screen.lit_cells(img, w) == ([2], [1]), scale=2)
            s.save_screenshot("scale-2", img)
            win = screen.port_windows(img, 2)[0]
            self.assertLess(win.transmit[3], win.receive[1])
            found = screen.indicators(img, win)
            self.assertEqual(set(found), set(screen.INDICATOR_LEFT), "every indicator below Receive")
            self.assertEqual((found["DTR"], found["RTS"]), ("on", "on"))

    def test_signals_and_a_lost_display_give_the_ports_back(self):
        for how in ("SIGTERM", "SIGINT", "SIGHUP", "Xvfb killed"):
            with self.subTest(how=how):
                self.leave_with_two_ports_open(how)

    def leave_with_two_ports_open(self, how):
        ports = [self.pty(), self.pty()]
        before = []
        for p in ports:  # what a user's terminal would run: canonical, echo
            subprocess.run(["stty", "-F", p.path, "sane", "115200"], check=True, timeout=10)
            before.append(stty_g(p))
            os.chmod(p.path, 0o666)  # so that nobody could open it, were it free
        locks = tempfile.mkdtemp(prefix="qarvelo-locks-")
        self.addCleanup(shutil.rmtree, locks, True)
        os.chmod(locks, 0o1777)
        with self.session({"COM1": ports[0], "COM2": ports[1]},
                          env={"QARVELO_LOCK_DIR": locks}) as s:
            s.open_port()
            s.menu("alt+p", "o")
            s.open_port()
            h.wait_until("both ports raw and locked",
                         lambda: all(stty_g(p) != b for p, b in zip(ports, before))
                         and len(os.listdir(locks)) == 2)
            self.assertEqual(nobody_open(ports[0].path), "EBUSY", "TIOCEXCL while open")
            if how == "Xvfb killed":
                s.xvfb.stop()
            else:
                os.kill(s.proc.pid, getattr(signal, how))
            status = s.wait_exit()
            self.assertGreater(status, 0, "ended by its own exit, not by a signal or a crash")
            if how != "Xvfb killed":
                self.assertEqual(status, 128 + getattr(signal, how))
        for p, b in zip(ports, before):
            self.assertEqual(stty_g(p), b, p.path + " settings restored")
            self.assertEqual(nobody_open(p.path), "opened", p.path + " open for others")
        self.assertEqual(os.listdir(locks), [], "lock files removed")

    def test_a_lost_display_ends_a_capture_as_a_signal_does(self):
        for how in ("SIGTERM", "Xvfb killed"):
            with self.subTest(how=how):
                self.leave_while_capturing(how)

    def leave_while_capturing(self, how):
        """A text log captures a boot log and then a prompt whose line is kept
        open (a numbered word every 50 ms, under the 200 ms that would end it);
        the program is ended right after the Receive box showed word N. The log
        must hold everything it received, word N included, in whole lines."""
        com1 = self.pty()
        folder = tempfile.mkdtemp(prefix="qarvelo-capture-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "capture.log")
        boot = b"".join(b"[%6d.000] line of the boot log\r\n" % i for i in range(400))
        written = bytearray(boot + b"prompt> ")
        stop = threading.Event()

        def trickle():
            n = 0
            while not stop.wait(0.05):
                word = b"%d " % n
                try:
                    com1.write(word)
                except OSError:  # the program has closed the port
                    return
                written.extend(word)
                n += 1

        def words_shown():
            text = h.atspi_read(s.env, "Receive").get("Receive", {}).get("text") or ""
            return [int(w) for w in re.findall(r"<20>(\d+)(?=<20>)", text)]

        with self.session({"COM1": com1}, env=self.with_atspi()) as s:
            s.open_port()
            s.start_capture(path)
            com1.write_all(boot)
            com1.write(b"prompt> ")
            keeper = threading.Thread(target=trickle)
            keeper.start()
            try:
                last_shown = max(h.wait_until("words after the prompt in the Receive box",
                                              words_shown, timeout=60, interval=0.2))
                if how == "Xvfb killed":
                    s.xvfb.stop()
                else:
                    os.kill(s.proc.pid, signal.SIGTERM)
                status = s.wait_exit()
            finally:
                stop.set()
                keeper.join()
            self.assertEqual(status, 1 if how == "Xvfb killed" else 128 + signal.SIGTERM)
        with open(path, "rb") as f:
            got = f.read()
        self.assertTrue(got.endswith(b"\n"), "whole lines only: %r" % got[-200:])
        received = bytearray()
        for line in got.split(b"\n")[:-1]:
            m = re.fullmatch(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} RX (.*)", line)
            self.assertTrue(m, "a received line: %r" % line)
            received += re.sub(rb"<([0-9A-F]{2})>", lambda g: bytes([int(g.group(1), 16)]),
                               m.group(1))
        self.assertEqual(bytes(received), bytes(written[:len(received)]), "what came, in order")
        self.assertIn(b" %d " % last_shown, bytes(received[len(boot):]),
                      "word %d, shown before the end, is not in the log: it ends %r"
                      % (last_shown, got[-200:]))

    def test_a_failed_open_leaves_the_keys_with_the_active_window(self):
        com1, com2 = self.pty(), self.pty()
        nobody = "rfc2217://127.0.0.1:%d" % ser2net.free_port()  # nobody listens there
        with self.session({"COM1": com1, "COM2": com2, "COM3": nobody}) as s:
            s.open_port()
            s.menu("alt+p", "o")
            s.open_port()  # COM2, the first one free: the active window now
            s.type("a")
            self.assertEqual(com2.read_exactly(1), b"a")
            s.menu("alt+p", "o")
            s.wait_focused("Select Port")  # offers COM3 only
            s.key("Return")
            s.wait_focused("Port/Open")  # refused: the box says why
            s.save_screenshot("failed-open")
            s.key("Return")
            s.wait_no_window("Port/Open")
            s.focus_frame()
            s.type("2")
            self.assertEqual(com2.read_exactly(1), b"2", "the key went to COM2, still active")
            s.type("3")  # once it is on COM2, the program is done with the "2"
            self.assertEqual(com2.read_exactly(1), b"3")
            self.assertEqual(com1.read_some(4096), b"", "nothing reached COM1")

    def test_frame_and_dialogs_placed_with_and_without_a_window_manager(self):
        for wm in (False, True):
            with self.subTest(window_manager="openbox" if wm else "none"):
                self.frame_and_dialogs_placed(wm)

    def frame_and_dialogs_placed(self, wm):
        def placed(frame, dialog):
            """Where the dialog rule puts a dialog's outer rectangle over the frame's."""
            fx, fy, fw, fh = frame
            w, h = dialog[2], dialog[3]
            return (int(fx + (fw - w) / 2 - 4 + 0.5), int(fy + (fh - h) / 2 - 23 + 0.5), w, h)

        com1 = self.pty()
        with self.session({"COM1": com1}, window_manager=wm) as s:
            select = s.wait_focused("Select Port")
            frame = s.wait_window("Kelvo Qarvelo")
            outer = (36, 75, 728, 450)  # on 800 x 600: golden ratio, centred
            try:
                h.wait_until("the frame's outer rectangle", lambda: s.outer_rect(frame) == outer,
                             timeout=10)
            except h.Timeout:
                self.assertEqual(s.outer_rect(frame), outer, "the frame's outer rectangle")
            if wm:
                x, y, w, hgt = s.window_geometry(frame)
                self.assertLess((w, hgt), (728, 450), "the window manager's frame is around it")
            else:
                self.assertEqual(s.window_geometry(frame), outer)
            box = s.outer_rect(select)
            self.assertEqual(box, placed(outer, box), "Select Port placed by the rule")
            s.key("Return")
            configure = s.wait_focused("Configure COM1")
            box = s.outer_rect(configure)
            self.assertEqual(box, placed(outer, box), "the configuration dialog placed by the rule")
            s.key("Return")
            s.focus_frame()
            self.assertEqual(s.outer_rect(frame), (36, 75, 728, 450), "and it stays there")
            s.type("k")
            self.assertEqual(com1.read_exactly(1), b"k")

            # The port window's own: Run Script's file dialog, and the message
            # that no script runs while a file goes out (nobody reads the line).
            s.menu("alt+o", *self.SCRIPT_ITEM, "Return")
            dialog = s.wait_focused("Run Script")
            box = s.outer_rect(dialog)
            self.assertEqual(box, placed(outer, box), "Run Script's file dialog placed by the rule")
            s.key("Escape")
            h.wait_until("the file dialog to close", lambda: dialog not in s.windows("Run Script"))
            s.focus_frame()
            folder = tempfile.mkdtemp(prefix="qarvelo-place-")
            self.addCleanup(shutil.rmtree, folder, True)
            big = os.path.join(folder, "big.bin")
            with open(big, "wb") as f:
                f.write(b"f" * (4 << 20))
            self.assertIsNotNone(s.send_file(big))
            s.focus_frame()
            s.menu("alt+o", *self.SCRIPT_ITEM, "Return")
            message = s.wait_focused("Run Script")
            box = s.outer_rect(message)
            self.assertEqual(box, placed(outer, box), "the message placed by the rule")
            s.dismiss("Run Script")

    def titles(self, s):
        """The names of all visible windows, as a window manager reads them."""
        out = s.xdotool("search", "--onlyvisible", "--name", ".", check=False).stdout.split()
        return sorted(s.xdotool("getwindowname", w).stdout.rstrip("\n") for w in out)

    def test_window_titles_are_the_captions(self):
        com1 = self.pty()
        with self.session({"COM1": com1}) as s:
            s.wait_focused("Select Port")
            h.wait_until("the start titles", lambda: self.titles(s) == ["Kelvo Qarvelo", "Select Port"])
            s.key("Return")
            s.wait_no_window("Select Port")
            h.wait_until("the configuration dialog's title",
                         lambda: self.titles(s) == ["Configure COM1", "Kelvo Qarvelo"])
            s.wait_focused("Configure COM1")
            s.key("Return")
            s.focus_frame()
            s.menu("alt+h", "a")
            h.wait_until("the About box's title", lambda: self.titles(s) == ["About", "Kelvo Qarvelo"])
            s.dismiss("About")
            # Maximise the port window: a double click on its title bar.
            _, win = self.one_window(s)
            s.xdotool("mousemove", "--sync", win.transmit[0] + 150, win.transmit[1] - 33)
            s.xdotool("click", "--repeat", "2", "--delay", "80", "1")
            h.wait_until("the maximised frame's title", lambda: self.titles(s) == [
                "Kelvo Qarvelo - [COM1   9600, None, 8, 1]"])

    def test_screen_reader_reads_both_boxes(self):
        probe = subprocess.run([h.SYSTEM_PYTHON, "-c", "import pyatspi"], capture_output=True)
        self.assertEqual(probe.returncode, 0, "python3-pyatspi is missing: run scripts/deps.sh")
        bus = h.DBusSession()
        try:
            com1 = self.pty()
            env = {"DBUS_SESSION_BUS_ADDRESS": bus.address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}
            with self.session({"COM1": com1}, env=env) as s:
                s.open_port()
                s.type("Hi")
                self.assertEqual(com1.read_exactly(2), b"Hi")
                com1.write(b"there\r")
                names = ("Transmit", "Receive", "DTR indicator", "DSR indicator")

                def read(want_receive):
                    found = h.atspi_read(s.env, *names)
                    return found if found.get("Receive", {}).get("text") == want_receive else None

                found = h.wait_until("the Receive box read over AT-SPI",
                                     lambda: read("there<0D>"))
                for box, text in (("Transmit", "Hi"), ("Receive", "there<0D>")):
                    self.assertEqual(found[box]["role"], "text", box)
                    self.assertIn("read only", found[box]["states"], box)
                    self.assertNotIn("focusable", found[box]["states"], box)
                    self.assertEqual(found[box]["text"], text, box)
                # A pseudo-terminal has no modem lines: DTR is on as set, DSR reads off.
                self.assertEqual(found["DTR indicator"]["description"], "on")
                self.assertEqual(found["DSR indicator"]["description"], "off")

                # The text follows the line.
                com1.write(b"!")
                h.wait_until("the new text read over AT-SPI", lambda: read("there<0D>!"))
        finally:
            bus.stop()

    def test_network_port_through_ser2net(self):
        far = self.pty()
        server = ser2net.Ser2net(far.path)
        try:
            with self.session({"COM3": server.url()}) as s:
                # 115200 with 2 stop bits, set on the far line by the server.
                s.open_port(configure_keys=("Tab", "Tab") + self.BAUD_115200 +
                            ("Tab", "Tab", "Tab", "End", "Return"))
                attrs = h.wait_until("115200 on the far line", lambda: (
                    lambda a: a if a[5] == termios.B115200 else None)(termios.tcgetattr(far.master)))
                self.assertTrue(attrs[2] & termios.CSTOPB, "two stop bits on the far line")
                s.type("Hi")
                self.assertEqual(far.read_exactly(2), b"Hi")
                far.write(b"AB\xff")
                img = self.wait_screen(s, "TX2 and RX3 lit",
                                       lambda img, w: screen.lit_cells(img, w) == ([2], [3]))
                s.save_screenshot("network-port", img)
                self.assertTrue(s.alive())
        finally:
            server.close()


    # -- a port that comes back: a pty behind a link the test re-points --

    def maximise(self, s):
        """Maximises the one port window: the frame's title then carries its caption."""
        _, win = self.one_window(s)
        s.xdotool("mousemove", "--sync", win.transmit[0] + 150, win.transmit[1] - 33)
        s.xdotool("click", "--repeat", "2", "--delay", "80", "1")
        return self.caption(s, lambda c: c.startswith("COM1"))

    def caption(self, s, probe, timeout=20):
        def read():
            names = [n for n in self.titles(s) if n.startswith("Kelvo Qarvelo - [")]
            c = names[0][len("Kelvo Qarvelo - ["):-1] if names else None
            return c if c is not None and probe(c) else None
        return h.wait_until("the port window's caption", read, timeout)

    def link_dir(self):
        d = tempfile.mkdtemp(prefix="qarvelo-links-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    @staticmethod
    def repoint(link, target):
        """Points the link at target in one step, as udev does."""
        fresh = link + ".new"
        os.symlink(target, fresh)
        os.rename(fresh, link)

    def test_a_port_that_comes_back_is_reopened_as_it_was(self):
        bus = h.DBusSession()
        try:
            first = self.pty()
            board = os.path.join(self.link_dir(), "board")
            self.repoint(board, first.path)
            env = {"DBUS_SESSION_BUS_ADDRESS": bus.address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}
            with self.session({"COM1": board}, env=env) as s:
                s.open_port(configure_keys=("Tab", "Tab") + self.BAUD_115200 +
                            ("Tab", "Tab", "Tab", "End", "Return"))  # 115200 8N2
                self.assertEqual(self.maximise(s), "COM1   115200, None, 8, 2")
                s.key("ctrl+d")  # DTR off
                s.type("ab")
                self.assertEqual(first.read_exactly(2), b"ab")
                first.write(b"in")
                self.wait_screen(s, "RX2 lit", lambda img, w: screen.lit_cells(img, w)[1] == [2])

                first.close()  # the device goes away
                self.caption(s, lambda c: c == "COM1   port gone, waiting for " + board)
                self.wait_screen(s, "every line off", lambda img, w: screen.indicators(img, w)
                                 == dict.fromkeys(screen.INDICATOR_LEFT, "off"))
                s.save_screenshot("port-gone-waiting")

                second = self.pty()
                self.repoint(board, second.path)  # it is back
                self.caption(s, lambda c: c == "COM1   115200, None, 8, 2")
                words, speed = flags(second)
                self.assertEqual(speed, "115200")
                self.assertIn("cstopb", words)
                self.assertIn("cs8", words)
                s.type("cd")
                self.assertEqual(second.read_exactly(2), b"cd")
                second.write(b"out")
                found = h.wait_until("both histories over AT-SPI", lambda: (
                    lambda f: f if f.get("Receive", {}).get("text") == "inout" else None)(
                        h.atspi_read(s.env, "Transmit", "Receive", "DTR indicator")))
                self.assertEqual(found["Transmit"]["text"], "abcd")
                self.assertEqual(found["DTR indicator"]["description"], "off")
                s.save_screenshot("port-back")
        finally:
            bus.stop()

    def test_another_device_is_not_taken_for_a_lost_port(self):
        links = self.link_dir()
        board = os.path.join(links, "usb-FTDI_A-port0")
        first = self.pty()
        self.repoint(board, first.path)
        with self.session({"COM1": board}) as s:
            s.open_port()
            self.maximise(s)
            first.close()
            os.unlink(board)
            self.caption(s, lambda c: c == "COM1   port gone, waiting for " + board)
            other = self.pty()
            self.repoint(os.path.join(links, "usb-Prolific_B-port0"), other.path)
            # Its own link comes back, after the other one: that one is taken.
            # The window hears of the links in the order they came, so by then
            # it has looked at the other device's link too.
            back = self.pty()
            self.repoint(board, back.path)
            self.caption(s, lambda c: c == "COM1   9600, None, 8, 1")
            self.assertTrue(h.flock_free(other.path), "another device was opened")
            s.type("y")
            self.assertEqual(back.read_exactly(1), b"y")
            self.assertEqual(other.read_some(4096), b"", "another device got the key")

    def test_a_port_held_when_it_comes_back_is_not_taken(self):
        board = os.path.join(self.link_dir(), "board")
        first = self.pty()
        self.repoint(board, first.path)
        with self.session({"COM1": board}) as s:
            s.open_port()
            self.maximise(s)
            first.close()
            self.caption(s, lambda c: "waiting" in c)
            back, console = self.pty(), self.pty(keep_slave=True)
            holder = subprocess.Popen(["picocom", "-q", "-b", "9600", back.path],
                                      stdin=console.slave, stdout=console.slave,
                                      stderr=console.slave, start_new_session=True)
            try:
                h.wait_until("picocom to hold the port", lambda: not h.flock_free(back.path))
                self.repoint(board, back.path)
                self.caption(s, lambda c: c == "COM1   port gone, held by picocom (pid %d)"
                             % holder.pid)
            finally:
                h.stop(holder)
            # Let go: the window takes it up on its next try.
            self.caption(s, lambda c: c == "COM1   9600, None, 8, 1")
            s.type("h")
            self.assertEqual(back.read_exactly(1), b"h")

    def test_fifty_losses_and_returns_leave_nothing_behind(self):
        board = os.path.join(self.link_dir(), "board")
        pty = self.pty()
        self.repoint(board, pty.path)

        def usage(pid):
            with open("/proc/%d/status" % pid) as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            return len(os.listdir("/proc/%d/fd" % pid)), rss

        with self.session({"COM1": board}) as s:
            s.open_port()
            self.maximise(s)
            seen = []
            for cycle in range(50):
                pty.close()
                self.caption(s, lambda c: "port gone" in c)
                pty = self.pty()
                self.repoint(board, pty.path)
                self.caption(s, lambda c: c == "COM1   9600, None, 8, 1")
                s.type("k")
                self.assertEqual(pty.read_exactly(1), b"k", "cycle %d" % cycle)
                seen.append(usage(s.proc.pid))
            fds = [f for f, _ in seen]
            rss = [r for _, r in seen]
            # A leak grows; an idle worker thread that Qt ends after 30 s takes
            # its descriptors with it, which a slow (loaded) run lives to see.
            self.assertLessEqual(fds[-1], fds[4], "descriptors after 5 and 50 returns: %r" % fds)
            # AddressSanitizer keeps freed memory in quarantine on purpose: RSS
            # grows there with every allocation, leak or not.
            with open("/proc/%d/maps" % s.proc.pid) as f:
                asan = "libasan" in f.read()
            if not asan:
                self.assertLess(rss[-1] - rss[4], 4096,
                                "RSS growth in kB over 45 returns: %r" % rss)
            # Port/Exit while it waits: nothing holds the program back.
            pty.close()
            self.caption(s, lambda c: "waiting" in c)
            s.menu("alt+p", "x")
            self.assertEqual(s.wait_exit(), 0)

    # -- Options: capture, send file, break; the boxes' menu --

    def with_atspi(self):
        """Environment for a session that assistive technology reads: a private bus."""
        probe = subprocess.run([h.SYSTEM_PYTHON, "-c", "import pyatspi"], capture_output=True)
        self.assertEqual(probe.returncode, 0, "python3-pyatspi is missing: run scripts/deps.sh")
        bus = h.DBusSession()
        self.addCleanup(bus.stop)
        return {"DBUS_SESSION_BUS_ADDRESS": bus.address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}

    def wait_received(self, s, data):
        """Waits until the Receive box (read over AT-SPI) ends with the last of
        the bytes: the program has read everything the test wrote."""
        tail = shown(data[-16:])
        return h.wait_until("the last bytes in the Receive box", lambda: (
            h.atspi_read(s.env, "Receive").get("Receive", {}).get("text") or "").endswith(tail),
            timeout=60, interval=0.2)

    def capture_then_kill(self, raw, data, write, written):
        """Captures what write() sends into a pty, then ends the program with
        SIGKILL as soon as written(path) says the file holds it all, without a
        stop or an exit that could flush anything; returns the file."""
        com1 = self.pty()
        folder = tempfile.mkdtemp(prefix="qarvelo-capture-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "capture.bin" if raw else "capture.log")
        with self.session({"COM1": com1}, env=self.with_atspi()) as s:
            s.open_port()
            s.start_capture(path, raw=raw)
            self.assertEqual(os.listdir(folder), [os.path.basename(path)], "the file, as typed")
            write(com1)
            self.wait_received(s, data)
            h.wait_until("the capture on disk", lambda: written(path), timeout=60, interval=0.1)
            os.kill(s.proc.pid, signal.SIGKILL)
            self.assertEqual(s.wait_exit(), -signal.SIGKILL)
        with open(path, "rb") as f:
            return f.read()

    def test_a_raw_capture_survives_sigkill_byte_exact(self):
        data = random.Random(22).randbytes(20 * 1024 * 1024)
        self.assertEqual(len(set(data)), 256, "every byte value in the pattern")
        got = self.capture_then_kill(True, data, lambda pty: pty.write_all(data),
                                     lambda p: os.path.getsize(p) >= len(data))
        if got != data:
            at = next((i for i, (a, b) in enumerate(zip(got, data)) if a != b),
                      min(len(got), len(data)))
            self.fail("capture differs from byte %d on: %d bytes captured of %d"
                      % (at, len(got), len(data)))

    def test_a_text_log_survives_sigkill_line_exact(self):
        lines = b"Linux version 6.1\r\na<b \xff\r\n"
        prompt = b"login: "  # no newline: its line ends when the port falls quiet
        times = []

        def write(pty):
            times.append(time.time())
            pty.write(lines)
            time.sleep(0.5)  # stays: the device pauses, so the prompt's stamp is its own
            times.append(time.time())
            pty.write(prompt)

        def three_lines(p):  # the prompt's line ends once the port is quiet a moment
            with open(p, "rb") as f:
                return f.read().count(b"\n") >= 3

        got = self.capture_then_kill(False, lines + prompt, write, three_lines)
        self.assertTrue(got.endswith(b"\n"), "whole lines only: %r" % got)
        found = [re.fullmatch(rb"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (RX|TX|--) (.*)", l)
                 for l in got.split(b"\n")[:-1]]
        self.assertTrue(all(found), "stamp, direction, text on every line: %r" % got)
        self.assertEqual([m.group(2, 3) for m in found],
                         [(b"RX", b"Linux version 6.1<0D><0A>"),
                          (b"RX", b"a<3C>b <FF><0D><0A>"),
                          (b"RX", b"login: ")])
        stamps = [datetime.datetime.strptime(m.group(1).decode(), "%Y-%m-%d %H:%M:%S.%f")
                  .timestamp() for m in found]  # local time, as written
        for stamp, written in zip(stamps, (times[0], times[0], times[1])):
            self.assertLess(abs(stamp - written), 0.25, "stamped when its first byte came")

    @staticmethod
    def context_menu(s, x, y, item, items=3):
        """Right-clicks at (x, y) and clicks the menu's item (0 the first of
        items, all as high as each other)."""
        before = s.program_windows()
        s.xdotool("mousemove", "--sync", x, y)
        s.xdotool("click", "3")
        menu = h.wait_until("the box's menu", lambda: s.program_windows() - before)
        mx, my, mw, mh = s.window_geometry(menu.pop())
        s.click(mx + mw // 2, my + mh * (2 * item + 1) // (2 * items))
        h.wait_until("the menu to close", lambda: s.program_windows() == before)

    def clipboard(self, s, target=None):
        cmd = ["xclip", "-o", "-selection", "clipboard"] + (["-t", target] if target else [])
        out = subprocess.run(cmd, env=s.env, capture_output=True, timeout=10)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def test_copy_from_the_receive_box(self):
        self.assertTrue(shutil.which("xclip"), "xclip is missing: run scripts/deps.sh")
        com1 = self.pty()
        with self.session({"COM1": com1}) as s:
            s.open_port()
            received = b"login: root\r\n"
            text = shown(received)
            self.assertEqual(text, "login:<20>root<0D><0A>")
            com1.write(received)
            s.xdotool("mousemove", "--sync", 0, 0)  # the pointer is drawn on the screen too

            def ink():
                """The bounds of the text drawn in the Receive box."""
                img, win = self.one_window(s)
                x0, y0, x1, y1 = win.receive[:4]
                dark = [(x, y) for y in range(y0 + 2, y1 - 2) for x in range(x0 + 2, x1 - 2)
                        if sum(img.rows[y][3 * x:3 * x + 3]) < 3 * 128]
                if not dark:
                    return None
                xs, ys = [p[0] for p in dark], [p[1] for p in dark]
                return min(xs), min(ys), max(xs) + 1, max(ys) + 1

            x0, y0, x1, y1 = h.wait_until("the received text drawn", ink)
            row = (y0 + y1) // 2

            self.context_menu(s, x1 + 40, row, 1)  # Copy All
            self.assertEqual(self.clipboard(s).decode(), text, "the box's text as shown")
            targets = self.clipboard(s, "TARGETS").decode().split()
            self.assertIn("UTF8_STRING", targets)
            self.assertNotIn("text/html", targets, "plain text only")
            # The box held all of the text then, and has been drawn since the
            # bytes came: a menu opened and closed over it. Its ink now is the
            # whole text, whatever the first look caught.
            s.xdotool("mousemove", "--sync", 0, 0)
            x0, y0, x1, y1 = ink()
            cw = (x1 - x0) / len(text)  # a fixed-pitch font: one advance a character
            row = (y0 + y1) // 2

            # A double-click selects a word: "root", characters 10 to 13.
            s.xdotool("mousemove", "--sync", int(x0 + 12 * cw), row)
            s.xdotool("click", "--repeat", "2", "--delay", "80", "1")
            self.context_menu(s, x1 + 40, row, 0)  # Copy
            self.assertEqual(self.clipboard(s), b"root")

            # The box never took the keyboard: keys still go to the line.
            self.assertIn(s.focused(), s.windows("Kelvo Qarvelo"))
            s.type("x")
            self.assertEqual(com1.read_exactly(1), b"x")
            self.assertTrue(s.alive())

    def test_send_file_to_a_slow_reader_and_cancel(self):
        data = random.Random(24).randbytes(5 * 1024 * 1024)
        folder = tempfile.mkdtemp(prefix="qarvelo-send-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "image.bin")
        with open(path, "wb") as f:
            f.write(data)
        com1 = self.pty()
        got = bytearray()

        def read_slowly(seconds):
            """4 KiB every 50 ms: far slower than the program writes."""
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                time.sleep(0.05)  # stays: the reader's pace is what the scenario is about
                got.extend(com1.read_some(4096))

        with self.session({"COM1": com1}, env=self.with_atspi()) as s:
            s.open_port()
            progress = s.send_file(path)
            self.assertIsNotNone(progress, "a progress window while the file goes out")
            read_slowly(0.5)
            read = len(got)
            label = h.wait_until("the progress over AT-SPI", lambda: h.atspi_read(
                s.env, "* of 5242880 bytes sent").get("* of 5242880 bytes sent"))
            sent = int(label["name"].split()[0])
            self.assertTrue(read <= sent < len(data), "%s, %d read" % (label["name"], read))

            # The line stalls: the program waits for it without spinning.
            h.wait_until("the program to wait asleep for the stalled line", s.asleep)

            # The progress window left the keys with the frame: typing on is
            # refused (nothing of it on the line) and never cancels the send.
            s.focus_frame()
            s.key("F1", "Return", "space", "Escape", "k")
            read_slowly(0.5)
            self.assertIn(progress, s.windows("Send File - COM1"), "typing on cancelled the send")
            s.focus(progress)
            s.wait_focused("Send File - COM1")
            s.key("Escape")  # Cancel
            s.wait_no_window("Send File - COM1")
            # What the device took before the cancel, and no more: F1 sends
            # again, and what is sent now goes out after all of it.
            s.focus_frame()
            s.key("F1")
            rest = com1.read_until(ALPHABET, timeout=60)
            self.assertTrue(rest.endswith(ALPHABET), "F1 sends again: %r" % rest[-60:])
            got.extend(rest[:-len(ALPHABET)])
            self.assertLess(len(got), len(data), "the send stopped early")
            self.assertGreater(len(got), 0)
            self.assertTrue(data.startswith(got), "an exact prefix of the file (%d bytes)" % len(got))
            s.type("k")
            self.assertEqual(com1.read_exactly(1), b"k")
            self.nothing_more(s, com1)

    BREAK_ITEM = ("Down",) * 8  # Receive File… and Run Script… come before it

    def test_send_break_on_the_loopback_plug_not_on_a_pty(self):
        env = self.with_atspi()
        with self.session({"COM2": "loopback"}, env=env) as s:
            s.open_port()
            s.menu("alt+o", *self.BREAK_ITEM, "Return")
            h.wait_until("a received break in the Receive box", lambda: h.atspi_read(
                s.env, "Receive").get("Receive", {}).get("text") == "<00>")
            # The plug carries in order: a key sent after the break comes back
            # after all the break gave.
            s.type("k")
            text = h.wait_until("the key back from the plug", lambda: (
                lambda t: t if t.endswith("k") else None)(
                    h.atspi_read(s.env, "Receive").get("Receive", {}).get("text") or ""))
            self.assertEqual(text, "<00>k", "one break, one NUL")
            self.assertEqual(s.windows("Send Break"), [], "no message")

        com1 = self.pty()
        with self.session({"COM1": com1}, env=env) as s:
            s.open_port()
            before = s.program_windows()
            s.menu("alt+o")
            menu = (s.program_windows() - before).pop()
            item = h.wait_until("Send Break over AT-SPI",
                                lambda: h.atspi_read(s.env, "Send Break").get("Send Break"))
            self.assertNotIn("enabled", item["states"], "greyed on a pty")
            # A click on it does nothing: the menu stays, no message comes.
            x, y, w, hgt = item["extents"] or (0, 0, 0, 0)
            self.assertTrue(w > 0 and hgt > 0, "Send Break's place on screen: %r" % (item,))
            s.click(x + w // 2, y + hgt // 2)
            # The program takes clicks in order: once a click on Enter Sends
            # has opened its submenu, the one on Send Break has been handled.
            sub = h.wait_until("Enter Sends over AT-SPI",
                               lambda: h.atspi_read(s.env, "Enter Sends").get("Enter Sends"))
            sx, sy, sw, sh = sub["extents"] or (0, 0, 0, 0)
            self.assertTrue(sw > 0 and sh > 0, "Enter Sends' place on screen: %r" % (sub,))
            s.click(sx + sw // 2, sy + sh // 2)
            submenu = h.wait_until("the Enter Sends submenu",
                                   lambda: s.program_windows() - before - {menu})
            self.assertEqual(s.program_windows(), before | {menu} | submenu)
            self.assertEqual(len(submenu), 1, "only the submenu opened")
            # Closed by a click beside it: Escape would leave the menu bar
            # with the keys.
            fx, fy, fw, fh = s.window_geometry(s.wait_window("Kelvo Qarvelo"))
            s.click(fx + fw - 20, fy + fh - 20)  # the empty frame, right of the port window
            h.wait_until("the menu to close", lambda: s.program_windows() == before)
            s.focus_frame()
            s.type("b")
            self.assertEqual(com1.read_exactly(1), b"b")
            self.nothing_more(s, com1, "nothing but the key")

    def test_a_pty_named_on_the_command_line_opens_at_once_with_its_settings(self):
        com = self.pty()
        # QARVELO_PORTS is empty: the pty is in no map and takes COM1.
        with self.session({}, args=["--settings", "115200,n,8,1", com.path]) as s:
            img = self.wait_screen(s, "the port window", lambda img, w: True)
            s.save_screenshot("command-line-port", img)
            self.assertEqual(self.titles(s), ["Kelvo Qarvelo"], "no Select Port, no Configure")
            # The slave's settings, read on the master: no second opener needed.
            iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(com.master)
            self.assertEqual((ispeed, ospeed), (termios.B115200, termios.B115200))
            self.assertEqual(cflag & (termios.CSIZE | termios.PARENB | termios.CSTOPB),
                             termios.CS8)
            s.focus_frame()
            s.type("Hi")
            s.key("Return")
            self.assertEqual(com.read_exactly(3), b"Hi\r")
            # The caption says what the port runs (the frame shows it when maximised).
            _, win = self.one_window(s)
            s.xdotool("mousemove", "--sync", win.transmit[0] + 150, win.transmit[1] - 33)
            s.xdotool("click", "--repeat", "2", "--delay", "80", "1")
            h.wait_until("the maximised frame's title", lambda: self.titles(s) == [
                "Kelvo Qarvelo - [COM1   115200, None, 8, 1]"])

    def test_a_ports_file_entry_is_listed_with_its_description(self):
        probe = subprocess.run([h.SYSTEM_PYTHON, "-c", "import pyatspi"], capture_output=True)
        self.assertEqual(probe.returncode, 0, "python3-pyatspi is missing: run scripts/deps.sh")
        bus = h.DBusSession()
        try:
            ports = "# the bench\nCOM9=loopback  # bench plug\nCOM40=loopback\n"
            env = {"DBUS_SESSION_BUS_ADDRESS": bus.address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}
            # QARVELO_PORTS unset: the file, and a machine without serial devices.
            with self.session(None, config={"qarvelo/ports": ports}, env=env) as s:
                path = os.path.join(s.env["XDG_CONFIG_HOME"], "qarvelo", "ports")
                # The malformed line: one message, naming the file and the line.
                s.wait_focused("Port Map")
                self.assertEqual(s.output().count(path + ":3: entry \"COM40=loopback\""), 1,
                                 s.output())
                s.key("Return")
                s.wait_no_window("Port Map")
                s.wait_focused("Select Port")

                # The list box reads as the entry it shows; its description is
                # the tooltip a mouse would show.
                def listed():
                    found = h.atspi_read(s.env, "COM9").get("COM9", {})
                    return found if found.get("role") == "combo box" else None
                self.assertEqual(h.wait_until("COM9 listed, read over AT-SPI", listed)
                                 ["description"], "loopback \u2014 bench plug")
                s.save_screenshot("ports-file-select-port")
                s.key("Return")  # COM9, the only port, opens
                s.wait_no_window("Select Port")
                s.wait_focused("Configure COM9")
                s.key("Return")
                s.wait_no_window("Configure COM9")
                s.focus_frame()
                s.type("ok")
                self.wait_screen(s, "RX2 lit: the plug sent it back",
                                 lambda img, w: screen.lit_cells(img, w)[1] == [2])
                self.assertNotIn("Port Map", self.titles(s), "the message came once")
        finally:
            bus.stop()


    # On a pty, where a greyed Send Break is skipped.
    SEND_BYTES_ITEM = ("Down",) * 8  # Receive File… and Run Script… come before it
    ENTER_SENDS_ITEM = ("Down",) * 9

    def enter_sends(self, s, choice):
        """Options/Enter Sends and its item: 0 CR, 1 LF, 2 CR LF."""
        before = s.program_windows()
        s.menu("alt+o", *self.ENTER_SENDS_ITEM)
        opened = s.program_windows()
        s.key("Right")
        h.wait_until("the Enter Sends submenu", lambda: s.program_windows() - opened)
        s.key(*(("Down",) * choice + ("Return",)))
        h.wait_until("the menus to close", lambda: s.program_windows() == before)
        s.focus_frame()

    def test_send_bytes_copied_from_the_receive_box_and_what_enter_sends(self):
        self.assertTrue(shutil.which("xclip"), "xclip is missing: run scripts/deps.sh")
        com1 = self.pty()
        with self.session({"COM1": com1}, env=self.with_atspi()) as s:
            s.open_port()
            received = b"\x02QPW\x03\r\n"
            text = shown(received)
            self.assertEqual(text, "<02>QPW<03><0D><0A>")
            com1.write(received)
            h.wait_until("the bytes in the Receive box", lambda: h.atspi_read(
                s.env, "Receive").get("Receive", {}).get("text") == text)
            img, win = self.one_window(s)
            x0, y0, x1, y1 = win.receive[:4]
            self.context_menu(s, (x0 + x1) // 2, (y0 + y1) // 2, 1)  # Copy All
            self.assertEqual(self.clipboard(s).decode(), text)

            # Pasted into Send Bytes and sent: exactly those bytes go back out.
            s.menu("alt+o", *self.SEND_BYTES_ITEM, "Return")
            s.wait_focused("Send Bytes - COM1")
            s.key("ctrl+v")
            h.wait_until("the count under the line",
                         lambda: h.atspi_read(s.env, "7 bytes").get("7 bytes"))
            s.key("Return")
            self.assertEqual(com1.read_exactly(7), received)
            h.wait_until("the bytes in the Transmit box", lambda: h.atspi_read(
                s.env, "Transmit").get("Transmit", {}).get("text") == text)
            # The keys are back with the port window; Send Bytes stays open.
            s.focus_frame()
            self.assertTrue(s.windows("Send Bytes - COM1"))
            s.type("k")  # the next byte on the line: the 7 bytes and no more
            self.assertEqual(com1.read_exactly(1), b"k", "the 7 bytes and no more")

            self.enter_sends(s, 1)
            s.key("Return")
            self.assertEqual(com1.read_exactly(1), b"\n", "Enter sends LF")
            self.enter_sends(s, 2)
            s.key("Return")
            self.assertEqual(com1.read_exactly(2), b"\r\n", "Enter sends CR LF")
            s.key("KP_Enter")
            self.assertEqual(com1.read_exactly(2), b"\r\n", "so does the keypad's Enter")
            s.key("ctrl+m", "ctrl+j")
            self.assertEqual(com1.read_exactly(2), b"\r\n", "Ctrl+M and Ctrl+J keep 13 and 10")

            # Esc closes Send Bytes and the keys come back.
            s.focus(s.wait_window("Send Bytes - COM1"))
            s.wait_focused("Send Bytes - COM1")
            s.key("Escape")
            s.wait_no_window("Send Bytes - COM1")
            s.focus_frame()
            s.type("z")  # the next byte on the line: Esc sent nothing
            self.assertEqual(com1.read_exactly(1), b"z", "nothing before the key")
            self.nothing_more(s, com1, "nothing but the key")


    SCRIPT_ITEM = ("Down",) * 7  # Options/Run Script…, after Send File… and Receive File…

    def test_a_script_logs_in_and_runs_a_command(self):
        folder = tempfile.mkdtemp(prefix="qarvelo-script-")
        self.addCleanup(shutil.rmtree, folder, True)
        script = os.path.join(folder, "login.lua")
        with open(script, "w") as f:
            f.write('if expect("login: ", 10000) ~= 1 then exit(1) end\n'
                    'write("root\\r")\n'
                    'if expect("Password: ", 10000) ~= 1 then exit(2) end\n'
                    'write("secret\\r")\n'
                    'if expect("# ", 10000) ~= 1 then exit(3) end\n'
                    'write("uname -a\\r")\n'
                    'local found, line = expect("Linux[^\\r\\n]*", 10000)\n'
                    'print(line)\n')
        log = os.path.join(folder, "session.log")
        com1 = self.pty()
        with self.session({"COM1": com1}, env=self.with_atspi()) as s:
            s.open_port()
            s.start_capture(log)
            s.menu("alt+o", *self.SCRIPT_ITEM, "Return")
            dialog = s.wait_focused("Run Script")
            s.type(script)
            s.key("Return")
            h.wait_until("the file dialog to close", lambda: dialog not in s.windows("Run Script"))
            s.wait_window("Script - COM1")
            s.focus_frame()  # the keys stay with the port window

            # The board: asks, and answers what the script typed.
            com1.write(b"\r\nboard login: ")
            self.assertEqual(com1.read_exactly(5), b"root\r")
            com1.write(b"root\r\nPassword: ")
            self.assertEqual(com1.read_exactly(7), b"secret\r")
            com1.write(b"\r\n# ")
            self.assertEqual(com1.read_exactly(9), b"uname -a\r")
            com1.write(b"uname -a\r\nLinux board 6.1.0 armv7l\r\n# ")
            h.wait_until("the script to end", lambda: h.atspi_read(s.env, "ended").get("ended"))
            out = h.atspi_read(s.env, "Script output")["Script output"]["text"]
            self.assertEqual(out, "Linux board 6.1.0 armv7l")

            # A key typed meanwhile still goes to the line.
            s.type("k")
            self.assertEqual(com1.read_exactly(1), b"k")
            tx = h.atspi_read(s.env, "Transmit")["Transmit"]["text"]
            self.assertEqual(tx, shown(b"root\rsecret\runame -a\rk"))
            s.menu("alt+o", *s.CAPTURE_ITEM, "Return")  # the capture stops: the file is whole
            s.focus_frame()
        with open(log, "rb") as f:
            lines = f.read().split(b"\n")[:-1]
        sent = b"".join(l[27:] for l in lines if l[23:27] == b" TX ")
        self.assertEqual(sent, b"root<0D>secret<0D>uname -a<0D>k", lines)
        received = b"".join(l[27:] for l in lines if l[23:27] == b" RX ")
        self.assertIn(b"Linux board 6.1.0 armv7l<0D><0A>", received)


    # -- the monitor --

    def test_a_bridge_from_the_command_line_captured_to_pcap(self):
        """--bridge A,B with --log x.pcap: a Modbus request on A reaches B's
        device, its answer A's, and tshark decodes both from the capture."""
        a, b = self.pty(), self.pty()
        out = tempfile.mkdtemp(prefix="qarvelo-e2e-")
        self.addCleanup(shutil.rmtree, out, True)
        pcap = os.path.join(out, "bus.pcap")
        request = bytes.fromhex("110300100002c75e")
        answer = bytes.fromhex("110304012c0e102e6b")
        with self.session({"COM1": a, "COM2": b},
                          args=["--bridge", "COM1,COM2", "--log", pcap]) as s:
            h.wait_until("the capture file", lambda: os.path.exists(pcap))
            self.assertEqual(self.titles(s), ["Kelvo Qarvelo"], "no Select Port")
            a.write(request)
            self.assertEqual(b.read_exactly(len(request)), request)
            b.write(answer)
            self.assertEqual(a.read_exactly(len(answer)), answer)
            s.focus_frame()
            s.menu("alt+p", "x")  # Port/Exit: the capture ends with the window
            s.wait_exit()
        fields = subprocess.run(
            ["tshark", "-r", pcap, "-d", "rtacser.data,mbrtu", "-T", "fields",
             "-e", "rtacser.eventtype", "-e", "mbrtu.unit_id", "-e", "modbus.func_code",
             "-e", "modbus.reference_num"],
            capture_output=True, text=True, env=dict(os.environ, HOME=out), check=True)
        rows = [line.split("\t") for line in fields.stdout.splitlines()]
        self.assertEqual([r[:3] for r in rows], [["0x01", "17", "3"], ["0x02", "17", "3"]])
        self.assertEqual(rows[0][3], "16")

    @staticmethod
    def everything(pty):
        got = b""
        try:
            while True:
                chunk = os.read(pty.master, 65536)
                if not chunk:
                    break
                got += chunk
        except (BlockingIOError, OSError):
            pass
        return got

    def test_a_tap_through_port_monitor_writes_nothing(self):
        """Port/Monitor… with its defaults (COM2, COM3, Tap), a capture to a
        text log from the monitor's Options menu: both sides in one log, in
        order, and not a byte written to either port."""
        a, b, c = self.pty(), self.pty(), self.pty()
        out = tempfile.mkdtemp(prefix="qarvelo-e2e-")
        self.addCleanup(shutil.rmtree, out, True)
        log = os.path.join(out, "tap.log")
        # COM1 opens in a port window at start: the monitor's list skips it.
        with self.session({"COM1": c, "COM2": a, "COM3": b}, args=["COM1"]) as s:
            s.focus_frame()
            s.menu("alt+p", "m")
            s.wait_focused("Monitor")
            s.key("Return")
            s.wait_no_window("Monitor")
            s.focus_frame()
            s.menu("alt+o", "Return")  # Capture to File…, the first item
            s.wait_focused("Capture to File")
            s.type(log)
            s.key("Return")
            s.wait_no_window("Capture to File")
            h.wait_until("the log file", lambda: os.path.exists(log))
            a.write(b"AT\r")
            # B speaks once A's burst is in the log: the order is the test's.
            h.wait_until("A's line", lambda: b" A AT<0D>" in open(log, "rb").read())
            b.write(b"OK\r")
            s.focus_frame()
            s.menu("alt+p", "x")
            s.wait_exit()
        for p in (a, b):  # the program has ended: all it ever wrote is there
            self.assertEqual(self.everything(p), b"", "a tap writes nothing")
        with open(log, "rb") as f:
            lines = f.read().splitlines()
        self.assertEqual([l[24:] for l in lines], [b"A AT<0D>", b"B OK<0D>"])


def shown(data):
    """How a port window's box shows bytes: 33..125 as themselves, the rest as <XX>."""
    return "".join(chr(b) if 33 <= b <= 125 else "<%02X>" % b for b in data)


def stty_g(pty):
    return subprocess.run(["stty", "-F", pty.path, "-g"], capture_output=True, text=True,
                          check=True, timeout=10).stdout.strip()


def nobody_open(path):
    """Opens the device as the unprivileged user nobody: "opened" or the errno name."""
    code = ("import errno, os\n"
            "try:\n"
            "    os.close(os.open(%r, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))\n"
            "    print('opened')\n"
            "except OSError as e:\n"
            "    print(errno.errorcode[e.errno])\n" % path)
    return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           "python3", "-c", code], capture_output=True, text=True,
                          check=True, timeout=20).stdout.strip()


if __name__ == "__main__":
    unittest.main()

