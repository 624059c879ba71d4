"""The /metrics exposition of both programs, checked by promtool: the server
without a media layer and with Janus, and the proxy. Which media families
each exposes, and that a room's children go when the room closes."""

import json
import os
import re
import shutil
import subprocess
import time
import urllib.request

import pytest

from conftest import ROOT
from signaling import SignalingServer, run
from test_backend_api import connect, join, post_signed, recv_event
from test_media_hub import AUDIO, joined, offer, recv_data, sdp, with_permissions
from test_proxy import OFFER, Client as ProxyClient, Proxy, Signer, janus  # noqa: F401 (fixture)

pytestmark = pytest.mark.skipif(not shutil.which("promtool"), reason="promtool is not installed")

STATS = "[stats]\nallowed_ips = 127.0.0.1\n"


def scrape(url):
    with urllib.request.urlopen(url + "/metrics", timeout=5) as r:
        assert r.status == 200
        assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
        return r.read().decode()


def families(text):
    """The names of the families the exposition declares."""
    return set(re.findall(r"^# TYPE (\S+) ", text, re.M))


def promtool_problems(text):
    """What promtool finds wrong with the exposition: format errors and lint
    advice alike; empty when it accepts it."""
    check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True, timeout=30)
    if check.returncode == 0:
        return ""
    return "exit %d\n%s%s" % (check.returncode, check.stdout.decode(), check.stderr.decode())


def scrape_until(url, needle, timeout=15.0):
    """The first exposition that contains the text (the last one if none
    does in time)."""
    deadline = time.monotonic() + timeout
    while True:
        text = scrape(url)
        if needle in text or time.monotonic() > deadline:
            return text
        time.sleep(0.2)


def wait_for(predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


async def call_in_room(server, backend, room):
    """A client in a room whose call is open; returns the client."""
    alice = await connect(server, backend, "alice")
    await join(alice, room, "rs-" + room)
    post_signed(server, backend, room, {"type": "incall", "incall": {"incall": 1, "all": True}})
    await recv_event(alice, "participants", "update")
    return alice


def room_lines(text, room):
    return [line for line in text.splitlines()
            if line.startswith(("signaling_room_sessions{", "signaling_call_sessions{")) and
            'room="%s"' % room in line]


@run
async def test_server_without_media_layer(tmpdir_path, backend):
    server = SignalingServer(tmpdir_path, backend, extra=STATS)
    try:
        url = "http://127.0.0.1:%d" % server.port
        alice = await call_in_room(server, backend, "m1")
        text = scrape(url)
        assert promtool_problems(text) == ""
        names = families(text)
        for name in ("signaling_hub_sessions", "signaling_hub_sessions_total", "signaling_hub_rooms",
                     "signaling_server_messages_total", "signaling_room_sessions", "signaling_call_sessions",
                     "signaling_call_rooms_total", "signaling_backend_current", "signaling_grpc_clients",
                     "signaling_nats_slow_consumer_dropped_total", "signaling_client_messages_total",
                     "signaling_backend_client_requests_duration", "process_cpu_seconds_total"):
            assert name in names, name
        # No media layer, no media families.
        assert not [n for n in names if n.startswith("signaling_mcu_")]
        assert len(room_lines(text, "m1")) == 2

        # The room closes with its last member: its gauges go with it.
        assert (await alice.join(""))["room"]["roomid"] == ""
        assert wait_for(lambda: not room_lines(scrape(url), "m1")), room_lines(scrape(url), "m1")
        assert promtool_problems(scrape(url)) == ""
        await alice.close()
    finally:
        server.stop()


@run
async def test_server_with_janus(tmpdir_path, backend, janus):  # noqa: F811
    server = SignalingServer(tmpdir_path, backend,
                             extra="[mcu]\ntype = janus\nurl = %s\n%s" % (janus.url, STATS))
    try:
        assert server.process.wait_log("Using janus MCU", timeout=30), server.log()
        url = "http://127.0.0.1:%d" % server.port
        # A publisher gives the media families their first children.
        with_permissions(backend, ["publish-audio"])
        c = await joined(server, backend, "alice", room="pub")
        await c.message({"type": "session", "sessionid": c.session_id}, offer(sdp(AUDIO)))
        reply = await recv_data(c, "answer")
        assert reply["type"] == "message", reply
        text = scrape_until(url, 'signaling_mcu_publishers{type="video"} 1')
        assert 'signaling_mcu_publishers{type="video"} 1' in text, text
        assert 'signaling_mcu_publishers_total{type="video"} 1' in text
        assert promtool_problems(text) == ""
        names = families(text)
        assert "signaling_hub_sessions_resume_failed_total" in names
        # The families of the connections to proxies belong to the other
        # kind of media layer.
        assert not [n for n in names if n.startswith("signaling_mcu_backend_")]
        assert "signaling_mcu_no_backend_available_total" not in names
        await c.close()
    finally:
        server.stop()


@run
async def test_proxy_program(tmpdir_path, janus):  # noqa: F811
    signer = Signer("server1")
    proxy = Proxy(tmpdir_path, janus.url, signer)
    try:
        c = await ProxyClient.connect(proxy.ws_url)
        assert (await c.hello(signer.token()))["type"] == "hello"
        created = await c.command(type="create-publisher", sid="s1", streamType="video",
                                  publisherSettings={"bitrate": 100000, "mediatypes": 1})
        assert created["type"] == "command", created
        answer = await c.payload(type="offer", clientId=created["command"]["id"], sid="s1",
                                 payload={"type": "offer", "sdp": OFFER})
        assert answer["type"] == "payload", answer

        text = scrape(proxy.url)
        assert promtool_problems(text) == ""
        for line in ('signaling_proxy_publishers{type="video"} 1', 'signaling_mcu_publishers{type="video"} 1',
                     "signaling_proxy_sessions 1"):
            assert line in text, line
        names = families(text)
        for name in ("signaling_proxy_sessions_total", "signaling_proxy_load", "signaling_client_rtt",
                     "signaling_mcu_messages_total", "process_open_fds"):
            assert name in names, name
        # The server's own families stay in the server.
        assert not [n for n in names if n.startswith(("signaling_hub_", "signaling_room_", "signaling_grpc_"))]
        assert "signaling_backend_current" not in names
        await c.close()
    finally:
        proxy.stop()


def test_dashboard_queries_are_valid_promql(tmpdir_path):
    """promtool parses every query of the Grafana dashboard (as recording
    rules, with the dashboard's variables filled in)."""
    with open(os.path.join(ROOT, "docs", "grafana", "signaling.json")) as f:
        dashboard = json.load(f)
    exprs = [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
    assert len(exprs) > 20
    lines = ["groups:", "  - name: dashboard", "    rules:"]
    for i, expr in enumerate(exprs):
        expr = expr.replace("$__rate_interval", "5m").replace("$instance", ".*")
        lines.append("      - record: dashboard:query%d" % i)
        lines.append("        expr: %s" % json.dumps(expr))
    path = os.path.join(tmpdir_path, "dashboard-rules.yml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    check = subprocess.run(["promtool", "check", "rules", path], capture_output=True, timeout=30)
    assert check.returncode == 0, check.stdout.decode() + check.stderr.decode()
