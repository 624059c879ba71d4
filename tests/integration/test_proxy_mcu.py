"""Media through proxies: signaling servers with [mcu] type "proxy" place
publishers and subscribers on two proxy programs, each in front of its own
real Janus. Real WebRTC peers (aiortc, in the test network namespace)
publish and receive frames: on one server, and across two servers of a
cluster where the subscriber's server only knows the other proxy, which
then pulls the stream from the publisher's proxy."""

import asyncio
import json
import os
import time
import urllib.request

import pytest
from cryptography.hazmat.primitives import serialization

import test_proxy as tp
from conftest import free_port
from media import Janus, Peer, janus, janus_events_url, netns  # noqa: F401 (fixtures)
from signaling import Client, NatsServer, SignalingServer, run
from test_media_hub import feed_candidates, offer, recv_data
from test_proxy_remote import RemoteProxy, write_key_pair


@pytest.fixture(scope="module")
def second_janus(netns):  # noqa: F811
    j = Janus(netns)
    try:
        yield j
    finally:
        j.stop()
        j.remove_files()


class Setup:
    """The server's key pair and two proxies that know it and each other:
    A (country DE) on the first Janus, B (country US) on the second."""

    def __init__(self, folder, janus_url, second_janus_url, host_addr):
        self.folder = folder
        self.signer = tp.Signer("server1")
        self.server_key = os.path.join(folder, "server1-private.pem")
        with open(self.server_key, "wb") as f:
            f.write(self.signer.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                  serialization.NoEncryption()))
        a_private, a_public = write_key_pair(folder, "proxya")
        b_private, b_public = write_key_pair(folder, "proxyb")
        self.proxies = []
        try:
            self.a = RemoteProxy(os.path.join(folder, "a"), janus_url, self.signer,
                                 app=f"country = DE\ntoken_id = proxya\ntoken_key = {a_private}\n"
                                     f"hostname = {host_addr}",
                                 tokens=f"proxyb = {b_public}")
            self.proxies.append(self.a)
            self.b = RemoteProxy(os.path.join(folder, "b"), second_janus_url, self.signer,
                                 app=f"country = US\ntoken_id = proxyb\ntoken_key = {b_private}\n"
                                     f"hostname = {host_addr}",
                                 tokens=f"proxya = {a_public}")
            self.proxies.append(self.b)
        except BaseException:
            self.stop()
            raise

    def mcu(self, *proxies, extra="", country=None):
        """The server's [mcu] for the proxies; with a country, clients from
        127.0.0.1 count as coming from there."""
        urls = " ".join(p.base_url for p in proxies)
        text = (f"[mcu]\ntype = proxy\nurl = {urls}\ntoken_id = server1\ntoken_key = {self.server_key}\n"
                f"proxytimeout = 5\n{extra}\n[app]\nallowsubscribeany = true\n")
        if country:
            text += f"[geoip-overrides]\n127.0.0.1 = {country}\n"
        return text

    def stop(self):
        for p in self.proxies:
            p.stop()


@pytest.fixture(scope="module")
def setup(tmp_path_factory, janus, second_janus, netns):  # noqa: F811
    s = Setup(str(tmp_path_factory.mktemp("proxymcu")), janus.url, second_janus.url, netns.host_addr)
    yield s
    s.stop()


def get_json(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
        return json.loads(r.read())


def get_text(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
        return r.read().decode()


async def until(check, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        await asyncio.sleep(0.1)
    return False


def wait_until(check, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.1)
    return False


async def joined(server, backend, user, room="media"):
    c = await Client.connect(server.ws_url)
    assert (await c.hello_v1(backend.url, user))["type"] == "hello"
    assert (await c.join(room))["room"]["roomid"] == room
    return c


async def publish(client, peer, sid="pub-1"):
    """Publishes the peer's video through the client's server; returns the
    task that feeds the server's candidates to the peer."""
    local = await peer.offer("video")
    await client.message({"type": "session", "sessionid": client.session_id}, offer(local["sdp"], sid=sid))
    answer = await recv_data(client, "answer", timeout=20)
    assert answer["type"] == "message", answer
    await peer.set_answer(answer["message"]["data"]["payload"]["sdp"])
    feeding = asyncio.create_task(feed_candidates(client, peer, "answer"))
    await peer.wait_connected(20)
    return feeding


async def subscribe(client, publisher_id, peer):
    """Requests the publisher's video and answers the offer; returns the
    candidate feeding task."""
    await client.message({"type": "session", "sessionid": publisher_id}, {"type": "requestoffer", "roomType": "video"})
    remote = await recv_data(client, "offer", timeout=30)
    assert remote["type"] == "message", remote
    data = remote["message"]["data"]
    assert data["from"] == publisher_id and data["to"] == client.session_id
    reply = await peer.answer_offer(data["payload"]["sdp"])
    feeding = asyncio.create_task(feed_candidates(client, peer, "offer"))
    await client.message({"type": "session", "sessionid": publisher_id},
                         {"type": "answer", "roomType": "video", "sid": data["sid"],
                          "payload": {"type": "answer", "sdp": reply["sdp"]}})
    return feeding


@run
async def test_frames_through_a_proxy_on_one_server(tmpdir_path, backend, setup, netns):  # noqa: F811
    server = SignalingServer(tmpdir_path, backend, extra=setup.mcu(setup.a, setup.b))
    feeding = []
    try:
        assert wait_until(lambda: server.log().count("Received session ") >= 2), server.log()
        alice = await joined(server, backend, "alice")
        bob = await joined(server, backend, "bob")
        async with Peer.start(netns) as pub, Peer.start(netns) as sub:
            feeding.append(await publish(alice, pub))
            feeding.append(await subscribe(bob, alice.session_id, sub))
            frames = await sub.wait_frames(10, "video", timeout=30)
            assert frames >= 10, (await sub.stats(), server.log()[-3000:])
            info = get_json(server.port, "/api/v1/serverinfo")["sfu"]
            assert info["mode"] == "proxy"
            proxies = {p["url"]: p for p in info["proxies"]}
            assert proxies[setup.a.base_url]["connected"] is True
            assert proxies[setup.a.base_url]["country"] == "DE"
            assert proxies[setup.b.base_url]["country"] == "US"
            assert "remote-streams" in proxies[setup.a.base_url]["features"]
            metrics = get_text(server.port, "/metrics")
            assert 'signaling_mcu_backend_connections{country="DE"} 1' in metrics, metrics
            assert 'signaling_mcu_backend_connections{country="US"} 1' in metrics
            assert 'signaling_mcu_backend_load{url="%s"}' % setup.a.base_url in metrics
            # While the call runs (the proxy reports the publisher closed
            # once the peer is gone).
            assert 'signaling_mcu_publishers{type="video"} 1' in metrics, \
                [l for l in metrics.splitlines() if "signaling_mcu_pub" in l]
    finally:
        for task in feeding:
            task.cancel()
        log = server.log()
        server.stop()
    assert "Using proxy MCU" in log
    assert "Created video publisher" in log
    assert "video subscriber" in log


@run
async def test_frames_cross_two_servers_and_two_proxies(tmpdir_path, backend, setup, netns):  # noqa: F811
    # Server 0 knows proxy A only, server 1 proxy B only: the subscriber on
    # server 1 (a client from the US) finds the publisher through the
    # cluster, reaches A (in DE) over a temporary connection, and is placed
    # on B (in the US), which pulls the stream from A.
    nats = NatsServer()
    grpc_ports = [free_port(), free_port()]
    targets = ",".join("127.0.0.1:%d" % p for p in grpc_ports)
    servers = []
    feeding = []
    try:
        for i, (port, proxy, country) in enumerate(zip(grpc_ports, (setup.a, setup.b), ("DE", "US"))):
            conf = "[grpc]\nlisten = 127.0.0.1:%d\ntargets = %s\n%s" % (port, targets,
                                                                      setup.mcu(proxy, country=country))
            servers.append(SignalingServer(tmpdir_path, backend, nats_url=nats.url, extra=conf, name="server%d" % i))
        s0, s1 = servers
        for s in servers:
            assert wait_until(lambda: "Checked GRPC server id of" in s.log() and "Received session " in s.log()), \
                s.log()
        alice = await joined(s0, backend, "alice")
        bob = await joined(s1, backend, "bob")
        async with Peer.start(netns) as pub, Peer.start(netns) as sub:
            feeding.append(await publish(alice, pub))
            feeding.append(await subscribe(bob, alice.session_id, sub))
            frames = await sub.wait_frames(10, "video", timeout=40)
            assert frames >= 10, (await sub.stats(), s1.log()[-4000:], setup.b.log()[-3000:])
        log1 = s1.log()
        assert "Get video publisher id for session %s" % alice.session_id in s0.log()
        assert "Found publisher id" in log1 and "on proxy %s" % setup.a.base_url in log1, log1
        assert "Created remote video subscriber" in log1 and "(forwarded to %s)" % setup.a.base_url in log1, log1
        assert "Creating remote subscriber for" in setup.b.log()
        # The temporary connection to A only served to find the publisher:
        # B talks to A itself, so it is closed.
        assert wait_until(lambda: "All clients disconnected, closing connection to %s" % setup.a.base_url
                          in s1.log()), s1.log()[-4000:]
        info = get_json(s1.port, "/api/v1/serverinfo")["sfu"]
        assert [p["url"] for p in info["proxies"]] == [setup.b.base_url], info

        # The publisher leaves: the remote subscriber on B is reported closed.
        await alice.close()
        assert wait_until(lambda: "Remote subscriber " in s1.log() and "was closed" in s1.log(), timeout=60), \
            s1.log()[-4000:]
    finally:
        for task in feeding:
            task.cancel()
        for s in servers:
            s.stop()
        nats.stop()


@run
async def test_publishers_go_to_the_proxy_in_the_clients_country(tmpdir_path, backend, setup):
    # Whatever their load, a client from DE publishes on A and one from the
    # US on B; a client from FR (no proxy in FR) goes to A, on its continent.
    for country, want, other in [("DE", setup.a, setup.b), ("US", setup.b, setup.a), ("FR", setup.a, setup.b)]:
        server = SignalingServer(tmpdir_path, backend, name="geo-" + country,
                                 extra=setup.mcu(setup.b, setup.a, country=country))
        try:
            assert await until(lambda: server.log().count("Received session ") >= 2), server.log()
            c = await joined(server, backend, "user-" + country)
            await c.message({"type": "session", "sessionid": c.session_id}, offer(tp.OFFER, sid="g"))
            reply = await recv_data(c, "answer", timeout=20)
            assert reply["type"] == "message", (country, reply, server.log()[-3000:])
            log = server.log()
            assert "Created video publisher" in log
            line = [l for l in log.splitlines() if "Created video publisher" in l][0]
            assert (" on %s for " % want.base_url) in line, (country, line)
            await c.close()
        finally:
            server.stop()


@run
async def test_bad_settings_and_unusable_proxies(tmpdir_path, backend, setup, run_server):
    # Missing token settings stop the server at start.
    for mcu, want in [
        ("[mcu]\ntype = proxy\nurl = %s\n" % setup.a.base_url, "no token id configured"),
        ("[mcu]\ntype = proxy\nurl = %s\ntoken_id = server1\n" % setup.a.base_url, "no token key configured"),
        ("[mcu]\ntype = proxy\ntoken_id = server1\ntoken_key = %s\n" % setup.server_key,
         "no MCU proxy connections configured"),
        ("[mcu]\ntype = proxy\nurltype = foo\ntoken_id = server1\ntoken_key = %s\n" % setup.server_key,
         "unsupported proxy URL type foo"),
    ]:
        p = run_server(tp_server_config(backend, mcu))
        assert p.wait(timeout=20) == 1, p.log()
        assert want in p.log(), p.log()

    # A proxy that refuses the server's token (unknown issuer), one that
    # answers garbage and one that never answers: publishing fails within
    # the time limit with a clear error, and a working proxy next to them
    # keeps serving.
    garbage = await start_garbage_proxy()
    try:
        other_key = os.path.join(tmpdir_path, "other.pem")
        other = tp.Signer("stranger")
        with open(other_key, "wb") as f:
            f.write(other.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                            serialization.NoEncryption()))
        refused = SignalingServer(tmpdir_path, backend, name="refused", extra=(
            "[mcu]\ntype = proxy\nurl = %s %s\ntoken_id = stranger\ntoken_key = %s\nproxytimeout = 1\n"
            % (setup.a.base_url, garbage.url, other_key)))
        try:
            assert await until(lambda: "Hello connection to %s failed" % setup.a.base_url in refused.log()), \
                refused.log()
            alice = await joined(refused, backend, "alice")
            started = time.monotonic()
            await alice.message({"type": "session", "sessionid": alice.session_id},
                                offer(tp.OFFER, sid="x"))
            reply = await recv_data(alice, "answer", timeout=20)
            assert reply["type"] == "error", reply
            assert time.monotonic() - started < 15
            assert "no MCU connection available" in refused.log() or "not connected" in refused.log()
            metrics = get_text(refused.port, "/metrics")
            assert 'signaling_mcu_no_backend_available_total{type="video"} 1' in metrics, metrics
        finally:
            refused.stop()

        # The working proxy with the garbage one next to it: publishing works.
        mixed = SignalingServer(tmpdir_path, backend, name="mixed",
                                extra=setup.mcu(setup.a).replace("url = ", "url = %s " % garbage.url, 1))
        try:
            assert await until(lambda: "Received session " in mixed.log()), mixed.log()
            alice = await joined(mixed, backend, "alice")
            await alice.message({"type": "session", "sessionid": alice.session_id}, offer(tp.OFFER, sid="y"))
            reply = await recv_data(alice, "answer", timeout=20)
            assert reply["type"] == "message", (reply, mixed.log()[-3000:])
            assert "Error unmarshaling" in mixed.log() or "Could not connect to %s" % garbage.url in mixed.log()
        finally:
            mixed.stop()
    finally:
        garbage.close()


def tp_server_config(backend, extra):
    from signaling import server_config
    return server_config(free_port(), backend, extra=extra)


class GarbageProxy:
    """Accepts WebSocket connections on /proxy and answers every message
    with text that is no JSON; never answers a hello properly."""

    def __init__(self, server, port):
        self.server = server
        self.url = "http://127.0.0.1:%d/" % port

    def close(self):
        self.server.close()


async def start_garbage_proxy():
    import websockets

    async def handler(ws, *args):
        async for _ in ws:
            await ws.send("this is not json")

    port = free_port()
    server = await websockets.serve(handler, "127.0.0.1", port)
    return GarbageProxy(server, port)


@run
async def test_proxy_restart_mid_call_drops_its_streams_and_serves_again(tmpdir_path, backend, setup, janus):  # noqa: F811
    # A proxy of its own, restarted on the same port: the server's resume
    # fails ("no_such_session"), so every stream it had there is reported
    # closed, and new streams are placed on it again.
    c = RemoteProxy(os.path.join(setup.folder, "restart"), janus.url, setup.signer, app="country = DE")
    server = None
    try:
        server = SignalingServer(tmpdir_path, backend, name="restart", extra=setup.mcu(c))
        assert await until(lambda: "Received session " in server.log()), server.log()
        alice = await joined(server, backend, "alice")
        me = {"type": "session", "sessionid": alice.session_id}
        await alice.message(me, offer(tp.OFFER, sid="a1"))
        reply = await recv_data(alice, "answer", timeout=20)
        assert reply["type"] == "message", (reply, server.log()[-3000:])
        assert "Created video publisher" in server.log()

        # Killed: the connection is lost and retried; the session id is kept.
        c.process.proc.kill()
        c.process.proc.wait()
        assert await until(lambda: "Error reading from %s" % c.base_url in server.log()
                           or "Could not connect to %s" % c.base_url in server.log()), server.log()[-3000:]
        c.process = tp.Process([tp.PROXY, "-config", c.config_path])
        assert await until(lambda: "could not be resumed on %s, registering new" % c.base_url in server.log(),
                           timeout=40), server.log()[-3000:]
        assert await until(lambda: "Publisher " in server.log() and "was closed" in server.log()), server.log()
        metrics = get_text(server.port, "/metrics")
        assert 'signaling_mcu_publishers{type="video"} 0' in metrics, metrics

        # The proxy serves again.
        await alice.message(me, offer(tp.OFFER, sid="a2"))
        reply = await recv_data(alice, "answer", timeout=20)
        assert reply["type"] == "message", (reply, server.log()[-3000:])
    finally:
        if server:
            server.stop()
        c.stop()


@run
async def test_proxies_listed_in_etcd_come_and_go(tmpdir_path, backend, setup):
    import subprocess
    from test_failing_services import ETCDCTL, Etcd

    etcd = Etcd(os.path.join(tmpdir_path, "etcd-data"))
    server = None
    try:
        mcu = setup.mcu().replace("url = \n", "urltype = etcd\nkeyprefix = /proxies/\n")
        server = SignalingServer(tmpdir_path, backend, name="etcd",
                                 extra=mcu + "[etcd]\nendpoints = %s\n" % etcd.endpoint)
        etcd.put("/proxies/a", json.dumps({"address": setup.a.url}))
        etcd.put("/proxies/bad", "no json")
        want = "Added new connection to %s (from /proxies/a)" % setup.a.base_url
        assert await until(lambda: want in server.log()), server.log()
        assert await until(lambda: "Received session " in server.log()), server.log()
        assert "Could not decode proxy information no json" in server.log()
        # The same address under a second key is refused.
        etcd.put("/proxies/again", json.dumps({"address": setup.a.base_url}))
        assert await until(lambda: "Address %s is already registered for key /proxies/a, ignoring /proxies/again"
                           % setup.a.base_url in server.log()), server.log()

        alice = await joined(server, backend, "alice")
        await alice.message({"type": "session", "sessionid": alice.session_id}, offer(tp.OFFER, sid="e"))
        reply = await recv_data(alice, "answer", timeout=20)
        assert reply["type"] == "message", (reply, server.log()[-3000:])

        # The key goes: the connection closes once its publisher is gone.
        subprocess.run([ETCDCTL, "--endpoints", etcd.endpoint, "del", "/proxies/a"], check=True,
                       stdout=subprocess.DEVNULL, timeout=20, env=dict(os.environ, ETCDCTL_API="3"))
        assert await until(lambda: "Removing connection to %s (from /proxies/a)" % setup.a.base_url
                           in server.log()), server.log()
        assert "Connection to %s is still used by 1 clients, defer closing" % setup.a.base_url in server.log()
        await alice.send({"type": "bye", "bye": {}})
        assert await until(lambda: "All clients disconnected, closing connection to %s" % setup.a.base_url
                           in server.log(), timeout=60), server.log()[-3000:]
    finally:
        if server:
            server.stop()
        etcd.stop()
