"""Real WebRTC media for integration tests.

Janus never gathers ICE candidates on the loopback interface, and neither
does aiortc, so media tests run their WebRTC peers in a network namespace
of their own, joined to the host by a veth pair with a private /30:

  host (Janus, the programs under test)      namespace (aiortc peers)
  <host_addr>/30 on smh<pid>  <--- veth --->  <peer_addr>/30 on smp<pid>

Fixtures (module scope; a test module imports the ones it uses):
  netns  -- the namespace and the veth pair, removed afterwards
  janus  -- one Janus with the videoroom plugin for the module, WebSocket API
            reachable on 127.0.0.1 and on the host end of the pair; a module
            may define janus_events_url (returning a ws:// URL) to turn on the
            WebSocket events handler
Peers: `async with Peer.start(netns) as peer:` runs media_peer.py (aiortc)
inside the namespace. JanusClient speaks Janus's own WebSocket API.
split_candidates takes the candidates out of a session description, for
tests that send them one by one.

Everything needs root (network namespaces); without it, or without ip,
janus or python3-aiortc, the fixtures skip with the reason.
"""

import asyncio
import contextlib
import ctypes
import ipaddress
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

from conftest import free_port, wait_for_port

HERE = os.path.dirname(os.path.abspath(__file__))
PEER_SCRIPT = os.path.join(HERE, "media_peer.py")
PYTHON = "/usr/bin/python3"
JANUS_LIB = "/usr/lib/x86_64-linux-gnu/janus"

NETNS_PREFIX = "sigmedia"
HOST_IF_PREFIX = "smh"
PEER_IF_PREFIX = "smp"
# The /30 networks are taken from this range, skipping any that overlaps an
# address or route of the machine.
SUBNET_POOL = ipaddress.ip_network("10.213.0.0/16")


def _die_with_parent():
    """In a child before exec: killed when the test process goes away, also
    when it is killed itself."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


# ---------------------------------------------------------------------------
# Network namespace.

def _ip(*args, check=True, netns=None):
    cmd = ["ip"] + (["-n", netns] if netns else []) + list(args)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(cmd), (r.stderr or r.stdout).strip()))
    return r


def media_unavailable_reason():
    """Why real media cannot run here, or None."""
    if os.geteuid() != 0:
        return "real media tests need root (network namespaces and veth pairs)"
    if shutil.which("ip") is None:
        return "the ip program (iproute2) is not installed"
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        return "ip netns is unavailable: %s" % (r.stderr or r.stdout).strip()
    return None


def _used_networks():
    nets = []
    for args in (["-4", "-o", "addr", "show"], ["-4", "route", "show", "table", "all"]):
        out = _ip(*args, check=False).stdout
        for m in re.finditer(r"(?<![\w.])(\d+\.\d+\.\d+\.\d+(?:/\d+)?)", out):
            try:
                nets.append(ipaddress.ip_network(m.group(1), strict=False))
            except ValueError:
                pass
    return [n for n in nets if n.prefixlen > 0]


def _remove_orphans():
    """Removes namespaces and host ends of pairs left behind by test
    processes that no longer run (killed before their clean-up)."""
    names = _ip("netns", "list", check=False).stdout.split()
    links = re.findall(r"^\d+: (%s\d+)[@:]" % HOST_IF_PREFIX, _ip("-o", "link", "show", check=False).stdout, re.M)
    for name in names + links:
        m = re.fullmatch(r"(?:%s|%s)(\d+)" % (NETNS_PREFIX, HOST_IF_PREFIX), name)
        if m and not os.path.exists("/proc/%s" % m.group(1)):
            NetNs(int(m.group(1))).remove()


def _pick_subnet(tag):
    used = _used_networks()
    subnets = list(SUBNET_POOL.subnets(new_prefix=30))
    start = tag % len(subnets)
    for net in itertools.chain(subnets[start:], subnets[:start]):
        if not any(net.overlaps(u) for u in used):
            return net
    raise RuntimeError("no free /30 in %s" % SUBNET_POOL)


class NetNs:
    """A network namespace joined to the host by a veth pair."""

    def __init__(self, tag):
        self.tag = tag
        self.name = "%s%d" % (NETNS_PREFIX, tag)
        self.host_if = "%s%d" % (HOST_IF_PREFIX, tag)
        self.peer_if = "%s%d" % (PEER_IF_PREFIX, tag)
        self.subnet = None
        self.host_addr = None
        self.peer_addr = None

    def exec_args(self, *args):
        """The command line that runs args inside the namespace."""
        return ["ip", "netns", "exec", self.name, *args]

    def remove(self):
        """Removes the namespace and the pair; missing parts are fine."""
        _ip("netns", "del", self.name, check=False)
        # Deleting the namespace takes the pair with it; a pair left without
        # its namespace is removed here.
        _ip("link", "del", self.host_if, check=False)

    def exists(self):
        """Whether the namespace or the host end of the pair is there."""
        names = _ip("netns", "list", check=False).stdout.split()
        return self.name in names or _ip("link", "show", self.host_if, check=False).returncode == 0

    def create(self):
        """Creates the namespace and the pair, replacing a leftover of the
        same name (a crashed run with the same tag) and removing those of
        test processes that are gone."""
        self.remove()
        _remove_orphans()
        self.subnet = _pick_subnet(self.tag)
        self.host_addr, self.peer_addr = [str(a) for a in self.subnet.hosts()]
        prefix = "/%d" % self.subnet.prefixlen
        try:
            _ip("netns", "add", self.name)
            _ip("link", "add", self.host_if, "type", "veth", "peer", "name", self.peer_if)
            _ip("link", "set", self.peer_if, "netns", self.name)
            # IPv6 off before the links come up: no link-local addresses,
            # no candidates that lead nowhere.
            _sysctl("net.ipv6.conf.%s.disable_ipv6" % self.host_if, "1")
            self._sysctl_inside("net.ipv6.conf.all.disable_ipv6", "1")
            self._sysctl_inside("net.ipv6.conf.default.disable_ipv6", "1")
            self._sysctl_inside("net.ipv6.conf.lo.disable_ipv6", "1")
            self._sysctl_inside("net.ipv6.conf.%s.disable_ipv6" % self.peer_if, "1")
            _ip("addr", "add", self.host_addr + prefix, "dev", self.host_if)
            _ip("link", "set", self.host_if, "up")
            _ip("addr", "add", self.peer_addr + prefix, "dev", self.peer_if, netns=self.name)
            _ip("link", "set", self.peer_if, "up", netns=self.name)
            _ip("link", "set", "lo", "up", netns=self.name)
        except BaseException:
            self.remove()
            raise
        return self

    def _sysctl_inside(self, key, value):
        r = subprocess.run(self.exec_args("sysctl", "-q", "-w", "%s=%s" % (key, value)),
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("sysctl %s in %s failed: %s" % (key, self.name, r.stderr.strip()))


def _sysctl(key, value):
    r = subprocess.run(["sysctl", "-q", "-w", "%s=%s" % (key, value)], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise RuntimeError("sysctl %s failed: %s" % (key, r.stderr.strip()))


@pytest.fixture(scope="module")
def netns():
    reason = media_unavailable_reason() or aiortc_unavailable_reason()
    if reason:
        pytest.skip(reason)
    ns = NetNs(os.getpid())
    try:
        ns.create()
    except RuntimeError as e:
        pytest.skip("cannot create a network namespace here: %s" % e)
    try:
        yield ns
    finally:
        ns.remove()


# ---------------------------------------------------------------------------
# Janus.

def _disabled(folder, wanted):
    """Every library of a Janus folder except the wanted ones."""
    names = sorted(n for n in os.listdir(os.path.join(JANUS_LIB, folder)) if n.endswith(".so"))
    return ",".join(n for n in names if n not in wanted)


class Janus:
    """A Janus server with the videoroom plugin, started for tests. Media
    goes through the host end of the veth pair only."""

    def __init__(self, ns, events_url=None):
        self.ns = ns
        self.dir = tempfile.mkdtemp(prefix="janus-media-")
        self.port = free_port()
        self.log_path = os.path.join(self.dir, "janus.log")
        self.events_url = events_url
        self._write_config()
        self._logfile = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [shutil.which("janus"), "-F", self.dir, "-C", os.path.join(self.dir, "janus.jcfg"), "-o"],
            stdin=subprocess.DEVNULL, stdout=self._logfile, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        if not wait_for_port(self.port, timeout=15):
            self.stop()
            raise RuntimeError("janus did not start:\n" + self.log())

    @property
    def url(self):
        """The WebSocket API on the loopback interface."""
        return "ws://127.0.0.1:%d/" % self.port

    @property
    def veth_url(self):
        """The WebSocket API on the host end of the veth pair (reachable
        from the namespace)."""
        return "ws://%s:%d/" % (self.ns.host_addr, self.port)

    def _write_config(self):
        plugins = ["libjanus_videoroom.so"]
        transports = ["libjanus_websockets.so"]
        events = ["libjanus_wsevh.so"] if self.events_url else []
        general = f"""general: {{
  configs_folder = "{self.dir}"
  plugins_folder = "{JANUS_LIB}/plugins"
  transports_folder = "{JANUS_LIB}/transports"
  events_folder = "{JANUS_LIB}/events"
  loggers_folder = "{JANUS_LIB}/loggers"
  debug_level = 4
  interface = "{self.ns.host_addr}"
}}
media: {{
  ipv6 = false
}}
nat: {{
  ice_enforce_list = "{self.ns.host_addr}"
}}
plugins: {{
  disable = "{_disabled("plugins", plugins)}"
}}
transports: {{
  disable = "{_disabled("transports", transports)}"
}}
loggers: {{
  disable = "{_disabled("loggers", [])}"
}}
events: {{
  broadcast = {"true" if self.events_url else "false"}
  stats_period = 1
  disable = "{_disabled("events", events)}"
}}
"""
        # Janus has one plain WebSocket listener with one address: it listens
        # on every IPv4 address and answers only clients on the loopback
        # interface, on the host end of the pair or inside the namespace.
        acl = ",".join(["127.0.0.1", self.ns.host_addr, self.ns.peer_addr])
        websockets = f"""general: {{
  json = "compact"
  ws = true
  ws_ip = "0.0.0.0"
  ws_port = {self.port}
  ws_acl = "{acl}"
  wss = false
}}
admin: {{
  admin_ws = false
  admin_wss = false
}}
"""
        files = {
            "janus.jcfg": general,
            "janus.transport.websockets.jcfg": websockets,
            "janus.plugin.videoroom.jcfg": "general: {\n}\n",
        }
        if self.events_url:
            files["janus.eventhandler.wsevh.jcfg"] = f"""general: {{
  enabled = true
  events = "all"
  grouping = true
  json = "compact"
  backend = "{self.events_url}"
  subprotocol = "janus-events"
}}
"""
        for name, text in files.items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)

    def log(self):
        try:
            with open(self.log_path, "r", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._logfile.close()

    def remove_files(self):
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def janus_events_url():
    """Override in a module to have Janus send its events there."""
    return None


def _show_on_failure(request, title, text):
    """Writes text to the terminal when a test of the module failed."""
    capture = request.config.pluginmanager.getplugin("capturemanager")
    ctx = capture.global_and_fixture_disabled() if capture else contextlib.nullcontext()
    with ctx:
        sys.stderr.write("\n----- %s -----\n%s\n----- end of %s -----\n" % (title, text, title))


@pytest.fixture(scope="module")
def janus(request, netns, janus_events_url):
    if shutil.which("janus") is None:
        pytest.skip("janus is not installed")
    failed_before = request.session.testsfailed
    j = Janus(netns, janus_events_url)
    try:
        yield j
    finally:
        j.stop()
        if request.session.testsfailed > failed_before:
            lines = j.log().splitlines()
            _show_on_failure(request, "janus log (%s, last 300 lines)" % j.log_path, "\n".join(lines[-300:]))
        else:
            j.remove_files()


# ---------------------------------------------------------------------------
# Peers.

def aiortc_unavailable_reason():
    r = subprocess.run([PYTHON, "-c", "import aiortc"], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return "python3-aiortc is not installed"
    return None


class PeerError(Exception):
    pass


class Peer:
    """An aiortc peer inside the namespace (media_peer.py). Use
    `async with Peer.start(netns) as peer:`; it is killed on the way out."""

    def __init__(self, proc, logpath):
        self.proc = proc
        self.logpath = logpath
        self.events = []
        self._ids = itertools.count(1)

    @classmethod
    @contextlib.asynccontextmanager
    async def start(cls, ns):
        fd, logpath = tempfile.mkstemp(prefix="media-peer-", suffix=".log")
        try:
            proc = await asyncio.create_subprocess_exec(
                *ns.exec_args(PYTHON, PEER_SCRIPT), stdin=asyncio.subprocess.PIPE,
                stdout=asyncio.subprocess.PIPE, stderr=fd, limit=1 << 20, preexec_fn=_die_with_parent)
        finally:
            os.close(fd)
        peer = cls(proc, logpath)
        ok = False
        try:
            await peer._expect_event("ready", timeout=30)
            yield peer
            ok = True
        finally:
            await peer._stop()
            if not ok:
                # Shown with the failing test's captured output.
                lines = peer.log().splitlines()
                sys.stderr.write("----- peer log (last 100 lines) -----\n%s\n" % "\n".join(lines[-100:]))
            os.unlink(logpath)

    def log(self):
        with open(self.logpath, "r", errors="replace") as f:
            return f.read()

    async def _read(self, timeout):
        line = await asyncio.wait_for(self.proc.stdout.readline(), timeout)
        if not line:
            raise PeerError("peer ended:\n" + self.log())
        return json.loads(line)

    async def _expect_event(self, name, timeout):
        msg = await self._read(timeout)
        if msg.get("event") != name:
            raise PeerError("expected %s, got %r" % (name, msg))

    async def call(self, cmd, args=None, timeout=30):
        """Sends a command with its arguments and returns the reply; events
        that come first are kept in self.events."""
        msg_id = next(self._ids)
        self.proc.stdin.write((json.dumps({"cmd": cmd, "id": msg_id, **(args or {})}) + "\n").encode())
        await self.proc.stdin.drain()
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            msg = await self._read(max(0.01, deadline - loop.time()))
            if "event" in msg:
                self.events.append(msg)
                continue
            if msg.get("id") != msg_id:
                continue
            if msg.get("reply") == "error":
                raise PeerError("%s: %s" % (cmd, msg.get("error")))
            return msg

    async def offer(self, kind="video"):
        """Publisher: an offer with one synthetic track of the kind."""
        return await self.call("offer", {"kind": kind})

    async def set_answer(self, sdp):
        await self.call("answer", {"sdp": sdp})

    async def answer_offer(self, sdp):
        """Subscriber: applies the remote offer and returns the answer."""
        return await self.call("remote-offer", {"sdp": sdp})

    async def add_candidate(self, candidate):
        """A trickled candidate: {"candidate", "sdpMid", "sdpMLineIndex"}
        or {"completed": true}."""
        await self.call("candidate", candidate)

    async def wait_connected(self, timeout=15):
        await self.call("wait-connected", {"timeout": timeout}, timeout=timeout + 5)

    async def wait_frames(self, count=1, kind="video", timeout=15):
        """The number of frames of the kind decoded so far, once it reaches
        count or the time is up."""
        reply = await self.call("wait-frames", {"kind": kind, "count": count, "timeout": timeout}, timeout=timeout + 5)
        return reply["count"]

    async def stats(self):
        return await self.call("stats")

    async def _stop(self):
        if self.proc.returncode is None:
            try:
                self.proc.stdin.write(b'{"cmd": "close"}\n')
                await self.proc.stdin.drain()
                self.proc.stdin.close()
                await asyncio.wait_for(self.proc.wait(), 5)
            except (OSError, asyncio.TimeoutError, ConnectionError):
                pass
        if self.proc.returncode is None:
            self.proc.kill()
            await self.proc.wait()


def split_candidates(sdp):
    """A session description without its candidates, and those candidates
    as trickle candidates ({"candidate", "sdpMid", "sdpMLineIndex"}), to
    send them separately."""
    lines = []
    candidates = []
    mline = -1
    mid = None
    pending = []
    for line in sdp.splitlines():
        if line.startswith("m="):
            candidates += [dict(c, sdpMid=mid) for c in pending]
            pending = []
            mline += 1
            mid = None
        elif line.startswith("a=mid:"):
            mid = line[len("a=mid:"):]
        if line.startswith("a=candidate:") and mline >= 0:
            pending.append({"candidate": line[2:], "sdpMLineIndex": mline})
            continue
        if line.startswith("a=end-of-candidates"):
            continue
        lines.append(line)
    candidates += [dict(c, sdpMid=mid) for c in pending]
    return "\r\n".join(lines) + "\r\n", candidates


# ---------------------------------------------------------------------------
# Janus's WebSocket API.

class JanusError(Exception):
    def __init__(self, code, reason):
        super().__init__("%s: %s" % (code, reason))
        self.code = code
        self.reason = reason


class JanusClient:
    """A minimal client of Janus's WebSocket API: one session, requests by
    transaction, events kept per handle."""

    def __init__(self, ws):
        self.ws = ws
        self.session_id = None
        self._ids = itertools.count(1)
        self._pending = {}
        self._events = {}  # handle id -> asyncio.Queue
        self._reader = asyncio.ensure_future(self._read())
        self._keepalive = None

    @classmethod
    @contextlib.asynccontextmanager
    async def connect(cls, url):
        import websockets
        async with websockets.connect(url, subprotocols=["janus-protocol"]) as ws:
            client = cls(ws)
            try:
                yield client
            finally:
                await client.close()

    async def close(self):
        if self._keepalive:
            self._keepalive.cancel()
        if self.session_id is not None:
            with contextlib.suppress(Exception):
                await self.request({"janus": "destroy"}, timeout=5)
        self._reader.cancel()

    async def _read(self):
        import websockets
        try:
            async for text in self.ws:
                msg = json.loads(text)
                # The answer of a request (for asynchronous plugin messages
                # the event after the "ack") carries its transaction;
                # everything else is kept for the handle that sent it.
                fut = self._pending.get(msg.get("transaction"))
                if fut is not None and (msg.get("janus") != "ack" or fut.ack_answers) and not fut.done():
                    fut.set_result(msg)
                    continue
                sender = msg.get("sender")
                if sender is not None:
                    self._queue(sender).put_nowait(msg)
        except websockets.ConnectionClosed:
            pass
        for fut in self._pending.values():
            if not fut.done():
                fut.set_exception(ConnectionError("janus closed the connection"))

    def _queue(self, handle):
        return self._events.setdefault(handle, asyncio.Queue())

    async def request(self, msg, timeout=10, ack_answers=False):
        """Sends a request and returns its answer: "success", the plugin's
        "event" for an asynchronous plugin message, or with ack_answers the
        "ack" (trickle); "error" raises JanusError."""
        txn = "t%d" % next(self._ids)
        msg = dict(msg, transaction=txn)
        if self.session_id is not None and msg.get("janus") != "create":
            msg.setdefault("session_id", self.session_id)
        fut = asyncio.get_running_loop().create_future()
        fut.ack_answers = ack_answers
        self._pending[txn] = fut
        try:
            await self.ws.send(json.dumps(msg))
            reply = await asyncio.wait_for(fut, timeout)
        finally:
            del self._pending[txn]
        if reply.get("janus") == "error":
            err = reply.get("error", {})
            raise JanusError(err.get("code"), err.get("reason"))
        return reply

    async def create_session(self):
        reply = await self.request({"janus": "create"})
        self.session_id = reply["data"]["id"]
        self._keepalive = asyncio.ensure_future(self._keepalives())
        return self.session_id

    async def _keepalives(self):
        while True:
            await asyncio.sleep(20)
            await self.request({"janus": "keepalive"}, ack_answers=True)

    async def attach(self, plugin="janus.plugin.videoroom"):
        reply = await self.request({"janus": "attach", "plugin": plugin})
        handle = reply["data"]["id"]
        self._queue(handle)
        return handle

    async def message(self, handle, body, jsep=None, timeout=10):
        """A plugin message. Synchronous requests answer with "success";
        asynchronous ones with an "event". Returns (plugin data, jsep);
        a plugin "error_code" raises JanusError."""
        msg = {"janus": "message", "handle_id": handle, "body": body}
        if jsep is not None:
            msg["jsep"] = jsep
        reply = await self.request(msg, timeout=timeout)
        data = reply.get("plugindata", {}).get("data", {})
        if "error_code" in data:
            raise JanusError(data["error_code"], data.get("error"))
        return data, reply.get("jsep")

    async def trickle(self, handle, candidate):
        await self.request({"janus": "trickle", "handle_id": handle, "candidate": candidate}, ack_answers=True)

    async def wait_event(self, handle, kind, timeout=15):
        """The next message of the given kind ("webrtcup", "media",
        "hangup", "event", ...) from the handle; others are dropped."""
        queue = self._queue(handle)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            msg = await asyncio.wait_for(queue.get(), max(0.01, deadline - loop.time()))
            if msg.get("janus") == kind:
                return msg

