"""A fake web-application backend for black-box tests.

It serves the capabilities document and the signaling endpoint, checks
every request's signature exactly as the real application does, and
answers "auth", "room", "ping" and "session" requests with handlers that
tests can replace. It also signs requests that tests send to the server's
backend API."""

import asyncio
import hashlib
import hmac
import json
import secrets
import string
import threading

from aiohttp import web

SIGNALING_PATH = "/ocs/v2.php/apps/parlix/api/v1/signaling/backend"
SIGNALING_PATH_V3 = "/ocs/v2.php/apps/parlix/api/v3/signaling/backend"
CAPABILITIES_PATH = "/ocs/v2.php/cloud/capabilities"
RANDOM_ALPHABET = string.ascii_uppercase + "234567"


def checksum(random_value, body, secret):
    if isinstance(body, str):
        body = body.encode()
    return hmac.new(secret.encode(), random_value.encode() + body, hashlib.sha256).hexdigest()


def signed_headers(body, secret):
    random_value = "".join(secrets.choice(RANDOM_ALPHABET) for _ in range(64))
    return {
        "Content-Type": "application/json",
        "Parlix-Signaling-Random": random_value,
        "Parlix-Signaling-Checksum": checksum(random_value, body, secret),
    }


def ocs(data, statuscode=200):
    return {"ocs": {"meta": {"status": "ok", "statuscode": statuscode, "message": "OK"}, "data": data}}


class FakeBackend:
    """Runs an aiohttp server on a free loopback port in its own thread."""

    def __init__(self, secret="the-shared-secret"):
        self.secret = secret
        self.features = []
        self.config = {}
        self.requests = []  # decoded signaling requests, in arrival order
        self.bad_signatures = 0
        self.handlers = {
            "auth": self.default_auth,
            "room": self.default_room,
            "ping": lambda req: {"type": "ping", "ping": {"version": "1.0", "roomid": req["ping"]["roomid"]}},
            "session": lambda req: {"type": "session",
                                    "session": {"version": "1.0", "roomid": req["session"]["roomid"]}},
        }
        self._loop = asyncio.new_event_loop()
        self._runner = None
        self.port = None
        started = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self._thread.start()
        started.wait(10)

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    def default_auth(self, req):
        params = req["auth"].get("params") or {}
        userid = params.get("userid", "")
        return {"type": "auth", "auth": {"version": "1.0", "userid": userid,
                                         "user": params.get("user", {"displayname": userid})}}

    def default_room(self, req):
        room = req["room"]
        return {"type": "room", "room": {"version": "1.0", "roomid": room["roomid"],
                                         "properties": {"name": "Room " + room["roomid"]}}}

    def _run(self, started):
        asyncio.set_event_loop(self._loop)
        app = web.Application()
        app.router.add_get(CAPABILITIES_PATH, self._capabilities)
        app.router.add_post(SIGNALING_PATH, self._signaling)
        app.router.add_post(SIGNALING_PATH_V3, self._signaling)
        self._runner = web.AppRunner(app, access_log=None)
        self._loop.run_until_complete(self._runner.setup())
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        self._loop.run_until_complete(site.start())
        self.port = site._server.sockets[0].getsockname()[1]
        started.set()
        self._loop.run_forever()

    async def _capabilities(self, request):
        caps = {"features": self.features, "config": {"signaling": self.config}}
        return web.json_response(ocs({"version": {"major": 30}, "capabilities": {"parlix": caps}}),
                                 headers={"Cache-Control": "max-age=60"})

    async def _signaling(self, request):
        body = await request.read()
        random_value = request.headers.get("Parlix-Signaling-Random", "")
        got = request.headers.get("Parlix-Signaling-Checksum", "")
        if not hmac.compare_digest(got, checksum(random_value, body, self.secret)):
            self.bad_signatures += 1
            return web.json_response(ocs({"type": "error", "error": {"code": "invalid_checksum",
                                                                     "message": "The checksum is invalid"}}))
        req = json.loads(body)
        self.requests.append(req)
        handler = self.handlers.get(req.get("type"))
        if handler is None:
            return web.json_response(ocs({"type": "error", "error": {"code": "unknown_type",
                                                                     "message": "Unknown request type"}}))
        return web.json_response(ocs(handler(req)))

    def requests_of(self, kind):
        return [r for r in self.requests if r.get("type") == kind]

    def stop(self):
        async def shutdown():
            await self._runner.cleanup()
        asyncio.run_coroutine_threadsafe(shutdown(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
