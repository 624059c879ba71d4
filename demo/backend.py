#!/usr/bin/python3
"""Demo backend: a small stand-in for the collaboration web application.

It answers the signaling server's signed requests the way the web
application does (hello authentication, room join and leave, pings,
capabilities with the public key of hello "2.0" tokens), refuses requests
whose signature does not check out, and serves the demo page, which gets a
signed hello token from it and then talks to the signaling server directly.

Every key is made at start: the ES256 key pair that signs hello tokens and
the key of the tickets for hello "1.0". The secret shared with the signaling
server is read from a file (scripts/run generates it).

    backend.py --secret-file FILE [--listen HOST] [--port PORT]
               [--url URL] [--signaling-port PORT]
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import re
import secrets
import signal
import string
import sys
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

SIGNALING_PATHS = (
    "/ocs/v2.php/apps/parlix/api/v1/signaling/backend",
    "/ocs/v2.php/apps/parlix/api/v3/signaling/backend",
)
CAPABILITIES_PATH = "/ocs/v2.php/cloud/capabilities"
STATIC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
STATIC_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/demo.js": ("demo.js", "text/javascript; charset=utf-8"),
    "/demo.css": ("demo.css", "text/css; charset=utf-8"),
}
TOKEN_LIFETIME = 300  # seconds; the page fetches a new token for every hello
MAX_BODY = 65536
ROOM_ID = re.compile(r"^[A-Za-z0-9_.-]{1,64}$")
RANDOM_ALPHABET = string.ascii_uppercase + "234567"


def log(fmt, *args):
    sys.stderr.write("backend.py: " + (fmt % args if args else fmt) + "\n")
    sys.stderr.flush()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def checksum(random_value, body, secret):
    """HMAC-SHA256 over the random header value followed by the body."""
    return hmac.new(secret, random_value.encode() + body, hashlib.sha256).hexdigest()


def ocs(data, statuscode=200, status="ok", message="OK"):
    return {"ocs": {"meta": {"status": status, "statuscode": statuscode, "message": message},
                    "data": data}}


def backend_error(code, message):
    return {"type": "error", "error": {"code": code, "message": message}}


class RequestError(Exception):
    """A request that is answered with an error and logged once."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


class DemoBackend:
    """The state of the demo: keys, rooms and their participants."""

    def __init__(self, secret, url, signaling_port):
        if not secret:
            raise ValueError("the shared secret is empty")
        self.secret = secret
        self.url = url
        self.signaling_port = signaling_port
        self.token_key = ec.generate_private_key(ec.SECP256R1())
        self.public_pem = self.token_key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        self.ticket_key = secrets.token_bytes(32)
        self.lock = threading.Lock()
        self.rooms = {}  # room id -> {room session id: user id}

    # Credentials handed to the page.

    def token(self, userid, displayname, now=None):
        now = int(time.time() if now is None else now)
        header = b64url(json.dumps({"alg": "ES256", "typ": "JWT"}).encode())
        claims = {"iss": self.url, "sub": userid, "iat": now, "exp": now + TOKEN_LIFETIME,
                  "userdata": {"displayname": displayname}}
        payload = b64url(json.dumps(claims).encode())
        signing_input = (header + "." + payload).encode()
        r, s = decode_dss_signature(self.token_key.sign(signing_input, ec.ECDSA(hashes.SHA256())))
        return header + "." + payload + "." + b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big"))

    def ticket(self, userid, displayname):
        data = json.dumps([userid, displayname]).encode()
        return hmac.new(self.ticket_key, data, hashlib.sha256).hexdigest()

    def credentials(self, displayname):
        userid = "demo-" + secrets.token_hex(6)
        return {"userid": userid, "displayname": displayname,
                "token": self.token(userid, displayname),
                "ticket": self.ticket(userid, displayname)}

    def capabilities(self):
        caps = {"features": [], "config": {"signaling": {"hello-v2-token-key": self.public_pem}}}
        return ocs({"version": {"major": 30, "minor": 0, "micro": 0, "string": "30.0.0"},
                    "capabilities": {"parlix": caps}})

    # Signed requests of the signaling server.

    def verify(self, random_value, got, body):
        want = checksum(random_value, body, self.secret)
        if not random_value or not hmac.compare_digest(got.encode(), want.encode()):
            raise RequestError(403, "invalid_checksum", "The checksum is invalid")

    def handle(self, request):
        if not isinstance(request, dict):
            raise RequestError(400, "invalid_request", "The request is no JSON object")
        kind = request.get("type")
        body = request.get(kind) if isinstance(kind, str) else None
        if not isinstance(body, dict):
            raise RequestError(400, "invalid_request", "Missing request body for type %r" % (kind,))
        handler = {"auth": self.auth, "room": self.room, "ping": self.ping,
                   "session": self.session}.get(kind)
        if handler is None:
            raise RequestError(400, "unknown_type", "Unknown request type %r" % (kind,))
        return handler(body)

    def auth(self, body):
        """Hello "1.0": the page sends the ticket it got with its token."""
        params = body.get("params")
        if not isinstance(params, dict):
            return backend_error("auth_failed", "No parameters")
        userid, name, ticket = params.get("userid"), params.get("displayname"), params.get("ticket")
        if not all(isinstance(v, str) for v in (userid, name, ticket)) or \
                not hmac.compare_digest(ticket.encode(), self.ticket(userid, name).encode()):
            log("Refused hello: invalid ticket for user %r", userid)
            return backend_error("auth_failed", "The ticket is invalid")
        return {"type": "auth", "auth": {"version": "1.0", "userid": userid,
                                         "user": {"displayname": name}}}

    def room(self, body):
        roomid = body.get("roomid")
        sessionid = body.get("sessionid") or ""
        userid = body.get("userid") or ""
        if not isinstance(roomid, str) or not ROOM_ID.match(roomid):
            log("Refused room request: invalid room id %r", roomid)
            return backend_error("no_such_room", "The room does not exist")
        if not isinstance(sessionid, str) or not isinstance(userid, str):
            raise RequestError(400, "invalid_request", "The session and user ids must be strings")
        with self.lock:
            members = self.rooms.setdefault(roomid, {})
            if body.get("action") == "leave":
                members.pop(sessionid, None)
                if not members:
                    del self.rooms[roomid]
                log("Session %s of %s left room %s", sessionid, userid or "a guest", roomid)
                return {"type": "room", "room": {"version": "1.0", "roomid": roomid}}
            members[sessionid] = userid
        log("Session %s of %s joined room %s", sessionid, userid or "a guest", roomid)
        return {"type": "room", "room": {"version": "1.0", "roomid": roomid,
                                         "properties": {"name": "Demo room " + roomid, "type": 3}}}

    def ping(self, body):
        return {"type": "ping", "ping": {"version": "1.0", "roomid": body.get("roomid", "")}}

    def session(self, body):
        return {"type": "session", "session": {"version": "1.0", "roomid": body.get("roomid", "")}}

    def participants(self, roomid):
        with self.lock:
            return dict(self.rooms.get(roomid, {}))


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "parlix-demo-backend"
    protocol_version = "HTTP/1.1"

    @property
    def demo(self):
        return self.server.demo

    def log_message(self, fmt, *args):  # requests are not logged one by one
        pass

    def send_json(self, status, document, headers=None):
        body = json.dumps(document).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            raise RequestError(400, "invalid_request", "Invalid Content-Length")
        if length < 0 or length > MAX_BODY:
            raise RequestError(413, "invalid_request", "The body is too large")
        return self.rfile.read(length)

    def fail(self, err):
        log("Refused %s %s from %s: %s", self.command, self.path, self.client_address[0], err.message)
        self.send_json(err.status, ocs(backend_error(err.code, err.message), err.status, "failure",
                                       err.message))

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == CAPABILITIES_PATH:
            self.send_json(200, self.demo.capabilities(), {"Cache-Control": "max-age=60"})
            return
        if path == "/demo/config":
            host = (self.headers.get("Host") or "127.0.0.1").rsplit(":", 1)[0]
            self.send_json(200, {"backend": self.demo.url,
                                 "signaling": "ws://%s:%d/parlix" % (host, self.demo.signaling_port)},
                           {"Cache-Control": "no-store"})
            return
        if path.startswith("/demo/rooms/"):
            self.send_json(200, {"participants": self.demo.participants(path[len("/demo/rooms/"):])})
            return
        entry = STATIC_FILES.get(path)
        if entry is None:
            self.send_json(404, {"error": "not found"})
            return
        with open(os.path.join(STATIC_DIR, entry[0]), "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", entry[1])
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        try:
            body = self.read_body()
            if path in SIGNALING_PATHS:
                self.demo.verify(self.headers.get("Parlix-Signaling-Random", ""),
                                 self.headers.get("Parlix-Signaling-Checksum", ""), body)
                try:
                    request = json.loads(body)
                except ValueError as e:
                    raise RequestError(400, "invalid_request", "Malformed JSON: %s" % e)
                self.send_json(200, ocs(self.demo.handle(request)))
            elif path == "/demo/token":
                try:
                    request = json.loads(body or b"{}")
                except ValueError as e:
                    raise RequestError(400, "invalid_request", "Malformed JSON: %s" % e)
                name = request.get("displayname") if isinstance(request, dict) else None
                if not isinstance(name, str) or not name.strip() or len(name) > 64:
                    raise RequestError(400, "invalid_request", "The display name must be 1 to 64 characters")
                self.send_json(200, self.demo.credentials(name.strip()), {"Cache-Control": "no-store"})
            else:
                self.send_json(404, {"error": "not found"})
        except RequestError as e:
            self.fail(e)
        except Exception as e:  # a request this backend did not foresee
            self.fail(RequestError(500, "internal_error", "%s: %s" % (type(e).__name__, e)))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, demo):
        if ":" in address[0]:
            import socket
            self.address_family = socket.AF_INET6
        super().__init__(address, Handler)
        self.demo = demo


def main(argv=None):
    parser = argparse.ArgumentParser(description="Demo backend of the signaling server")
    parser.add_argument("--secret-file", required=True, help="file holding the secret shared with the server")
    parser.add_argument("--listen", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8081)
    parser.add_argument("--url", help="the backend URL the server knows (default http://LISTEN:PORT/)")
    parser.add_argument("--signaling-port", type=int, default=8080,
                        help="port of the signaling server that the page connects to")
    args = parser.parse_args(argv)
    try:
        with open(args.secret_file, "rb") as f:
            secret = f.read().strip()
        url = args.url or "http://%s:%d/" % (args.listen, args.port)
        demo = DemoBackend(secret, url, args.signaling_port)
        httpd = Server((args.listen, args.port), demo)
    except (OSError, ValueError) as e:
        log("Could not start: %s", e)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=httpd.shutdown).start())
    log("Serving the demo backend on %s (signaling server port %d)", url, args.signaling_port)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    httpd.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
