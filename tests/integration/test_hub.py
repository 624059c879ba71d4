"""The signaling server end to end: hello, rooms, messages, resume, with
the fake backend and an in-process or real NATS event bus."""

import asyncio
import time

import pytest

from signaling import Client, NatsServer, SignalingServer, TokenSigner, assert_error, run


async def joined_pair(server, backend, room="room1"):
    a = await Client.connect(server.ws_url)
    b = await Client.connect(server.ws_url)
    assert (await a.hello_v1(backend.url, "alice"))["type"] == "hello"
    assert (await b.hello_v1(backend.url, "bob"))["type"] == "hello"
    assert (await a.join(room))["room"]["roomid"] == room
    await a.recv_type("event")  # own join
    assert (await b.join(room))["room"]["roomid"] == room
    await b.recv_type("event")  # joins of both
    await a.recv_type("event")  # bob joined
    return a, b


@run
async def test_hello_room_and_messages(server, backend):
    a, b = await joined_pair(server, backend)
    # To a session.
    await a.message({"type": "session", "sessionid": b.session_id}, {"text": "hi <b>"})
    msg = await b.recv_type("message")
    assert msg["message"]["sender"] == {"type": "session", "sessionid": a.session_id, "userid": "alice"}
    assert msg["message"]["data"] == {"text": "hi <b>"}
    # To the room: everybody but the sender.
    await a.message({"type": "room"}, "to all")
    msg = await b.recv_type("message")
    assert msg["message"]["sender"]["type"] == "room" and msg["message"]["data"] == "to all"
    await a.expect_nothing()
    # To a user.
    await b.message({"type": "user", "userid": "alice"}, {"x": 1})
    msg = await a.recv_type("message")
    assert msg["message"]["sender"]["type"] == "user"
    # To oneself: dropped.
    await a.message({"type": "session", "sessionid": a.session_id}, "self")
    await a.message({"type": "user", "userid": "alice"}, "self")
    await a.expect_nothing()
    # The backend saw the auth and room requests.
    assert [r["auth"]["params"]["userid"] for r in backend.requests_of("auth")] == ["alice", "bob"]
    assert len(backend.requests_of("room")) == 2


@run
async def test_protocol_errors(server, backend):
    c = await Client.connect(server.ws_url)
    await c.send({"id": "r1", "type": "room", "room": {"roomid": "x"}})
    msg = await c.recv()
    assert msg == {"id": "r1", "type": "error", "error": {"code": "hello_expected", "message": "Expected Hello request."}}
    await c.ws.send("this is not json")
    assert_error(await c.recv(), "invalid_format")
    # Valid JSON that fails validation for a reason that is no error record
    # of its own (a hello without "auth").
    await c.send({"id": "na", "type": "hello", "hello": {"version": "1.0"}})
    assert_error(await c.recv(), "invalid_format", "na")
    await c.send({"id": "nt", "type": "message"})
    assert_error(await c.recv(), "invalid_format", "nt")
    await c.ws.send(b"\x00binary")
    assert_error(await c.recv(), "invalid_format")
    await c.send({"id": "h", "type": "hello", "hello": {"version": "1.0",
                                                        "auth": {"url": "http://unknown.invalid/", "params": {}}}})
    assert_error(await c.recv(), "invalid_backend", "h")
    await c.send({"id": "h2", "type": "hello", "hello": {"version": "2.0",
                                                         "auth": {"url": "http://unknown.invalid/",
                                                                  "params": {"token": "x.y.z"}}}})
    assert_error(await c.recv(), "invalid_backend", "h2")
    await c.send({"id": "v", "type": "hello", "hello": {"version": "3.0", "auth": {"url": backend.url}}})
    assert_error(await c.recv(), "invalid_hello_version", "v")
    # The connection still works after the failures.
    assert (await c.hello_v1(backend.url, "carol"))["type"] == "hello"


@run
async def test_backend_error_answer_is_forwarded(server, backend):
    backend.handlers["auth"] = lambda req: {"type": "error", "error": {"code": "not_allowed", "message": "Nope."}}
    c = await Client.connect(server.ws_url)
    msg = await c.hello_v1(backend.url, "mallory")
    assert msg["type"] == "error" and msg["error"] == {"code": "not_allowed", "message": "Nope."}


@run
async def test_hello_timeout(server, backend):
    c = await Client.connect(server.ws_url)
    start = time.monotonic()
    msg = await c.recv(timeout=6)
    assert msg["type"] == "bye" and msg["bye"]["reason"] == "hello_timeout"
    assert 1.5 < time.monotonic() - start < 5


@run
async def test_hello_v2_tokens(server, backend):
    signer = TokenSigner()
    backend.config["hello-v2-token-key"] = signer.public_pem
    now = int(time.time())
    cases = [
        ({"iat": now, "exp": now + 60, "sub": "dave", "userdata": {"displayname": "Dave"}}, None),
        ({"iat": now - 300, "exp": now - 120, "sub": "dave"}, "token_expired"),
        ({"exp": now + 60, "sub": "dave"}, "token_not_valid_yet"),
        ({"iat": now + 600, "exp": now + 900, "sub": "dave"}, "token_not_valid_yet"),
    ]
    for claims, code in cases:
        c = await Client.connect(server.ws_url)
        msg = await c.hello_v2(backend.url, signer.token(claims))
        if code is None:
            assert msg["type"] == "hello" and msg["hello"]["userid"] == "dave", msg
        else:
            assert_error(msg, code, msg.get("id"))
        await c.close()
    other = TokenSigner()
    c = await Client.connect(server.ws_url)
    msg = await c.hello_v2(backend.url, other.token({"iat": now, "exp": now + 60, "sub": "eve"}))
    assert_error(msg, "invalid_token", msg.get("id"))
    msg = await c.hello_v2(backend.url, "not-a-token")
    assert_error(msg, "invalid_token", msg.get("id"))


@run
async def test_resume_delivers_queued_messages_in_order(server, backend):
    a, b = await joined_pair(server, backend)
    await b.close()
    await asyncio.sleep(0.3)
    for i in range(40):
        await a.message({"type": "session", "sessionid": b.session_id}, {"n": i})
    await asyncio.sleep(0.5)
    b2 = await Client.connect(server.ws_url)
    b2.resume_id = b.resume_id
    msg = await b2.resume()
    assert msg["type"] == "hello" and msg["hello"]["sessionid"] == b.session_id
    got = []
    while len(got) < 40:
        m = await b2.recv_type("message")
        got.append(m["message"]["data"]["n"])
    assert got == list(range(40))
    assert "has 32 pending messages" in server.log()


@run
async def test_resume_closes_previous_connection(server, backend):
    a = await Client.connect(server.ws_url)
    await a.hello_v1(backend.url, "alice")
    a2 = await Client.connect(server.ws_url)
    a2.resume_id = a.resume_id
    assert (await a2.resume())["type"] == "hello"
    msg = await a.recv_type("bye")
    assert msg["bye"]["reason"] == "session_resumed"
    # A forged resume id is refused.
    c = await Client.connect(server.ws_url)
    c.resume_id = a.resume_id[:-2] + ("AA" if not a.resume_id.endswith("AA") else "BB")
    msg = await c.resume()
    assert_error(msg, "no_such_session", msg.get("id"))


@run
async def test_bye(server, backend):
    a = await Client.connect(server.ws_url)
    await a.hello_v1(backend.url, "alice")
    await a.send({"id": "bye1", "type": "bye", "bye": {}})
    msg = await a.recv()
    assert msg["type"] == "bye" and msg["id"] == "bye1"
    c = await Client.connect(server.ws_url)
    c.resume_id = a.resume_id
    msg = await c.resume()
    assert_error(msg, "no_such_session", msg.get("id"))


@run
async def test_already_joined_and_room_session_reconnected(server, backend):
    a = await Client.connect(server.ws_url)
    await a.hello_v1(backend.url, "alice")
    await a.join("room2", "rs-1")
    await a.send({"id": "again", "type": "room", "room": {"roomid": "room2", "sessionid": "rs-1"}})
    msg = await a.recv_type("error")
    assert_error(msg, "already_joined", "again")
    assert msg["error"]["details"]["room"]["roomid"] == "room2"
    # Another connection with the same room session id replaces the first.
    b = await Client.connect(server.ws_url)
    await b.hello_v1(backend.url, "alice")
    await b.join("room2", "rs-1")
    msg = await a.recv_type("bye")
    assert msg["bye"]["reason"] == "room_session_reconnected"


@run
async def test_leave_room_and_control_permission(server, backend):
    backend.handlers["room"] = lambda req: {"type": "room", "room": {
        "version": "1.0", "roomid": req["room"]["roomid"], "properties": {},
        "permissions": [] if req["room"]["userid"] == "guest" else ["control"]}}
    a = await Client.connect(server.ws_url)
    await a.hello_v1(backend.url, "guest")
    g = await Client.connect(server.ws_url)
    await g.hello_v1(backend.url, "boss")
    await a.join("room3")
    await g.join("room3")
    await a.send({"type": "control", "control": {"recipient": {"type": "session", "sessionid": g.session_id},
                                                 "data": {"mute": True}}})
    await g.send({"type": "control", "control": {"recipient": {"type": "session", "sessionid": a.session_id},
                                                 "data": {"mute": True}}})
    msg = await a.recv_type("control")
    assert msg["control"]["data"] == {"mute": True}
    await asyncio.sleep(0.3)
    assert "Ignore control message" in server.log()
    # Leaving: the answer is an empty room, the backend hears "leave".
    await a.send({"id": "leave", "type": "room", "room": {"roomid": ""}})
    msg = await a.recv_type("room")
    assert msg["id"] == "leave" and msg["room"]["roomid"] == ""
    await asyncio.sleep(0.3)
    assert any(r["room"].get("action") == "leave" for r in backend.requests_of("room"))


@pytest.mark.parametrize("bus", ["nats"])
def test_two_servers_share_a_nats_bus(tmpdir_path, backend, bus):
    nats = NatsServer()
    s1 = SignalingServer(tmpdir_path, backend, nats.url, name="one")
    s2 = SignalingServer(tmpdir_path, backend, nats.url, name="two")

    async def scenario():
        a = await Client.connect(s1.ws_url)
        b = await Client.connect(s2.ws_url)
        await a.hello_v1(backend.url, "alice")
        await b.hello_v1(backend.url, "bob")
        await a.join("shared")
        await b.join("shared")
        await asyncio.sleep(0.3)
        await a.message({"type": "session", "sessionid": b.session_id}, "across")
        msg = await b.recv_type("message")
        assert msg["message"]["data"] == "across"
        await b.message({"type": "room"}, "room across")
        msg = await a.recv_type("message")
        assert msg["message"]["data"] == "room across"
        await a.message({"type": "user", "userid": "bob"}, "user across")
        msg = await b.recv_type("message")
        assert msg["message"]["data"] == "user across"

    try:
        asyncio.run(scenario())
    finally:
        s1.stop()
        s2.stop()
        nats.stop()


def test_scheduled_shutdown_waits_for_the_last_session(tmpdir_path, backend):
    import signal
    s = SignalingServer(tmpdir_path, backend)

    async def scenario():
        a = await Client.connect(s.ws_url)
        await a.hello_v1(backend.url, "alice")
        s.process.signal(signal.SIGUSR1)
        assert s.process.wait_log("Received SIGUSR1, scheduling server to shutdown")
        await asyncio.sleep(0.5)
        assert s.process.proc.poll() is None  # a session is still there
        await a.send({"type": "bye", "bye": {}})
        await a.recv_type("bye")

    try:
        asyncio.run(scenario())
        assert s.process.wait(10) == 0
        assert "All clients disconnected, shutting down" in s.log()
    finally:
        s.stop()


@run
async def test_anonymous_guest_must_join_a_room(server, backend):
    guest = await Client.connect(server.ws_url)
    msg = await guest.hello_v1(backend.url, "")
    assert msg["type"] == "hello" and msg["hello"]["userid"] == ""
    start = time.monotonic()
    msg = await guest.recv_type("bye", timeout=15)
    assert msg["bye"]["reason"] == "room_join_timeout"
    assert 9 < time.monotonic() - start < 14


@run
async def test_resume_after_expiry_fails(server, backend):
    a = await Client.connect(server.ws_url)
    await a.hello_v1(backend.url, "alice")
    await a.close()
    await asyncio.sleep(32)
    assert "Closing expired session %s" % a.session_id in server.log()
    b = await Client.connect(server.ws_url)
    b.resume_id = a.resume_id
    msg = await b.resume()
    assert_error(msg, "no_such_session", msg.get("id"))


def test_backend_session_limit(tmpdir_path, backend):
    # A repeated section header adds to the backend's section.
    limited = SignalingServer(tmpdir_path, backend, extra="[b1]\nsessionlimit = 1\n")

    async def scenario():
        a = await Client.connect(limited.ws_url)
        assert (await a.hello_v1(backend.url, "alice"))["type"] == "hello"
        b = await Client.connect(limited.ws_url)
        msg = await b.hello_v1(backend.url, "bob")
        assert_error(msg, "session_limit_exceeded", msg.get("id"))
        await a.send({"type": "bye", "bye": {}})
        await a.recv_type("bye")
        c = await Client.connect(limited.ws_url)
        assert (await c.hello_v1(backend.url, "carol"))["type"] == "hello"

    try:
        asyncio.run(scenario())
    finally:
        limited.stop()
