"""The demo page in real headless Chromium: two pages join one room, see each
other, chat, and each plays the other's (fake) camera, once over a
peer-to-peer WebRTC connection negotiated through the signaling server and
once through Janus, which scripts/run starts and the server drives (each
page publishes to Janus and subscribes to the other's stream there).

Neither Chromium nor Janus gathers candidates on the loopback interface, so
the whole installation (scripts/run with its Janus, Chromium and its
driver) runs inside a network namespace made for this test, with one end of
a veth pair as its only interface besides loopback: media can flow only
there, and Janus and Chromium reach each other on that one address.
Creating the namespace needs root; without it the tests are skipped, the
Janus test also without janus."""

import ipaddress
import json
import os
import shutil
import signal
import subprocess
import tempfile

import pytest

from conftest import sanitizer_findings

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "demo_browser.py")
# Candidate /30 networks for the veth pair; the first that no interface of
# this machine is in is taken.
NETWORKS = ["10.231.117.0/30", "10.231.118.0/30", "172.30.231.0/30", "192.168.231.0/30"]

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                 reason="needs root to create the network namespace that WebRTC needs")


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def free_network():
    used = []
    for line in ip("-o", "addr", "show").stdout.splitlines():
        fields = line.split()
        if "inet" in fields:
            used.append(ipaddress.ip_interface(fields[fields.index("inet") + 1]).network)
    for net in NETWORKS:
        n = ipaddress.ip_network(net)
        if not any(n.overlaps(u) for u in used):
            return n
    raise RuntimeError("no free network for the test namespace among %s" % NETWORKS)


def set_sysctl(ns, name, value):
    ip("netns", "exec", ns, "sysctl", "-q", "-w", "%s=%s" % (name, value))


@pytest.fixture
def namespace():
    """A network namespace with loopback and one veth end; removed again
    (with whatever still runs in it) even when the test fails."""
    pid = os.getpid()
    ns, host_end, ns_end = "sigdemo%d" % pid, "sdh%d" % pid, "sdn%d" % pid
    net = free_network()
    host_addr, ns_addr = list(net.hosts())[:2]
    try:
        ip("netns", "add", ns)
        ip("link", "add", host_end, "type", "veth", "peer", "name", ns_end)
        ip("link", "set", ns_end, "netns", ns)
        subprocess.run(["sysctl", "-q", "-w", "net.ipv6.conf.%s.disable_ipv6=1" % host_end], check=True)
        set_sysctl(ns, "net.ipv6.conf.%s.disable_ipv6" % ns_end, 1)
        ip("addr", "add", "%s/%d" % (host_addr, net.prefixlen), "dev", host_end)
        ip("link", "set", host_end, "up")
        ip("netns", "exec", ns, "ip", "addr", "add", "%s/%d" % (ns_addr, net.prefixlen), "dev", ns_end)
        ip("netns", "exec", ns, "ip", "link", "set", ns_end, "up")
        ip("netns", "exec", ns, "ip", "link", "set", "lo", "up")
        yield ns, str(ns_addr)
    finally:
        pids = ip("netns", "pids", ns, check=False).stdout.split()
        for p in pids:
            try:
                os.kill(int(p), signal.SIGKILL)
            except OSError:
                pass
        ip("link", "del", host_end, check=False)
        ip("netns", "del", ns, check=False)


def run_driver(ns, media):
    """Runs demo_browser.py in the namespace; returns what it saw."""
    with tempfile.TemporaryDirectory(prefix="signaling-browser-") as tmp:
        out = os.path.join(tmp, "result.json")
        proc = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", DRIVER, out, media],
                                start_new_session=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            output, _ = proc.communicate(timeout=600)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            output, _ = proc.communicate()
        assert os.path.exists(out), output.decode(errors="replace")
        with open(out) as f:
            return json.load(f)


def check_call(result, mcu):
    """Both pages list both, chat, and play the other's camera; every
    program stopped on Ctrl-C. Returns the report and the session ids."""
    report = json.dumps({k: v for k, v in result.items() if k != "janus_log"}, indent=1)[-20000:]
    if mcu:
        report += "\n----- janus log -----\n" + (result.get("janus_log") or "")[-8000:]
    assert result["error"] is None, report
    pages = result["pages"]
    assert set(pages) == {"Alice", "Bob"}, report
    # One URL printed, the page on loopback.
    assert len(result["urls"]) == 1 and result["urls"][0].startswith("http://127.0.0.1:"), report
    sessions = {name: page["sessionId"] for name, page in pages.items()}
    for name, page in pages.items():
        other = "Bob" if name == "Alice" else "Alice"
        assert page["mcu"] is mcu, report
        assert sorted(page["participants"]) == sorted([name + " (you)", other]), report
        assert page["localVideoWidth"] > 0, report
        assert len(page["remote"]) == 1, report
        remote = page["remote"][0]
        assert remote["session"] == sessions[other] and remote["name"] == other, report
        assert remote["connection"] == "connected", report
        assert remote["videoWidth"] > 0 and remote["videoHeight"] > 0, report
        assert len(page["peers"]) == 1 and page["peers"][0]["framesDecoded"] > 0, report
    assert pages["Bob"]["chat"] == ["Hello from Alice"], report
    assert pages["Alice"]["chat"] == ["Hello from Alice"], report
    assert result["exit_status"] == 130 and result["left_running"] == [], report
    # A sanitizer build reports on the server's standard error.
    assert not sanitizer_findings(result["log"]), sanitizer_findings(result["log"])
    return report, sessions


def test_two_pages_call_each_other(namespace):
    ns, ns_addr = namespace
    result = run_driver(ns, "p2p")
    report, _ = check_call(result, mcu=False)
    assert "No Janus: the pages send their media to each other" in result["log"], report
    for page in result["pages"].values():
        # Peer to peer over the namespace's own interface, with the other
        # browser's description.
        peer = page["peers"][0]
        assert peer["pair"] == {"local": ns_addr, "remote": ns_addr}, report
        assert peer["msidSemantic"] != "WMS janus", report


@pytest.mark.skipif(shutil.which("janus") is None, reason="janus is not installed")
def test_two_pages_call_each_other_through_janus(namespace):
    ns, ns_addr = namespace
    result = run_driver(ns, "janus")
    report, sessions = check_call(result, mcu=True)
    log = result["log"]
    # Janus's media on the namespace's interface, the only one besides
    # loopback.
    assert "Media goes through Janus" in log and "media on %s," % ns_addr in log, report
    assert "Using janus MCU" in log, report
    # Janus as the server wants it: trickling its candidates.
    assert "Full-Trickle is NOT enabled" not in log, report
    for name, page in result["pages"].items():
        other = "Bob" if name == "Alice" else "Alice"
        peer = page["peers"][0]
        # The offer of the other's stream is Janus's, and the media flows
        # between the browser and Janus on that interface.
        assert peer["msidSemantic"] == "WMS janus", report
        assert peer["pair"] == {"local": ns_addr, "remote": ns_addr}, report
        assert "Subscribing video from %s " % sessions[other] in log, report
    assert log.count("Publishing video as") == 2, report
    # Ctrl-C stops the server before Janus: it leaves Janus cleanly.
    assert "Error destroying session" not in log and "Error detaching handle" not in log, report
