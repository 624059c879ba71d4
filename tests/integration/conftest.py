"""Shared fixtures: locating the built programs, free ports, running the
server with a temporary configuration."""

import os
import signal
import socket
import subprocess
import tempfile
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("SIGNALING_BUILD_DIR", os.path.join(ROOT, "build", "release"))
SERVER = os.path.join(BUILD, "cmd", "server", "server")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0, host="127.0.0.1"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


class Process:
    """A started program whose standard error is collected in a file."""

    def __init__(self, args, env=None, cwd=None):
        self.errfile = tempfile.NamedTemporaryFile(prefix="stderr-", delete=False)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.errfile,
                                     env=env, cwd=cwd)

    def log(self):
        with open(self.errfile.name, "r", errors="replace") as f:
            return f.read()

    def wait_log(self, text, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log():
                return True
            if self.proc.poll() is not None:
                return text in self.log()
            time.sleep(0.02)
        return False

    def signal(self, signo):
        self.proc.send_signal(signo)

    def wait(self, timeout=10.0):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        findings = sanitizer_findings(self.log())
        os.unlink(self.errfile.name)
        # A sanitizer build reports leaks, memory errors and races on its
        # standard error; any of them fails the test that ran the program.
        assert not findings, "sanitizer findings:\n" + findings


SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "runtime error:")


def sanitizer_findings(log):
    """The sanitizer reports in a program's log (first 60 lines from the
    first report), or an empty string."""
    lines = log.splitlines()
    for i, line in enumerate(lines):
        if any(marker in line for marker in SANITIZER_MARKERS):
            return "\n".join(lines[i:i + 60])
    return ""


DEFAULT_SESSIONS = """
[nats]
url = nats://loopback
[sessions]
hashkey = 0123456789abcdef0123456789abcdef
blockkey = 0123456789abcdef
"""


@pytest.fixture
def tmpdir_path():
    with tempfile.TemporaryDirectory(prefix="signaling-test-") as d:
        yield d


@pytest.fixture
def run_server(tmpdir_path):
    """Starts the server with the given configuration text; stops it after
    the test."""
    started = []

    def start(config_text, args=(), env=None):
        path = os.path.join(tmpdir_path, "server-%d.conf" % len(started))
        with open(path, "w") as f:
            f.write(config_text)
        p = Process([SERVER, "-config", path, *args], env=env)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


@pytest.fixture
def backend():
    """The fake web-application backend."""
    from fake_backend import FakeBackend
    b = FakeBackend()
    yield b
    b.stop()


@pytest.fixture
def server(tmpdir_path, backend):
    """A signaling server on the in-process bus, using the fake backend."""
    from signaling import SignalingServer
    s = SignalingServer(tmpdir_path, backend)
    yield s
    s.stop()
