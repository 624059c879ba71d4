"""Helpers for black-box tests of the signaling server: a started server
with its configuration, WebSocket clients speaking the protocol, tokens."""

import asyncio
import base64
import functools
import json
import os
import subprocess
import time

import websockets
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

from conftest import SERVER, Process, free_port, wait_for_port

NATS_SERVER = "/usr/sbin/nats-server"


def server_config(port, backend, nats_url="nats://loopback", extra=""):
    return f"""
[http]
listen = 127.0.0.1:{port}
[sessions]
hashkey = 0123456789abcdef0123456789abcdef
blockkey = 0123456789abcdef
[clients]
internalsecret = internal-secret
[backend]
backends = b1
[b1]
urls = {backend.url}
secret = {backend.secret}
[nats]
url = {nats_url}
{extra}
"""


class NatsServer:
    def __init__(self):
        self.port = free_port()
        self.proc = subprocess.Popen([NATS_SERVER, "-a", "127.0.0.1", "-p", str(self.port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for_port(self.port), "nats-server did not start"

    @property
    def url(self):
        return "nats://127.0.0.1:%d" % self.port

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class SignalingServer:
    """The server binary with a temporary configuration."""

    def __init__(self, tmpdir, backend, nats_url="nats://loopback", extra="", name="server", port=None):
        # A given port lets a test restart a server where clients knew it.
        self.port = port or free_port()
        self.conf = os.path.join(tmpdir, name + ".conf")
        with open(self.conf, "w") as f:
            f.write(server_config(self.port, backend, nats_url, extra))
        self.process = Process([SERVER, "-config", self.conf])
        if not wait_for_port(self.port):
            raise RuntimeError("server did not start:\n" + self.process.log())

    @property
    def ws_url(self):
        return "ws://127.0.0.1:%d/parlix" % self.port

    def log(self):
        return self.process.log()

    def stop(self):
        self.process.stop()


class Client:
    """One WebSocket connection speaking the signaling protocol."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 1
        self.session_id = None
        self.resume_id = None

    @classmethod
    async def connect(cls, url, welcome=True):
        ws = await websockets.connect(url, max_size=None)
        c = cls(ws)
        if welcome:
            msg = await c.recv()
            assert msg["type"] == "welcome", msg
        return c

    async def send(self, message):
        if "id" not in message:
            message["id"] = str(self.next_id)
            self.next_id += 1
        await self.ws.send(json.dumps(message))
        return message["id"]

    async def recv(self, timeout=5.0):
        return json.loads(await asyncio.wait_for(self.ws.recv(), timeout))

    async def recv_type(self, kind, timeout=5.0):
        """Skips messages of other types (pings and events that a test does
        not look at)."""
        deadline = time.monotonic() + timeout
        while True:
            msg = await self.recv(max(0.01, deadline - time.monotonic()))
            if msg["type"] == kind:
                return msg

    async def expect_nothing(self, timeout=0.5):
        try:
            msg = await asyncio.wait_for(self.ws.recv(), timeout)
        except asyncio.TimeoutError:
            return
        raise AssertionError("unexpected message: %s" % msg)

    async def hello_v1(self, backend_url, userid="", user=None, features=None):
        params = {"userid": userid}
        if user is not None:
            params["user"] = user
        hello = {"version": "1.0", "auth": {"url": backend_url, "params": params}}
        if features:
            hello["features"] = features
        await self.send({"type": "hello", "hello": hello})
        msg = await self.recv()
        if msg["type"] == "hello":
            self.session_id = msg["hello"]["sessionid"]
            self.resume_id = msg["hello"]["resumeid"]
        return msg

    async def hello_v2(self, backend_url, token):
        await self.send({"type": "hello", "hello": {"version": "2.0",
                                                    "auth": {"url": backend_url, "params": {"token": token}}}})
        msg = await self.recv()
        if msg["type"] == "hello":
            self.session_id = msg["hello"]["sessionid"]
            self.resume_id = msg["hello"]["resumeid"]
        return msg

    async def resume(self):
        await self.send({"type": "hello", "hello": {"version": "1.0", "resumeid": self.resume_id}})
        return await self.recv()

    async def join(self, roomid, room_session_id=None):
        room = {"roomid": roomid}
        if room_session_id is not None:
            room["sessionid"] = room_session_id
        await self.send({"type": "room", "room": room})
        return await self.recv_type("room")

    async def message(self, recipient, data):
        await self.send({"type": "message", "message": {"recipient": recipient, "data": data}})

    async def close(self):
        await self.ws.close()


# The texts that clients show and match on, by error code.
ERROR_MESSAGES = {
    "invalid_hello_version": "The hello version is not supported.",
    "hello_expected": "Expected Hello request.",
    "auth_failed": "The user could not be authenticated.",
    "invalid_client_type": "The client type is not supported.",
    "invalid_backend": "The backend URL is not supported.",
    "invalid_token": "The passed token is invalid.",
    "token_not_valid_yet": "The token is not valid yet.",
    "token_expired": "The token is expired.",
    "no_such_session": "The session to resume does not exist.",
    "too_many_requests": "Too many requests.",
    "session_limit_exceeded": "Too many sessions connected for this backend.",
    "room_join_failed": "Could not join the room.",
    "already_joined": "Already joined this room.",
    "not_in_room": "No room joined yet.",
    "ignored": "Unsupported message type.",
    "invalid_format": "Invalid data format.",
    "no_client_available": "No available client found to trigger dialout.",
    "invalid_roomid": "The room id must be numeric.",
    "number_missing": "No number provided",
    "invalid_number": "Expected E.164 number.",
}


def assert_error(msg, code, request_id=None):
    """An error message with the code and its text; with request_id, the
    reply must repeat it (None: the reply must carry no id)."""
    assert msg["type"] == "error", msg
    assert msg["error"]["code"] == code, msg
    assert msg["error"]["message"] == ERROR_MESSAGES[code], msg
    if request_id is None:
        assert "id" not in msg, msg
    else:
        assert msg.get("id") == request_id, msg


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class TokenSigner:
    """Signs hello tokens with an ES256 key, as the backend does."""

    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.public_pem = self.key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()

    def token(self, claims):
        header = b64url(json.dumps({"alg": "ES256", "typ": "JWT"}).encode())
        payload = b64url(json.dumps(claims).encode())
        signing_input = (header + "." + payload).encode()
        r, s = decode_dss_signature(self.key.sign(signing_input, ec.ECDSA(hashes.SHA256())))
        signature = r.to_bytes(32, "big") + s.to_bytes(32, "big")
        return header + "." + payload + "." + b64url(signature)


def run(coro_fn):
    """Runs an async test function in its own event loop."""
    @functools.wraps(coro_fn)
    def wrapper(*args, **kwargs):
        return asyncio.run(coro_fn(*args, **kwargs))
    return wrapper
