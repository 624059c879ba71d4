"""The local installation of scripts/run: the demo backend answers the
server's signed requests, refuses bad ones, and two clients that follow the
demo page's protocol meet in a room, chat, and have their WebRTC messages
relayed; Ctrl-C stops everything."""

import asyncio
import json
import os
import stat
import time
import urllib.request

import pytest

from demo_run import DemoRun, make_tmpdir
from fake_backend import SIGNALING_PATH, SIGNALING_PATH_V3, CAPABILITIES_PATH, signed_headers
from signaling import Client, assert_error, run


@pytest.fixture(scope="module")
def demo():
    with make_tmpdir() as tmp:
        d = DemoRun(tmp)
        try:
            d.wait_ready()
            yield d
        finally:
            d.stop()


def credentials(demo, name):
    status, creds = demo.post("demo/token", {"displayname": name})
    assert status == 200, creds
    return creds


def config(demo):
    _, _, body = demo.get("demo/config")
    return json.loads(body)


async def joined_client(demo, name, room):
    cfg = config(demo)
    creds = credentials(demo, name)
    c = await Client.connect(cfg["signaling"])
    hello = await c.hello_v2(cfg["backend"], creds["token"])
    assert hello["type"] == "hello", hello
    assert hello["hello"]["userid"] == creds["userid"]
    joined = await c.join(room, c.session_id)
    assert joined["room"]["roomid"] == room, joined
    assert joined["room"]["properties"]["name"] == "Demo room " + room
    return c, creds


async def join_entries(client, count):
    """Collects join event entries until `count` sessions were seen."""
    seen = {}
    while len(seen) < count:
        msg = await client.recv_type("event")
        if msg["event"]["target"] == "room" and msg["event"]["type"] == "join":
            for entry in msg["event"]["join"]:
                seen[entry["sessionid"]] = entry
    return seen


def test_run_prints_one_url_and_serves_the_page(demo):
    assert demo.urls() == [demo.page_url], demo.stdout()
    for path, kind in (("", "text/html"), ("demo.js", "text/javascript"), ("demo.css", "text/css")):
        status, headers, body = demo.get(path)
        assert status == 200 and headers["Content-Type"].startswith(kind) and body, path
    _, _, page = demo.get("")
    # Plain page: nothing is loaded from elsewhere.
    assert b"http://" not in page and b"https://" not in page
    assert config(demo)["signaling"] == "ws://127.0.0.1:%d/parlix" % demo.port
    # Generated secrets are readable by the owner only.
    for name in ("backend-secret", "session-keys", "server.conf"):
        mode = stat.S_IMODE(os.stat(os.path.join(demo.run_dir, name)).st_mode)
        assert mode == 0o600, (name, oct(mode))
    assert len(demo.secret()) == 64


def test_capabilities_carry_the_token_key(demo):
    _, headers, body = demo.get(CAPABILITIES_PATH.lstrip("/"))
    caps = json.loads(body)["ocs"]["data"]["capabilities"]["parlix"]
    assert caps["config"]["signaling"]["hello-v2-token-key"].startswith("-----BEGIN PUBLIC KEY-----")


@run
async def test_two_clients_meet_chat_and_relay_webrtc(demo):
    a, creds_a = await joined_client(demo, "Alice", "meeting")
    b, creds_b = await joined_client(demo, "Bob", "meeting")
    try:
        # Both see both, with the display names the backend signed.
        for c in (a, b):
            entries = await join_entries(c, 2)
            assert {e["user"]["displayname"] for e in entries.values()} == {"Alice", "Bob"}
            assert {e["userid"] for e in entries.values()} == {creds_a["userid"], creds_b["userid"]}
        # The backend saw both joins with the room session ids.
        _, _, body = demo.get("demo/rooms/meeting")
        assert set(json.loads(body)["participants"]) == {a.session_id, b.session_id}

        await a.send({"type": "message", "message": {"recipient": {"type": "room"},
                                                     "data": {"type": "chat", "text": "hi Bob"}}})
        msg = await b.recv_type("message")
        assert msg["message"]["sender"]["sessionid"] == a.session_id
        assert msg["message"]["data"] == {"type": "chat", "text": "hi Bob"}

        # Offer, answer and candidates go from session to session unchanged.
        payloads = [
            (a, b, {"type": "offer", "roomType": "video", "sid": "1", "payload": {"type": "offer", "sdp": "v=0\r\n"}}),
            (b, a, {"type": "answer", "roomType": "video", "sid": "1", "payload": {"type": "answer", "sdp": "v=0\r\n"}}),
            (a, b, {"type": "candidate", "roomType": "video", "sid": "1", "payload": {"candidate": {
                "candidate": "candidate:1 1 udp 2122260223 10.0.0.1 40000 typ host",
                "sdpMid": "0", "sdpMLineIndex": 0}}}),
        ]
        for sender, receiver, data in payloads:
            await sender.message({"type": "session", "sessionid": receiver.session_id}, data)
            msg = await receiver.recv_type("message")
            assert msg["message"]["sender"]["sessionid"] == sender.session_id
            assert msg["message"]["data"] == data

        await b.send({"type": "room", "room": {"roomid": ""}})
        msg = await a.recv_type("event")
        assert msg["event"]["type"] == "leave" and msg["event"]["leave"] == [b.session_id]
        # The backend hears of the leave by a request of its own, which may
        # come after the event.
        deadline = time.monotonic() + 5
        while True:
            _, _, body = demo.get("demo/rooms/meeting")
            if set(json.loads(body)["participants"]) == {a.session_id} or time.monotonic() > deadline:
                break
            await asyncio.sleep(0.05)
        assert set(json.loads(body)["participants"]) == {a.session_id}
    finally:
        await a.close()
        await b.close()


@run
async def test_hello_tickets_and_tokens(demo):
    """Hello "1.0" with the ticket the demo hands out, and what is refused."""
    cfg = config(demo)
    creds = credentials(demo, "Carol")
    good = {"userid": creds["userid"], "displayname": "Carol", "ticket": creds["ticket"]}
    cases = [
        ("ticket", "1.0", good, None),
        ("ticket of another name", "1.0", dict(good, displayname="Mallory"), "auth_failed"),
        ("no ticket", "1.0", {"userid": creds["userid"]}, "auth_failed"),
        ("token", "2.0", {"token": creds["token"]}, None),
        ("forged token", "2.0", {"token": creds["token"][:-4] + "AAAA"}, "invalid_token"),
    ]
    for name, version, params, error in cases:
        c = await Client.connect(cfg["signaling"])
        try:
            await c.send({"type": "hello", "hello": {"version": version,
                                                     "auth": {"url": cfg["backend"], "params": params}}})
            msg = await c.recv()
            if error is None:
                assert msg["type"] == "hello" and msg["hello"]["userid"] == creds["userid"], (name, msg)
            else:
                assert msg["type"] == "error" and msg["error"]["code"] == error, (name, msg)
        finally:
            await c.close()


ROOM_WITH_OBJECT_ID = json.dumps({"type": "room", "room": {"version": "1.0", "roomid": "r", "userid": "",
                                                           "sessionid": {"a": 1}}}).encode()


def test_backend_refuses_bad_requests(demo):
    secret = demo.secret()
    good_body = json.dumps({"type": "ping", "ping": {"version": "1.0", "roomid": "r", "entries": []}}).encode()

    def signed(body):
        return signed_headers(body, secret)

    cases = [
        # name, path, body, headers, HTTP status, error code
        ("wrong secret", SIGNALING_PATH, good_body, signed_headers(good_body, "not-the-secret"), 403,
         "invalid_checksum"),
        ("no signature", SIGNALING_PATH, good_body, {"Content-Type": "application/json"}, 403, "invalid_checksum"),
        ("body changed after signing", SIGNALING_PATH, good_body + b" ", signed(good_body), 403, "invalid_checksum"),
        ("malformed JSON", SIGNALING_PATH, b"{\"type\":", signed(b"{\"type\":"), 400, "invalid_request"),
        ("no object", SIGNALING_PATH, b"[1]", signed(b"[1]"), 400, "invalid_request"),
        ("unknown type", SIGNALING_PATH_V3, b"{\"type\":\"x\",\"x\":{}}", signed(b"{\"type\":\"x\",\"x\":{}}"), 400,
         "unknown_type"),
        ("session id no string", SIGNALING_PATH, ROOM_WITH_OBJECT_ID, signed(ROOM_WITH_OBJECT_ID), 400,
         "invalid_request"),
        ("token without name", "/demo/token", b"{}", {}, 400, "invalid_request"),
        ("token request not JSON", "/demo/token", b"\xff", {}, 400, "invalid_request"),
    ]
    for name, path, body, headers, want_status, code in cases:
        before = demo.log().count("Refused POST " + path)
        status, answer = demo.post(path, body, headers)
        assert status == want_status, (name, status, answer)
        assert answer["ocs"]["data"]["type"] == "error", (name, answer)
        assert answer["ocs"]["data"]["error"]["code"] == code, (name, answer)
        assert demo.log().count("Refused POST " + path) == before + 1, (name, demo.log())
    # Still serving, and a correctly signed request is answered.
    status, answer = demo.post(SIGNALING_PATH, good_body, signed(good_body))
    assert status == 200 and answer["ocs"]["data"] == {"type": "ping", "ping": {"version": "1.0", "roomid": "r"}}


def test_room_ids_the_backend_refuses(demo):
    secret = demo.secret()
    for roomid in ("", "a/b", "x" * 65, 7):
        body = json.dumps({"type": "room", "room": {"version": "1.0", "roomid": roomid, "userid": "",
                                                    "sessionid": "s"}}).encode()
        status, answer = demo.post(SIGNALING_PATH, body, signed_headers(body, secret))
        assert status == 200 and answer["ocs"]["data"]["error"]["code"] == "no_such_room", (roomid, answer)


def test_ctrl_c_stops_server_and_backend():
    with make_tmpdir() as tmp:
        d = DemoRun(tmp)
        try:
            d.wait_ready()
            started = d.started_pids()
            assert len(started) == 2, started
            assert d.interrupt() == 130  # the status of an interrupted shell command
            assert d.started_pids() == []
            for port in (d.port, d.demo_port):
                with pytest.raises(OSError):
                    urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=2)
        finally:
            d.stop()


@run
async def test_run_with_proxy_starts_a_proxy_that_trusts_the_printed_key():
    import shutil
    import websockets
    from conftest import free_port, wait_for_port
    from test_proxy import Signer

    if shutil.which("janus") is None:
        pytest.skip("janus is not installed")
    with make_tmpdir() as tmp:
        proxy_port = free_port()
        d = DemoRun(tmp, extra_args=["--proxy", "--proxy-port", str(proxy_port)], avoid=[proxy_port])
        try:
            d.wait_ready()
            assert wait_for_port(proxy_port, 30), d.log()
            log = d.log()
            assert "Media proxy: ws://127.0.0.1:%d/proxy" % proxy_port in log, log
            settings = dict(line.strip().split(" = ", 1) for line in log.splitlines()
                            if line.startswith("  ") and " = " in line)
            assert settings["type"] == "proxy" and settings["url"] == "http://127.0.0.1:%d/" % proxy_port, log
            # The page's URL stays the only line on standard output.
            assert d.urls() == [d.page_url], d.stdout()
            # A token signed with the printed key is accepted by the proxy.
            signer = Signer(settings["token_id"])
            with open(settings["token_key"], "rb") as f:
                from cryptography.hazmat.primitives import serialization
                signer.key = serialization.load_pem_private_key(f.read(), password=None)
            assert stat.S_IMODE(os.stat(settings["token_key"]).st_mode) == 0o600
            async with websockets.connect("ws://127.0.0.1:%d/proxy" % proxy_port) as ws:
                await ws.send(json.dumps({"type": "hello", "id": "1",
                                          "hello": {"version": "1.0", "token": signer.token()}}))
                while True:
                    msg = json.loads(await asyncio.wait_for(ws.recv(), 10))
                    if msg.get("id") == "1":
                        break
                assert msg["type"] == "hello", msg
            # Ctrl-C stops everything, the proxy and its Janus too.
            assert len(d.started_pids()) == 4, d.started_pids()
            assert d.interrupt() == 130
            assert d.started_pids() == []
        finally:
            d.stop()
