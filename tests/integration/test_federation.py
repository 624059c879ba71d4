"""Federation end to end: a participant of one installation (server A with
its backend) joins a room of another installation (server B with its own
backend and secret). A relays both ways with session and room ids
rewritten, reconnects and resumes when the connection to B breaks or B
restarts, and closes the remote session when the participant leaves.
Failing and hostile remote servers only ever reach the participant as
clear errors."""

import asyncio
import json
import socket
import time

import pytest
from aiohttp import web

from conftest import free_port
from fake_backend import FakeBackend
from signaling import Client, SignalingServer, TokenSigner, run
from test_backend_api import post_signed

FEDERATION_EXTRA = """
[federation]
timeout = 2
"""


class Recorder(Client):
    """A client that remembers everything it received."""

    def __init__(self, ws):
        super().__init__(ws)
        self.received = []

    async def recv(self, timeout=5.0):
        msg = await super().recv(timeout)
        self.received.append(msg)
        return msg

    def seen(self, text):
        """The received messages that contain the text."""
        return [m for m in self.received if text in json.dumps(m)]


async def recv_event(client, target, kind, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        msg = await client.recv_type("event", max(0.01, deadline - time.monotonic()))
        if msg["event"]["target"] == target and msg["event"]["type"] == kind:
            return msg["event"]


async def recv_until(client, predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        msg = await client.recv(max(0.01, deadline - time.monotonic()))
        if predicate(msg):
            return msg


async def joined_id(client, userid):
    """The session id of the user's next join that the client sees."""
    while True:
        ev = await recv_event(client, "room", "join")
        ids = [e["sessionid"] for e in ev["join"] if e["userid"] == userid]
        if ids:
            return ids[0]


async def drain(client, timeout=0.3):
    while True:
        try:
            await client.recv(timeout)
        except asyncio.TimeoutError:
            return


class Installations:
    """Two installations: A (the participant's) and B (the room's)."""

    def __init__(self, tmpdir):
        self.tmpdir = tmpdir
        self.backend_a = FakeBackend(secret="secret-of-a")
        self.backend_b = FakeBackend(secret="secret-of-b")
        self.signer = TokenSigner()
        self.backend_b.features = ["federation-v2"]
        self.backend_b.config["hello-v2-token-key"] = self.signer.public_pem
        # Room properties that do not repeat the room id, so that a room id
        # a client sees can only come from the relay.
        self.backend_b.handlers["room"] = lambda req: {"type": "room", "room": {
            "version": "1.0", "roomid": req["room"]["roomid"], "properties": {"name": "The room"}}}
        self.server_b = SignalingServer(tmpdir, self.backend_b, name="server-b")
        self.server_a = SignalingServer(tmpdir, self.backend_a, extra=FEDERATION_EXTRA, name="server-a")

    def restart_b(self):
        port = self.server_b.port
        self.server_b.stop()
        self.server_b = SignalingServer(self.tmpdir, self.backend_b, name="server-b2", port=port)

    def token(self, sub="alice", lifetime=300, signer=None):
        now = int(time.time())
        return (signer or self.signer).token({"iss": self.backend_b.url, "sub": sub, "iat": now,
                                              "exp": now + lifetime, "userdata": {"displayname": "Alice"}})

    def federation(self, token=None, signaling=None, roomid="remote-room"):
        f = {"signaling": signaling or "http://127.0.0.1:%d/" % self.server_b.port, "url": self.backend_b.url,
             "token": token or self.token()}
        if roomid:
            f["roomid"] = roomid
        return f

    def stop(self):
        for s in (self.server_a, self.server_b):
            s.stop()
        self.backend_a.stop()
        self.backend_b.stop()


@pytest.fixture
def inst(tmpdir_path):
    i = Installations(tmpdir_path)
    yield i
    i.stop()


async def connect(server, backend, userid):
    c = await Recorder.connect(server.ws_url)
    assert (await c.hello_v1(backend.url, userid))["type"] == "hello"
    return c


async def join_federated(alice, federation, roomid="local-room", room_session_id="rs-alice"):
    """Sends the federated join and returns its id."""
    return await alice.send({"type": "room", "room": {"roomid": roomid, "sessionid": room_session_id,
                                                      "federation": federation}})


async def federated_pair(inst):
    """Bob in room "remote-room" on B, Alice joined to it from A as
    "local-room". Returns alice, bob and Alice's session id on B."""
    bob = await connect(inst.server_b, inst.backend_b, "bob")
    assert (await bob.join("remote-room", "rs-bob"))["room"]["roomid"] == "remote-room"
    await recv_event(bob, "room", "join")
    alice = await connect(inst.server_a, inst.backend_a, "alice")
    rid = await join_federated(alice, inst.federation())
    answer = await alice.recv_type("room")
    assert answer["id"] == rid and answer["room"]["roomid"] == "local-room", answer
    ev = await recv_event(bob, "room", "join")
    remote = [e for e in ev["join"] if e["userid"] == "alice"]
    assert remote and remote[0]["federated"] is True, ev
    return alice, bob, remote[0]["sessionid"]


@run
async def test_federated_room_relays_both_ways(inst):
    alice, bob, alice_remote = await federated_pair(inst)
    assert alice_remote != alice.session_id

    # Alice sees herself under her own id among the room's members.
    ids = set()
    while not {alice.session_id, bob.session_id} <= ids:
        ev = await recv_event(alice, "room", "join")
        ids |= {e["sessionid"] for e in ev["join"]}

    # The remote backend was asked about the room with Alice's room session
    # id; her own backend was asked nothing about rooms.
    assert [r["room"]["sessionid"] for r in inst.backend_b.requests_of("room")] == ["rs-bob", "rs-alice"]
    assert inst.backend_a.requests_of("room") == []

    # Messages both ways.
    await alice.message({"type": "session", "sessionid": bob.session_id}, {"text": "hi bob"})
    msg = await bob.recv_type("message")
    assert msg["message"]["sender"]["sessionid"] == alice_remote
    assert msg["message"]["data"] == {"text": "hi bob"}
    await bob.message({"type": "session", "sessionid": alice_remote}, {"text": "hi alice"})
    msg = await alice.recv_type("message")
    assert msg["message"]["sender"] == {"type": "session", "sessionid": bob.session_id, "userid": "bob"}
    await bob.message({"type": "room"}, "to the room")
    msg = await alice.recv_type("message")
    assert msg["message"]["data"] == "to the room"

    # Alice's own session data goes out under her remote id and comes back
    # under her local one.
    await alice.send({"type": "transient", "transient": {"type": "set", "key": "sd:" + alice.session_id,
                                                         "value": {"muted": True}}})
    msg = await recv_until(bob, lambda m: m["type"] == "transient" and m["transient"]["type"] == "set")
    assert msg["transient"]["key"] == "sd:" + alice_remote
    msg = await recv_until(alice, lambda m: m["type"] == "transient" and m["transient"]["type"] == "set")
    assert msg["transient"]["key"] == "sd:" + alice.session_id

    # Room events of the remote backend: participants with Alice's remote
    # session, chat with actors of both installations.
    r = post_signed(inst.server_b, inst.backend_b, "remote-room", {"type": "incall", "incall": {"incall": 7, "changed": [
        {"sessionId": "rs-alice", "inCall": 7, "actorType": "federated_users",
         "actorId": "alice@" + inst.backend_a.url[len("http://"):-1]},
        {"sessionId": "rs-bob", "inCall": 7, "actorType": "users", "actorId": "bob"}]}})
    assert r.status == 200, r.body
    ev = await recv_event(alice, "participants", "update")
    assert ev["update"]["roomid"] == "local-room"
    entries = {u["sessionId"]: u for u in ev["update"].get("changed", []) + ev["update"].get("users", [])}
    assert entries[alice.session_id]["actorType"] == "users" and entries[alice.session_id]["actorId"] == "alice"
    assert entries[bob.session_id]["actorType"] == "federated_users"
    assert entries[bob.session_id]["actorId"] == "bob@" + inst.backend_b.url[len("http://"):-1]
    comment = {"actorType": "users", "actorId": "bob", "token": "remote-room", "message": "hello {mention-call1}",
               "messageParameters": {"mention-call1": {"type": "call", "id": "remote-room"}}}
    r = post_signed(inst.server_b, inst.backend_b, "remote-room",
                    {"type": "message", "message": {"data": {"type": "chat", "chat": {"comment": comment}}}})
    assert r.status == 200, r.body
    ev = await recv_event(alice, "room", "message")
    got = ev["message"]["data"]["chat"]["comment"]
    assert ev["message"]["roomid"] == "local-room"
    assert got["token"] == "local-room" and got["messageParameters"]["mention-call1"]["id"] == "local-room"
    assert got["actorType"] == "federated_users" and got["actorId"].startswith("bob@127.0.0.1:")

    # Neither side saw the other's ids of Alice or of the room.
    await drain(alice)
    await drain(bob)
    assert not alice.seen(alice_remote) and not alice.seen("remote-room")
    assert not bob.seen(alice.session_id) and not bob.seen("local-room")

    # Alice's own backend hears every 10 seconds that she is in the room.
    deadline = time.monotonic() + 15
    while not inst.backend_a.requests_of("ping"):
        assert time.monotonic() < deadline, "no ping for the federated session"
        await asyncio.sleep(0.2)
    ping = inst.backend_a.requests_of("ping")[0]["ping"]
    assert ping["roomid"] == "remote-room"
    assert ping["entries"] == [{"userid": "alice", "sessionid": "rs-alice"}], ping


@run
async def test_leaving_closes_the_remote_session(inst):
    alice, bob, alice_remote = await federated_pair(inst)
    await drain(alice)
    rid = await alice.send({"type": "room", "room": {"roomid": ""}})
    answer = await alice.recv_type("room")
    assert answer == {"id": rid, "type": "room", "room": {"roomid": ""}}, answer
    ev = await recv_event(bob, "room", "leave")
    assert ev["leave"] == [alice_remote]
    # The remote session is gone: B told its backend.
    deadline = time.monotonic() + 5
    while not [r for r in inst.backend_b.requests_of("room") if r["room"].get("action") == "leave"]:
        assert time.monotonic() < deadline, "B did not tell its backend that Alice left"
        await asyncio.sleep(0.05)
    # Alice is served locally again: a local room joins through her backend.
    assert (await alice.join("local-2", "rs-alice-2"))["room"]["roomid"] == "local-2"
    assert [r["room"]["roomid"] for r in inst.backend_a.requests_of("room")] == ["local-2"]


@run
async def test_another_room_of_the_same_server_reuses_the_connection(inst):
    alice, bob, alice_remote = await federated_pair(inst)
    carol = await connect(inst.server_b, inst.backend_b, "carol")
    assert (await carol.join("remote-room-2", "rs-carol"))["room"]["roomid"] == "remote-room-2"
    await drain(alice)
    rid = await join_federated(alice, inst.federation(roomid="remote-room-2"), roomid="local-room-2")
    answer = await recv_until(alice, lambda m: m.get("id") == rid)
    assert answer["type"] == "room" and answer["room"]["roomid"] == "local-room-2", answer
    # The same remote session moved: Bob sees it leave, Carol sees it join.
    ev = await recv_event(bob, "room", "leave")
    assert ev["leave"] == [alice_remote]
    assert await joined_id(carol, "alice") == alice_remote
    assert inst.server_a.log().count("Creating federation connection") == 1
    await alice.message({"type": "session", "sessionid": carol.session_id}, "hi carol")
    msg = await carol.recv_type("message")
    assert msg["message"]["sender"]["sessionid"] == alice_remote


@run
async def test_remote_restart_reconnects_and_joins_again(inst):
    alice, bob, alice_remote = await federated_pair(inst)
    await drain(alice)
    await bob.close()
    inst.restart_b()
    ev = await recv_event(alice, "room", "federation_interrupted", timeout=10)
    assert "resumed" not in ev
    # Not resumed ("resumed" false is left out).
    ev = await recv_event(alice, "room", "federation_resumed", timeout=15)
    assert "resumed" not in ev, ev
    # The room is joined again (the answered join carries no id any more).
    answer = await alice.recv_type("room", timeout=10)
    assert answer["room"]["roomid"] == "local-room" and "id" not in answer, answer
    bob = await connect(inst.server_b, inst.backend_b, "bob")
    assert (await bob.join("remote-room", "rs-bob"))["room"]["roomid"] == "remote-room"
    new_remote = await joined_id(bob, "alice")
    await alice.message({"type": "session", "sessionid": bob.session_id}, "after restart")
    msg = await bob.recv_type("message")
    assert msg["message"]["sender"]["sessionid"] == new_remote


class CuttableProxy:
    """A TCP forwarder to B whose connections a test can cut, and which can
    refuse new ones for a while."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.refuse = False
        self.writers = []
        self.server = None
        self.port = None

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def _serve(self, reader, writer):
        if self.refuse:
            writer.close()
            return
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        self.writers += [writer, up_writer]

        async def pipe(src, dst):
            try:
                while data := await src.read(65536):
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                dst.close()

        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

    def cut(self):
        for w in self.writers:
            w.transport.abort()
        self.writers = []

    async def stop(self):
        self.cut()
        self.server.close()
        await self.server.wait_closed()


@run
async def test_lost_connection_resumes_and_delivers_pending_messages(inst):
    proxy = CuttableProxy(inst.server_b.port)
    await proxy.start()
    try:
        bob = await connect(inst.server_b, inst.backend_b, "bob")
        assert (await bob.join("remote-room", "rs-bob"))["room"]["roomid"] == "remote-room"
        alice = await connect(inst.server_a, inst.backend_a, "alice")
        await join_federated(alice, inst.federation(signaling="http://127.0.0.1:%d/" % proxy.port))
        assert (await alice.recv_type("room"))["room"]["roomid"] == "local-room"
        alice_remote = await joined_id(bob, "alice")
        await drain(alice)

        proxy.refuse = True
        proxy.cut()
        await recv_event(alice, "room", "federation_interrupted")
        # Sent while the connection is down: kept for the resume.
        for i in range(3):
            await alice.message({"type": "session", "sessionid": bob.session_id}, {"n": i})
        await asyncio.sleep(0.5)
        proxy.refuse = False
        ev = await recv_event(alice, "room", "federation_resumed", timeout=15)
        assert ev["resumed"] is True
        got = []
        while len(got) < 3:
            msg = await bob.recv_type("message")
            assert msg["message"]["sender"]["sessionid"] == alice_remote
            got.append(msg["message"]["data"]["n"])
        assert got == [0, 1, 2]
        # Resumed, not joined again.
        assert len([r for r in inst.backend_b.requests_of("room") if r["room"]["sessionid"] == "rs-alice"]) == 1
    finally:
        await proxy.stop()


# ---------------------------------------------------------------------------
# Failures.


async def expect_join_error(inst, federation, code, timeout=8.0):
    alice = await connect(inst.server_a, inst.backend_a, "alice")
    rid = await join_federated(alice, federation)
    msg = await recv_until(alice, lambda m: m["type"] == "error", timeout)
    assert msg["id"] == rid and msg["error"]["code"] == code, msg
    # The participant's session is unharmed: a local room still works.
    assert (await alice.join("local-after-error"))["room"]["roomid"] == "local-after-error"
    return msg


@run
async def test_bad_tokens_and_unsupported_remote(inst):
    other = TokenSigner()
    await expect_join_error(inst, inst.federation(token=inst.token(signer=other)), "invalid_token")
    await expect_join_error(inst, inst.federation(token=inst.token(lifetime=-600)), "token_expired")
    await expect_join_error(inst, inst.federation(token="not.a.token"), "invalid_token")
    inst.backend_b.features = []
    # (The capabilities are cached for a minute: a fresh remote backend URL
    # path is not possible with one fake, so restart B to forget them.)
    inst.restart_b()
    await expect_join_error(inst, inst.federation(), "federation_unsupported")
    assert "Received hello error from federated client" in inst.server_a.log()


class FakeRemote:
    """A remote end that misbehaves in a chosen way: "silent" accepts TCP
    and never answers, "http" answers HTTP without upgrading, "noheader"
    upgrades without announcing federation, "hostile" speaks the protocol
    and then sends what it should not."""

    def __init__(self, mode, script=None, after_resume=None):
        self.mode = mode
        self.script = script or []
        self.after_resume = after_resume or []
        self.hellos = []
        self.connections = 0
        self.runner = None
        self.server = None
        self.port = None

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    async def start(self):
        if self.mode == "silent":
            self.server = await asyncio.start_server(self._silent, "127.0.0.1", 0)
            self.port = self.server.sockets[0].getsockname()[1]
            return
        app = web.Application()
        app.router.add_get("/parlix", self._parlix)
        self.runner = web.AppRunner(app, access_log=None)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    async def _silent(self, reader, writer):
        await reader.read()

    async def _parlix(self, request):
        if self.mode == "http":
            return web.Response(text="no WebSocket here")
        ws = web.WebSocketResponse()
        if self.mode != "noheader":
            ws.headers["X-Parlix-Signaling-Features"] = "hello-v2, federation"
        await ws.prepare(request)
        self.connections += 1
        await ws.send_json({"type": "welcome", "welcome": {"version": "1.0", "features": ["federation"]}})
        async for m in ws:
            if m.type != web.WSMsgType.TEXT:
                continue
            msg = json.loads(m.data)
            if msg["type"] == "hello":
                self.hellos.append(msg)
                await ws.send_json({"id": msg["id"], "type": "hello", "hello": {
                    "version": "2.0", "sessionid": "remote-alice", "resumeid": "resume-alice", "userid": "alice"}})
                if msg["hello"].get("resumeid"):
                    for item in self.after_resume:
                        await ws.send_json(item)
            elif msg["type"] == "room" and self.connections == 1:
                await ws.send_json({"id": msg.get("id", ""), "type": "room", "room": {"roomid": msg["room"]["roomid"]}})
                for item in self.script:
                    if isinstance(item, bytes):
                        await ws.send_bytes(item)
                    elif isinstance(item, str):
                        await ws.send_str(item)
                    else:
                        await ws.send_json(item)
        return ws

    async def stop(self):
        if self.server:
            self.server.close()
            await self.server.wait_closed()
        if self.runner:
            await self.runner.cleanup()


@run
async def test_unreachable_and_broken_remotes(inst):
    # Nothing listens.
    msg = await expect_join_error(inst, inst.federation(signaling="http://127.0.0.1:%d/" % free_port()),
                                  "federation_error")
    assert msg["error"]["message"] == "Failed to create federation client."
    assert msg["error"]["details"]["code"] == "network_error"
    for mode, code, detail in (("silent", "federation_error", "timed out"),
                               ("http", "federation_error", "bad handshake"),
                               ("noheader", "federation_unsupported", None)):
        remote = FakeRemote(mode)
        await remote.start()
        try:
            start = time.monotonic()
            msg = await expect_join_error(inst, inst.federation(signaling=remote.url), code)
            if detail:
                assert detail in msg["error"]["details"]["message"], msg
            else:
                assert msg["error"]["message"] == "The target server does not support federation.", msg
            assert time.monotonic() - start < 6
        finally:
            await remote.stop()
    assert "Error creating federation client to" in inst.server_a.log()


@run
async def test_hostile_remote_reaches_only_its_participant(inst):
    carol = await connect(inst.server_a, inst.backend_a, "carol")
    assert (await carol.join("local-room"))["room"]["roomid"] == "local-room"
    await recv_event(carol, "room", "join")
    script = [
        "this is not json",
        b"\x00\x01binary",
        # Ids of another local session and of the participant's own.
        {"type": "event", "event": {"target": "room", "type": "join",
                                    "join": [{"sessionid": carol.session_id, "userid": "fake"}]}},
        {"type": "message", "message": {"sender": {"type": "session", "sessionid": carol.session_id},
                                        "data": {"forged": True}}},
        {"type": "event", "event": {"target": "room", "type": "join",
                                    "join": [{"sessionid": "remote-alice", "userid": "alice"}]}},
        {"type": "event", "event": {"target": "room", "type": "leave", "leave": ["remote-alice"]}},
        # Too large for a federation connection: it is dropped and resumed.
        "x" * 70000,
    ]
    # Once resumed, the remote server ends the session.
    remote = FakeRemote("hostile", script, after_resume=[{"type": "bye", "bye": {"reason": "whatever"}}])
    await remote.start()
    try:
        alice = await connect(inst.server_a, inst.backend_a, "alice")
        federation = inst.federation(signaling=remote.url)
        await join_federated(alice, federation, roomid="fed-room")
        assert (await alice.recv_type("room"))["room"]["roomid"] == "fed-room"
        msg = await alice.recv_type("message")
        assert msg["message"]["data"] == {"forged": True}
        ev = await recv_event(alice, "room", "leave")
        assert ev["leave"] == [alice.session_id]
        await recv_event(alice, "room", "federation_interrupted")
        ev = await recv_event(alice, "room", "federation_resumed", timeout=10)
        assert ev["resumed"] is True
        assert remote.hellos[-1]["hello"]["resumeid"] == "resume-alice"
        assert remote.hellos[0]["hello"]["auth"]["type"] == "federation"
        # A remote bye ends the relay, not the participant's connection.
        msg = await alice.recv_type("error")
        assert msg["error"]["code"] == "federation_error", msg
        assert (await alice.join("local-after-bye"))["room"]["roomid"] == "local-after-bye"
        # The other local session noticed nothing and still works.
        await carol.expect_nothing(0.3)
        assert (await carol.join("another-room"))["room"]["roomid"] == "another-room"
        log = inst.server_a.log()
        assert "Error unmarshalling this is not json" in log
        # The token never reaches the log.
        assert federation["token"][-20:] not in log
    finally:
        await remote.stop()
