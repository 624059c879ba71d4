"""The proxy program end to end: a real Janus on the loopback interface, the
built proxy, and a client speaking the proxy protocol with tokens signed
here."""

import asyncio
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest
import websockets
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

from conftest import BUILD, Process, free_port, wait_for_port
from signaling import run

PROXY = os.path.join(BUILD, "cmd", "proxy", "proxy")
JANUS_LIB = "/usr/lib/x86_64-linux-gnu/janus"

# An audio-only offer as a browser would send it; Janus answers it without
# any ICE having happened.
OFFER = "\r\n".join([
    "v=0",
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
    "s=-",
    "t=0 0",
    "a=group:BUNDLE 0",
    "a=msid-semantic: WMS",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111",
    "c=IN IP4 0.0.0.0",
    "a=rtcp:9 IN IP4 0.0.0.0",
    "a=candidate:1 1 udp 2122260223 192.0.2.7 50001 typ host",
    "a=ice-ufrag:abcd",
    "a=ice-pwd:abcdefghijklmnopqrstuvwx",
    "a=ice-options:trickle",
    "a=fingerprint:sha-256 "
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF",
    "a=setup:actpass",
    "a=mid:0",
    "a=sendonly",
    "a=rtcp-mux",
    "a=rtpmap:111 opus/48000/2",
    "a=fmtp:111 minptime=10;useinbandfec=1",
    "",
])

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


# ---------------------------------------------------------------------------
# Janus on 127.0.0.1 with the videoroom plugin and the WebSocket transport.

def _disabled(folder, wanted):
    names = sorted(n for n in os.listdir(os.path.join(JANUS_LIB, folder)) if n.endswith(".so"))
    return ",".join(n for n in names if n not in wanted)


class Janus:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="janus-proxy-")
        self.port = free_port()
        files = {
            "janus.jcfg": f"""general: {{
  configs_folder = "{self.dir}"
  plugins_folder = "{JANUS_LIB}/plugins"
  transports_folder = "{JANUS_LIB}/transports"
  events_folder = "{JANUS_LIB}/events"
  loggers_folder = "{JANUS_LIB}/loggers"
  debug_level = 4
}}
media: {{
  ipv6 = false
}}
plugins: {{
  disable = "{_disabled("plugins", ["libjanus_videoroom.so"])}"
}}
transports: {{
  disable = "{_disabled("transports", ["libjanus_websockets.so"])}"
}}
loggers: {{
  disable = "{_disabled("loggers", [])}"
}}
events: {{
  broadcast = false
  disable = "{_disabled("events", [])}"
}}
""",
            "janus.transport.websockets.jcfg": f"""general: {{
  json = "compact"
  ws = true
  ws_ip = "127.0.0.1"
  ws_port = {self.port}
  wss = false
}}
admin: {{
  admin_ws = false
  admin_wss = false
}}
""",
            "janus.plugin.videoroom.jcfg": "general: {\n}\n",
        }
        for name, text in files.items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        self.log_path = os.path.join(self.dir, "janus.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [shutil.which("janus"), "-F", self.dir, "-C", os.path.join(self.dir, "janus.jcfg"), "-o"],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
        if not wait_for_port(self.port, timeout=15):
            self.stop()
            raise RuntimeError("janus did not start")

    @property
    def url(self):
        return "ws://127.0.0.1:%d/" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def janus():
    if shutil.which("janus") is None:
        pytest.skip("janus is not installed")
    j = Janus()
    yield j
    j.stop()


# ---------------------------------------------------------------------------
# Tokens.

def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Signer:
    """An RSA key pair; signs tokens as a signaling server would."""

    def __init__(self, issuer):
        self.issuer = issuer
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)

    def public_pem(self):
        return self.key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()

    def token(self, claims=None, alg="RS256", issuer=None):
        if claims is None:
            claims = {"iat": int(time.time())}
        claims = dict(claims)
        claims.setdefault("iss", issuer or self.issuer)
        digest = {"RS256": hashes.SHA256(), "RS384": hashes.SHA384(), "RS512": hashes.SHA512()}[alg]
        header = b64url(json.dumps({"alg": alg, "typ": "JWT"}).encode())
        payload = b64url(json.dumps(claims).encode())
        signing_input = (header + "." + payload).encode()
        signature = self.key.sign(signing_input, padding.PKCS1v15(), digest)
        return header + "." + payload + "." + b64url(signature)


# ---------------------------------------------------------------------------
# The proxy program.

class Proxy:
    def __init__(self, tmpdir, janus_url, signer, extra=""):
        self.tmpdir = tmpdir
        self.port = free_port()
        self.key_file = os.path.join(tmpdir, "server1.pem")
        with open(self.key_file, "w") as f:
            f.write(signer.public_pem())
        self.config_path = os.path.join(tmpdir, "proxy.conf")
        self.janus_url = janus_url
        self.write_config(extra)
        self.process = Process([PROXY, "-config", self.config_path])
        assert self.process.wait_log("Listening on", timeout=30), self.process.log()
        assert wait_for_port(self.port), self.process.log()

    def write_config(self, extra=""):
        with open(self.config_path, "w") as f:
            f.write(f"""
[http]
listen = 127.0.0.1:{self.port}
[app]
country = de
[mcu]
url = {self.janus_url}
timeout = 5
[tokens]
server1 = {self.key_file}
{extra}
""")

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    @property
    def ws_url(self):
        return "ws://127.0.0.1:%d/proxy" % self.port

    def log(self):
        return self.process.log()

    def stop(self):
        self.process.stop()


@pytest.fixture
def signer():
    return Signer("server1")


@pytest.fixture
def proxy(tmpdir_path, janus, signer):
    p = Proxy(tmpdir_path, janus.url, signer)
    yield p
    p.stop()


class Client:
    """A connection speaking the proxy protocol."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.events = []

    @classmethod
    async def connect(cls, url):
        return cls(await websockets.connect(url, max_size=None))

    async def close(self):
        await self.ws.close()

    async def send(self, message):
        await self.ws.send(message if isinstance(message, (str, bytes)) else json.dumps(message))

    async def recv(self, timeout=10.0):
        return json.loads(await asyncio.wait_for(self.ws.recv(), timeout))

    async def request(self, message, timeout=15.0):
        """Sends a request with a new id and returns its answer; events that
        come meanwhile are kept in self.events."""
        self.next_id += 1
        message = dict(message, id=str(self.next_id))
        await self.send(message)
        deadline = time.monotonic() + timeout
        while True:
            msg = await self.recv(max(0.01, deadline - time.monotonic()))
            if msg.get("id") == message["id"]:
                return msg
            self.events.append(msg)

    async def event(self, kind, timeout=10.0):
        for i, msg in enumerate(self.events):
            if msg.get("type") == "event" and msg["event"]["type"] == kind:
                return self.events.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            msg = await self.recv(max(0.01, deadline - time.monotonic()))
            if msg.get("type") == "event" and msg["event"]["type"] == kind:
                return msg
            self.events.append(msg)

    async def hello(self, token=None, resume=None):
        body = {"version": "1.0"}
        if token is not None:
            body["token"] = token
        if resume is not None:
            body["resumeid"] = resume
        return await self.request({"type": "hello", "hello": body})

    async def command(self, **fields):
        return await self.request({"type": "command", "command": fields})

    async def payload(self, **fields):
        return await self.request({"type": "payload", "payload": fields})


def assert_error(msg, code, message=None):
    assert msg["type"] == "error", msg
    assert msg["error"]["code"] == code, msg
    if message is not None:
        assert msg["error"]["message"] == message, msg


def http_get(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


async def new_session(proxy, signer):
    c = await Client.connect(proxy.ws_url)
    hello = await c.hello(signer.token())
    assert hello["type"] == "hello", hello
    await c.event("update-load")
    return c, hello["hello"]["sessionid"]


async def publish(c):
    created = await c.command(type="create-publisher", sid="s1", streamType="video",
                              publisherSettings={"bitrate": 100000, "mediatypes": 1})
    assert created["type"] == "command", created
    return created["command"]["id"]


# ---------------------------------------------------------------------------
# Tests.

def test_version_needs_no_configuration(tmpdir_path):
    out = subprocess.run([PROXY, "-version", "-config", os.path.join(tmpdir_path, "missing.conf")],
                         capture_output=True, timeout=10)
    assert out.returncode == 0
    assert re.match(rb"^quillbank-parlix-signaling-proxy version [^/\s]+/.+\n$", out.stdout), out.stdout


@pytest.mark.parametrize("extra, failure", [
    ("[app]\ncountry = loopback\n", "invalid country: LOOPBACK"),
    ("[app]\ntokentype = file\n", "unsupported token type configured: file"),
    ("[tokens]\nserver2 =\n", "no filename given for token server2"),
    ("[stats]\nallowed_ips = not-an-ip\n", "error parsing allowed stats ips from \"not-an-ip\""),
])
def test_bad_configuration_is_fatal(tmpdir_path, janus, extra, failure):
    path = os.path.join(tmpdir_path, "bad.conf")
    with open(path, "w") as f:
        f.write(f"[mcu]\nurl = {janus.url}\n{extra}")
    out = subprocess.run([PROXY, "-config", path], capture_output=True, timeout=30)
    assert out.returncode == 1, out.stderr
    assert failure in out.stderr.decode(), out.stderr


def test_http_endpoints(proxy):
    status, headers, body = http_get(proxy.url + "/welcome")
    assert status == 200
    assert body.endswith("}\n")
    assert list(json.loads(body).items())[0] == ("quillbank-parlix-signaling-proxy", "Welcome")
    assert headers["Server"].startswith("quillbank-parlix-signaling-proxy/")
    assert headers["X-Parlix-Signaling-Features"] == "remote-streams"

    status, headers, body = http_get(proxy.url + "/stats")
    assert status == 200, body
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert list(json.loads(body)) == ["load", "mcu", "sessions"]
    assert body.startswith('{\n  "load": 0,\n')

    status, _, body = http_get(proxy.url + "/metrics")
    assert status == 200
    assert "signaling_proxy_sessions 0" in body
    assert "signaling_proxy_load 0" in body

    # Behind a trusted reverse proxy (loopback is trusted by default) the
    # forwarded address is what is checked.
    for path in ("/stats", "/metrics"):
        status, _, body = http_get(proxy.url + path, {"X-Real-IP": "192.0.2.1"})
        assert (status, body) == (403, "Authentication check failed")


@run
async def test_publisher_offer_gets_answer(proxy, signer):
    c = await Client.connect(proxy.ws_url)
    hello = await c.hello(signer.token())
    assert hello["type"] == "hello", hello
    assert hello["hello"]["version"] == "1.0"
    assert hello["hello"]["server"]["features"] == ["remote-streams"]
    assert hello["hello"]["server"]["country"] == "DE"
    load = await c.event("update-load")
    assert "load" not in load["event"] and "bandwidth" not in load["event"]

    created = await c.command(type="create-publisher", sid="s1", streamType="video",
                              publisherSettings={"bitrate": 100000, "mediatypes": 1})
    assert created["type"] == "command", created
    client_id = created["command"]["id"]
    assert UUID.match(client_id), client_id
    assert created["command"]["bitrate"] == 100000

    answer = await c.payload(type="offer", clientId=client_id, sid="s1",
                             payload={"type": "offer", "sdp": OFFER})
    assert answer["type"] == "payload", answer
    assert answer["payload"]["type"] == "offer"
    assert answer["payload"]["clientId"] == client_id
    assert answer["payload"]["payload"]["type"] == "answer"
    assert answer["payload"]["payload"]["sdp"].startswith("v=0")

    done = await c.payload(type="endOfCandidates", clientId=client_id)
    assert done["payload"] == {"type": "endOfCandidates", "clientId": client_id, "payload": None}

    _, _, metrics = http_get(proxy.url + "/metrics")
    assert 'signaling_proxy_publishers{type="video"} 1' in metrics
    assert 'signaling_proxy_command_messages_total{type="create-publisher"} 1' in metrics

    deleted = await c.command(type="delete-publisher", clientId=client_id)
    assert deleted["command"] == {"id": client_id}
    assert_error(await c.command(type="delete-publisher", clientId=client_id), "unknown_client")
    _, _, metrics = http_get(proxy.url + "/metrics")
    assert 'signaling_proxy_publishers{type="video"} 0' in metrics
    await c.close()


@run
async def test_tokens_refused(proxy, signer):
    other = Signer("server1")
    now = int(time.time())
    cases = [
        ("expired", signer.token({"iat": now - 400}), "token_expired", "expired"),
        ("no iat", signer.token({"exp": now + 100}), "token_expired", "expired"),
        ("issued in the future", signer.token({"iat": now + 120}), "token_not_valid_yet", "not-valid-yet"),
        ("unknown issuer", signer.token(issuer="server9"), "auth_failed", "unsupported-issuer"),
        ("other key", other.token(), "auth_failed", "auth-failed"),
        ("garbage", "a.b.c", "auth_failed", "auth-failed"),
    ]
    c = await Client.connect(proxy.ws_url)
    for name, token, code, reason in cases:
        answer = await c.hello(token)
        assert_error(answer, code)
        _, _, metrics = http_get(proxy.url + "/metrics")
        assert 'signaling_proxy_token_errors_total{reason="%s"}' % reason in metrics, name
    # The connection stays usable: a good token still gets a session.
    for alg in ("RS384", "RS512"):
        c2 = await Client.connect(proxy.ws_url)
        assert (await c2.hello(signer.token(alg=alg)))["type"] == "hello"
        await c2.close()
    assert (await c.hello(signer.token()))["type"] == "hello"
    await c.close()


@run
async def test_protocol_errors_keep_the_connection(proxy, signer):
    c = await Client.connect(proxy.ws_url)
    await c.send("not json")
    msg = await c.recv()
    assert_error(msg, "invalid_format", "Invalid data format.")
    assert "id" not in msg
    assert_error(await c.command(type="create-publisher", streamType="video"), "hello_expected",
                 "Expected Hello request.")
    assert_error(await c.request({"type": "hello", "hello": {"version": "2.0", "token": "x"}}), "invalid_format")
    assert_error(await c.request({"type": "hello", "hello": {"version": "1.0"}}), "invalid_format")
    assert_error(await c.hello(resume="no-such-session"), "no_such_session",
                 "The session to resume does not exist.")

    assert (await c.hello(signer.token()))["type"] == "hello"
    cases = [
        ({"type": "hello", "hello": {"version": "1.0", "token": "x"}}, "bad_request",
         "Unsupported message received."),
        ({"type": "whatever"}, "bad_request", "Unsupported message received."),
        ({"type": "command", "command": {"type": "no-such-command"}}, "bad_request",
         "Unsupported command received."),
        ({"type": "command", "command": {"type": "create-subscriber", "streamType": "video"}}, "invalid_format",
         None),
        ({"type": "command", "command": {"type": "delete-subscriber", "clientId": "x"}}, "unknown_client",
         "Unknown client id given."),
        ({"type": "command", "command": {"type": "get-publisher-streams"}}, "unknown_client", None),
        ({"type": "command", "command": {"type": "create-subscriber", "publisherId": "p", "streamType": "video",
                                         "remoteUrl": "https://other.invalid/", "remoteToken": "t"}},
         "unsupported_subscriber", "Remote subscribers are not supported."),
        ({"type": "payload", "payload": {"type": "offer", "clientId": "x", "payload": {}}}, "invalid_format", None),
        ({"type": "payload", "payload": {"type": "requestoffer", "clientId": "x"}}, "unknown_client", None),
    ]
    for request, code, message in cases:
        assert_error(await c.request(request), code, message)
    await c.send(b"\x00binary")
    assert_error(await c.recv(), "invalid_format")

    client_id = await publish(c)
    assert_error(await c.payload(type="unknown", clientId=client_id), "unsupported_payload",
                 "Unsupported payload type.")
    assert_error(await c.payload(type="offer", clientId=client_id, payload={"type": "offer", "sdp": "nonsense"}),
                 "unsupported_payload")
    # Still usable after all of that.
    answer = await c.payload(type="offer", clientId=client_id, sid="s1", payload={"type": "offer", "sdp": OFFER})
    assert answer["payload"]["payload"]["type"] == "answer", answer
    await c.close()


@run
async def test_resume_keeps_the_publisher(proxy, signer):
    c, session_id = await new_session(proxy, signer)
    client_id = await publish(c)
    await c.close()

    # While the session has no connection, what it is sent waits for the
    # resume (here the load event of the resume itself).
    c2 = await Client.connect(proxy.ws_url)
    hello = await c2.hello(resume=session_id)
    assert hello["type"] == "hello", hello
    assert hello["hello"]["sessionid"] == session_id
    await c2.event("update-load")
    answer = await c2.payload(type="offer", clientId=client_id, sid="s1", payload={"type": "offer", "sdp": OFFER})
    assert answer["payload"]["payload"]["type"] == "answer", answer

    # A resume from a third connection ends the second with a bye.
    c3 = await Client.connect(proxy.ws_url)
    assert (await c3.hello(resume=session_id))["hello"]["sessionid"] == session_id
    while True:
        msg = await c2.recv()
        if msg["type"] == "bye":
            assert msg["bye"] == {"reason": "session_resumed"}
            break
        assert msg["type"] == "event", msg
    with pytest.raises(websockets.ConnectionClosed):
        await c2.recv()
    _, _, metrics = http_get(proxy.url + "/metrics")
    assert "signaling_proxy_sessions_resumed_total 2" in metrics
    assert (await c3.command(type="delete-publisher", clientId=client_id))["type"] == "command"
    await c3.close()


@run
async def test_bye_ends_the_session(proxy, signer):
    c, session_id = await new_session(proxy, signer)
    await publish(c)
    await c.send({"type": "bye", "bye": {}})
    msg = await c.recv()
    assert msg == {"type": "bye", "bye": {"reason": "session_closed"}}
    with pytest.raises(websockets.ConnectionClosed):
        await c.recv()
    c2 = await Client.connect(proxy.ws_url)
    assert_error(await c2.hello(resume=session_id), "no_such_session")
    _, _, metrics = http_get(proxy.url + "/metrics")
    assert "signaling_proxy_sessions 0" in metrics
    assert 'signaling_proxy_publishers{type="video"} 0' in metrics
    await c2.close()


@run
async def test_scheduled_shutdown_waits_for_the_last_publisher(proxy, signer):
    c, _ = await new_session(proxy, signer)
    client_id = await publish(c)
    proxy.process.signal(signal.SIGUSR1)
    await c.event("shutdown-scheduled")
    assert_error(await c.command(type="create-publisher", sid="s2", streamType="screen"), "shutdown_scheduled",
                 "The server is scheduled to shutdown.")
    assert proxy.process.proc.poll() is None
    assert (await c.command(type="delete-publisher", clientId=client_id))["type"] == "command"
    assert proxy.process.wait(timeout=15) == 0
    assert "All clients disconnected, shutting down" in proxy.log()


def test_scheduled_shutdown_without_clients_ends_at_once(proxy):
    proxy.process.signal(signal.SIGUSR1)
    assert proxy.process.wait(timeout=15) == 0
    assert "All clients disconnected, shutting down" in proxy.log()


@run
async def test_reload_sends_the_new_bandwidth(proxy, signer):
    c, _ = await new_session(proxy, signer)
    proxy.write_config("[bandwidth]\nincoming = 10\noutgoing = 20\n")
    proxy.process.signal(signal.SIGHUP)
    load = await c.event("update-load")
    assert load["event"]["bandwidth"] == {"incoming": 0.0, "outgoing": 0.0}, load
    assert proxy.process.wait_log("Target bandwidth for outgoing streams: 20 Mbps")
    await c.close()


@run
async def test_subscriber_of_a_missing_publisher_times_out(proxy, signer):
    c, _ = await new_session(proxy, signer)
    answer = await c.command(type="create-subscriber", publisherId="no-such-publisher", streamType="video")
    assert_error(answer, "timeout", "Timeout creating subscriber.")
    assert "Timeout while creating video subscriber on no-such-publisher for" in proxy.log()
    # The session goes on.
    assert (await c.command(type="create-publisher", sid="s1", streamType="video"))["type"] == "command"
    await c.close()


@run
async def test_janus_event_feed(proxy):
    from test_janus_events import metric, scrape

    async def closed_with(ws):
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(ws.recv(), 10)
        return ws.close_code, ws.close_reason

    # The proxy's Janus reports its events on the proxy's own endpoint; what
    # it reports moves the media metrics of the proxy.
    async with websockets.connect(proxy.ws_url, subprotocols=["janus-events"]) as ws:
        assert ws.subprotocol == "janus-events"
        await ws.send(json.dumps([{"type": 16, "subtype": 1, "handle_id": 1, "event": {"ice": "test-checking"}},
                                  {"type": 16, "subtype": 5, "handle_id": 1, "event": {"dtls": "test-trying"}}]))
        deadline = time.monotonic() + 10
        while True:
            values = scrape(proxy.port)
            if metric(values, "signaling_mcu_ice_state_total", state="test-checking") == 1 and \
                    metric(values, "signaling_mcu_dtls_state_total", state="test-trying") == 1:
                break
            assert time.monotonic() < deadline, values
            await asyncio.sleep(0.1)
        # Proxy clients beside it are served as before.
        c = await Client.connect(proxy.ws_url)
        await c.close()
        # A message that is no event ends the feed.
        await ws.send("{not json")
        assert (await closed_with(ws))[0] == 1007
    assert "Processing Janus events from 127.0.0.1" in proxy.log()
    # A feed from a public address (behind a trusted reverse proxy) is not
    # served.
    async with websockets.connect(proxy.ws_url, subprotocols=["janus-events"],
                                  extra_headers={"X-Forwarded-For": "203.0.113.9"}) as ws:
        assert await closed_with(ws) == (1008, "only loopback and private connections allowed")
