#!/usr/bin/env python3
"""qarvelo --run against expect(1), each driving the same kind of pty in the same run.

dialogue: a short login dialogue with a board played on the pty's master
          (prompt, user, password, shell, one command): from the start of the
          process to the first byte it writes to the port, and to its end.
reaction: a script answering a prompt (expect("login: ") write("r")), rounds
          1-3 ms apart: from the board's write to the answer's first byte.

The board is this process; qarvelo and expect(1) each get a pty of their own
(expect's slave set raw, as qarvelo sets a port). Figures: median, p99, min-max.
Usage: run_dialogue.py [--bin PATH] [--runs N] [--rounds N]
"""

import argparse
import os
import random
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

LOGIN_LUA = r'''write("\r")
if expect("login: ", 5000) ~= 1 then exit(10) end
write("root\r")
if expect("Password: ", 5000) ~= 1 then exit(11) end
write("secret\r")
if expect("# ", 5000) ~= 1 then exit(12) end
write("uname\r")
if expect("Linux[^\r\n]*", 5000) ~= 1 then exit(13) end
exit(0)
'''

LOGIN_EXP = r'''set f [open {%s} {RDWR NOCTTY}]
exec stty raw -echo < {%s}
fconfigure $f -translation binary -buffering none
spawn -noecho -open $f
log_user 0
set timeout 5
send "\r"
expect {
  -ex "login: " {}
  timeout { exit 10 }
}
send "root\r"
expect {
  -ex "Password: " {}
  timeout { exit 11 }
}
send "secret\r"
expect {
  -ex "# " {}
  timeout { exit 12 }
}
send "uname\r"
expect {
  -re "Linux\[^\r\n]*" {}
  timeout { exit 13 }
}
exit 0
'''

REACT_LUA = r'''write("R")
for i = 1, %d do
  if expect("login: ", 10000) ~= 1 then exit(1) end
  write("r")
end
'''

REACT_EXP = r'''set f [open {%s} {RDWR NOCTTY}]
exec stty raw -echo < {%s}
fconfigure $f -translation binary -buffering none
spawn -noecho -open $f
log_user 0
set timeout 10
send "R"
for {set i 0} {$i < %d} {incr i} {
  expect {
    -ex "login: " { send "r" }
    timeout { exit 1 }
  }
}
'''

# What the board answers to each thing it is sent, in order.
BOARD = [(b"\r", b"login: "), (b"root\r", b"Password: "), (b"secret\r", b"\r\n# "),
         (b"uname\r", b"uname\r\nLinux board 6.1.0\r\n# ")]


def make_pty():
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)  # the program under test opens it, exclusively
    os.set_blocking(master, False)
    return master, path


def read_some(master, deadline):
    """Bytes from the master, waiting until the deadline; b"" when none came."""
    while True:
        left = deadline - time.perf_counter()
        if left <= 0:
            return b""
        r, _, _ = select.select([master], [], [], min(left, 0.05))
        if not r:
            continue
        try:
            return os.read(master, 4096)
        except BlockingIOError:
            continue
        except OSError:  # EIO: nobody has the slave open (yet)
            time.sleep(0.0005)


def write_all(master, data):
    while data:
        try:
            n = os.write(master, data)
            data = data[n:]
        except BlockingIOError:
            select.select([], [master], [], 0.05)


def dialogue(cmd, master):
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    first = None
    heard = b""
    step = 0
    deadline = t0 + 20
    while step < len(BOARD):
        chunk = read_some(master, deadline)
        if not chunk:
            proc.kill()
            raise RuntimeError("%s: the board heard %r" % (cmd[0], heard))
        if first is None:
            first = time.perf_counter()
        heard += chunk
        while step < len(BOARD) and BOARD[step][0] in heard:
            heard = heard[heard.index(BOARD[step][0]) + len(BOARD[step][0]):]
            write_all(master, BOARD[step][1])
            step += 1
    code = proc.wait(20)
    end = time.perf_counter()
    if code != 0:
        raise RuntimeError("%s ended with %d: %s" % (cmd[0], code, proc.stderr.read()))
    return (first - t0) * 1000, (end - t0) * 1000


def reaction(cmd, master, rounds):
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # Ready once it has the port, set raw: it says so with an "R".
    if not read_some(master, time.perf_counter() + 10).endswith(b"R"):
        proc.kill()
        raise RuntimeError("%s did not start" % cmd[0])
    out = []
    rng = random.Random(7)
    for _ in range(rounds):
        time.sleep(rng.uniform(0.001, 0.003))
        t = time.perf_counter()
        write_all(master, b"login: ")
        got = read_some(master, t + 10)
        if not got:
            proc.kill()
            raise RuntimeError("%s did not answer" % cmd[0])
        out.append((time.perf_counter() - t) * 1000)
    if proc.wait(20) != 0:
        raise RuntimeError("%s failed: %s" % (cmd[0], proc.stderr.read()))
    return out


def stats(values):
    v = sorted(values)
    p99 = v[min(len(v) - 1, int(round(0.99 * (len(v) - 1))))]
    return "median %.3f p99 %.3f min %.3f max %.3f ms" % (statistics.median(v), p99, v[0], v[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("QARVELO_BIN", "build-test/qarvelo"))
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--parts", default="dialogue,reaction")
    a = ap.parse_args()
    env_note = "load average %.2f %.2f %.2f" % os.getloadavg()
    print("qarvelo --run vs expect(1), %s (a shared machine: compare figures of one run)" % env_note)
    with tempfile.TemporaryDirectory() as tmp:
        lua = os.path.join(tmp, "login.lua")
        open(lua, "w").write(LOGIN_LUA)
        if "dialogue" in a.parts:
            q_first, q_total, e_first, e_total = [], [], [], []
            for _ in range(a.runs):  # by turns, so both see the same load
                master, path = make_pty()
                os.environ["QARVELO_PORTS"] = "COM1=" + path
                f, t = dialogue([a.bin, "--run", lua, "COM1"], master)
                q_first.append(f)
                q_total.append(t)
                os.close(master)
                master, path = make_pty()
                exp = os.path.join(tmp, "login.exp")
                open(exp, "w").write(LOGIN_EXP % (path, path))
                f, t = dialogue(["expect", "-f", exp], master)
                e_first.append(f)
                e_total.append(t)
                os.close(master)
            print("dialogue, %d runs each:" % a.runs)
            print("  start to first byte: qarvelo %s" % stats(q_first))
            print("                       expect  %s" % stats(e_first))
            print("  total wall time:     qarvelo %s" % stats(q_total))
            print("                       expect  %s" % stats(e_total))
        if "reaction" in a.parts:
            master, path = make_pty()
            os.environ["QARVELO_PORTS"] = "COM1=" + path
            rl = os.path.join(tmp, "react.lua")
            open(rl, "w").write(REACT_LUA % a.rounds)
            q = reaction([a.bin, "--run", rl, "COM1"], master, a.rounds)
            os.close(master)
            master, path = make_pty()
            re_ = os.path.join(tmp, "react.exp")
            open(re_, "w").write(REACT_EXP % (path, path, a.rounds))
            e = reaction(["expect", "-f", re_], master, a.rounds)
            os.close(master)
            print("reaction (prompt written to answer read), %d rounds each:" % a.rounds)
            print("  qarvelo --run %s" % stats(q))
            print("  expect(1)     %s" % stats(e))
            print("  target p99 <= 2 ms: %s" % ("met" if sorted(q)[int(0.99 * (len(q) - 1))] <= 2
                                                 else "NOT met"))


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    sys.exit(main())
