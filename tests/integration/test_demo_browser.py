"""The demo page in real headless Chromium: two pages join one room, see each
other, chat, and each plays the other's (fake) camera over a peer-to-peer
WebRTC connection negotiated through the signaling server.

WebRTC gathers no candidates on the loopback interface, so the whole
installation (scripts/run, Chromium and its driver) runs inside a network
namespace made for this test, with one end of a veth pair as its only
interface besides loopback: media can flow only there. Creating the
namespace needs root; without it the test is skipped."""

import ipaddress
import json
import os
import signal
import subprocess
import tempfile

import pytest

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


def test_two_pages_call_each_other(namespace):
    ns, ns_addr = namespace
    with tempfile.TemporaryDirectory(prefix="signaling-browser-") as tmp:
        out = os.path.join(tmp, "result.json")
        proc = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", DRIVER, out],
                                start_new_session=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            output, _ = proc.communicate(timeout=600)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            output, _ = proc.communicate()
        assert os.path.exists(out), output.decode(errors="replace")
        with open(out) as f:
            result = json.load(f)

    report = json.dumps(result, indent=1)[-20000:]
    assert result["error"] is None, report
    pages = result["pages"]
    assert set(pages) == {"Alice", "Bob"}, report
    # One URL printed, the page on loopback.
    assert len(result["urls"]) == 1 and result["urls"][0].startswith("http://127.0.0.1:"), report
    sessions = {name: page["sessionId"] for name, page in pages.items()}
    for name, page in pages.items():
        other = "Bob" if name == "Alice" else "Alice"
        assert sorted(page["participants"]) == sorted([name + " (you)", other]), report
        assert page["localVideoWidth"] > 0, report
        assert len(page["remote"]) == 1, report
        remote = page["remote"][0]
        assert remote["session"] == sessions[other] and remote["name"] == other, report
        assert remote["connection"] == "connected", report
        assert remote["videoWidth"] > 0 and remote["videoHeight"] > 0, report
        # Peer to peer over the namespace's own interface.
        assert page["candidatePairs"] == [{"local": ns_addr, "remote": ns_addr}], report
    assert pages["Bob"]["chat"] == ["Hello from Alice"], report
    assert pages["Alice"]["chat"] == ["Hello from Alice"], report
