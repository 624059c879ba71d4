"""Remote streams between two proxy programs: a publisher on proxy A (with
its own Janus) is received by a subscriber on proxy B (with another Janus).
B connects to A as a client of the proxy protocol, with a token signed by
its own key, and makes A's Janus forward the publisher's media to the
remote publisher in B's Janus. The WebRTC peers are aiortc peers in the
test network namespace (media.py)."""

import asyncio
import os
import time

import pytest
from cryptography.hazmat.primitives import serialization

import test_proxy as tp
from conftest import free_port
from media import Janus, JanusClient, Peer, janus, janus_events_url, netns  # noqa: F401 (fixtures)


@pytest.fixture(scope="module")
def second_janus(netns):  # noqa: F811
    j = Janus(netns)
    try:
        yield j
    finally:
        j.stop()
        j.remove_files()


class RemoteProxy(tp.Proxy):
    """A proxy with its own folder; app and tokens are extra lines of the
    [app] and [tokens] sections."""

    def __init__(self, folder, janus_url, signer, app="", tokens=""):
        os.makedirs(folder, exist_ok=True)
        self.app = app
        self.tokens = tokens
        super().__init__(folder, janus_url, signer)

    def write_config(self, extra=""):
        with open(self.config_path, "w") as f:
            f.write(f"""
[http]
listen = 127.0.0.1:{self.port}
[app]
{self.app}
[mcu]
url = {self.janus_url}
timeout = 5
[tokens]
server1 = {self.key_file}
{self.tokens}
""")

    @property
    def base_url(self):
        return self.url + "/"


def write_key_pair(folder, name):
    """A proxy's own key: the private key for it, the public one for the
    proxies it connects to."""
    signer = tp.Signer(name)
    private = os.path.join(folder, name + "-private.pem")
    public = os.path.join(folder, name + "-public.pem")
    with open(private, "wb") as f:
        f.write(signer.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()))
    with open(public, "w") as f:
        f.write(signer.public_pem())
    return private, public


@pytest.fixture(scope="module")
def proxies(tmp_path_factory, janus, second_janus, netns):  # noqa: F811
    """Proxy A on the first Janus; proxy B on the second, known to A as
    "proxyb"; proxy C on the second Janus too, unknown to A."""
    folder = str(tmp_path_factory.mktemp("proxies"))
    signer = tp.Signer("server1")
    b_private, b_public = write_key_pair(folder, "proxyb")
    c_private, _ = write_key_pair(folder, "proxyc")
    started = []
    try:
        a = RemoteProxy(os.path.join(folder, "a"), janus.url, signer, tokens=f"proxyb = {b_public}")
        started.append(a)
        # Forwarded media reaches B's Janus on the host end of the pair.
        b = RemoteProxy(os.path.join(folder, "b"), second_janus.url, signer,
                        app=f"token_id = proxyb\ntoken_key = {b_private}\nhostname = {netns.host_addr}")
        started.append(b)
        c = RemoteProxy(os.path.join(folder, "c"), second_janus.url, signer,
                        app=f"token_id = proxyc\ntoken_key = {c_private}\nhostname = {netns.host_addr}")
        started.append(c)
        yield signer, a, b, c
    finally:
        for p in started:
            p.stop()


async def session(proxy, signer):
    c = await tp.Client.connect(proxy.ws_url)
    hello = await c.hello(signer.token())
    assert hello["type"] == "hello", hello
    await c.event("update-load")
    return c


def remote_token(signer, publisher_id, issuer=None):
    return signer.token({"iat": int(time.time()), "sub": publisher_id}, issuer=issuer)


async def room_descriptions(url):
    async with JanusClient.connect(url) as client:
        await client.create_session()
        handle = await client.attach()
        data, _ = await client.message(handle, {"request": "list"})
        return [room.get("description") for room in data["list"]]


async def wait_no_room_of(urls, publisher_id, timeout=15):
    """Waits until no Janus has a room of the publisher's streams."""
    deadline = time.monotonic() + timeout
    while True:
        left = {}
        for url in urls:
            rooms = [d for d in await room_descriptions(url) if d and publisher_id in d]
            if rooms:
                left[url] = rooms
        if not left or time.monotonic() > deadline:
            return left
        await asyncio.sleep(0.2)


async def publish(client, peer):
    """A publisher on the proxy of client with the peer's video."""
    created = await client.command(type="create-publisher", sid="s1", streamType="video",
                                   publisherSettings={"bitrate": 500000, "mediatypes": 2})
    assert created["type"] == "command", created
    publisher_id = created["command"]["id"]
    offer = (await peer.offer("video"))["sdp"]
    answer = await client.payload(type="offer", clientId=publisher_id, sid="s1",
                                  payload={"type": "offer", "sdp": offer})
    assert answer["type"] == "payload", answer
    await peer.set_answer(answer["payload"]["payload"]["sdp"])
    await peer.wait_connected()
    return publisher_id


def test_subscriber_on_another_proxy_receives_frames(proxies, janus, second_janus, netns):  # noqa: F811
    signer, a, b, _ = proxies

    async def scenario():
        async with Peer.start(netns) as pub, Peer.start(netns) as sub:
            on_a = await session(a, signer)
            on_b = await session(b, signer)
            publisher_id = await publish(on_a, pub)

            created = await on_b.command(type="create-subscriber", publisherId=publisher_id, streamType="video",
                                         remoteUrl=a.base_url, remoteToken=remote_token(signer, publisher_id))
            assert created["type"] == "command", (created, b.log(), a.log())
            subscriber_id = created["command"]["id"]
            sid = created["command"]["sid"]
            assert tp.UUID.match(subscriber_id), created
            assert "Creating remote subscriber for %s on %s" % (publisher_id, a.base_url) in b.log()

            # A first "requestoffer" joins the stream (the stream id names a
            # renegotiation).
            offer = await on_b.payload(type="requestoffer", clientId=subscriber_id)
            assert offer["type"] == "payload", offer
            answer = await sub.answer_offer(offer["payload"]["payload"]["sdp"])
            answered = await on_b.payload(type="answer", clientId=subscriber_id, sid=sid,
                                          payload={"type": "answer", "sdp": answer["sdp"]})
            assert answered["type"] == "payload", answered
            await sub.wait_connected()
            frames = await sub.wait_frames(count=10, kind="video", timeout=30)
            assert frames >= 10, await sub.stats()
            # B's session on A made A's publisher forward to B's Janus.
            assert "Publishing %s to %s" % (publisher_id, netns.host_addr) in a.log()

            # The last subscriber gone, B stops the forwarding and drops the
            # link to A.
            deleted = await on_b.command(type="delete-subscriber", clientId=subscriber_id)
            assert deleted["command"] == {"id": subscriber_id}, deleted
            assert b.process.wait_log("Remote connection to %s closed" % a.base_url, timeout=15), b.log()
            assert "Unpublished remote %s" % publisher_id in a.log()
            # B's remote publisher room is gone; A keeps the publisher's own.
            assert await wait_no_room_of([second_janus.url], publisher_id) == {}

            deleted = await on_a.command(type="delete-publisher", clientId=publisher_id)
            assert deleted["command"] == {"id": publisher_id}, deleted
            assert await wait_no_room_of([janus.url, second_janus.url], publisher_id) == {}
            await on_a.close()
            await on_b.close()

    asyncio.run(scenario())


def test_origin_publisher_closing_ends_the_remote_subscriber(proxies, janus, second_janus, netns):  # noqa: F811
    signer, a, b, _ = proxies

    async def scenario():
        async with Peer.start(netns) as pub:
            on_a = await session(a, signer)
            on_b = await session(b, signer)
            publisher_id = await publish(on_a, pub)
            created = await on_b.command(type="create-subscriber", publisherId=publisher_id, streamType="video",
                                         remoteUrl=a.base_url, remoteToken=remote_token(signer, publisher_id))
            assert created["type"] == "command", (created, b.log())
            subscriber_id = created["command"]["id"]

            # The origin goes: A tells B, B closes its subscriber and the
            # remote publisher with it.
            await on_a.command(type="delete-publisher", clientId=publisher_id)
            closed = await on_b.event("subscriber-closed", timeout=15)
            assert closed["event"]["clientId"] == subscriber_id, closed
            assert "Remote publisher %s was closed on %s" % (publisher_id, a.base_url) in b.log()
            tp.assert_error(await on_b.command(type="delete-subscriber", clientId=subscriber_id), "unknown_client")
            assert await wait_no_room_of([janus.url, second_janus.url], publisher_id) == {}
            assert b.process.wait_log("Remote connection to %s closed" % a.base_url, timeout=15), b.log()
            await on_a.close()
            await on_b.close()

    asyncio.run(scenario())


def test_remote_subscribers_refused(proxies, netns):  # noqa: F811
    signer, a, b, c = proxies
    other = tp.Signer("server1")  # same issuer, another key

    async def scenario():
        async with Peer.start(netns) as pub:
            on_a = await session(a, signer)
            publisher_id = await publish(on_a, pub)
            unused = "http://127.0.0.1:%d/" % free_port()
            cases = [
                # (proxy, remote url, token, code)
                (b, a.base_url, remote_token(signer, "someone-else"), "auth_failed"),
                (b, a.base_url, remote_token(other, publisher_id), "auth_failed"),
                (b, a.base_url, remote_token(signer, publisher_id, issuer="nobody"), "auth_failed"),
                (b, a.base_url, signer.token({"iat": int(time.time()) - 400, "sub": publisher_id}), "token_expired"),
                # Nothing listens there.
                (b, unused, remote_token(signer, publisher_id), "internal_error"),
                # A does not know C's key.
                (c, a.base_url, remote_token(signer, publisher_id), "auth_failed"),
                # A has no such publisher.
                (b, a.base_url, remote_token(signer, "no-such-publisher"), "unknown_client"),
                # Remote streams are off without a token id.
                (a, b.base_url, remote_token(signer, publisher_id), "unsupported_subscriber"),
            ]
            for proxy, url, token, code in cases:
                on = await session(proxy, signer)
                pid = "no-such-publisher" if code == "unknown_client" else publisher_id
                answer = await on.command(type="create-subscriber", publisherId=pid, streamType="video",
                                          remoteUrl=url, remoteToken=token)
                tp.assert_error(answer, code)
                # The session goes on.
                assert (await on.command(type="delete-subscriber", clientId="x"))["error"]["code"] == "unknown_client"
                await on.close()
            assert "Error connecting to proxy at %s" % unused in b.log()
            assert "Hello connection to %s failed" % a.base_url in c.log()

            # Commands of another proxy name publishers of any session; an
            # unknown one is refused.
            on_b_at_a = await session(a, signer)
            streams = await on_b_at_a.command(type="get-publisher-streams", clientId=publisher_id)
            assert [s["type"] for s in streams["command"]["streams"]] == ["video"], streams
            for kind in ("get-publisher-streams", "publish-remote", "unpublish-remote"):
                tp.assert_error(await on_b_at_a.command(type=kind, clientId="no-such-client"), "unknown_client")
            # A repeated forwarding to the same target is started afresh
            # and answered as the first one.
            target = {"hostname": "127.0.0.1", "port": free_port(), "rtcpPort": free_port()}
            for _ in range(2):
                published = await on_b_at_a.command(type="publish-remote", clientId=publisher_id, **target)
                assert published == {"id": published["id"], "type": "command", "command": {"id": publisher_id}}, \
                    (published, a.log())
            unpublished = await on_b_at_a.command(type="unpublish-remote", clientId=publisher_id, **target)
            assert unpublished["command"] == {"id": publisher_id}, unpublished
            # The second request found the first forwarding, ended it and
            # started it again.
            forwarded = "Publishing %s to 127.0.0.1 (port=%d" % (publisher_id, target["port"])
            assert a.log().count(forwarded) == 2, a.log()
            await on_b_at_a.close()
            await on_a.command(type="delete-publisher", clientId=publisher_id)
            await on_a.close()
        for proxy in (b, c):
            assert proxy.process.proc.poll() is None, proxy.log()

    asyncio.run(scenario())
