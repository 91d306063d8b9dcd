"""The program itself on a real ftdi_sio adapter, inside the guest hil.py
boots: qarvelo under Xvfb opens the adapter through its by-id COM mapping,
sends what is typed, shows the far end's answer, waits while the adapter is
unplugged and carries on once it is back. The far end and the unplug belong to
the harness, asked through request files as tst_hil_serial asks.

Writes Qt-Test-like PASS/FAIL lines to $HIL_RESULTS/program.txt."""
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import harness as h  # noqa: E402
from test_scenarios import Scenarios  # noqa: E402

# The guest runs on TCG, several times slower than this host and slower still
# when the host is busy: every wait of the end-to-end helpers gets longer.
SLOW = 5
_wait_until = h.wait_until


def _slow_wait_until(what, probe, timeout=20.0, interval=0.05):
    return _wait_until(what, probe, timeout * SLOW, interval)


h.wait_until = _slow_wait_until

CTL = os.environ.get("HIL_CTL", "")
SHARE = os.environ.get("HIL_SHARE", "")
BY_ID = os.environ.get("HIL_BYID0", "")
_seq = [0]


def ask(request, timeout=20.0):
    _seq[0] += 1
    name = "%d-p%05d" % (os.getpid(), _seq[0])
    with open(os.path.join(CTL, "tmp-" + name), "w") as f:
        f.write(request)
    os.rename(os.path.join(CTL, "tmp-" + name), os.path.join(CTL, "req-" + name))
    answer = os.path.join(CTL, "ans-" + name)

    def read():
        try:
            with open(answer) as f:
                text = f.read().strip()
            os.unlink(answer)
            return text or "empty"
        except FileNotFoundError:
            return None
    return _wait_until("the harness's answer to " + request, read, timeout, 0.01)


def far_got():
    n = int(ask("fardump ftdi0 far-program.bin"))
    with open(os.path.join(SHARE, "far-program.bin"), "rb") as f:
        data = f.read()
    assert len(data) == n
    return data


def warm_up_x():
    """The first X server start reads Xvfb, its libraries and fonts over 9p,
    which on a busy host outlasts the helpers' fixed wait for the display;
    once read they are cached in the guest."""
    for _ in range(4):
        work = tempfile.mkdtemp()
        try:
            h.Xvfb(320, 240, work).stop()
            return
        except h.Timeout:
            pass
        finally:
            shutil.rmtree(work, ignore_errors=True)


class ProgramInGuest(Scenarios):
    def test_types_answers_unplug_replug(self):
        warm_up_x()
        self.assertEqual(ask("farclear ftdi0"), "ok")
        self.assertEqual(ask("faranswer ftdi0 %s %s" % (b"ab".hex(), b"hello".hex())), "ok")
        bus = h.DBusSession()
        try:
            env = {"DBUS_SESSION_BUS_ADDRESS": bus.address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}
            with self.session({"COM1": BY_ID}, env=env) as s:
                s.open_port()
                self.assertEqual(self.maximise(s), "COM1   9600, None, 8, 1")
                s.type("ab")
                h.wait_until("the far end to get ab", lambda: far_got() == b"ab", 20)
                h.wait_until("the answer in the Receive box", lambda: h.atspi_read(
                    s.env, "Receive").get("Receive", {}).get("text") == "hello", 60, 0.5)

                self.assertEqual(ask("unplug ftdi0"), "ok")
                self.caption(s, lambda c: c == "COM1   port gone, waiting for " + BY_ID, 30)
                self.assertEqual(ask("plug ftdi0"), "ok")
                self.caption(s, lambda c: c == "COM1   9600, None, 8, 1", 30)
                s.type("cd")
                h.wait_until("the far end to get cd", lambda: far_got() == b"abcd", 20)
                self.assertTrue(s.alive())
        finally:
            bus.stop()


def main():
    out = os.path.join(os.environ.get("HIL_RESULTS", "."), "program.txt")
    name = "program::test_types_answers_unplug_replug()"
    t0 = time.monotonic()
    result = unittest.TextTestRunner(verbosity=2).run(ProgramInGuest("test_types_answers_unplug_replug"))
    took = time.monotonic() - t0
    with open(out, "w") as f:
        if result.wasSuccessful():
            f.write("PASS   : %s\n" % name)
        else:
            for _, trace in result.failures + result.errors:
                f.write("FAIL!  : %s %s\n" % (name, trace.strip().splitlines()[-1]))
                f.write("".join("   Loc: " + line + "\n" for line in trace.strip().splitlines()))
        f.write("QINFO  : %s took %.1f s\n" % (name, took))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
