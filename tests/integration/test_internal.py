"""Internal clients end to end: their hello with the shared secret, the
virtual sessions they add to rooms (what the room's participants and the
backend see of them), messages for those sessions, and dial-out calls
that the backend starts through a connected internal client."""

import asyncio
import hashlib
import hmac
import json
import secrets
import time

from conftest import free_port, wait_for_port
from signaling import Client, SignalingServer, assert_error, run, server_config
from test_backend_api import post_signed, recv_event, request

SECRET = "internal-secret"  # [clients] internalsecret of server_config


def internal_auth(backend_url, secret=SECRET, random=None):
    random = random if random is not None else secrets.token_hex(32)
    token = hmac.new(secret.encode(), random.encode(), hashlib.sha256).hexdigest()
    return {"type": "internal", "params": {"random": random, "token": token, "backend": backend_url}}


async def internal_hello(client, backend_url, features=None, **auth):
    hello = {"version": "1.0", "auth": internal_auth(backend_url, **auth)}
    if features is not None:
        hello["features"] = features
    await client.send({"type": "hello", "hello": hello})
    msg = await client.recv()
    if msg["type"] == "hello":
        client.session_id = msg["hello"]["sessionid"]
    return msg


async def connect_internal(server, backend, features=None):
    c = await Client.connect(server.ws_url)
    msg = await internal_hello(c, backend.url, features)
    assert msg["type"] == "hello", msg
    return c


async def connect_user(server, backend, userid, room):
    c = await Client.connect(server.ws_url)
    assert (await c.hello_v1(backend.url, userid))["type"] == "hello"
    assert (await c.join(room))["room"]["roomid"] == room
    await recv_event(c, "room", "join")  # its own
    return c


async def internal(client, kind, body, **extra):
    message = {"type": "internal", "internal": {"type": kind, kind: body}}
    message.update(extra)
    return await client.send(message)


async def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, "condition not met in time"
        await asyncio.sleep(0.02)


def backend_requests(backend, kind, action):
    return [r[kind] for r in backend.requests_of(kind) if r[kind].get("action") == action]


async def recv_participants(client, predicate, timeout=5.0):
    """The next participants update whose entries satisfy predicate."""
    deadline = time.monotonic() + timeout
    while True:
        event = await recv_event(client, "participants", "update", max(0.01, deadline - time.monotonic()))
        if predicate(event["update"].get("users", [])):
            return event["update"]


def virtual_entry(users, session_id):
    for u in users:
        if u.get("sessionId") == session_id:
            return u
    return None


async def add_virtual(owner, watcher, room, sid, **fields):
    """Adds a virtual session and returns its public id as the watcher in
    the room sees it join."""
    body = {"sessionid": sid, "roomid": room}
    body.update(fields)
    await internal(owner, "addsession", body)
    event = await recv_event(watcher, "room", "join")
    (entry,) = event["join"]
    return entry


# ---------------------------------------------------------------------------
# Hello.

@run
async def test_internal_hello(server, backend):
    c = await Client.connect(server.ws_url)
    # Refusals leave the connection waiting for a hello.
    cases = [
        ({"random": "r" * 31}, "invalid_token"),
        ({"secret": "not-the-secret"}, "invalid_token"),
    ]
    for auth, code in cases:
        hello = {"version": "1.0", "auth": internal_auth(backend.url, **auth)}
        request_id = await c.send({"type": "hello", "hello": hello})
        assert_error(await c.recv(), code, request_id)
    bad_backend = {"version": "1.0", "auth": internal_auth("http://unknown.invalid/")}
    request_id = await c.send({"type": "hello", "hello": bad_backend})
    assert_error(await c.recv(), "invalid_backend", request_id)

    msg = await internal_hello(c, backend.url, random="r" * 32)
    assert msg["type"] == "hello", msg
    features = msg["hello"]["server"]["features"]
    assert "virtual-sessions" in features, msg
    # No backend request authenticates an internal client.
    assert backend.requests_of("auth") == []
    assert "Register internal@b1" in server.log()


def test_internal_hello_without_secret(run_server, backend):
    port = free_port()
    config = server_config(port, backend).replace("internalsecret = " + SECRET, "")
    proc = run_server(config)
    assert wait_for_port(port), proc.log()

    @run
    async def check():
        c = await Client.connect("ws://127.0.0.1:%d/parlix" % port)
        hello = {"version": "1.0", "auth": internal_auth(backend.url)}
        request_id = await c.send({"type": "hello", "hello": hello})
        assert_error(await c.recv(), "invalid_client_type", request_id)
    check()
    assert "WARNING: No shared secret has been set for internal clients." in proc.log()


@run
async def test_internal_hello_bruteforce_is_refused(server, backend):
    # Ten failures from one address, waiting out their penalties in
    # parallel; the next attempt is refused without looking at its token.
    failing = [await Client.connect(server.ws_url) for _ in range(10)]
    for c in failing:
        await c.send({"type": "hello", "hello": {"version": "1.0",
                                                  "auth": internal_auth(backend.url, secret="wrong")}})
    await wait_for(lambda: server.log().count('Failed attempt on "HelloInternal"') == 10)
    c = await Client.connect(server.ws_url)
    request_id = await c.send({"type": "hello", "hello": {"version": "1.0", "auth": internal_auth(backend.url)}})
    assert_error(await c.recv(), "too_many_requests", request_id)


# ---------------------------------------------------------------------------
# Virtual sessions.

@run
async def test_virtual_session_join_update_and_leave(server, backend):
    alice = await connect_user(server, backend, "alice", "room1")
    gw = await connect_internal(server, backend)

    joined = await add_virtual(gw, alice, "room1", "sip-1", userid="phone", user={"displayname": "+4912345"},
                               flags=1)
    vid = joined["sessionid"]
    assert joined["userid"] == "phone" and joined["user"] == {"displayname": "+4912345"}, joined
    (added,) = await wait_for(lambda: backend_requests(backend, "session", "add"))
    assert added == {"version": "1.0", "roomid": "room1", "action": "add", "sessionid": vid, "userid": "phone",
                     "user": {"displayname": "+4912345"}}
    # In the call (1) with a phone (8) unless the client manages that itself;
    # its flags come as an event of their own.
    update, flags = None, None
    while update is None or flags is None:
        event = (await alice.recv_type("event"))["event"]
        if event["target"] == "participants" and event["type"] == "update":
            update = virtual_entry(event["update"].get("users", []), vid) or update
        elif event["target"] == "participants" and event["type"] == "flags":
            flags = event["flags"]
    assert update["inCall"] == 9 and update["virtual"] is True, update
    assert flags == {"roomid": "room1", "sessionid": vid, "flags": 1}

    # New flags, then a new in-call value alone.
    await internal(gw, "updatesession", {"sessionid": "sip-1", "roomid": "room1", "flags": 3})
    flags = await recv_event(alice, "participants", "flags")
    assert flags["flags"] == {"roomid": "room1", "sessionid": vid, "flags": 3}
    await internal(gw, "updatesession", {"sessionid": "sip-1", "roomid": "room1", "flags": 3, "incall": -1})
    update = await recv_participants(alice, lambda users: (virtual_entry(users, vid) or {}).get("inCall") == 0)
    assert virtual_entry(update["users"], vid)["virtual"] is True

    # Unknown participants and rooms change nothing and get no answer.
    await internal(gw, "removesession", {"sessionid": "sip-unknown", "roomid": "room1"})
    await internal(gw, "removesession", {"sessionid": "sip-1", "roomid": "no-such-room"})
    await gw.expect_nothing()

    await internal(gw, "removesession", {"sessionid": "sip-1", "roomid": "room1"})
    left = await recv_event(alice, "room", "leave")
    assert left["leave"] == [vid]
    (removed,) = await wait_for(lambda: backend_requests(backend, "session", "remove"))
    assert removed["sessionid"] == vid and removed["roomid"] == "room1", removed
    await gw.expect_nothing()


@run
async def test_virtual_session_with_actor_is_announced_as_room_member(server, backend):
    alice = await connect_user(server, backend, "alice", "room1")
    gw = await connect_internal(server, backend, features=["internal-incall"])
    options = {"actorId": "+4912345", "actorType": "phones"}
    joined = await add_virtual(gw, alice, "room1", "sip-1", userid="phone", options=options)
    vid = joined["sessionid"]
    # The client reports in-call itself: nothing is assumed (0 is left out).
    (join,) = await wait_for(lambda: [r["room"] for r in backend.requests_of("room")
                                      if r["room"].get("sessionid") == vid])
    assert join == {"version": "1.0", "roomid": "room1", "userid": "phone", "sessionid": vid,
                    "actorid": "+4912345", "actortype": "phones"}
    assert backend_requests(backend, "session", "add") == []

    # The owner's end takes its participants along.
    await gw.send({"type": "bye", "bye": {}})
    left = await recv_event(alice, "room", "leave")
    assert left["leave"] == [vid]
    (leave,) = await wait_for(lambda: [r["room"] for r in backend.requests_of("room")
                                       if r["room"].get("action") == "leave"])
    assert leave == {"version": "1.0", "roomid": "room1", "action": "leave", "userid": "phone", "sessionid": vid,
                     "actorid": "+4912345", "actortype": "phones"}


@run
async def test_backend_refusal_leaves_no_virtual_session(server, backend):
    alice = await connect_user(server, backend, "alice", "room1")
    gw = await connect_internal(server, backend)

    def refuse(req):
        return {"type": "error", "error": {"code": "not_allowed", "message": "Actor may not join."}}
    default_room = backend.handlers["room"]
    backend.handlers["room"] = refuse
    request_id = await internal(gw, "addsession", {"sessionid": "sip-1", "roomid": "room1",
                                                   "options": {"actorId": "a", "actorType": "phones"}})
    msg = await gw.recv()
    assert msg == {"id": request_id, "type": "error",
                   "error": {"code": "add_failed", "message": "Actor may not join."}}, msg
    backend.handlers["room"] = default_room
    # A room that does not exist here is no place for a participant.
    await internal(gw, "addsession", {"sessionid": "sip-2", "roomid": "elsewhere"})
    await alice.expect_nothing()
    await gw.expect_nothing()
    stats = json.loads(request(server.port, "GET", "/api/v1/stats").body)
    assert stats["sessions"] == 2, stats


@run
async def test_backend_failure_on_remove_is_answered_and_the_session_is_gone(server, backend):
    alice = await connect_user(server, backend, "alice", "room1")
    gw = await connect_internal(server, backend)
    vid = (await add_virtual(gw, alice, "room1", "sip-1"))["sessionid"]
    await wait_for(lambda: backend_requests(backend, "session", "add"))

    def refuse_remove(req):
        return {"type": "error", "error": {"code": "no_such_session", "message": "Unknown session."}}
    backend.handlers["session"] = refuse_remove
    request_id = await internal(gw, "removesession", {"sessionid": "sip-1", "roomid": "room1"})
    assert (await recv_event(alice, "room", "leave"))["leave"] == [vid]
    msg = await gw.recv_type("error")
    assert msg == {"id": request_id, "type": "error",
                   "error": {"code": "remove_failed", "message": "Unknown session."}}, msg
    # Gone anyway: it can be neither updated nor removed again.
    await internal(gw, "removesession", {"sessionid": "sip-1", "roomid": "room1"})
    await gw.expect_nothing()
    assert len(backend_requests(backend, "session", "remove")) == 1


@run
async def test_messages_for_virtual_sessions_reach_their_owner(server, backend):
    alice = await connect_user(server, backend, "alice", "room1")
    gw = await connect_internal(server, backend)
    vid = (await add_virtual(gw, alice, "room1", "sip-1", userid="phone"))["sessionid"]
    await wait_for(lambda: backend_requests(backend, "session", "add"))

    await alice.message({"type": "session", "sessionid": vid}, {"text": "hello phone"})
    msg = await gw.recv_type("message")
    assert msg["message"]["recipient"] == {"type": "session", "sessionid": "sip-1", "userid": "phone"}, msg
    assert msg["message"]["sender"]["sessionid"] == alice.session_id
    assert msg["message"]["data"] == {"text": "hello phone"}

    # Sent away by the backend: the owner is asked to hang up.
    r = post_signed(server, backend, "room1", {"type": "disinvite",
                                               "disinvite": {"userids": [], "sessionids": [vid], "alluserids": []}})
    assert r.status == 200, r.body
    msg = await gw.recv_type("control")
    assert msg["control"]["recipient"] == {"type": "session", "sessionid": "sip-1", "userid": "phone"}, msg
    assert msg["control"]["data"] == {"type": "hangup", "hangup": {"reason": "disinvited"}}


@run
async def test_internal_messages_of_others_are_ignored(server, backend):
    alice = await connect_user(server, backend, "alice", "room1")
    gw = await connect_internal(server, backend)
    other = await connect_internal(server, backend)
    vid = (await add_virtual(gw, alice, "room1", "sip-1"))["sessionid"]

    # A participant's session cannot add virtual sessions.
    await internal(alice, "addsession", {"sessionid": "sip-x", "roomid": "room1"})
    await wait_for(lambda: "Ignore internal message" in server.log())
    # Another internal client cannot touch this client's participants.
    await internal(other, "updatesession", {"sessionid": "sip-1", "roomid": "room1", "flags": 7})
    await internal(other, "removesession", {"sessionid": "sip-1", "roomid": "room1"})
    # Nor by naming the public id.
    await internal(other, "removesession", {"sessionid": vid, "roomid": "room1"})
    await other.expect_nothing()
    while True:
        try:
            event = await recv_event(alice, "room", "leave", timeout=0.5)
        except asyncio.TimeoutError:
            break
        assert vid not in event["leave"], event
    # The owner still can.
    await internal(gw, "removesession", {"sessionid": "sip-1", "roomid": "room1"})
    assert (await recv_event(alice, "room", "leave"))["leave"] == [vid]


@run
async def test_internal_in_call_and_dialout_status(server, backend):
    alice = await connect_user(server, backend, "alice", "12")
    gw = await connect_internal(server, backend)
    assert (await gw.join("12"))["room"]["roomid"] == "12"
    # Its in-call value (negative counts as 0) shows in the participants.
    await internal(gw, "incall", {"incall": -1})
    update = await recv_participants(alice, lambda users: (virtual_entry(users, gw.session_id) or {}).get("inCall")
                                     == 0)
    assert virtual_entry(update["users"], gw.session_id)["internal"] is True

    status = {"callid": "call-1", "status": "ringing"}
    await internal(gw, "dialout", {"type": "status", "roomid": "12", "status": status})
    msg = await alice.recv_type("transient")
    assert msg["transient"]["type"] == "set" and msg["transient"]["key"] == "callstatus_call-1", msg
    assert msg["transient"]["value"] == status
    # The status of an ended call goes away by itself.
    ended = {"callid": "call-1", "status": "cleared", "cause": "hangup"}
    await internal(gw, "dialout", {"type": "status", "roomid": "12", "status": ended})
    msg = await alice.recv_type("transient")
    assert msg["transient"]["value"] == ended, msg
    msg = await alice.recv_type("transient", timeout=10)
    assert msg["transient"]["type"] == "remove" and msg["transient"]["key"] == "callstatus_call-1", msg

    # Other dial-out messages reach the room's participants.
    error = {"code": "number_busy", "message": "The line is busy."}
    await internal(gw, "dialout", {"type": "error", "roomid": "12", "error": error})
    msg = await alice.recv_type("dialout")
    assert msg["dialout"] == {"type": "error", "error": error}, msg


# ---------------------------------------------------------------------------
# Dial-out.

def dialout_server(tmpdir_path, backend):
    return SignalingServer(tmpdir_path, backend, extra="[clients]\ndialouttimeout = 1\n", name="dialout")


async def post_dialout(server, backend, room="12", number="+4912345"):
    payload = {"type": "dialout", "dialout": {"number": number, "options": {"caller": "x"}}}
    return await asyncio.to_thread(post_signed, server, backend, room, payload)


async def answer_dialout(gw, reply):
    msg = await gw.recv_type("internal")
    assert msg["internal"]["type"] == "dialout", msg
    assert len(msg["id"]) == 32, msg
    if reply is not None:
        await gw.send({"id": msg["id"], "type": "internal", "internal": {"type": "dialout", "dialout": reply}})
    return msg


def test_dialout(tmpdir_path, backend):
    server = dialout_server(tmpdir_path, backend)
    try:
        @run
        async def check():
            # Without an internal client that offers dial-out, nobody can call.
            plain = await connect_internal(server, backend)
            r = await post_dialout(server, backend)
            assert r.status == 404, r.body
            assert r.json()["dialout"]["error"]["code"] == "no_client_available"

            gw = await Client.connect(server.ws_url)
            assert (await internal_hello(gw, backend.url, ["start-dialout"]))["type"] == "hello"
            info = json.loads(request(server.port, "GET", "/api/v1/serverinfo").body)
            (entry,) = info["dialout"]
            assert entry["sessionid"] == gw.session_id and entry["connected"] is True, entry
            assert entry["features"] == ["start-dialout"] and entry["address"] == "127.0.0.1", entry
            assert entry["useragent"].startswith("Python/") and entry["version"], entry

            cases = [
                ({"type": "status", "status": {"callid": "call-1", "status": "accepted"}},
                 200, {"type": "dialout", "dialout": {"callid": "call-1"}}),
                ({"type": "error", "error": {"code": "number_invalid", "message": "No such number."}},
                 502, {"type": "dialout", "dialout": {"error": {"code": "number_invalid",
                                                                "message": "No such number."}}}),
                (None, 502, {"type": "dialout", "dialout": {"error": {
                    "code": "timeout", "message": "Timeout while waiting for dialout to start."}}}),
            ]
            for reply, status, body in cases:
                posted = asyncio.ensure_future(post_dialout(server, backend))
                request_msg = await answer_dialout(gw, reply)
                assert request_msg["internal"]["dialout"] == {
                    "roomid": "12", "backend": backend.url,
                    "request": {"number": "+4912345", "options": {"caller": "x"}}}, request_msg
                r = await posted
                assert (r.status, r.json()) == (status, body), (reply, r.status, r.body)
            # Only the client that offers dial-out was asked.
            await plain.expect_nothing()

            # A client that lost its connection takes no calls.
            await gw.close()
            await wait_for(lambda: json.loads(request(server.port, "GET", "/api/v1/serverinfo").body)
                           ["dialout"][0]["connected"] is False)
            r = await post_dialout(server, backend)
            assert r.status == 404, r.body
        check()
    finally:
        server.stop()
