"""Janus reporting its own events to the signaling server: a real Janus
whose WebSocket events handler connects to the server's signaling endpoint
("janus-events"), a real WebRTC call through the server, and the media
metrics that move on /metrics. Also who may connect as an event feed and
what bad input on it does."""

import asyncio
import json
import os
import re
import time
import urllib.request

import pytest
import websockets

from conftest import Process, SERVER, free_port, wait_for_port
from media import Peer
from media import janus, netns  # noqa: F401 (fixtures)
from signaling import Client, SignalingServer, run, server_config
from test_media_hub import feed_candidates, joined, offer, recv_data

# Janus is started once for the module and told where to send its events;
# the server of each test listens there.
EVENTS_PORT = free_port()
STATS = "[stats]\nallowed_ips = 127.0.0.1\n"


@pytest.fixture(scope="module")
def janus_events_url():
    return "ws://127.0.0.1:%d/parlix" % EVENTS_PORT


class EventsServer(SignalingServer):
    """The server on a port chosen in advance."""

    def __init__(self, tmpdir, backend, port, extra=""):
        self.port = port
        self.conf = os.path.join(tmpdir, "server.conf")
        with open(self.conf, "w") as f:
            f.write(server_config(port, backend, extra=extra))
        self.process = Process([SERVER, "-config", self.conf])
        if not wait_for_port(port):
            raise RuntimeError("server did not start:\n" + self.process.log())


def scrape(port):
    """family{labels} -> value of the server's metrics."""
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
        text = r.read().decode()
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            values[key] = float(value)
    return values


def metric(values, family, **labels):
    """The sum of the family's samples whose labels include these."""
    total = 0.0
    for key, value in values.items():
        name, _, rest = key.partition("{")
        if name != family:
            continue
        have = dict(re.findall(r'(\w+)="([^"]*)"', rest))
        if all(have.get(k) == v for k, v in labels.items()):
            total += value
    return total


async def wait_for_log(server, text, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in server.log():
            return True
        await asyncio.sleep(0.2)
    return False


@pytest.fixture
def events_server(tmpdir_path, backend, janus):
    s = EventsServer(tmpdir_path, backend, EVENTS_PORT,
                     "[mcu]\ntype = janus\nurl = %s\n[app]\nallowsubscribeany = true\n%s" % (janus.url, STATS))
    yield s
    s.stop()


@run
async def test_media_events_of_a_call_move_the_metrics(netns, events_server, backend):
    server = events_server
    # Janus connects (again) once the server listens.
    assert await wait_for_log(server, "Processing Janus events from 127.0.0.1", 40), server.log()
    before = scrape(server.port)

    alice = await joined(server, backend, "alice")
    bob = await joined(server, backend, "bob")
    async with Peer.start(netns) as pub, Peer.start(netns) as sub:
        local = await pub.offer("video")
        await alice.message({"type": "session", "sessionid": alice.session_id}, offer(local["sdp"], sid="pub-1"))
        answer = await recv_data(alice, "answer")
        assert answer["type"] == "message", answer
        await pub.set_answer(answer["message"]["data"]["payload"]["sdp"])
        feeding = [asyncio.create_task(feed_candidates(alice, pub, "answer"))]
        try:
            await pub.wait_connected(20)
            await bob.message({"type": "session", "sessionid": alice.session_id},
                              {"type": "requestoffer", "roomType": "video"})
            remote = await recv_data(bob, "offer", timeout=20)
            assert remote["type"] == "message", remote
            data = remote["message"]["data"]
            reply = await sub.answer_offer(data["payload"]["sdp"])
            feeding.append(asyncio.create_task(feed_candidates(bob, sub, "offer")))
            await bob.message({"type": "session", "sessionid": alice.session_id},
                              {"type": "answer", "roomType": "video", "sid": data["sid"],
                               "payload": {"type": "answer", "sdp": reply["sdp"]}})
            assert await sub.wait_frames(10, "video", timeout=30) >= 10

            # Janus sends media statistics every few seconds while media
            # flows: the byte counters grow and the bandwidth gauge shows
            # the call.
            deadline = time.monotonic() + 30
            values = scrape(server.port)
            while time.monotonic() < deadline:
                values = scrape(server.port)
                if metric(values, "signaling_mcu_media_bytes_total", media="video", direction="incoming") > \
                        metric(before, "signaling_mcu_media_bytes_total", media="video", direction="incoming") and \
                        metric(values, "signaling_mcu_bandwidth", direction="incoming") > 0 and \
                        metric(values, "signaling_mcu_bandwidth", direction="outgoing") > 0:
                    break
                await asyncio.sleep(0.5)
            else:
                raise AssertionError("media metrics did not move: %s" % {
                    k: v for k, v in values.items() if k.startswith("signaling_mcu_")})
        finally:
            for task in feeding:
                task.cancel()

    # The connection states of both peer connections were counted.
    grew = {
        "%s%s" % (family, labels): metric(values, family, **labels) - metric(before, family, **labels)
        for family, labels in [
            ("signaling_mcu_ice_state_total", {"state": "connected"}),
            ("signaling_mcu_dtls_state_total", {"state": "connected"}),
            ("signaling_mcu_selected_candidate_total", {"origin": "local"}),
            ("signaling_mcu_selected_candidate_total", {"origin": "remote"}),
            ("signaling_mcu_media_codecs_total", {"media": "video", "codec": "vp8"}),
            ("signaling_mcu_media_bytes_total", {"media": "video", "direction": "outgoing"}),
        ]
    }
    assert all(v > 0 for v in grew.values()), grew
    assert metric(values, "signaling_mcu_peerconnection_state_total", state="webrtcup") >= 2, values
    log = server.log()
    assert "Error decoding" not in log, log


async def closed_with(ws):
    """The close code and reason the server ended the connection with."""
    with pytest.raises(websockets.ConnectionClosed):
        await asyncio.wait_for(ws.recv(), 10)
    return ws.close_code, ws.close_reason


@run
async def test_who_may_report_events(tmpdir_path, backend, janus):
    plain = SignalingServer(tmpdir_path, backend, name="plain")
    try:
        # Without a media layer nobody may.
        async with websockets.connect(plain.ws_url, subprotocols=["janus-events"]) as ws:
            assert ws.subprotocol == "janus-events"
            assert await closed_with(ws) == (1011, "no mcu configured")
    finally:
        plain.stop()

    server = EventsServer(tmpdir_path, backend, free_port(),
                          "[mcu]\ntype = janus\nurl = %s\n%s" % (janus.url, STATS))
    try:
        # A feed whose real address (behind a trusted proxy) is public.
        async with websockets.connect(server.ws_url, subprotocols=["janus-events"],
                                      extra_headers={"X-Forwarded-For": "203.0.113.9"}) as ws:
            assert await closed_with(ws) == (1008, "only loopback and private connections allowed")
        # A loopback feed is served; signaling clients beside it are not
        # affected.
        async with websockets.connect(server.ws_url, subprotocols=["janus-events"]) as ws:
            await ws.send(json.dumps({"type": 16, "subtype": 1, "handle_id": 1,
                                      "event": {"ice": "test-checking"}}))
            client = await Client.connect(server.ws_url)
            await client.ws.close()
            deadline = time.monotonic() + 10
            while metric(scrape(server.port), "signaling_mcu_ice_state_total", state="test-checking") != 1:
                assert time.monotonic() < deadline
                await asyncio.sleep(0.1)
    finally:
        server.stop()


@run
async def test_bad_input_on_the_feed(tmpdir_path, backend, janus):
    server = EventsServer(tmpdir_path, backend, free_port(),
                          "[mcu]\ntype = janus\nurl = %s\n%s" % (janus.url, STATS))
    try:
        async with websockets.connect(server.ws_url, subprotocols=["janus-events"]) as ws:
            # Unknown types, bodies of the wrong shape and binary frames are
            # skipped (logged once per kind); the feed goes on.
            for _ in range(50):
                await ws.send(json.dumps([{"type": 512, "event": {}},
                                          {"type": 16, "subtype": 1, "event": {"ice": 17}}]))
                await ws.send(b"\x00\x01")
            await ws.send(json.dumps({"type": 16, "subtype": 5, "event": {"dtls": "test-after-bad"}}))
            deadline = time.monotonic() + 10
            while metric(scrape(server.port), "signaling_mcu_dtls_state_total", state="test-after-bad") != 1:
                assert time.monotonic() < deadline
                await asyncio.sleep(0.1)
            # A message that is no event at all ends the feed.
            await ws.send("{not json")
            code, _ = await closed_with(ws)
            assert code == 1007
        async with websockets.connect(server.ws_url, subprotocols=["janus-events"]) as ws:
            await ws.send("")
            code, _ = await closed_with(ws)
            assert code == 1007
        # A message over the size limit ends it too.
        async with websockets.connect(server.ws_url, subprotocols=["janus-events"], max_size=None) as ws:
            try:
                await ws.send("[" + ",".join(['{"type":1,"event":{}}'] * 80000) + "]")
                code, _ = await closed_with(ws)
            except websockets.ConnectionClosed as e:
                # The server may close before the whole message was written.
                code = e.rcvd.code if e.rcvd else None
            assert code == 1009
        log = server.log()
        assert log.count("unsupported event type 512") == 1, log
        assert log.count("Unsupported message type") == 1, log
        assert "Received empty message from 127.0.0.1" in log
        assert "Error decoding message {not json from 127.0.0.1" in log
        # The server still serves clients.
        client = await Client.connect(server.ws_url)
        await client.ws.close()
    finally:
        server.stop()
