"""Media through the signaling server: clients publish and subscribe with
offers, answers and candidates that the server hands to a real Janus, and
real WebRTC peers (aiortc, in a network namespace) exchange media frames
through it. Also the permission, bitrate and race rules of negotiation."""

import asyncio
import time

import pytest

from media import JanusClient, Peer
from media import janus, janus_events_url, netns  # noqa: F401 (fixtures)
from signaling import Client, SignalingServer, run

# An audio-only offer as a browser would send it; Janus answers it without
# any ICE having happened (the permission and race cases need no media).
AUDIO = (
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2122260223 10.1.2.3 50000 typ host\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n")
VIDEO = (
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=sendonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:96 VP8/90000\r\n")


def sdp(*sections):
    mids = " ".join(str(i) for i in range(len(sections)))
    head = ("v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
            "a=group:BUNDLE %s\r\na=msid-semantic: WMS\r\n" % mids)
    return head + "".join(sections)


def offer(sdp_text, room_type="video", sid="s1", **extra):
    data = {"type": "offer", "roomType": room_type, "sid": sid, "payload": {"type": "offer", "sdp": sdp_text}}
    data.update(extra)
    return data


def server_with_janus(tmpdir, backend, janus, extra=""):
    return SignalingServer(tmpdir, backend, extra="[mcu]\ntype = janus\nurl = %s\n%s" % (janus.url, extra))


@pytest.fixture
def media_server(tmpdir_path, backend, janus):
    s = server_with_janus(tmpdir_path, backend, janus, "[app]\nallowsubscribeany = true\n")
    yield s
    s.stop()


def with_permissions(backend, permissions):
    """Room answers of the fake backend carry these permissions."""
    def room(req):
        r = backend.default_room(req)
        r["room"]["permissions"] = permissions
        return r
    backend.handlers["room"] = room


async def joined(server, backend, user, room="media"):
    c = await Client.connect(server.ws_url)
    assert (await c.hello_v1(backend.url, user))["type"] == "hello"
    assert (await c.join(room))["room"]["roomid"] == room
    return c


async def recv_data(client, kind, timeout=10.0):
    """The next "message" whose data has the type, or an error."""
    deadline = time.monotonic() + timeout
    while True:
        msg = await client.recv(max(0.01, deadline - time.monotonic()))
        if msg["type"] == "error":
            return msg
        if msg["type"] == "message" and isinstance(msg["message"]["data"], dict) and \
                msg["message"]["data"].get("type") == kind:
            return msg


async def janus_rooms(janus):
    """description -> bitrate of the videoroom's rooms."""
    async with JanusClient.connect(janus.url) as jc:
        await jc.create_session()
        handle = await jc.attach()
        data, _ = await jc.message(handle, {"request": "list"})
        return {r["description"]: r.get("bitrate", 0) for r in data["list"]}


async def wait_for(check, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if await check():
            return True
        await asyncio.sleep(0.1)
    return False


# ---------------------------------------------------------------------------
# Real media.

async def feed_candidates(client, peer, kind):
    """Hands the candidates Janus trickles for the client's stream to its
    peer, until cancelled."""
    while True:
        msg = await client.recv(60)
        if msg["type"] != "message":
            continue
        data = msg["message"]["data"]
        if isinstance(data, dict) and data.get("type") == "candidate":
            await peer.add_candidate(data["payload"]["candidate"])
        elif isinstance(data, dict) and data.get("type") == kind:
            raise AssertionError("unexpected second %s: %s" % (kind, data))


@run
async def test_publisher_media_reaches_subscriber_through_server_and_janus(netns, media_server, backend):
    server = media_server
    alice = await joined(server, backend, "alice")
    bob = await joined(server, backend, "bob")
    async with Peer.start(netns) as pub, Peer.start(netns) as sub:
        local = await pub.offer("video")
        await alice.message({"type": "session", "sessionid": alice.session_id}, offer(local["sdp"], sid="pub-1"))
        answer = await recv_data(alice, "answer")
        assert answer["type"] == "message", answer
        data = answer["message"]["data"]
        assert data["from"] == alice.session_id and data["to"] == alice.session_id and data["sid"] == "pub-1"
        assert answer["message"]["sender"] == {"type": "session", "sessionid": alice.session_id, "userid": "alice"}
        await pub.set_answer(data["payload"]["sdp"])
        feeding = [asyncio.create_task(feed_candidates(alice, pub, "answer"))]
        try:
            await pub.wait_connected(20)
            await bob.message({"type": "session", "sessionid": alice.session_id},
                              {"type": "requestoffer", "roomType": "video"})
            remote = await recv_data(bob, "offer", timeout=20)
            assert remote["type"] == "message", remote
            data = remote["message"]["data"]
            assert data["from"] == alice.session_id and data["to"] == bob.session_id
            assert remote["message"]["sender"] == {"type": "session", "sessionid": alice.session_id}
            reply = await sub.answer_offer(data["payload"]["sdp"])
            feeding.append(asyncio.create_task(feed_candidates(bob, sub, "offer")))
            await bob.message({"type": "session", "sessionid": alice.session_id},
                              {"type": "answer", "roomType": "video", "sid": data["sid"],
                               "payload": {"type": "answer", "sdp": reply["sdp"]}})
            frames = await sub.wait_frames(10, "video", timeout=30)
            assert frames >= 10, await sub.stats()
        finally:
            for task in feeding:
                task.cancel()
    log = server.log()
    assert "Using janus MCU" in log
    assert "Publishing video as" in log and "Subscribing video from %s" % alice.session_id in log


# ---------------------------------------------------------------------------
# Negotiation rules (no media needed).

@run
async def test_features_and_server_info_name_the_media_layer(media_server, backend, janus):
    c = await Client.connect(media_server.ws_url, welcome=False)
    welcome = await c.recv()
    assert {"mcu", "simulcast", "update-sdp"} <= set(welcome["welcome"]["features"])
    hello = await c.hello_v1(backend.url, "alice")
    assert {"mcu", "simulcast", "update-sdp"} <= set(hello["hello"]["server"]["features"])


@run
async def test_publish_permissions(tmpdir_path, backend, janus):
    server = server_with_janus(tmpdir_path, backend, janus)
    try:
        cases = [
            # permissions, room type, sections, published
            (["publish-media"], "screen", [AUDIO], False),
            (["publish-screen"], "screen", [AUDIO], True),
            (["publish-audio"], "video", [AUDIO, VIDEO], False),
            (["publish-audio"], "video", [AUDIO], True),
            (["publish-video"], "video", [AUDIO], False),
            ([], "video", [AUDIO], False),
        ]
        for i, (permissions, room_type, sections, published) in enumerate(cases):
            with_permissions(backend, permissions)
            c = await joined(server, backend, "user%d" % i, room="perm%d" % i)
            await c.message({"type": "session", "sessionid": c.session_id}, offer(sdp(*sections), room_type))
            reply = await recv_data(c, "answer")
            case = (permissions, room_type, len(sections))
            if published:
                assert reply["type"] == "message", (case, reply)
                assert reply["message"]["data"]["payload"]["type"] == "answer"
            else:
                assert reply["type"] == "error", (case, reply)
                assert reply["error"] == {"code": "not_allowed", "message": "Not allowed to publish."}, case
            await c.close()
    finally:
        log = server.log()
        server.stop()
    assert "is not allowed to offer screen, ignoring (permission \"publish-screen\" not found)" in log


@run
async def test_publisher_bitrate_is_capped_by_the_backend(tmpdir_path, backend, janus):
    # The backend's limit for streams: 1000000.
    server = server_with_janus(tmpdir_path, backend, janus, "[b1]\nmaxstreambitrate = 1000000\n")
    try:
        for user, asked, want in [("zero", 0, 1000000), ("high", 2000000, 1000000), ("low", 500000, 500000)]:
            c = await joined(server, backend, user, room="rate-" + user)
            await c.message({"type": "session", "sessionid": c.session_id},
                            offer(sdp(AUDIO), bitrate=asked) if asked else offer(sdp(AUDIO)))
            reply = await recv_data(c, "answer")
            assert reply["type"] == "message", reply
            rooms = await janus_rooms(janus)
            assert rooms.get("%s|video" % c.session_id) == want, (user, rooms)
            await c.close()
    finally:
        log = server.log()
        server.stop()


@run
async def test_requests_that_find_no_stream_or_are_not_allowed(tmpdir_path, backend, janus):
    server = server_with_janus(tmpdir_path, backend, janus)
    try:
        alice = await joined(server, backend, "alice", room="one")
        bob = await joined(server, backend, "bob", room="two")
        # Not in the same call (and not even the same room).
        await bob.message({"type": "session", "sessionid": alice.session_id},
                          {"type": "requestoffer", "roomType": "video"})
        reply = await recv_data(bob, "offer")
        assert reply["type"] == "error"
        assert reply["error"] == {"code": "not_allowed", "message": "Not allowed to request offer."}
        # An answer for a stream bob never subscribed.
        await bob.message({"type": "session", "sessionid": alice.session_id},
                          {"type": "answer", "roomType": "video", "payload": {"type": "answer", "sdp": sdp(AUDIO)}})
        reply = await recv_data(bob, "nothing")
        assert reply["error"] == {"code": "client_not_found", "message": "No MCU client found to send message to."}
        # Garbage SDP: the validation's error; the connection stays usable.
        await alice.message({"type": "session", "sessionid": alice.session_id}, offer("v=0\r\nbogus"))
        reply = await recv_data(alice, "answer")
        assert reply["type"] == "error" and reply["error"]["code"] == "invalid_sdp", reply
        await alice.message({"type": "session", "sessionid": alice.session_id}, offer(sdp(AUDIO)))
        assert (await recv_data(alice, "answer"))["type"] == "message"
    finally:
        log = server.log()
        server.stop()
    assert "is not in the same call as session" in log
    assert "No MCU subscriber found for session %s" % bob.session_id in log


@run
async def test_blocked_candidates_are_dropped_and_parallel_offers_make_one_publisher(tmpdir_path, backend, janus):
    server = server_with_janus(tmpdir_path, backend, janus, "blockedcandidates = 192.0.2.0/24\n")
    try:
        c = await joined(server, backend, "alice")
        me = {"type": "session", "sessionid": c.session_id}
        # Two offers at once for the same stream type.
        await c.message(me, offer(sdp(AUDIO), sid="a"))
        await c.message(me, offer(sdp(AUDIO), sid="b"))
        first = await recv_data(c, "answer")
        second = await recv_data(c, "answer")
        assert first["type"] == "message" and second["type"] == "message", (first, second)
        rooms = await janus_rooms(janus)
        assert list(rooms).count("%s|video" % c.session_id) == 1, rooms
        # A candidate in a blocked network is dropped without an answer;
        # one elsewhere goes to Janus (no answer either).
        for address in ("192.0.2.9", "10.1.2.9"):
            await c.message(me, {"type": "candidate", "roomType": "video", "payload": {"candidate": {
                "candidate": "candidate:9 1 udp 2122260223 %s 50009 typ host" % address,
                "sdpMid": "0", "sdpMLineIndex": 0}}})
        await c.expect_nothing(1.0)
    finally:
        log = server.log()
        server.stop()
    assert log.count("Publishing video as") == 1


@run
async def test_screen_unsharing_and_revoked_permissions_close_publishers(tmpdir_path, backend, janus):
    server = server_with_janus(tmpdir_path, backend, janus)
    try:
        with_permissions(backend, ["publish-media", "publish-screen"])
        c = await joined(server, backend, "alice", room="7")
        me = {"type": "session", "sessionid": c.session_id}
        await c.message(me, offer(sdp(AUDIO), "screen", sid="scr"))
        assert (await recv_data(c, "answer"))["type"] == "message"
        await c.message(me, offer(sdp(AUDIO), "video", sid="cam"))
        assert (await recv_data(c, "answer"))["type"] == "message"

        await c.message(me, {"type": "unshareScreen", "roomType": "screen"})

        async def screen_gone():
            return "%s|screen" % c.session_id not in await janus_rooms(janus)
        assert await wait_for(screen_gone, 10), "the screen publisher was not closed"
        assert "%s|video" % c.session_id in await janus_rooms(janus)

        # The backend withdraws the permission to publish media.
        from test_backend_api import post_signed
        # Without a room session id of its own the session's public id is used.
        session_entries = [{"sessionId": c.session_id, "permissions": ["publish-screen"], "userId": "alice"}]
        r = post_signed(server, backend, "7", {"type": "participants", "participants": {
            "changed": session_entries, "users": session_entries}})
        assert r.status == 200

        async def video_gone():
            return "%s|video" % c.session_id not in await janus_rooms(janus)
        assert await wait_for(video_gone, 10), server.log()[-3000:]
    finally:
        log = server.log()
        server.stop()
    assert "Closing screen publisher for %s" % c.session_id in log
    assert "Session %s is no longer allowed to publish media, closing publisher" % c.session_id in log
