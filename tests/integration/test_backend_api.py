"""The backend HTTP API of the signaling server: room notifications seen by
connected clients (on one server and across two servers on one NATS bus),
the guards of the room endpoint, statistics access, metrics, and TURN
credentials accepted by a real TURN server."""

import asyncio
import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import free_port
from fake_backend import FakeBackend, signed_headers
from signaling import ERROR_MESSAGES, Client, NatsServer, SignalingServer, run, server_config


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)


def request(port, method, path, body=None, headers=None, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode("utf-8", "replace"))
    finally:
        conn.close()


def post_room(server, roomid, payload, secret=None, backend_url=None, headers=None):
    body = payload if isinstance(payload, (str, bytes)) else json.dumps(payload)
    if isinstance(body, str):
        body = body.encode()
    h = signed_headers(body, secret) if secret is not None else {"Content-Type": "application/json"}
    if backend_url is not None:
        h["Parlix-Signaling-Backend"] = backend_url
    h.update(headers or {})
    return request(server.port, "POST", "/api/v1/room/" + roomid, body, h)


def post_signed(server, backend, roomid, payload):
    return post_room(server, roomid, payload, secret=backend.secret, backend_url=backend.url)


async def recv_event(client, target, kind, timeout=5.0):
    """Waits for an event of the given target and type, skipping others."""
    deadline = time.monotonic() + timeout
    while True:
        msg = await client.recv_type("event", max(0.01, deadline - time.monotonic()))
        if msg["event"]["target"] == target and msg["event"]["type"] == kind:
            return msg["event"]


async def connect(server, backend, userid):
    c = await Client.connect(server.ws_url)
    assert (await c.hello_v1(backend.url, userid))["type"] == "hello"
    return c


async def join(client, room, room_session_id):
    assert (await client.join(room, room_session_id))["room"]["roomid"] == room
    await recv_event(client, "room", "join")


async def drain(client, timeout=0.3):
    while True:
        try:
            await client.recv(timeout)
        except asyncio.TimeoutError:
            return


# ---------------------------------------------------------------------------
# Room requests through one server.


@run
async def test_invite_disinvite_update_to_users(server, backend):
    alice = await connect(server, backend, "alice")
    bob = await connect(server, backend, "bob")
    carol = await connect(server, backend, "carol")

    r = post_signed(server, backend, "room1", {"type": "invite", "invite": {
        "userids": ["alice"], "alluserids": ["alice", "bob"], "properties": {"name": "Room 1"}}})
    assert r.status == 200 and r.body == "{}"
    assert r.headers["content-type"] == "application/json; charset=utf-8"
    assert r.headers["x-content-type-options"] == "nosniff"
    ev = await recv_event(alice, "roomlist", "invite")
    assert ev["invite"] == {"roomid": "room1", "properties": {"name": "Room 1"}}
    ev = await recv_event(bob, "roomlist", "update")
    assert ev["update"] == {"roomid": "room1", "properties": {"name": "Room 1"}}
    await alice.expect_nothing(0.3)  # invited users get no update
    await carol.expect_nothing(0.3)

    r = post_signed(server, backend, "room1", {"type": "disinvite", "disinvite": {
        "userids": ["bob"], "alluserids": ["alice"], "properties": {"name": "Room 1b"}}})
    assert r.status == 200
    ev = await recv_event(bob, "roomlist", "disinvite")
    assert ev["disinvite"] == {"roomid": "room1", "reason": "disinvited"}
    ev = await recv_event(alice, "roomlist", "update")
    assert ev["update"]["properties"] == {"name": "Room 1b"}

    r = post_signed(server, backend, "room1", {"type": "update", "update": {
        "userids": ["carol"], "properties": {"name": "Room 1c"}}})
    assert r.status == 200
    ev = await recv_event(carol, "roomlist", "update")
    assert ev["update"] == {"roomid": "room1", "properties": {"name": "Room 1c"}}


async def two_members_of_room_42(server, backend):
    """Alice and Bob in room "42" with their room session ids, events read."""
    alice = await connect(server, backend, "alice")
    bob = await connect(server, backend, "bob")
    await join(alice, "42", "rs-alice")
    await join(bob, "42", "rs-bob")
    await drain(alice)
    await drain(bob)
    return alice, bob


@run
async def test_room_members_see_update_message_incall_participants(server, backend):
    alice, bob = await two_members_of_room_42(server, backend)

    # Properties change: members receive the room message.
    r = post_signed(server, backend, "42", {"type": "update", "update": {"properties": {"name": "new"}}})
    assert r.status == 200
    for c in (alice, bob):
        msg = await c.recv_type("room")
        assert msg["room"] == {"roomid": "42", "properties": {"name": "new"}}

    # Chat message data passes unchanged.
    data = {"type": "chat", "chat": {"refresh": True}}
    r = post_signed(server, backend, "42", {"type": "message", "message": {"data": data}})
    assert r.status == 200
    for c in (alice, bob):
        ev = await recv_event(c, "room", "message")
        assert ev["message"] == {"roomid": "42", "data": data}

    # In-call changes reach the members.
    r = post_signed(server, backend, "42", {"type": "incall", "incall": {"incall": 7, "changed": [
        {"sessionId": "rs-alice", "inCall": 7}, {"sessionId": "0", "inCall": 0}]}})
    assert r.status == 200 and r.body == "{}"
    for c in (alice, bob):
        ev = await recv_event(c, "participants", "update")
        assert ev["update"]["roomid"] == "42"

    # Everybody in the call.
    r = post_signed(server, backend, "42", {"type": "incall", "incall": {"incall": 3, "all": True}})
    assert r.status == 200
    ev = await recv_event(bob, "participants", "update")
    assert ev["update"]["all"] is True and ev["update"]["incall"] == 3

    # An in-call request whose participants are all "not in the meeting"
    # publishes nothing.
    await drain(alice)
    r = post_signed(server, backend, "42", {"type": "incall", "incall": {
        "changed": [{"sessionId": "0", "inCall": 1}], "users": [{"sessionId": "0", "inCall": 1}]}})
    assert r.status == 200 and r.body == "{}"
    await alice.expect_nothing(0.5)

    # Bad permission values are logged and skipped.
    r = post_signed(server, backend, "42", {"type": "participants", "participants": {"changed": [
        {"sessionId": "rs-bob", "permissions": ["ok", 3]}, {"sessionId": "rs-alice", "permissions": "all"},
    ]}})
    assert r.status == 200
    log = server.log()
    assert "Received invalid permission at position 1" in log
    assert "Received invalid permissions \"all\"" in log


def participant_ids(update):
    """Session ids of a participants update; clients without special
    features get "changed" merged into "users"."""
    return sorted(u["sessionId"] for u in update.get("changed", []) + update.get("users", []))


@run
async def test_incall_and_participants_map_room_session_ids(server, backend):
    alice, bob = await two_members_of_room_42(server, backend)
    # Room session ids become public session ids; "0" and unknown ids are
    # dropped.
    r = post_signed(server, backend, "42", {"type": "incall", "incall": {"incall": 7, "changed": [
        {"sessionId": "rs-alice", "inCall": 7, "userId": "alice"},
        {"sessionId": "0", "inCall": 0},
        {"sessionId": "rs-unknown", "inCall": 1},
    ], "users": [
        {"sessionId": "rs-alice", "inCall": 7, "userId": "alice"},
        {"sessionId": "rs-bob", "inCall": 0, "userId": "bob"},
    ]}})
    assert r.status == 200 and r.body == "{}"
    for c in (alice, bob):
        ev = await recv_event(c, "participants", "update")
        assert ev["update"]["roomid"] == "42"
        assert participant_ids(ev["update"]) == sorted([alice.session_id, bob.session_id]), ev
    r = post_signed(server, backend, "42", {"type": "participants", "participants": {"changed": [
        {"sessionId": "rs-bob", "permissions": ["publish-audio"], "userId": "bob"},
    ], "users": [{"sessionId": "rs-bob", "userId": "bob"}]}})
    assert r.status == 200
    ev = await recv_event(alice, "participants", "update")
    assert participant_ids(ev["update"]) == [bob.session_id], ev
    assert "permissions" not in json.dumps(ev)


@run
async def test_switchto_and_disinvite_by_room_session(server, backend):
    alice = await connect(server, backend, "alice")
    bob = await connect(server, backend, "bob")
    await join(alice, "7", "rs-a")
    await join(bob, "7", "rs-b")
    await drain(alice)
    await drain(bob)

    # List form.
    r = post_signed(server, backend, "7", {"type": "switchto", "switchto": {
        "roomid": "8", "sessions": ["rs-a", "0", "rs-none"]}})
    assert r.status == 200
    ev = await recv_event(alice, "room", "switchto")
    assert ev["switchto"] == {"roomid": "8"}
    await bob.expect_nothing(0.3)

    # Map form with details.
    r = post_signed(server, backend, "7", {"type": "switchto", "switchto": {
        "roomid": "9", "sessions": {"rs-b": {"reason": "breakout"}}}})
    assert r.status == 200
    ev = await recv_event(bob, "room", "switchto")
    assert ev["switchto"] == {"roomid": "9", "details": {"reason": "breakout"}}

    # Nobody resolves: nothing published, still 200.
    r = post_signed(server, backend, "7", {"type": "switchto", "switchto": {"roomid": "9", "sessions": ["rs-x"]}})
    assert r.status == 200 and r.body == "{}"
    # Undecodable sessions fail the request.
    r = post_signed(server, backend, "7", {"type": "switchto", "switchto": {"roomid": "9", "sessions": [1]}})
    assert r.status == 500 and r.body == "Error while processing"
    assert "Error processing" in server.log()

    # Disinvite by room session id reaches that session.
    r = post_signed(server, backend, "7", {"type": "disinvite", "disinvite": {"sessionids": ["rs-b", "0"]}})
    assert r.status == 200
    ev = await recv_event(bob, "roomlist", "disinvite")
    assert ev["disinvite"] == {"roomid": "7", "reason": "disinvited"}


@run
async def test_burst_of_room_requests_loses_none(server, backend):
    """Hundreds of backend requests for one room in a burst: none is lost on
    the way to the hub (requests that arrive after a newer one of their type
    are ignored by design), and the final "delete" still closes the room."""
    from concurrent.futures import ThreadPoolExecutor

    alice = await connect(server, backend, "alice")
    await join(alice, "9", "rs-a")
    await drain(alice)
    count = 400

    def post(i):
        return post_signed(server, backend, "9", {"type": "incall", "incall": {"incall": i % 8, "all": True}}).status

    loop = asyncio.get_running_loop()
    with ThreadPoolExecutor(16) as pool:
        statuses = await asyncio.gather(*[loop.run_in_executor(pool, post, i) for i in range(count)])
    assert statuses == [200] * count
    r = post_signed(server, backend, "9", {"type": "delete", "delete": {"userids": ["carol"]}})
    assert r.status == 200
    updates = 0
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        msg = await alice.recv(max(0.01, deadline - time.monotonic()))
        if msg["type"] == "event" and msg["event"]["target"] == "participants" and msg["event"]["type"] == "update":
            updates += 1
        if msg["type"] == "room" and msg["room"].get("roomid", "") == "":
            break
    else:
        raise AssertionError("the room was not deleted")
    assert 0 < updates <= count
    assert "Could not apply backend room request" not in server.log()


@run
async def test_delete_closes_room(server, backend):
    alice = await connect(server, backend, "alice")
    carol = await connect(server, backend, "carol")
    await join(alice, "5", "rs-a")
    await drain(alice)
    r = post_signed(server, backend, "5", {"type": "delete", "delete": {"userids": ["carol"]}})
    assert r.status == 200
    msg = await alice.recv_type("room")
    assert msg["room"].get("roomid", "") == ""
    ev = await recv_event(carol, "roomlist", "disinvite")
    assert ev["disinvite"] == {"roomid": "5", "reason": "deleted"}
    deadline = time.time() + 5
    while time.time() < deadline:
        stats = request(server.port, "GET", "/api/v1/stats").json()
        if stats["rooms"] == 0:
            break
        await asyncio.sleep(0.05)
    assert stats["rooms"] == 0


def test_dialout_validation(server, backend):
    cases = [
        ("12", {}, 400, "number_missing"),
        ("12", {"number": "+1"}, 400, "invalid_number"),
        ("12", {"number": "0049123"}, 400, "invalid_number"),
        ("abc", {"number": "+4912345"}, 400, "invalid_roomid"),
        ("12", {"number": "+4912345"}, 404, "no_client_available"),
    ]
    for room, dialout, status, code in cases:
        r = post_signed(server, backend, room, {"type": "dialout", "dialout": dialout})
        assert r.status == status, (room, dialout, r.body)
        body = r.json()
        assert body["type"] == "dialout", body
        assert body["dialout"]["error"] == {"code": code, "message": ERROR_MESSAGES[code]}, body


# ---------------------------------------------------------------------------
# Guards of the room endpoint.


def test_room_guards(tmpdir_path, backend):
    other = FakeBackend(secret="other-secret")
    s = SignalingServer(tmpdir_path, backend, extra=f"""
[backend]
backends = b1, b2
[b2]
urls = {other.url}
secret = {other.secret}
""")
    try:
        payload = json.dumps({"type": "message", "message": {"data": {"x": 1}}}).encode()
        cases = [
            ("unsigned", post_room(s, "r", payload), 403, "Authentication check failed"),
            ("wrong secret", post_room(s, "r", payload, secret="wrong"), 403, "Authentication check failed"),
            ("wrong content type", post_room(s, "r", payload, secret=backend.secret,
                                             headers={"Content-Type": "text/plain"}), 400,
             "Unsupported Content-Type"),
            ("not json", post_room(s, "r", b"not json", secret=backend.secret), 400, "Could not read body"),
            ("unknown type", post_room(s, "r", {"type": "bogus"}, secret=backend.secret), 400,
             "Unsupported request type: bogus"),
            # The named backend decides; another backend's matching secret
            # does not help.
            ("unknown backend url", post_room(s, "r", payload, secret=backend.secret,
                                              backend_url="http://unknown.invalid/"), 403,
             "Authentication check failed"),
            ("secret of other backend", post_room(s, "r", payload, secret=other.secret, backend_url=backend.url),
             403, "Authentication check failed"),
            # Without the header, whichever backend's secret matches.
            ("no header, b1", post_room(s, "r", payload, secret=backend.secret), 200, "{}"),
            ("no header, b2", post_room(s, "r", payload, secret=other.secret), 200, "{}"),
            ("header b2", post_room(s, "r", payload, secret=other.secret, backend_url=other.url), 200, "{}"),
        ]
        for name, r, status, body in cases:
            assert (r.status, r.body) == (status, body), name
            assert r.headers["server"].startswith("quillbank-parlix-signaling/"), name
            assert "X-Parlix-Signaling-Features".lower() in r.headers, name
        assert "Received unsupported content-type: text/plain" in s.log()

        # Size limit: exactly 256 KiB passes the size check (and fails the
        # signature), one byte more is refused.
        for size, status in ((262144, 403), (262145, 413)):
            body = b"{" + b" " * (size - 2) + b"}"
            r = request(s.port, "POST", "/api/v1/room/r", body, {"Content-Type": "application/json"})
            assert r.status == status, size
        assert r.body == "Request entity too large"

        # Chunked body: no length.
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
        conn.putrequest("POST", "/api/v1/room/r")
        conn.putheader("Content-Type", "application/json")
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        conn.send(b"2\r\n{}\r\n0\r\n\r\n")
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (411, b"Length required")
        conn.close()

        # Methods other than POST are refused.
        assert request(s.port, "GET", "/api/v1/room/r").status == 405
    finally:
        s.stop()
        other.stop()


@run
async def test_wrongly_signed_requests_reach_no_room_and_are_delayed(server, backend):
    alice = await connect(server, backend, "alice")
    await join(alice, "3", "rs-a")
    await drain(alice)
    payload = {"type": "message", "message": {"data": "evil"}}
    durations = []
    for _ in range(4):
        start = time.monotonic()
        assert post_room(server, "3", payload, secret="wrong").status == 403
        durations.append(time.monotonic() - start)
    await alice.expect_nothing(0.3)
    # Each failure is delayed longer than the one before (100 ms doubling).
    assert durations[3] > 0.7 and durations[3] > durations[0], durations


# ---------------------------------------------------------------------------
# Across two servers on one NATS bus.


@run
async def test_room_requests_across_two_servers(tmpdir_path, backend):
    nats = NatsServer()
    s1 = SignalingServer(tmpdir_path, backend, nats.url, name="one")
    s2 = SignalingServer(tmpdir_path, backend, nats.url, name="two")
    try:
        alice = await connect(s1, backend, "alice")
        bob = await connect(s2, backend, "bob")
        await join(alice, "77", "rs-a")
        await join(bob, "77", "rs-b")
        await drain(alice)
        await drain(bob)

        # Posted to server one, applied by both servers, seen once each.
        r = post_signed(s1, backend, "77", {"type": "message", "message": {"data": {"n": 1}}})
        assert r.status == 200
        for c in (alice, bob):
            ev = await recv_event(c, "room", "message")
            assert ev["message"]["data"] == {"n": 1}
        r = post_signed(s2, backend, "77", {"type": "update", "update": {"properties": {"p": 2}}})
        assert r.status == 200
        for c in (alice, bob):
            msg = await c.recv_type("room")
            assert msg["room"] == {"roomid": "77", "properties": {"p": 2}}
        r = post_signed(s1, backend, "77", {"type": "incall", "incall": {"incall": 1, "all": True}})
        assert r.status == 200
        for c in (alice, bob):
            ev = await recv_event(c, "participants", "update")
            assert ev["update"]["all"] is True and ev["update"]["incall"] == 1
        # User events reach users on the other server.
        r = post_signed(s1, backend, "88", {"type": "invite", "invite": {"userids": ["bob"], "alluserids": ["bob"]}})
        assert r.status == 200
        ev = await recv_event(bob, "roomlist", "invite")
        assert ev["invite"]["roomid"] == "88"
        await alice.expect_nothing(0.5)
        await bob.expect_nothing(0.5)

        # Serverinfo reports the bus.
        info = request(s1.port, "GET", "/api/v1/serverinfo").json()
        assert info["nats"]["urls"] == [nats.url] and info["nats"]["connected"] is True
    finally:
        s1.stop()
        s2.stop()
        nats.stop()


# ---------------------------------------------------------------------------
# Welcome, statistics, server information, metrics.


def test_welcome_stats_serverinfo(server, backend):
    r = request(server.port, "GET", "/api/v1/welcome")
    assert r.status == 200 and r.headers["content-type"] == "application/json; charset=utf-8"
    assert r.body.endswith("}\n")
    welcome = r.json()
    assert welcome["quillbank-parlix-signaling"] == "Welcome" and welcome["version"]
    assert r.headers["server"] == "quillbank-parlix-signaling/" + welcome["version"]

    r = request(server.port, "GET", "/api/v1/stats")
    assert r.status == 200 and r.headers["x-content-type-options"] == "nosniff"
    assert r.json() == {"rooms": 0, "sessions": 0}
    assert "\n  \"rooms\": 0" in r.body

    r = request(server.port, "GET", "/api/v1/serverinfo")
    assert r.status == 200
    info = r.json()
    assert info["version"] == welcome["version"] and "features" in info
    assert r.headers["x-parlix-signaling-features"] == ", ".join(info["features"])
    assert r.body.startswith("{\n  \"version\"")


def test_stats_access_list_and_reload(tmpdir_path, backend):
    s = SignalingServer(tmpdir_path, backend, extra="[stats]\nallowed_ips = 127.0.0.2\n")
    try:
        assert "Only allowing access to the stats endpoint from 127.0.0.2" in s.log()
        for path in ("/api/v1/stats", "/api/v1/serverinfo", "/metrics"):
            r = request(s.port, "GET", path)
            assert (r.status, r.body) == (403, "Authentication check failed"), path
        # The welcome and TURN endpoints are not guarded by the list.
        assert request(s.port, "GET", "/api/v1/welcome").status == 200

        # Reload with a bad list keeps the old one.
        with open(s.conf, "a") as f:
            f.write("[stats]\nallowed_ips = not-an-ip\n")
        s.process.signal(signal.SIGHUP)
        assert s.process.wait_log("Error parsing allowed stats ips from \"not-an-ip\"")
        assert request(s.port, "GET", "/api/v1/stats").status == 403

        with open(s.conf, "a") as f:
            f.write("[stats]\nallowed_ips = 127.0.0.0/8\n")
        s.process.signal(signal.SIGHUP)
        assert s.process.wait_log("Only allowing access to the stats endpoint from 127.0.0.0/8")
        assert request(s.port, "GET", "/api/v1/stats").status == 200
        assert request(s.port, "GET", "/metrics").status == 200
    finally:
        s.stop()


def test_stats_default_is_loopback_only(server):
    assert "No IPs configured for the stats endpoint, only allowing access from" in server.log()
    # A request forwarded by a trusted proxy (loopback is trusted by
    # default) for an outside client is refused.
    r = request(server.port, "GET", "/api/v1/stats", headers={"X-Real-IP": "198.51.100.7"})
    assert r.status == 403


def test_bad_allowed_list_fails_startup(run_server, backend):
    p = run_server(server_config(free_port(), backend, extra="[stats]\nallowed_ips = 10.0.0.0/99\n"))
    assert p.wait(10) == 1


@pytest.mark.skipif(not shutil.which("promtool"), reason="promtool not installed")
def test_metrics_pass_promtool(server, backend):
    # Create some sessions and rooms so that labelled families have children.
    async def traffic():
        alice = await connect(server, backend, "alice")
        await join(alice, "m1", "rs-m")
        post_signed(server, backend, "m1", {"type": "incall", "incall": {"incall": 1, "all": True}})
        await recv_event(alice, "participants", "update")
    asyncio.run(traffic())
    r = request(server.port, "GET", "/metrics")
    assert r.status == 200
    assert r.headers["content-type"].startswith("text/plain; version=0.0.4")
    assert "signaling_hub_sessions" in r.body
    check = subprocess.run(["promtool", "check", "metrics"], input=r.body.encode(), capture_output=True, timeout=30)
    # promtool exits 1 for lint warnings (naming advice) and 2 for format errors.
    assert check.returncode in (0, 1), check.stderr.decode() + check.stdout.decode()
    assert b"error while linting" not in check.stderr, check.stderr.decode()


# ---------------------------------------------------------------------------
# Profiling handlers.


def test_debug_handlers(tmpdir_path, backend):
    s = SignalingServer(tmpdir_path, backend, extra="[app]\ndebug = true\n")
    try:
        assert "Installing debug handlers in \"/debug/pprof\"" in s.log()
        r = request(s.port, "GET", "/debug/pprof")
        assert r.status == 307 and r.headers["location"] == "/debug/pprof/"
        assert "cmdline" in request(s.port, "GET", "/debug/pprof/").body
        assert "-config" in request(s.port, "GET", "/debug/pprof/cmdline").body
        r = request(s.port, "GET", "/debug/pprof/profile?seconds=1")
        assert r.status == 200 and len(r.body) > 0
        assert request(s.port, "GET", "/debug/pprof/heap").status in (200, 500)
        r = request(s.port, "GET", "/debug/pprof/cmdline", headers={"X-Real-IP": "198.51.100.7"})
        assert r.status == 403
    finally:
        s.stop()


def test_no_debug_handlers_by_default(server):
    assert request(server.port, "GET", "/debug/pprof/").status == 404


# ---------------------------------------------------------------------------
# TURN credentials.


TURN_SECRET = "turn-shared-secret"
TURN_KEY = "turn-api-key"


def turn_server_config(port):
    return f"""
[turn]
apikey = {TURN_KEY}
secret = {TURN_SECRET}
servers = turn:127.0.0.1:{port}?transport=udp, turn:127.0.0.1:{port}?transport=tcp
"""


def test_turn_configuration_failures(run_server, backend):
    base = server_config(free_port(), backend)
    p = run_server(base + "[turn]\nservers = turn:127.0.0.1:3478\nsecret = s\n")
    assert p.wait(10) == 1
    assert "need a TURN API key if TURN servers are configured" in p.log()
    p = run_server(base + "[turn]\nservers = turn:127.0.0.1:3478\napikey = k\n")
    assert p.wait(10) == 1
    assert "need a shared TURN secret if TURN servers are configured" in p.log()


def test_turn_credentials_endpoint(tmpdir_path, backend):
    s = SignalingServer(tmpdir_path, backend, extra=turn_server_config(3478))
    try:
        log = s.log()
        assert "Using configured TURN API key" in log and "Using configured shared TURN secret" in log
        assert 'Adding "turn:127.0.0.1:3478?transport=udp" as TURN server' in log
        cases = [
            ("service=turn", 400, "Invalid service and/or key sent.\n"),
            ("service=stun&key=" + TURN_KEY, 400, "Invalid service and/or key sent.\n"),
            ("service=turn&key=wrong", 403, "Not allowed to access this service.\n"),
        ]
        for query, status, body in cases:
            r = request(s.port, "GET", "/turn/credentials?" + query)
            assert (r.status, r.body) == (status, body), query
        now = int(time.time())
        for query in ("service=turn&key=" + TURN_KEY + "&username=carol", "service=turn&api=" + TURN_KEY):
            r = request(s.port, "GET", "/turn/credentials?" + query)
            assert r.status == 200 and r.body.endswith("\n")
            creds = r.json()
            stamp, user = creds["username"].split(":", 1)
            assert abs(int(stamp) - (now + 86400)) <= 5
            assert user == "carol" if "username" in query else len(user) == 32
            expected = base64.b64encode(hmac.new(TURN_SECRET.encode(), creds["username"].encode(),
                                                 hashlib.sha1).digest()).decode()
            assert creds["password"] == expected and creds["ttl"] == 86400
            assert creds["uris"] == ["turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"]
    finally:
        s.stop()


def test_turn_without_servers(server):
    r = request(server.port, "GET", "/turn/credentials?service=turn&key=")
    assert r.status == 400
    r = request(server.port, "GET", "/turn/credentials?service=turn&key=anything")
    assert r.status == 403


@pytest.mark.skipif(not (shutil.which("turnserver") and shutil.which("turnutils_uclient")),
                    reason="coturn not installed")
def test_turn_credentials_accepted_by_coturn(tmpdir_path, backend):
    turn_port = free_port()
    conf = os.path.join(tmpdir_path, "turnserver.conf")
    with open(conf, "w") as f:
        f.write(f"""
listening-ip=127.0.0.1
relay-ip=127.0.0.1
listening-port={turn_port}
min-port=49152
max-port=65535
use-auth-secret
static-auth-secret={TURN_SECRET}
realm=signaling.test
no-cli
no-tls
no-dtls
allow-loopback-peers
no-multicast-peers
log-file=stdout
simple-log
pidfile={tmpdir_path}/turnserver.pid
userdb={tmpdir_path}/turndb
""")
    turn = subprocess.Popen(["turnserver", "-c", conf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    s = SignalingServer(tmpdir_path, backend, extra=turn_server_config(turn_port))
    try:
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                import socket
                with socket.create_connection(("127.0.0.1", turn_port), timeout=0.2):
                    break
            except OSError:
                time.sleep(0.05)
        r = request(s.port, "GET", "/turn/credentials?service=turn&key=%s&username=alice" % TURN_KEY)
        assert r.status == 200
        creds = r.json()

        def allocate(username, password):
            # -y: the client talks to itself through the relay; -n 1 message.
            cmd = ["turnutils_uclient", "-t", "-y", "-n", "1", "-c", "-u", username, "-w", password,
                   "-p", str(turn_port), "127.0.0.1"]
            return subprocess.run(cmd, capture_output=True, timeout=30)

        ok = allocate(creds["username"], creds["password"])
        out = ok.stdout.decode(errors="replace") + ok.stderr.decode(errors="replace")
        assert ok.returncode == 0, out
        assert re.search(r"tot_recv_msgs=[1-9]", out) and "Total lost packets 0 " in out, out

        bad = allocate(creds["username"], "wrong" + creds["password"])
        out = bad.stdout.decode(errors="replace") + bad.stderr.decode(errors="replace")
        assert bad.returncode != 0 or "error 401" in out or "Unauthorized" in out, out
    finally:
        s.stop()
        turn.terminate()
        try:
            turn.wait(10)
        except subprocess.TimeoutExpired:
            turn.kill()
            turn.wait()
