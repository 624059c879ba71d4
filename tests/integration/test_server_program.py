"""The server program: command line, configuration, listeners, signals."""

import os
import signal
import socket
import stat
import subprocess
import urllib.request
import urllib.error

import pytest

from conftest import DEFAULT_SESSIONS, SERVER, free_port, wait_for_port


def http_get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def unix_get(path, target="/"):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target).encode())
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode()


def test_version_needs_no_configuration(tmpdir_path):
    out = subprocess.run([SERVER, "-version", "-config", "/nonexistent"], capture_output=True,
                         text=True, timeout=10)
    assert out.returncode == 0
    assert out.stdout.startswith("quillbank-parlix-signaling version ")
    assert out.stderr == ""
    out2 = subprocess.run([SERVER, "--version"], capture_output=True, text=True, timeout=10)
    assert out2.returncode == 0


def test_unknown_flag_prints_usage():
    out = subprocess.run([SERVER, "-nosuchflag"], capture_output=True, text=True, timeout=10)
    assert out.returncode != 0
    assert "Usage of" in out.stderr
    assert "config file to use" in out.stderr


@pytest.mark.parametrize("content", [None, "garbage line before any option\n[http]\n"])
def test_unreadable_configuration_is_fatal(tmpdir_path, content):
    path = os.path.join(tmpdir_path, "bad.conf")
    if content is not None:
        with open(path, "w") as f:
            f.write(content)
    out = subprocess.run([SERVER, "-config", path], capture_output=True, text=True, timeout=10)
    assert out.returncode == 1
    assert "Could not read configuration: " in out.stderr


def test_https_without_key_is_fatal(run_server):
    port = free_port()
    p = run_server("[https]\nlisten = 127.0.0.1:%d\ncertificate = /tmp/cert.pem\nkey =\n%s" % (port, DEFAULT_SESSIONS))
    assert p.wait() == 1
    assert "Need a certificate and key for the HTTPS listener" in p.log()


def test_listeners_tcp_and_unix_with_stale_socket(run_server, tmpdir_path):
    port = free_port()
    sock = os.path.join(tmpdir_path, "server.sock")
    with open(sock, "w") as f:
        f.write("stale")
    # Two blanks between the addresses: the empty piece is skipped.
    p = run_server("[http]\nlisten = 127.0.0.1:%d  %s\nreadtimeout = 0\nwritetimeout = -5\n%s"
                   % (port, sock, DEFAULT_SESSIONS))
    assert wait_for_port(port), p.log()
    assert p.wait_log("Listening on %s" % sock)
    assert "Listening on 127.0.0.1:%d" % port in p.log()
    status, body = http_get("http://127.0.0.1:%d/no/such/path" % port)
    assert status == 404
    assert body == "404 page not found\n"
    for _ in range(100):
        if stat.S_ISSOCK(os.stat(sock).st_mode):
            break
    assert stat.S_ISSOCK(os.stat(sock).st_mode)
    assert unix_get(sock, "/nothing").startswith("HTTP/1.1 404")


def test_busy_port_is_fatal(run_server):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        p = run_server("[http]\nlisten = 127.0.0.1:%d\n%s" % (port, DEFAULT_SESSIONS))
        assert p.wait() == 1
        assert "Could not start listening: " in p.log()


def test_reload_and_scheduled_shutdown(run_server, tmpdir_path):
    port = free_port()
    p = run_server("[http]\nlisten = 127.0.0.1:%d\n%s" % (port, DEFAULT_SESSIONS))
    assert wait_for_port(port), p.log()
    p.signal(signal.SIGHUP)
    assert p.wait_log("Received SIGHUP, reloading ")
    # A configuration that became unreadable keeps the server running.
    conf = os.path.join(tmpdir_path, "server-0.conf")
    os.rename(conf, conf + ".moved")
    p.signal(signal.SIGHUP)
    assert p.wait_log("Could not read configuration from %s" % conf)
    assert p.proc.poll() is None
    os.rename(conf + ".moved", conf)
    p.signal(signal.SIGUSR1)
    assert p.wait() == 0
    log = p.log()
    assert "Received SIGUSR1, scheduling server to shutdown" in log
    assert "All clients disconnected, shutting down" in log
    assert "Could not start server" not in log


def test_interrupt_exits_cleanly(run_server):
    port = free_port()
    p = run_server("[http]\nlisten = 127.0.0.1:%d\n%s" % (port, DEFAULT_SESSIONS))
    assert wait_for_port(port), p.log()
    p.signal(signal.SIGINT)
    assert p.wait() == 0
    assert "Interrupted" in p.log()


def test_log_lines_carry_file_and_line(run_server):
    port = free_port()
    p = run_server("[http]\nlisten = 127.0.0.1:%d\n%s" % (port, DEFAULT_SESSIONS))
    assert wait_for_port(port), p.log()
    first = p.log().splitlines()[0]
    name, line, rest = first.split(":", 2)
    assert name.endswith(".cpp") and line.isdigit() and rest.startswith(" Starting up version ")


def test_cpu_profile_written(run_server, tmpdir_path):
    port = free_port()
    prof = os.path.join(tmpdir_path, "cpu.prof")
    p = run_server("[http]\nlisten = 127.0.0.1:%d\n%s" % (port, DEFAULT_SESSIONS), args=["-cpuprofile", prof])
    assert wait_for_port(port), p.log()
    assert "Writing CPU profile to %s ..." % prof in p.log()
    p.signal(signal.SIGINT)
    assert p.wait() == 0
    assert os.path.exists(prof)
