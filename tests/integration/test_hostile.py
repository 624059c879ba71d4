"""Hostile and broken clients against the built server: each is dropped or
answered with a clear error, and the other clients go on being served."""

import asyncio
import base64
import os
import resource
import socket
import time

import websockets

from signaling import Client, SignalingServer, assert_error, run


async def still_serves(server, backend, userid="bystander"):
    c = await Client.connect(server.ws_url)
    assert (await c.hello_v1(backend.url, userid))["type"] == "hello"
    await c.close()


def raw_upgrade(port):
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET /parlix HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode()


def test_upgrade_sent_byte_by_byte_and_never_finished(tmpdir_path, backend):
    """A slow client that never finishes its request is dropped after the
    read timeout; clients in the meantime are served."""
    s = SignalingServer(tmpdir_path, backend, extra="[http]\nreadtimeout = 2\n")
    try:
        sock = socket.create_connection(("127.0.0.1", s.port))
        request = raw_upgrade(s.port)[:-2]  # never the final blank line
        start = time.monotonic()
        closed = False
        for b in request:
            try:
                sock.send(bytes([b]))
            except OSError:
                closed = True
                break
            time.sleep(0.02)
            if time.monotonic() - start > 1:
                asyncio.run(still_serves(s, backend))
                start = float("inf")
        sock.settimeout(10)
        if not closed:
            try:
                assert sock.recv(1) == b""
            except ConnectionResetError:
                pass
        sock.close()
        asyncio.run(still_serves(s, backend))
    finally:
        s.stop()


@run
async def test_many_connections_that_never_say_hello(server, backend):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    count = min(1000, max(100, min(hard, 4096) - 200))
    if soft < count + 200:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 400), hard))
    silent = await asyncio.gather(*[websockets.connect(server.ws_url, max_size=None) for _ in range(count)])
    await still_serves(server, backend)
    # Each gets its welcome, then a bye for the missing hello, and is closed.
    byes = 0
    for ws in silent[:50]:
        while True:
            try:
                msg = await asyncio.wait_for(ws.recv(), 10)
            except websockets.ConnectionClosed:
                break
            if '"hello_timeout"' in msg:
                byes += 1
    assert byes == 50
    await asyncio.gather(*[ws.close() for ws in silent], return_exceptions=True)
    await still_serves(server, backend)


@run
async def test_broken_frames_close_only_their_connection(server, backend):
    cases = [
        ("oversized text frame", lambda ws: ws.send("x" * 65537), 1009),
        ("binary frame", lambda ws: ws.send(b"\xff\xfe"), None),
    ]
    for name, action, code in cases:
        ws = await websockets.connect(server.ws_url, max_size=None)
        await ws.recv()  # welcome
        await action(ws)
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 5)
        except websockets.ConnectionClosed as e:
            if code is not None:
                assert e.rcvd is not None and e.rcvd.code == code, (name, e)
        except asyncio.TimeoutError:
            # A binary frame is answered and the connection stays.
            assert code is None, name
        await still_serves(server, backend)

    # Invalid UTF-8 sent as a raw text frame (the library would refuse to).
    sock = socket.create_connection(("127.0.0.1", server.port))
    sock.sendall(raw_upgrade(server.port))
    sock.settimeout(5)
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(4096)
    assert head.startswith(b"HTTP/1.1 101"), head
    payload = b"\xc3\x28 not utf-8"
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + masked)
    data = b""
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    sock.close()
    # The close frame carries 1007 (invalid frame payload data).
    assert b"\x88\x02\x03\xef" in data, data
    await still_serves(server, backend)


@run
async def test_ping_flood(server, backend):
    ws = await websockets.connect(server.ws_url, max_size=None)
    await ws.recv()
    waiters = [await ws.ping(str(i).encode()) for i in range(3000)]
    await asyncio.wait_for(asyncio.gather(*waiters), 20)
    await ws.close()
    await still_serves(server, backend)


@run
async def test_resume_guessing_is_throttled_per_address(server, backend):
    real = await Client.connect(server.ws_url)
    assert (await real.hello_v1(backend.url, "alice"))["type"] == "hello"
    await real.close()

    async def guess(addr):
        ws = await websockets.connect(server.ws_url, local_addr=(addr, 0))
        c = Client(ws)
        await c.recv()  # welcome
        c.resume_id = base64.urlsafe_b64encode(os.urandom(48)).decode()
        await c.send({"type": "hello", "hello": {"version": "1.0", "resumeid": c.resume_id}})
        return c

    # Ten failures from one address are answered slowly...
    guessers = [await guess("127.0.0.9") for _ in range(10)]
    deadline = time.monotonic() + 10
    while server.log().count("Failed attempt on \"HelloResume\" from 127.0.0.9") < 10:
        assert time.monotonic() < deadline, server.log()
        await asyncio.sleep(0.05)
    # ...and the next one is refused at once.
    c = await guess("127.0.0.9")
    assert_error(await c.recv(timeout=2), "too_many_requests", "1")
    # Another address resumes its own session normally.
    ws = await websockets.connect(server.ws_url, local_addr=("127.0.0.10", 0))
    other = Client(ws)
    await other.recv()
    other.resume_id = real.resume_id
    assert (await other.resume())["type"] == "hello"
    for g in guessers:
        await g.close()
