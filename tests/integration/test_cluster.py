"""Three servers joined into a cluster over gRPC (static targets) and one
NATS bus: what one server knows about sessions of the others."""

import asyncio
import http.client
import json
import signal
import time

import pytest
import websockets

from conftest import free_port
from media import janus, janus_events_url, netns  # noqa: F401 (fixtures)
from signaling import Client, NatsServer, SignalingServer, assert_error, run


class Cluster:
    """Servers that list each other (and themselves) as gRPC targets."""

    def __init__(self, tmpdir, backend, count=3, extra=""):
        self.nats = NatsServer()
        grpc_ports = [free_port() for _ in range(count)]
        targets = ",".join("127.0.0.1:%d" % p for p in grpc_ports)
        self.servers = []
        try:
            for i, port in enumerate(grpc_ports):
                conf = "[grpc]\nlisten = 127.0.0.1:%d\ntargets = %s\n%s" % (port, targets, extra)
                self.servers.append(SignalingServer(tmpdir, backend, nats_url=self.nats.url, extra=conf,
                                                    name="server%d" % i))
            # Every server has found itself among the targets and checked
            # the others.
            for s in self.servers:
                deadline = time.time() + 10
                while s.log().count("Checked GRPC server id of") < count - 1 or "is this server, removing" not in s.log():
                    assert time.time() < deadline, s.log()
                    time.sleep(0.05)
        except BaseException:
            self.stop()
            raise

    def stop_server(self, server):
        if server in self.servers:
            self.servers.remove(server)
            server.stop()

    def stop(self):
        for s in list(self.servers):
            self.stop_server(s)
        self.nats.stop()


@pytest.fixture
def cluster(tmpdir_path, backend):
    c = Cluster(tmpdir_path, backend)
    yield c
    c.stop()


def get_json(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        assert r.status == 200
        return json.loads(r.read())
    finally:
        conn.close()


def test_serverinfo_lists_the_other_servers(cluster):
    s0 = cluster.servers[0]
    info = get_json(s0.port, "/api/v1/serverinfo")
    grpc = info["grpc"]
    assert len(grpc) == 2
    for entry in grpc:
        assert entry["connected"] is True and entry["version"]
    own = "127.0.0.1:%d" % int(s0.log().split("GRPC target 127.0.0.1:")[1].split(" ")[0])
    assert own not in [e["target"] for e in grpc]


def test_backend_session_limit_holds_across_servers(tmpdir_path, backend):
    cluster = Cluster(tmpdir_path, backend, extra="[b1]\nsessionlimit = 2\n")

    async def scenario():
        s0, s1, s2 = cluster.servers
        a = await Client.connect(s0.ws_url)
        assert (await a.hello_v1(backend.url, "alice"))["type"] == "hello"
        b = await Client.connect(s1.ws_url)
        assert (await b.hello_v1(backend.url, "bob"))["type"] == "hello"
        # Each server alone is below the limit; the cluster is not.
        c = await Client.connect(s2.ws_url)
        msg = await c.hello_v1(backend.url, "carol")
        assert_error(msg, "session_limit_exceeded", msg.get("id"))
        assert "1 sessions connected for %s on " % backend.url in s2.log()
        # A session that leaves makes room anywhere in the cluster.
        await a.send({"type": "bye", "bye": {}})
        await a.recv_type("bye")
        c = await Client.connect(s2.ws_url)
        assert (await c.hello_v1(backend.url, "carol"))["type"] == "hello"

    try:
        run(scenario)()
    finally:
        cluster.stop()


@run
async def test_room_session_id_reconnected_on_another_server(cluster, backend):
    s0, s1, _ = cluster.servers
    a = await Client.connect(s0.ws_url)
    assert (await a.hello_v1(backend.url, "alice"))["type"] == "hello"
    assert (await a.join("room1", "room-session-1"))["room"]["roomid"] == "room1"
    # The same room session joins through another server: the old session
    # is told why and closed by the server that holds it.
    b = await Client.connect(s1.ws_url)
    assert (await b.hello_v1(backend.url, "alice"))["type"] == "hello"
    assert (await b.join("room1", "room-session-1"))["room"]["roomid"] == "room1"
    bye = await a.recv_type("bye")
    assert bye["bye"]["reason"] == "room_session_reconnected"
    assert "Lookup session id for room session id room-session-1" in s0.log()
    assert "Closing session %s because same room session room-session-1 connected" % a.session_id in s0.log()
    # A room session id that nobody has is only looked up: nobody is sent
    # away.
    c = await Client.connect(s1.ws_url)
    assert (await c.hello_v1(backend.url, "carol"))["type"] == "hello"
    assert (await c.join("room1", "room-session-2"))["room"]["roomid"] == "room1"
    for s in (s0, cluster.servers[2]):
        assert "Lookup session id for room session id room-session-2" in s.log()
    while True:
        msg = await b.recv(1.0)
        assert msg["type"] == "event", msg
        if msg["event"]["type"] == "join" and msg["event"]["join"][0]["sessionid"] == c.session_id:
            break
    await b.message({"type": "session", "sessionid": c.session_id}, "still here")
    assert (await c.recv_type("message"))["message"]["data"] == "still here"


@run
async def test_session_resumed_on_another_server(cluster, backend):
    s0, s1, s2 = cluster.servers
    a = await Client.connect(s0.ws_url)
    assert (await a.hello_v1(backend.url, "alice"))["type"] == "hello"
    b = await Client.connect(s2.ws_url)
    assert (await b.hello_v1(backend.url, "bob"))["type"] == "hello"
    session_id, resume_id = a.session_id, a.resume_id
    await a.close()
    # A message sent while the session has no connection waits for it.
    await b.message({"type": "session", "sessionid": session_id}, "while away")

    # The client comes back through another server: same session.
    moved = await Client.connect(s1.ws_url)
    moved.resume_id = resume_id
    hello = await moved.resume()
    assert hello["type"] == "hello", hello
    assert hello["hello"]["sessionid"] == session_id and hello["hello"]["resumeid"] == resume_id
    assert "Proxy session %s to " % session_id in s1.log()
    assert (await moved.recv_type("message"))["message"]["data"] == "while away"
    # Messages reach it both ways.
    await b.message({"type": "session", "sessionid": session_id}, "hello again")
    msg = await moved.recv_type("message")
    assert msg["message"]["data"] == "hello again"
    assert msg["message"]["sender"]["sessionid"] == b.session_id
    await moved.message({"type": "session", "sessionid": b.session_id}, "answer")
    msg = await b.recv_type("message")
    assert msg["message"]["data"] == "answer" and msg["message"]["sender"]["sessionid"] == session_id

    # A bye ends the session on the server that holds it.
    await moved.send({"type": "bye", "bye": {}})
    assert (await moved.recv_type("bye"))["type"] == "bye"
    again = await Client.connect(s1.ws_url)
    again.resume_id = resume_id
    assert_error(await again.resume(), "no_such_session", "1")


@run
async def test_resume_right_after_a_proxied_bye_is_answered(cluster, backend):
    # The proxied session's stream ends while the client's connection
    # closes after the bye; a resume on its heels must find a server that
    # still runs and answers it.
    s0, s1, _ = cluster.servers
    for attempt in range(15):
        a = await Client.connect(s0.ws_url)
        assert (await a.hello_v1(backend.url, "alice"))["type"] == "hello"
        await a.close()
        moved = await Client.connect(s1.ws_url)
        moved.resume_id = a.resume_id
        assert (await moved.resume())["type"] == "hello"
        await moved.send({"type": "bye", "bye": {}})
        assert (await moved.recv_type("bye"))["type"] == "bye"
        again = await Client.connect(s1.ws_url)
        again.resume_id = a.resume_id
        assert_error(await again.resume(), "no_such_session", "1")
        await again.close()
    for s in (s0, s1):
        assert "pure virtual" not in s.log() and "terminate called" not in s.log(), s.log()


def entry_of(users, session_id):
    return next((u for u in users if u.get("sessionId") == session_id), None)


@run
async def test_internal_and_virtual_sessions_of_other_servers_are_participants(cluster, backend):
    from test_backend_api import drain, post_signed, recv_event
    from test_internal import connect_internal, internal

    s0, s1, _ = cluster.servers
    alice = await Client.connect(s0.ws_url)
    assert (await alice.hello_v1(backend.url, "alice"))["type"] == "hello"
    assert (await alice.join("12", "rs-alice"))["room"]["roomid"] == "12"
    # An internal client with a phone caller in the same room, on another
    # server.
    gw = await connect_internal(s1, backend, features=["internal-incall"])
    assert (await gw.join("12"))["room"]["roomid"] == "12"
    await internal(gw, "incall", {"incall": 7})
    await internal(gw, "addsession", {"sessionid": "sip-1", "roomid": "12", "incall": 1})
    joined = set()
    while len(joined) < 2:
        event = await recv_event(alice, "room", "join")
        joined.update(e["sessionid"] for e in event["join"] if e["sessionid"] != alice.session_id)
    (phone,) = joined - {gw.session_id}
    await drain(alice)

    def check(users):
        entry = entry_of(users, gw.session_id)
        assert entry is not None, users
        assert entry["internal"] is True and entry["inCall"] == 7 and entry["features"] == ["internal-incall"]
        entry = entry_of(users, phone)
        assert entry is not None, users
        assert entry["virtual"] is True and entry["inCall"] == 1
        assert entry_of(users, alice.session_id)["userId"] == "alice"

    # The backend's in-call list goes to alice through her own server, which
    # asks the other servers for the room's internal and virtual sessions.
    r = post_signed(s0, backend, "12", {"type": "incall", "incall": {"incall": 7, "changed": [
        {"sessionId": "rs-alice", "inCall": 7, "userId": "alice"}], "users": [
        {"sessionId": "rs-alice", "inCall": 7, "userId": "alice"}]}})
    assert r.status == 200
    check((await recv_event(alice, "participants", "update"))["update"]["users"])
    assert "Get internal sessions from 12 on" in s1.log()
    await drain(alice)
    # A session that comes back gets the list from its server alone.
    await alice.close()
    back = await Client.connect(s0.ws_url)
    back.resume_id = alice.resume_id
    assert (await back.resume())["type"] == "hello"
    check((await recv_event(back, "participants", "update"))["update"]["users"])
    # Once the caller hangs up, the other servers no longer list it.
    await internal(gw, "removesession", {"sessionid": "sip-1", "roomid": "12"})
    await recv_event(back, "room", "leave")
    await drain(back)
    await back.close()
    again = await Client.connect(s0.ws_url)
    again.resume_id = alice.resume_id
    assert (await again.resume())["type"] == "hello"
    users = (await recv_event(again, "participants", "update"))["update"]["users"]
    assert entry_of(users, phone) is None and entry_of(users, gw.session_id) is not None, users


@run
async def test_transient_data_of_a_room_held_elsewhere_greets_the_first_member_here(cluster, backend):
    from test_internal import connect_internal

    s0, s1, _ = cluster.servers
    gw = await connect_internal(s1, backend)
    assert (await gw.join("t1"))["room"]["roomid"] == "t1"
    status = {"callid": "c1", "status": "ringing"}
    await gw.send({"type": "transient", "transient": {"type": "set", "key": "callstatus_c1", "value": status}})
    msg = await gw.recv_type("transient")
    assert msg["transient"]["type"] == "set", msg
    # The room is new on this server: its first member gets what the other
    # servers hold.
    carol = await Client.connect(s0.ws_url)
    assert (await carol.hello_v1(backend.url, "carol"))["type"] == "hello"
    assert (await carol.join("t1"))["room"]["roomid"] == "t1"
    msg = await carol.recv_type("transient")
    assert msg["transient"] == {"type": "initial", "data": {"callstatus_c1": status}}, msg
    assert "Received initial transient data" in s0.log()


@run
async def test_offers_are_requested_only_within_one_call_across_servers(tmpdir_path, backend, janus):
    from test_backend_api import drain, post_signed, recv_event

    cluster = Cluster(tmpdir_path, backend, count=2, extra="[mcu]\ntype = janus\nurl = %s\n" % janus.url)
    try:
        s0, s1 = cluster.servers

        async def member(server, user):
            c = await Client.connect(server.ws_url)
            assert (await c.hello_v1(backend.url, user))["type"] == "hello"
            assert (await c.join("media", "rs-" + user))["room"]["roomid"] == "media"
            return c

        alice = await member(s0, "alice")
        dave = await member(s0, "dave")
        bob = await member(s1, "bob")
        # Alice and bob are in the call, dave only in the room.
        in_call = [{"sessionId": "rs-alice", "inCall": 7}, {"sessionId": "rs-bob", "inCall": 7},
                   {"sessionId": "rs-dave", "inCall": 0}]
        r = post_signed(s0, backend, "media", {"type": "incall", "incall": {"incall": 7, "changed": in_call,
                                                                           "users": in_call}})
        assert r.status == 200
        for c in (alice, bob):
            await recv_event(c, "participants", "update")
        await drain(bob)

        # Alice's server says she is in bob's call: bob's request goes on
        # (and waits for a stream she has not published).
        await bob.message({"type": "session", "sessionid": alice.session_id},
                          {"type": "requestoffer", "roomType": "video"})
        deadline = time.time() + 10
        while "Check if session %s is in call media on" % alice.session_id not in s0.log():
            assert time.time() < deadline, s0.log()
            await asyncio.sleep(0.05)
        await bob.expect_nothing(1.0)
        # Dave's server says he is not.
        await bob.message({"type": "session", "sessionid": dave.session_id},
                          {"type": "requestoffer", "roomType": "video"})
        msg = await bob.recv_type("error")
        assert msg["error"] == {"code": "not_allowed", "message": "Not allowed to request offer."}, msg
        assert "Check if session %s is in call media on" % dave.session_id in s0.log()
        log = s1.log()
        assert "Session %s is not in the same call as session %s" % (bob.session_id, dave.session_id) in log
        assert "Session %s is not in the same call as session %s" % (bob.session_id, alice.session_id) not in log
    finally:
        cluster.stop()


@run
async def test_resume_of_an_unknown_session_fails_on_every_server(cluster, backend):
    c = await Client.connect(cluster.servers[1].ws_url)
    c.resume_id = "not-a-resume-id"
    assert_error(await c.resume(), "no_such_session", "1")


@run
async def test_proxied_session_ends_with_the_server_that_holds_it(cluster, backend):
    s0, s1, _ = cluster.servers
    a = await Client.connect(s0.ws_url)
    assert (await a.hello_v1(backend.url, "alice"))["type"] == "hello"
    await a.close()
    moved = await Client.connect(s1.ws_url)
    moved.resume_id = a.resume_id
    assert (await moved.resume())["hello"]["sessionid"] == a.session_id
    # The holding server goes away: the client's connection ends, so that it
    # can say hello anew.
    await asyncio.get_running_loop().run_in_executor(None, cluster.stop_server, s0)
    with pytest.raises(websockets.exceptions.ConnectionClosed):
        while True:
            await moved.recv(10.0)


@pytest.mark.parametrize("interrupted", ["holding", "proxying"])
@pytest.mark.parametrize("peer", ["running", "frozen"])
@run
async def test_interrupt_with_a_proxied_session_stops_promptly(cluster, backend, interrupted, peer):
    # Neither end of a proxied session's stream waits for the other one
    # when its server is interrupted, not even for a peer that hangs.
    s0, s1, _ = cluster.servers
    a = await Client.connect(s0.ws_url)
    assert (await a.hello_v1(backend.url, "alice"))["type"] == "hello"
    await a.close()
    moved = await Client.connect(s1.ws_url)
    moved.resume_id = a.resume_id
    assert (await moved.resume())["hello"]["sessionid"] == a.session_id
    server, other = (s0, s1) if interrupted == "holding" else (s1, s0)
    if peer == "frozen":
        other.process.signal(signal.SIGSTOP)
    try:
        started = time.monotonic()
        server.process.signal(signal.SIGINT)
        code = await asyncio.get_running_loop().run_in_executor(None, server.process.wait, 15.0)
        took = time.monotonic() - started
    finally:
        if peer == "frozen":
            other.process.signal(signal.SIGCONT)
    assert code == 0, server.log()
    assert took < 5, "stopped after %.1f s:\n%s" % (took, server.log())
    assert "Not every task ended" not in server.log(), server.log()
    await moved.close()


def test_targets_from_etcd_follow_servers_that_leave_and_join(tmpdir_path, backend):
    import os
    import subprocess
    from test_failing_services import ETCDCTL, Etcd

    etcd = Etcd(os.path.join(tmpdir_path, "etcd-data"))
    endpoint = "127.0.0.1:%d" % etcd.port
    prefix = "/signaling/grpc/targets/"
    grpc_ports = [free_port(), free_port()]
    servers = []

    def etcdctl(*args):
        subprocess.run([ETCDCTL, "--endpoints", endpoint, *args], check=True, stdout=subprocess.DEVNULL)

    def announce(i):
        etcdctl("put", prefix + "s%d" % i, json.dumps({"address": "127.0.0.1:%d" % grpc_ports[i]}))

    def wait_log(server, text, count=1):
        deadline = time.time() + 10
        while server.log().count(text) < count:
            assert time.time() < deadline, server.log()
            time.sleep(0.05)

    async def hello(server, user):
        c = await Client.connect(server.ws_url)
        return c, await c.hello_v1(backend.url, user)

    async def scenario():
        s0, s1 = servers
        a, msg = await hello(s0, "a")
        assert msg["type"] == "hello"
        b, msg = await hello(s1, "b")
        assert msg["type"] == "hello"
        _, msg = await hello(s0, "c")
        assert_error(msg, "session_limit_exceeded", msg.get("id"))
        # s1 leaves the list: s0 counts only its own sessions.
        etcdctl("del", prefix + "s1")
        wait_log(s0, "Removing connection to 127.0.0.1:%d (from %ss1)" % (grpc_ports[1], prefix))
        c, msg = await hello(s0, "c")
        assert msg["type"] == "hello"
        # s1 joins again and is counted again.
        announce(1)
        wait_log(s0, "Adding 127.0.0.1:%d as GRPC target" % grpc_ports[1], 2)
        _, msg = await hello(s0, "d")
        assert_error(msg, "session_limit_exceeded", msg.get("id"))

    try:
        for i, port in enumerate(grpc_ports):
            conf = ("[grpc]\nlisten = 127.0.0.1:%d\ntargettype = etcd\ntargetprefix = %s\n"
                    "[etcd]\nendpoints = %s\n[b1]\nsessionlimit = 2\n" % (port, prefix, endpoint))
            servers.append(SignalingServer(tmpdir_path, backend, extra=conf, name="etcd%d" % i))
        for i in range(2):
            announce(i)
        for s in servers:
            wait_log(s, "is this server, removing")
            wait_log(s, "Checked GRPC server id of")
        info = get_json(servers[0].port, "/api/v1/serverinfo")
        assert [e["target"] for e in info["grpc"]] == ["127.0.0.1:%d" % grpc_ports[1]]
        assert info["etcd"] == {"endpoints": ["http://" + endpoint], "active": endpoint, "connected": True}
        run(scenario)()
    finally:
        for s in servers:
            s.stop()
        etcd.stop()
