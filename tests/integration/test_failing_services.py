"""Services that fail under running servers: nats-server and etcd are killed
in the middle of sessions and started again on the same port (and, for
etcd, the same data directory). Each server keeps serving what does not
need the failed service, logs one clear line when the service goes away and
one when it is back, and recovers by itself; no session is lost."""

import asyncio
import json
import os
import subprocess
import time

import pytest

from conftest import free_port, wait_for_port
from signaling import NATS_SERVER, Client, SignalingServer

ETCD = "/usr/bin/etcd"
ETCDCTL = "/usr/bin/etcdctl"


def wait_until(condition, timeout, what):
    """Bounded wait for a condition; fails with what was expected."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    assert condition(), "timed out waiting for " + what


class Restartable:
    """A service on a fixed loopback port that can be killed (SIGKILL, no
    goodbye to its clients) and started again on the same port."""

    def __init__(self):
        self.proc = None
        self.start()

    def args(self):
        raise NotImplementedError

    def start(self):
        self.proc = subprocess.Popen(self.args(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(self.port, timeout=20):
            self.stop()
            raise RuntimeError("%s did not start" % self.args()[0])

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Nats(Restartable):
    def __init__(self):
        self.port = free_port()
        super().__init__()

    def args(self):
        return [NATS_SERVER, "-a", "127.0.0.1", "-p", str(self.port)]

    @property
    def url(self):
        return "nats://127.0.0.1:%d" % self.port


class Etcd(Restartable):
    def __init__(self, datadir):
        self.port = free_port()
        self.peer_port = free_port()
        self.datadir = datadir
        super().__init__()

    def args(self):
        client = "http://127.0.0.1:%d" % self.port
        peer = "http://127.0.0.1:%d" % self.peer_port
        return [ETCD, "--name", "failing-services", "--data-dir", self.datadir,
                "--listen-client-urls", client, "--advertise-client-urls", client,
                "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                "--initial-cluster", "failing-services=" + peer]

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.port

    def put(self, key, value):
        subprocess.run([ETCDCTL, "--endpoints", self.endpoint, "put", key, value],
                       check=True, stdout=subprocess.DEVNULL, timeout=20,
                       env=dict(os.environ, ETCDCTL_API="3"))


def count(server, line):
    return server.log().count(line)


async def expect_message(client, data):
    msg = await client.recv_type("message", timeout=10)
    assert msg["message"]["data"] == data, msg


async def hello_works(ws_url, backend, userid):
    c = await Client.connect(ws_url)
    msg = await c.hello_v1(backend.url, userid)
    assert msg["type"] == "hello", msg
    c.userid = userid
    return c


@pytest.fixture
def nats():
    n = Nats()
    yield n
    n.stop()


@pytest.fixture
def servers_on_nats(tmpdir_path, backend, nats):
    started = []

    def start(name):
        s = SignalingServer(tmpdir_path, backend, nats.url, name=name)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


# Every way a message can travel between the two servers while all is well.
CROSS_SERVER = [
    ("session", lambda to: {"type": "session", "sessionid": to.session_id}),
    ("user", lambda to: {"type": "user", "userid": to.userid}),
    ("room", lambda to: {"type": "room"}),
]


async def cross_server_messages_flow(a, b, tag):
    for kind, recipient in CROSS_SERVER:
        for sender, receiver in ((a, b), (b, a)):
            text = "%s %s %s->%s" % (tag, kind, sender.userid, receiver.userid)
            await sender.message(recipient(receiver), text)
            await expect_message(receiver, text)


def test_nats_server_killed_and_restarted_mid_session(backend, nats, servers_on_nats):
    one = servers_on_nats("one")
    two = servers_on_nats("two")

    async def scenario():
        a = await hello_works(one.ws_url, backend, "alice")
        c = await hello_works(one.ws_url, backend, "carol")
        b = await hello_works(two.ws_url, backend, "bob")
        for client in (a, b):
            await client.join("shared")
        await asyncio.sleep(0.3)
        await cross_server_messages_flow(a, b, "before")

        nats.kill()
        for s in (one, two):
            await asyncio.to_thread(wait_until, lambda: count(s, "NATS client disconnected") >= 1, 20,
                                    "the disconnect line")

        # What needs no bus goes on: new sessions, messages to a session
        # of the same server, sessions that go and resume.
        d = await hello_works(one.ws_url, backend, "dave")
        await a.message({"type": "session", "sessionid": c.session_id}, "local while down")
        await expect_message(c, "local while down")
        await d.message({"type": "session", "sessionid": a.session_id}, "new session while down")
        await expect_message(a, "new session while down")
        await c.close()
        resumed = await Client.connect(one.ws_url)
        resumed.session_id, resumed.resume_id = c.session_id, c.resume_id
        msg = await resumed.resume()
        assert msg["type"] == "hello" and msg["hello"]["sessionid"] == c.session_id, msg
        c = resumed
        await asyncio.sleep(3)  # a few reconnect attempts of the bus client

        nats.start()
        for s in (one, two):
            await asyncio.to_thread(wait_until, lambda: count(s, "NATS client reconnected to") >= 1, 30,
                                    "the reconnect line")
        await asyncio.sleep(0.5)
        await cross_server_messages_flow(a, b, "after")
        # The sessions of before are all still there.
        e = await hello_works(two.ws_url, backend, "erin")
        await e.message({"type": "session", "sessionid": a.session_id}, "to an old session")
        await expect_message(a, "to an old session")
        await a.message({"type": "session", "sessionid": c.session_id}, "to the resumed session")
        await expect_message(c, "to the resumed session")
        for client in (a, b, c, d, e):
            await client.close()

    asyncio.run(scenario())
    for s in (one, two):
        log = s.log()
        # One line per change of state, however long the outage.
        assert log.count("NATS client disconnected") == 1, log
        assert log.count("NATS client reconnected to") == 1, log
        assert "Slow consumer" not in log


def etcd_server_config(port, etcd, prefix):
    return f"""
[http]
listen = 127.0.0.1:{port}
[sessions]
hashkey = 0123456789abcdef0123456789abcdef
blockkey = 0123456789abcdef
[backend]
backendtype = etcd
backendprefix = {prefix}
[etcd]
endpoints = {etcd.endpoint}
[nats]
url = nats://loopback
"""


@pytest.fixture
def etcd(tmpdir_path):
    e = Etcd(os.path.join(tmpdir_path, "etcd-data"))
    yield e
    e.stop()


@pytest.fixture
def second_backend():
    from fake_backend import FakeBackend
    b = FakeBackend(secret="the-second-secret")
    yield b
    b.stop()


def test_etcd_killed_and_restarted_under_etcd_backends(tmpdir_path, run_server, backend, second_backend, etcd):
    prefix = "/signaling/backends/"
    etcd.put(prefix + "one", json.dumps({"url": backend.url, "secret": backend.secret}))
    port = free_port()
    server = run_server(etcd_server_config(port, etcd, prefix))
    assert wait_for_port(port, timeout=20), server.log()
    assert server.wait_log("Added backend %s (from %sone)" % (backend.url, prefix), timeout=20), \
        server.log()
    ws_url = "ws://127.0.0.1:%d/parlix" % port

    async def before():
        a = await hello_works(ws_url, backend, "alice")
        await a.close()

    asyncio.run(before())

    etcd.kill()
    wait_until(lambda: "Error processing watch for " + prefix in server.log(), 30, "the watch error line")

    async def while_down():
        # The backends read before go on serving: new sessions, messages.
        a = await hello_works(ws_url, backend, "alice")
        b = await hello_works(ws_url, backend, "bob")
        await a.message({"type": "session", "sessionid": b.session_id}, "while etcd is down")
        await expect_message(b, "while etcd is down")
        # A backend that etcd does not know yet is refused as before.
        c = await Client.connect(ws_url)
        msg = await c.hello_v1(second_backend.url, "carol")
        assert msg["type"] == "error" and msg["error"]["code"] == "invalid_backend", msg
        await c.close()
        return a, b

    async def scenario():
        a, b = await while_down()
        await asyncio.sleep(3)  # a few failed watches
        await asyncio.to_thread(etcd.start)
        await asyncio.to_thread(etcd.put, prefix + "two",
                                json.dumps({"url": second_backend.url, "secret": second_backend.secret}))
        await asyncio.to_thread(
            wait_until, lambda: "Added backend %s (from %stwo)" % (second_backend.url, prefix)
            in server.log(), 60, "the new backend from the restarted etcd")
        c = await hello_works(ws_url, second_backend, "carol")
        # The sessions of before are still there.
        await b.message({"type": "session", "sessionid": a.session_id}, "after etcd is back")
        await expect_message(a, "after etcd is back")
        for client in (a, b, c):
            await client.close()

    asyncio.run(scenario())
    log = server.log()
    # The outage is named in the retried watch's line, the return by the
    # new watch; gRPC's own logging stays out of the server's log.
    assert "Error processing watch for %s (rpc error: code = 14 desc = " % prefix in log, log
    assert log.count("Watch created for " + prefix) == 2, log
    assert "Removing backend" not in log, log


def test_etcd_down_at_start_up(tmpdir_path, run_server, backend, etcd):
    """A server started while etcd is down serves at once (no backend yet)
    and picks the backends up once etcd is there."""
    prefix = "/signaling/backends/"
    etcd.put(prefix + "one", json.dumps({"url": backend.url, "secret": backend.secret}))
    etcd.kill()
    port = free_port()
    server = run_server(etcd_server_config(port, etcd, prefix))
    assert wait_for_port(port, timeout=20), server.log()
    wait_until(lambda: "etcd client to connect to the cluster, retry in" in server.log()
               or "Could not sync etcd client with the cluster, retry in" in server.log(), 30, "the retry line")
    ws_url = "ws://127.0.0.1:%d/parlix" % port

    async def hello(expect):
        c = await Client.connect(ws_url)
        msg = await c.hello_v1(backend.url, "alice")
        assert msg["type"] == expect, msg
        await c.close()

    asyncio.run(hello("error"))
    etcd.start()
    assert server.wait_log("Added backend %s (from %sone)" % (backend.url, prefix), timeout=60), server.log()
    asyncio.run(hello("hello"))
