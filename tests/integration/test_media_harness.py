"""Self-test of the real-media harness (media.py): a namespace with aiortc
peers, a Janus reachable from it, and media from a publisher through
Janus's videoroom to a subscriber, driven over Janus's own WebSocket API."""

import asyncio
import json
import os
import socket
import subprocess

import pytest
import websockets

from conftest import free_port
from media import Janus, JanusClient, JanusError, NetNs, Peer, split_candidates
from media import janus, janus_events_url, netns  # noqa: F401 (fixtures)


def _addresses(ns=None):
    cmd = ["ip"] + (["-n", ns] if ns else []) + ["-o", "addr", "show"]
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout


def test_namespace_has_only_the_pair_and_no_ipv6(netns):
    inside = _addresses(netns.name)
    assert "inet %s/30" % netns.peer_addr in inside
    assert "127.0.0.1/8" in inside
    assert "inet6" not in inside
    host = [line for line in _addresses().splitlines() if (" %s " % netns.host_if) in line
            or (" %s@" % netns.host_if) in line]
    assert any("inet %s/30" % netns.host_addr in line for line in host), host
    assert not any("inet6" in line for line in host), host
    # The namespace reaches the host end of the pair.
    with socket.socket() as listener:
        listener.bind((netns.host_addr, 0))
        listener.listen(1)
        script = "import socket; socket.create_connection((%r, %d), timeout=5).close()" % listener.getsockname()
        r = subprocess.run(netns.exec_args("/usr/bin/python3", "-c", script), capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0, r.stderr


def test_namespaces_are_replaced_and_orphans_removed(netns):
    # Tags above any process id: their owners are surely gone.
    with open("/proc/sys/kernel/pid_max") as f:
        dead = int(f.read()) + 2 * os.getpid()
    orphan = NetNs(dead)
    try:
        orphan.create()
        assert orphan.exists()
        # Creating it again replaces what is there.
        orphan.create()
        assert orphan.exists()
        # The next namespace created removes those of processes that ended,
        # but not those of running ones.
        other = NetNs(dead + 1)
        try:
            other.create()
            assert not orphan.exists()
            assert netns.exists()
        finally:
            other.remove()
        assert not other.exists()
    finally:
        orphan.remove()


def test_janus_api_on_loopback_and_from_the_namespace(janus, netns):
    async def create_session(url):
        async with JanusClient.connect(url) as client:
            return await client.create_session()

    assert asyncio.run(create_session(janus.url))
    assert asyncio.run(create_session(janus.veth_url))

    # A client inside the namespace reaches the API on the host end.
    script = ("import asyncio, json, websockets\n"
              "async def main():\n"
              "    async with websockets.connect(%r, subprotocols=['janus-protocol']) as ws:\n"
              "        await ws.send(json.dumps({'janus': 'info', 'transaction': 'x'}))\n"
              "        print(json.loads(await ws.recv())['janus'])\n"
              "asyncio.run(main())\n") % janus.veth_url
    r = subprocess.run(netns.exec_args("/usr/bin/python3", "-c", script), capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "server_info"


async def _send_candidates(client, handle, candidates):
    for candidate in candidates:
        await client.trickle(handle, candidate)
    await client.trickle(handle, {"completed": True})


async def _take_candidates(peer, candidates):
    for candidate in candidates:
        await peer.add_candidate(candidate)
    await peer.add_candidate({"completed": True})


async def _publish(client, room, feed, pub, kind, trickle):
    """Joins the room as publisher and configures it with the peer's offer;
    returns the handle. With trickle the candidates of both sides travel
    apart from the session descriptions."""
    handle = await client.attach()
    data, _ = await client.message(handle, {"request": "join", "ptype": "publisher", "room": room, "id": feed})
    assert data["videoroom"] == "joined", data
    offer = (await pub.offer(kind))["sdp"]
    offer_without, candidates = split_candidates(offer)
    assert candidates, "aiortc wrote no candidates into its offer"
    data, jsep = await client.message(handle, {"request": "configure", "audio": True, "video": True},
                                      jsep={"type": "offer", "sdp": offer_without if trickle else offer})
    assert data.get("configured") == "ok", data
    assert jsep and jsep["type"] == "answer", jsep
    if trickle:
        await _send_candidates(client, handle, candidates)
    answer_without, janus_candidates = split_candidates(jsep["sdp"])
    assert janus_candidates, "Janus wrote no candidates into its answer"
    await pub.set_answer(answer_without if trickle else jsep["sdp"])
    if trickle:
        await _take_candidates(pub, janus_candidates)
    return handle


async def _subscribe(client, room, feed, publisher_handle, sub, trickle):
    """Joins as subscriber, retrying while Janus answers 428 (the
    publisher's media is not up yet), and starts with the peer's answer.
    Returns the handle."""
    handle = await client.attach()
    for _ in range(3):
        try:
            data, jsep = await client.message(
                handle, {"request": "join", "ptype": "subscriber", "room": room, "streams": [{"feed": feed}]})
            break
        except JanusError as e:
            if e.code != 428:
                raise
            await client.wait_event(publisher_handle, "webrtcup", timeout=20)
    else:
        pytest.fail("subscriber join kept failing with 428")
    assert data["videoroom"] == "attached", data
    assert jsep and jsep["type"] == "offer", jsep
    offer_without, janus_candidates = split_candidates(jsep["sdp"])
    answer = (await sub.answer_offer(offer_without if trickle else jsep["sdp"]))["sdp"]
    answer_without, candidates = split_candidates(answer)
    data, _ = await client.message(handle, {"request": "start", "room": room},
                                   jsep={"type": "answer", "sdp": answer_without if trickle else answer})
    assert data.get("started") == "ok", data
    if trickle:
        await _take_candidates(sub, janus_candidates)
        await _send_candidates(client, handle, candidates)
    return handle


@pytest.mark.parametrize("kind,trickle", [("video", False), ("audio", True)])
def test_media_flows_from_publisher_to_subscriber(janus, netns, kind, trickle):
    async def scenario():
        async with JanusClient.connect(janus.url) as client:
            await client.create_session()
            admin = await client.attach()
            data, _ = await client.message(admin, {"request": "create", "publishers": 1,
                                                   "description": "harness " + kind})
            room = data["room"]
            async with Peer.start(netns) as pub, Peer.start(netns) as sub:
                publisher = await _publish(client, room, 1, pub, kind, trickle)
                subscriber = await _subscribe(client, room, 1, publisher, sub, trickle)
                await client.wait_event(subscriber, "webrtcup", timeout=20)
                await pub.wait_connected()
                await sub.wait_connected()
                frames = await sub.wait_frames(count=10, kind=kind, timeout=20)
                assert frames >= 10, await sub.stats()
            await client.message(admin, {"request": "destroy", "room": room})

    asyncio.run(scenario())


def test_peer_reports_bad_commands_and_keeps_going(netns):
    async def scenario():
        async with Peer.start(netns) as peer:
            with pytest.raises(Exception, match="unknown command"):
                await peer.call("nonsense")
            with pytest.raises(Exception, match="unsupported kind"):
                await peer.offer("smell")
            stats = await peer.stats()
            assert stats["frames"] == {"audio": 0, "video": 0}

    asyncio.run(scenario())


def test_janus_events_reach_the_configured_endpoint(netns):
    """With an events URL Janus dials it with the subprotocol
    "janus-events" and sends its events there."""
    port = free_port()
    url = "ws://127.0.0.1:%d/events" % port

    async def scenario():
        received = asyncio.Queue()

        async def handler(ws, path=None):
            await received.put(("subprotocol", ws.subprotocol))
            async for text in ws:
                await received.put(("events", json.loads(text)))

        async with websockets.serve(handler, "127.0.0.1", port, subprotocols=["janus-events"]):
            j = Janus(netns, events_url=url)
            try:
                kind, value = await asyncio.wait_for(received.get(), 20)
                assert (kind, value) == ("subprotocol", "janus-events")
                async with JanusClient.connect(j.url) as client:
                    await client.create_session()
                    while True:
                        kind, events = await asyncio.wait_for(received.get(), 20)
                        if isinstance(events, dict):
                            events = [events]
                        # Event type 1: a session was created or destroyed.
                        if any(e.get("type") == 1 for e in events):
                            break
            finally:
                j.stop()
                j.remove_files()

    asyncio.run(scenario())
