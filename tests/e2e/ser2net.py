"""ser2net as a foreground child on 127.0.0.1: RFC 2217 in front of one device
and, if asked, a raw TCP accepter (no Telnet) in front of another. Ports are
picked free; the process is stopped by PID (and dies with its parent)."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True when something listens on 127.0.0.1:port (read from /proc, no connect)."""
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[1] == want and cols[3] == "0A":
                return True
    return False


class Ser2net:
    def __init__(self, device, raw_device=None):
        if not shutil.which("ser2net"):
            raise AssertionError("ser2net is missing: run scripts/deps.sh")
        self.dir = tempfile.mkdtemp(prefix="qarvelo-ser2net-")
        self.proc = None
        for _ in range(5):
            self.port = free_port()
            self.raw_port = free_port() if raw_device else None
            if self.raw_port == self.port:
                continue
            conf = ("%%YAML 1.1\n---\nconnection: &con0\n"
                    "  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,9600n81,local\n" % (self.port, device))
            if raw_device:
                conf += ("connection: &con1\n"
                         "  accepter: tcp,127.0.0.1,%d\n"
                         "  connector: serialdev,%s,9600n81,local\n" % (self.raw_port, raw_device))
            path = os.path.join(self.dir, "ser2net.yaml")
            with open(path, "w") as f:
                f.write(conf)
            log = open(os.path.join(self.dir, "ser2net.log"), "wb")
            self.proc = subprocess.Popen(
                ["ser2net", "-n", "-d", "-u", "-c", path], stdout=log, stderr=log,
                preexec_fn=lambda: __import__("ctypes").CDLL(None).prctl(1, signal.SIGKILL))
            log.close()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                if listening(self.port) and (not raw_device or listening(self.raw_port)):
                    return
                time.sleep(0.01)  # stays: nothing tells us when another process listens
            self.stop()
        raise AssertionError("ser2net did not start: " + self.log())

    def log(self):
        try:
            with open(os.path.join(self.dir, "ser2net.log")) as f:
                return f.read()
        except OSError:
            return ""

    def url(self):
        return "rfc2217://127.0.0.1:%d" % self.port

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(2)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
