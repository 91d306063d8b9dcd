#!/usr/bin/env python3
"""What waiting for a lost device costs: CPU of the real program under Xvfb
with one idle port window (a pty behind a link), then with the same window
after its pty is gone, waiting for the link to lead to a device again. The
wait is an inotify watch: it should cost what an idle window costs.

    reconnect_idle.py [--runs 3] [--seconds 10]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10)
    a = ap.parse_args()

    links = tempfile.mkdtemp(prefix="qarvelo-bench-links-")
    board = os.path.join(links, "board")
    pty = bl.Pty()
    os.symlink(pty.path, board)
    try:
        with bl.Session({"COM1": board}) as s:
            s.start()
            s.open_port(first=True)
            time.sleep(1)
            print("reconnect_idle: %d runs of %.0f s each; CPU from /proc/<pid>/stat "
                  "utime+stime (10 ms ticks)" % (a.runs, a.seconds))
            idle = bl.cpu_share(s, a.runs, a.seconds)
            pty.close()  # the device is gone; the window waits for it
            time.sleep(1)
            waiting = bl.cpu_share(s, a.runs, a.seconds)
            print()
            mi = bl.figures("1 idle window", idle, "% of a core", 100)
            mw = bl.figures("1 window waiting for its device", waiting, "% of a core", 100)
            total = a.runs * a.seconds
            print("pooled: idle %.4f %%, waiting %.4f %% of a core over %.0f s each "
                  "(resolution %.4f %%)" % (100 * sum(idle) / a.runs, 100 * sum(waiting) / a.runs,
                                            total, 100 / bl.TICK / total))
            print("target (waiting costs what idle costs, < 0.05 %%): %s"
                  % ("met" if mw < 0.05 else "MISSED"))
    finally:
        pty.close()
        shutil.rmtree(links, ignore_errors=True)


if __name__ == "__main__":
    main()
