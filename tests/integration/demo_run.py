"""The local installation that scripts/run starts (server and demo backend),
for the demo tests: started on free ports with its own state directory."""

import json
import os
import re
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from conftest import ROOT, free_port, wait_for_port

RUN = os.path.join(ROOT, "scripts", "run")
URL_LINE = re.compile(r"https?://[^\s]+")


def distinct_free_port(taken):
    while True:
        port = free_port()
        if port not in taken:
            return port


class DemoRun:
    """scripts/run in its own session, as a terminal would start it."""

    def __init__(self, tmpdir, port=None, demo_port=None, wrap=(), janus=False, extra_args=(), avoid=()):
        # Free ports are picked one after the other, so the same one can come
        # back twice: each differs from the others and from those to avoid.
        taken = set(avoid)
        self.port = port or distinct_free_port(taken)
        taken.add(self.port)
        self.demo_port = demo_port or distinct_free_port(taken)
        self.run_dir = os.path.join(tmpdir, "run")
        self.out = open(os.path.join(tmpdir, "run.out"), "w+")
        self.err = open(os.path.join(tmpdir, "run.err"), "w+")
        env = dict(os.environ, SIGNALING_RUN_DIR=self.run_dir)
        # Without janus, media goes peer to peer even where Janus is installed.
        args = ([] if janus else ["--no-janus"]) + list(extra_args)
        self.proc = subprocess.Popen([*wrap, RUN, "--port", str(self.port), "--demo-port", str(self.demo_port), *args],
                                     stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL,
                                     env=env, start_new_session=True)

    def wait_ready(self, timeout=300.0):
        """Waits for both ports (the first call may build the server)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("scripts/run ended early:\n" + self.log())
            if wait_for_port(self.port, 0.5) and wait_for_port(self.demo_port, 0.5) and self.urls():
                return
        raise RuntimeError("scripts/run did not start:\n" + self.log())

    def stdout(self):
        with open(self.out.name) as f:
            return f.read()

    def log(self):
        with open(self.err.name, errors="replace") as f:
            return f.read()

    def urls(self):
        return URL_LINE.findall(self.stdout())

    @property
    def page_url(self):
        return "http://127.0.0.1:%d/" % self.demo_port

    def get(self, path):
        with urllib.request.urlopen(self.page_url + path, timeout=10) as r:
            return r.status, r.headers, r.read()

    def post(self, path, body, headers=None):
        """POST to the demo backend; returns (status, decoded JSON body)."""
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        req = urllib.request.Request(self.page_url + path.lstrip("/"), data=data, method="POST",
                                     headers=headers or {"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def secret(self):
        with open(os.path.join(self.run_dir, "backend-secret")) as f:
            return f.read().strip()

    def started_pids(self):
        """Processes of this installation: those whose command line names
        its state directory."""
        pids = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == self.proc.pid:
                continue
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    cmdline = f.read().decode(errors="replace")
            except OSError:
                continue
            if self.run_dir in cmdline:
                pids.append(int(name))
        return pids

    def interrupt(self, timeout=30.0):
        """Ctrl-C: SIGINT to the script; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout)

    def stop(self):
        try:
            self.interrupt()
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for pid in self.started_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.out.close()
        self.err.close()


def make_tmpdir():
    return tempfile.TemporaryDirectory(prefix="signaling-demo-")
