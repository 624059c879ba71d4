#!/usr/bin/python3
"""Media negotiation benchmark: what the server adds to the negotiations of
publishers and subscribers that it hands to Janus.

Targets, run alternately, each with a Janus of its own:
  server    clients speak the signaling protocol to the server, which drives
            Janus: a publisher sends its offer to its own session and waits
            for the answer; a subscriber sends "requestoffer" to a
            publisher's session and waits for the offer.
  proxy     (--targets with "proxy") the same through the proxy program,
            as signaling servers use it: a few connections, each with many
            requests in flight; a publisher is "create-publisher" and its
            offer, a subscriber "create-subscriber" and "requestoffer".
  baseline  the load generator sends the same negotiations straight to
            Janus's WebSocket API, the way the server does (one Janus
            session; per publisher: attach, create room, join as publisher,
            configure with the offer; per subscriber: attach, join as
            subscriber of the publisher's feed).

Publishers offer a synthetic audio SDP (Janus answers it without ICE). A
subscriber can only join a publisher whose media flows (Janus answers 428
before), so each run first starts a few real publishers (aiortc peers in a
network namespace, sending audio through Janus) and every subscriber
subscribes to one of them. The subscriber's offer is the figure; it is not
answered.

Per run: offer-to-answer (publishers) and requestoffer-to-offer
(subscribers) times, p50 and p99, negotiations per second, the CPU time of
the server (server target) and of Janus per negotiation (what each spends
while idle, measured for 2 seconds before each phase, taken off), and the
server's resident memory per publisher (growth of VmRSS over the publisher
phase divided by the publishers; for the proxy also per subscriber). One
JSON line per run goes to --out; the table
of the runs is printed at the end (median of the rounds per figure).

Needs root (network namespace), janus and python3-aiortc; the server
binary is taken from --server-bin. Example:
  bench/media.py --server-bin build/bench-release/cmd/server/server \\
      --publishers 200 --subscribers 200 --concurrency 1,16 --rounds 3
"""

import argparse
import asyncio
import contextlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from conftest import free_port, sanitizer_findings, wait_for_port  # noqa: E402
from fake_backend import FakeBackend  # noqa: E402
from media import Janus, JanusClient, NetNs, Peer, media_unavailable_reason  # noqa: E402
from media import _die_with_parent, aiortc_unavailable_reason  # noqa: E402
from signaling import Client, server_config  # noqa: E402

# An audio-only offer as a browser would send it.
AUDIO_OFFER = (
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=group:BUNDLE 0\r\na=msid-semantic: WMS\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2122260223 10.1.2.3 50000 typ host\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n")
# What the server asks of Janus for a publisher room (its defaults).
ROOM_BITRATE = 1048576
FEED = 1
TIMEOUT = 30.0
CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(fmt, *args):
    sys.stderr.write("media.py: " + (fmt % args if args else fmt) + "\n")
    sys.stderr.flush()


# ---------------------------------------------------------------------------
# Processes: CPU time and memory from /proc.

def cpu_seconds(pid):
    """User and system CPU time of a process, dead threads included, in
    clock ticks (10 ms here)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def thread_cpu_seconds(pid):
    """CPU time of the running threads of a process, to the nanosecond
    (threads that ended are not counted: for processes whose threads live
    as long as they do)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def own_cpu_seconds():
    t = os.times()
    return t.user + t.system


def cpu_set(cpus):
    """The CPUs of a taskset list such as "0", "0,1" or "0-3"."""
    out = set()
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        out.update(range(int(first), int(last or first) + 1))
    return out


def pin(pid, cpus):
    """Pins every thread of a running process (threads it starts later
    inherit it)."""
    if cpus:
        subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], check=True, capture_output=True)


class Server:
    """The signaling server with Janus as its media server."""

    def __init__(self, binary, workdir, backend, janus_url, cpus):
        self.port = free_port()
        self.conf = os.path.join(workdir, "server.conf")
        extra = "[mcu]\ntype = janus\nurl = %s\n[app]\nallowsubscribeany = true\n" % janus_url
        with open(self.conf, "w") as f:
            f.write(server_config(self.port, backend, extra=extra))
        self.log_path = os.path.join(workdir, "server.log")
        self._log = open(self.log_path, "wb")
        # Started pinned: the server sizes its loops by the CPUs it may use.
        prefix = ["taskset", "-c", cpus] if cpus else []
        self.proc = subprocess.Popen(prefix + [binary, "-config", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=self._log, preexec_fn=_die_with_parent)
        if not wait_for_port(self.port, 15):
            self.stop()
            raise RuntimeError("server did not start:\n" + self.log())

    @property
    def ws_url(self):
        return "ws://127.0.0.1:%d/parlix" % self.port

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self._log.closed:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(2)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


# ---------------------------------------------------------------------------
# Negotiations.

def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


async def recv_data(client, kind, timeout=TIMEOUT):
    """The next "message" whose data has the type, or an error."""
    deadline = time.monotonic() + timeout
    while True:
        msg = await client.recv(max(0.01, deadline - time.monotonic()))
        if msg["type"] == "error":
            return msg
        if msg["type"] == "message":
            data = msg["message"]["data"]
            if isinstance(data, dict) and data.get("type") == kind:
                return msg


def offer_data(sdp, sid):
    return {"type": "offer", "roomType": "video", "sid": sid, "payload": {"type": "offer", "sdp": sdp}}


class Phase:
    """Runs negotiations `concurrency` at a time; collects their times and
    the CPU that the measured processes spent meanwhile."""

    def __init__(self, pids):
        self.pids = pids  # name -> (pid, function giving its CPU seconds)
        self.times = []
        self.errors = []

    async def run(self, jobs, concurrency, idle=2.0):
        queue = list(reversed(jobs))
        # What the processes spend without negotiations (timers, pings,
        # Janus's handle threads) is measured first and taken off.
        background = {}
        if self.pids and idle > 0:
            t0 = time.perf_counter()
            start_cpu = {name: cpu(pid) for name, (pid, cpu) in self.pids.items()}
            own0 = own_cpu_seconds()
            await asyncio.sleep(idle)
            span = time.perf_counter() - t0
            background = {name: (cpu(pid) - start_cpu[name]) / span for name, (pid, cpu) in self.pids.items()}
            background["loadgen"] = (own_cpu_seconds() - own0) / span
        before = {name: cpu(pid) for name, (pid, cpu) in self.pids.items()}
        own = own_cpu_seconds()
        start = time.perf_counter()

        async def worker():
            while queue:
                job = queue.pop()
                t0 = time.perf_counter()
                try:
                    await job()
                    self.times.append(time.perf_counter() - t0)
                except Exception as e:  # counted and shown, the run goes on
                    self.errors.append("%s: %s" % (type(e).__name__, e))

        await asyncio.gather(*(worker() for _ in range(concurrency)))
        self.wall = time.perf_counter() - start
        self.cpu = {name: cpu(pid) - before[name] for name, (pid, cpu) in self.pids.items()}
        self.cpu["loadgen"] = own_cpu_seconds() - own
        self.background = background
        return self

    def figures(self, prefix):
        done = len(self.times)
        out = {prefix + "_done": done, prefix + "_errors": len(self.errors),
               prefix + "_p50_ms": percentile(self.times, 50) * 1000 if done else None,
               prefix + "_p99_ms": percentile(self.times, 99) * 1000 if done else None,
               prefix + "_per_s": done / self.wall if self.wall > 0 else None}
        for name, seconds in self.cpu.items():
            rate = self.background.get(name, 0.0)
            spent = max(0.0, seconds - rate * self.wall)
            out["%s_%s_cpu_ms" % (prefix, name)] = spent * 1000 / done if done else None
            out["%s_%s_cores" % (prefix, name)] = seconds / self.wall if self.wall > 0 else None
            out["%s_%s_idle_cores" % (prefix, name)] = rate
        if self.errors:
            out[prefix + "_first_error"] = self.errors[0]
        return out


async def connect_clients(url, backend, count, tag, concurrency=32):
    """Clients with a session each, each in a room of its own (no room
    events between them)."""
    clients = [None] * count
    sem = asyncio.Semaphore(concurrency)

    async def one(i):
        async with sem:
            c = await Client.connect(url)
            hello = await c.hello_v1(backend.url, "%s%d" % (tag, i))
            if hello["type"] != "hello":
                raise RuntimeError("hello failed: %s" % hello)
            joined = await c.join("%s-%d" % (tag, i))
            if joined["type"] != "room":
                raise RuntimeError("join failed: %s" % joined)
            clients[i] = c

    await asyncio.gather(*(one(i) for i in range(count)))
    return clients


async def feed_candidates(client, peer):
    """Hands the candidates Janus trickles for the client's publisher to the
    peer, until cancelled."""
    while True:
        msg = await client.recv(3600)
        data = msg.get("message", {}).get("data") if msg["type"] == "message" else None
        if isinstance(data, dict) and data.get("type") == "candidate":
            await peer.add_candidate(data["payload"]["candidate"])


async def run_server(args, ns, janus, backend, workdir, concurrency):
    server = Server(args.server_bin, workdir, backend, janus.url, args.target_cpus)
    tasks = []
    clients = []
    try:
        # The server's threads (its loops and library threads) live as long
        # as it does; Janus starts a thread per handle.
        pids = {"server": (server.proc.pid, thread_cpu_seconds), "janus": (janus.proc.pid, cpu_seconds)}
        n_pub, n_sub, n_media, n_warm = args.publishers, args.subscribers, args.media_publishers, args.warmup
        clients = await connect_clients(server.ws_url, backend, n_pub + n_sub + n_media + n_warm, "u")
        pubs = clients[:n_pub]
        subs = clients[n_pub:n_pub + n_sub]
        media = clients[n_pub + n_sub:n_pub + n_sub + n_media]
        warm = clients[n_pub + n_sub + n_media:]

        async def publish(c):
            await c.message({"type": "session", "sessionid": c.session_id}, offer_data(AUDIO_OFFER, "p"))
            reply = await recv_data(c, "answer")
            if reply["type"] != "message":
                raise RuntimeError("offer refused: %s" % reply.get("error"))

        # Warm-up: the first negotiations (connection set-up, caches) are
        # not measured.
        await Phase({}).run([lambda c=c: publish(c) for c in warm], min(concurrency, len(warm) or 1))
        await asyncio.sleep(0.5)
        rss0 = rss_kb(server.proc.pid)
        pub_phase = await Phase(pids).run([lambda c=c: publish(c) for c in pubs], concurrency)
        await asyncio.sleep(0.5)
        rss1 = rss_kb(server.proc.pid)

        # Publishers whose media flows, to subscribe to.
        peers = []
        async with contextlib.AsyncExitStack() as stack:
            for c in media:
                peer = await stack.enter_async_context(Peer.start(ns))
                local = await peer.offer("audio")
                await c.message({"type": "session", "sessionid": c.session_id}, offer_data(local["sdp"], "m"))
                reply = await recv_data(c, "answer")
                if reply["type"] != "message":
                    raise RuntimeError("media publisher refused: %s" % reply.get("error"))
                await peer.set_answer(reply["message"]["data"]["payload"]["sdp"])
                tasks.append(asyncio.ensure_future(feed_candidates(c, peer)))
                peers.append(peer)
            for peer in peers:
                await peer.wait_connected(20)
            for task in tasks:
                task.cancel()

            async def subscribe(c, publisher):
                await c.message({"type": "session", "sessionid": publisher.session_id},
                                {"type": "requestoffer", "roomType": "video"})
                reply = await recv_data(c, "offer")
                if reply["type"] != "message":
                    raise RuntimeError("requestoffer refused: %s" % reply.get("error"))

            sub_phase = await Phase(pids).run(
                [lambda c=c, i=i: subscribe(c, media[i % len(media)]) for i, c in enumerate(subs)], concurrency)
        result = {"rss_per_publisher_kb": (rss1 - rss0) / max(1, len(pub_phase.times)),
                  "server_rss_mb": rss1 / 1024.0}
        result.update(pub_phase.figures("pub"))
        result.update(sub_phase.figures("sub"))
        # Sessions closed first: a sanitizer build reports leaks at exit.
        for c in clients:
            await c.close()
        clients = []
        server.stop()
        log_text = server.log()
        warnings = sorted({line for line in log_text.splitlines() if "WARNING" in line})
        result["server_warnings"] = len(warnings)
        result["server_warning_lines"] = warnings[:5]
        findings = sanitizer_findings(log_text)
        if findings:
            result["sanitizer_findings"] = findings
        return result
    finally:
        for task in tasks:
            task.cancel()
        for c in clients:
            if c is not None:
                try:
                    await c.close()
                except Exception:
                    pass
        server.stop()


async def run_baseline(args, ns, janus, workdir, concurrency):
    pids = {"janus": (janus.proc.pid, cpu_seconds)}
    async with JanusClient.connect(janus.url) as jc:
        await jc.create_session()

        async def publish(i, sdp=AUDIO_OFFER):
            handle = await jc.attach()
            data, _ = await jc.message(handle, {"request": "create", "description": "bench-%d|video" % i,
                                                "publishers": 1, "videoorient_ext": False,
                                                "bitrate": ROOM_BITRATE})
            room = data["room"]
            await jc.message(handle, {"request": "join", "ptype": "publisher", "room": room, "id": FEED})
            data, jsep = await jc.message(handle, {"request": "configure", "audio": True, "video": True,
                                                   "data": True}, jsep={"type": "offer", "sdp": sdp})
            if not jsep or jsep.get("type") != "answer":
                raise RuntimeError("no answer: %s" % data)
            return handle, room, jsep

        n_pub, n_sub, n_media, n_warm = args.publishers, args.subscribers, args.media_publishers, args.warmup
        await Phase({}).run([lambda i=i: publish(1000000 + i) for i in range(n_warm)], min(concurrency, n_warm or 1))
        pub_phase = await Phase(pids).run([lambda i=i: publish(i) for i in range(n_pub)], concurrency)

        async with contextlib.AsyncExitStack() as stack:
            rooms = []
            for j in range(n_media):
                peer = await stack.enter_async_context(Peer.start(ns))
                local = await peer.offer("audio")
                handle, room, jsep = await publish(2000000 + j, local["sdp"])
                await peer.set_answer(jsep["sdp"])
                await jc.wait_event(handle, "webrtcup", timeout=20)
                rooms.append(room)

            async def subscribe(room):
                handle = await jc.attach()
                data, jsep = await jc.message(handle, {"request": "join", "ptype": "subscriber", "room": room,
                                                       "streams": [{"feed": FEED}]})
                if not jsep or jsep.get("type") != "offer":
                    raise RuntimeError("no offer: %s" % data)

            sub_phase = await Phase(pids).run(
                [lambda i=i: subscribe(rooms[i % len(rooms)]) for i in range(n_sub)], concurrency)
    result = {}
    result.update(pub_phase.figures("pub"))
    result.update(sub_phase.figures("sub"))
    return result


# ---------------------------------------------------------------------------
# The proxy target: the same negotiations through the proxy program.

class ProxyProgram:
    """The proxy in front of Janus, trusting the key of the token id
    "bench"."""

    def __init__(self, binary, workdir, janus_url, cpus):
        from test_proxy import Signer
        self.signer = Signer("bench")
        self.port = free_port()
        key_file = os.path.join(workdir, "bench.pub")
        with open(key_file, "w") as f:
            f.write(self.signer.public_pem())
        self.conf = os.path.join(workdir, "proxy.conf")
        with open(self.conf, "w") as f:
            f.write("[http]\nlisten = 127.0.0.1:%d\n[mcu]\nurl = %s\ntimeout = %d\n[tokens]\nbench = %s\n"
                    % (self.port, janus_url, int(TIMEOUT), key_file))
        self.log_path = os.path.join(workdir, "proxy.log")
        self._log = open(self.log_path, "wb")
        prefix = ["taskset", "-c", cpus] if cpus else []
        self.proc = subprocess.Popen(prefix + [binary, "-config", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=self._log, preexec_fn=_die_with_parent)
        if not wait_for_port(self.port, 15):
            self.stop()
            raise RuntimeError("proxy did not start:\n" + self.log())

    @property
    def ws_url(self):
        return "ws://127.0.0.1:%d/proxy" % self.port

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self._log.closed:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(2)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


class ProxyConn:
    """One proxy-protocol connection, as a signaling server keeps it: many
    requests in flight, answers matched by id; events are dropped."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.waiting = {}
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def open(cls, url, token):
        import websockets
        c = cls(await websockets.connect(url, max_size=None))
        hello = await c.request({"type": "hello", "hello": {"version": "1.0", "token": token}})
        if hello["type"] != "hello":
            raise RuntimeError("proxy hello failed: %s" % hello)
        return c

    async def _read(self):
        try:
            async for raw in self.ws:
                msg = json.loads(raw)
                waiter = self.waiting.pop(msg.get("id"), None)
                if waiter is not None and not waiter.done():
                    waiter.set_result(msg)
        except Exception:
            pass
        for waiter in self.waiting.values():
            if not waiter.done():
                waiter.set_exception(RuntimeError("proxy connection closed"))

    async def request(self, message, timeout=TIMEOUT):
        self.next_id += 1
        request_id = str(self.next_id)
        waiter = asyncio.get_running_loop().create_future()
        self.waiting[request_id] = waiter
        await self.ws.send(json.dumps(dict(message, id=request_id)))
        try:
            return await asyncio.wait_for(waiter, timeout)
        finally:
            self.waiting.pop(request_id, None)

    async def command(self, **fields):
        return await self.request({"type": "command", "command": fields})

    async def payload(self, **fields):
        return await self.request({"type": "payload", "payload": fields})

    async def close(self):
        self.reader.cancel()
        await self.ws.close()


async def run_proxy(args, ns, janus, workdir, concurrency):
    proxy = ProxyProgram(args.proxy_bin, workdir, janus.url, args.target_cpus)
    conns = []
    try:
        pids = {"proxy": (proxy.proc.pid, thread_cpu_seconds), "janus": (janus.proc.pid, cpu_seconds)}
        # A signaling server keeps one connection to a proxy for all of its
        # clients; a few servers share the proxy here.
        for _ in range(args.proxy_connections):
            conns.append(await ProxyConn.open(proxy.ws_url, proxy.signer.token()))
        n_pub, n_sub, n_media, n_warm = args.publishers, args.subscribers, args.media_publishers, args.warmup

        async def publish(i, sdp=AUDIO_OFFER):
            c = conns[i % len(conns)]
            created = await c.command(type="create-publisher", sid="p%d" % i, streamType="video",
                                      publisherSettings={"bitrate": ROOM_BITRATE, "mediatypes": 1})
            if created["type"] != "command":
                raise RuntimeError("create-publisher refused: %s" % created.get("error"))
            client_id = created["command"]["id"]
            answer = await c.payload(type="offer", clientId=client_id, sid="p%d" % i,
                                     payload={"type": "offer", "sdp": sdp})
            if answer["type"] != "payload" or answer["payload"]["payload"].get("type") != "answer":
                raise RuntimeError("offer refused: %s" % answer.get("error"))
            return client_id, answer["payload"]["payload"]["sdp"]

        await Phase({}).run([lambda i=i: publish(1000000 + i) for i in range(n_warm)], min(concurrency, n_warm or 1))
        await asyncio.sleep(0.5)
        rss0 = rss_kb(proxy.proc.pid)
        pub_phase = await Phase(pids).run([lambda i=i: publish(i) for i in range(n_pub)], concurrency)
        await asyncio.sleep(0.5)
        rss1 = rss_kb(proxy.proc.pid)

        async with contextlib.AsyncExitStack() as stack:
            media = []
            for j in range(n_media):
                peer = await stack.enter_async_context(Peer.start(ns))
                local = await peer.offer("audio")
                client_id, answer = await publish(2000000 + j, local["sdp"])
                await peer.set_answer(answer)
                media.append((client_id, peer))
            for _, peer in media:
                await peer.wait_connected(20)

            async def subscribe(i):
                c = conns[i % len(conns)]
                created = await c.command(type="create-subscriber", publisherId=media[i % len(media)][0],
                                          streamType="video")
                if created["type"] != "command":
                    raise RuntimeError("create-subscriber refused: %s" % created.get("error"))
                offer = await c.payload(type="requestoffer", clientId=created["command"]["id"])
                if offer["type"] != "payload" or offer["payload"]["payload"].get("type") != "offer":
                    raise RuntimeError("requestoffer refused: %s" % offer.get("error"))

            await asyncio.sleep(0.5)
            rss2 = rss_kb(proxy.proc.pid)
            sub_phase = await Phase(pids).run([lambda i=i: subscribe(i) for i in range(n_sub)], concurrency)
            await asyncio.sleep(0.5)
            rss3 = rss_kb(proxy.proc.pid)
        result = {"rss_per_publisher_kb": (rss1 - rss0) / max(1, len(pub_phase.times)),
                  "rss_per_subscriber_kb": (rss3 - rss2) / max(1, len(sub_phase.times)),
                  "proxy_rss_mb": rss3 / 1024.0}
        result.update(pub_phase.figures("pub"))
        result.update(sub_phase.figures("sub"))
        for c in conns:
            await c.close()
        conns = []
        proxy.stop()
        findings = sanitizer_findings(proxy.log())
        if findings:
            result["sanitizer_findings"] = findings
        return result
    finally:
        for c in conns:
            try:
                await c.close()
            except Exception:
                pass
        proxy.stop()


# ---------------------------------------------------------------------------
# Report.

FIGURES = [
    # label, key, digits
    ("publisher: offer to answer p50 (ms)", "pub_p50_ms", 2),
    ("publisher: offer to answer p99 (ms)", "pub_p99_ms", 2),
    ("publisher: negotiations per second", "pub_per_s", 0),
    ("publisher: server CPU per negotiation (ms)", "pub_server_cpu_ms", 3),
    ("publisher: Janus CPU per negotiation (ms)", "pub_janus_cpu_ms", 3),
    ("publisher: load generator CPU per negotiation (ms)", "pub_loadgen_cpu_ms", 3),
    ("publisher: proxy CPU per negotiation (ms)", "pub_proxy_cpu_ms", 3),
    ("memory per publisher (KB)", "rss_per_publisher_kb", 2),
    ("subscriber: requestoffer to offer p50 (ms)", "sub_p50_ms", 2),
    ("subscriber: requestoffer to offer p99 (ms)", "sub_p99_ms", 2),
    ("subscriber: negotiations per second", "sub_per_s", 0),
    ("subscriber: server CPU per negotiation (ms)", "sub_server_cpu_ms", 3),
    ("subscriber: Janus CPU per negotiation (ms)", "sub_janus_cpu_ms", 3),
    ("subscriber: load generator CPU per negotiation (ms)", "sub_loadgen_cpu_ms", 3),
    ("subscriber: proxy CPU per negotiation (ms)", "sub_proxy_cpu_ms", 3),
    ("memory per subscriber (KB)", "rss_per_subscriber_kb", 2),
]


def fmt(v, digits):
    if v is None:
        return "-"
    if digits:
        return "%.*f" % (digits, v)
    return "{:,}".format(int(round(v)))


def median_of(runs, key):
    values = [r[key] for r in runs if r.get(key) is not None]
    return statistics.median(values) if values else None


def report(results):
    """One table per concurrency: median of the rounds of each target; the
    server and the proxy beside the baseline of the same run."""
    by = {}
    for r in results:
        by.setdefault(r["concurrency"], {}).setdefault(r["target"], []).append(r)
    for concurrency in sorted(by):
        runs = by[concurrency]
        baseline = runs.get("baseline", [])
        measured = [t for t in ("server", "proxy") if runs.get(t)]
        first = next(iter(runs.values()))[0]
        print()
        print("Concurrency %d (%d publishers, %d subscribers per run; median of %s runs)"
              % (concurrency, first["publishers"], first["subscribers"],
                 ", ".join("%d %s" % (len(runs.get(t, [])), t) for t in measured + ["baseline"])))
        print()
        head = ["figure"]
        for t in measured:
            head.append(t)
        head.append("baseline (Janus directly)")
        head += ["%s - baseline" % t for t in measured]
        if "server" in measured:
            head.append("goal (server)")
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for label, key, digits in FIGURES:
            values = {t: median_of(runs.get(t, []), key) for t in measured + ["baseline"]}
            if all(v is None for v in values.values()):
                continue
            b = values["baseline"]
            row = [label] + [fmt(values[t], digits) for t in measured] + [fmt(b, digits)]
            for t in measured:
                v = values[t]
                row.append("-" if v is None or b is None or "CPU" in label else fmt(v - b, digits or 1))
            if "server" in measured:
                s = values["server"]
                goal = ""
                if key.endswith("_p99_ms") and s is not None and b is not None:
                    added = s - b
                    goal = ("met (adds %.2f ms ≤ 1 ms)" % added) if added <= 1.0 else \
                        "MISSED (adds %.2f ms > 1 ms)" % added
                if key.endswith("_server_cpu_ms") and s is not None:
                    janus = median_of(runs["server"], key.replace("_server_", "_janus_"))
                    if janus:
                        share = 100.0 * s / janus
                        goal = ("met (%.1f%% of Janus's CPU ≤ 10%%)" % share) if share <= 10 else \
                            "MISSED (%.1f%% of Janus's CPU > 10%%)" % share
                row.append(goal)
            print("| " + " | ".join(row) + " |")
        blank = " |" * (len(head) - 2)
        for t in measured:
            for r in runs[t]:
                if r.get("sanitizer_findings"):
                    print("| SANITIZER REPORT (%s, round %d) | %s%s"
                          % (t, r["round"], r["sanitizer_findings"].splitlines()[0], blank))
        for target in measured + ["baseline"]:
            rs = runs.get(target, [])
            errors = sum((r.get("pub_errors") or 0) + (r.get("sub_errors") or 0) for r in rs)
            failed = sum(1 for r in rs if r.get("failed_run"))
            if errors or failed:
                first_error = next((r.get("pub_first_error") or r.get("sub_first_error") or r.get("error")
                                    for r in rs if r.get("pub_first_error") or r.get("sub_first_error")
                                    or r.get("error")), "")
                print("| errors (%s) | %d negotiations, %d runs failed: %s%s"
                      % (target, errors, failed, first_error, blank))


# ---------------------------------------------------------------------------

async def one_run(args, ns, target, concurrency, workdir):
    janus = Janus(ns)
    try:
        pin(janus.proc.pid, args.target_cpus)
        if target == "proxy":
            return await run_proxy(args, ns, janus, workdir, concurrency)
        if target == "server":
            backend = FakeBackend()
            try:
                return await run_server(args, ns, janus, backend, workdir, concurrency)
            finally:
                backend.stop()
        return await run_baseline(args, ns, janus, workdir, concurrency)
    finally:
        janus.stop()
        janus.remove_files()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server-bin", help="the server program (target \"server\")")
    parser.add_argument("--proxy-bin", help="the proxy program (target \"proxy\")")
    parser.add_argument("--targets", default="server,baseline",
                        help="comma-separated, run alternately: server, proxy, baseline")
    parser.add_argument("--proxy-connections", type=int, default=4,
                        help="connections to the proxy (signaling servers), requests spread over them")
    parser.add_argument("--publishers", type=int, default=200)
    parser.add_argument("--subscribers", type=int, default=200)
    parser.add_argument("--media-publishers", type=int, default=2,
                        help="real publishers (aiortc, audio) that the subscribers subscribe to")
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--concurrency", default="1,16",
                        help="negotiations in flight, comma-separated: one table each")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each target, alternating")
    parser.add_argument("--target-cpus", default="", help="CPUs of the server and Janus (taskset list)")
    parser.add_argument("--loadgen-cpus", default="", help="CPUs of this load generator and its peers")
    parser.add_argument("--out", help="append one JSON line per run to this file")
    parser.add_argument("--report", metavar="FILE", help="only print the table of the runs in FILE")
    args = parser.parse_args()

    if args.report:
        with open(args.report) as f:
            report([json.loads(line) for line in f if line.startswith("{")])
        return 0
    targets = [t for t in args.targets.split(",") if t]
    if any(t not in ("server", "proxy", "baseline") for t in targets):
        parser.error("unknown target in --targets %s" % args.targets)
    if "server" in targets and not args.server_bin:
        parser.error("--server-bin is needed")
    if "proxy" in targets and not args.proxy_bin:
        parser.error("--proxy-bin is needed")
    reason = media_unavailable_reason() or aiortc_unavailable_reason()
    if reason is None and shutil.which("janus") is None:
        reason = "janus is not installed"
    if reason:
        log("cannot run: %s", reason)
        return 1
    if args.loadgen_cpus:
        # Its peers, started later, inherit it.
        os.sched_setaffinity(0, cpu_set(args.loadgen_cpus))
    # Ctrl-C or a TERM ends the benchmark: the run in progress stops its
    # programs, the namespace is removed and the finished runs are shown.
    def interrupted(signum, frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    ns = NetNs(os.getpid())
    ns.create()
    results = []
    try:
        with tempfile.TemporaryDirectory(prefix="bench-media-") as tmp:
            for concurrency in [int(c) for c in args.concurrency.split(",")]:
                for round_ in range(args.rounds):
                    for target in targets:
                        log("concurrency %d, round %d: %s", concurrency, round_ + 1, target)
                        workdir = os.path.join(tmp, "%s-%d-%d" % (target, concurrency, round_))
                        os.makedirs(workdir)
                        r = {"scenario": "media", "target": target, "concurrency": concurrency,
                             "round": round_ + 1, "publishers": args.publishers,
                             "subscribers": args.subscribers, "media_publishers": args.media_publishers,
                             "target_cpus": args.target_cpus, "loadgen_cpus": args.loadgen_cpus}
                        try:
                            r.update(asyncio.run(one_run(args, ns, target, concurrency, workdir)))
                        except Exception as e:
                            r.update({"failed_run": True, "error": "%s: %s" % (type(e).__name__, e)})
                            log("run failed: %s", r["error"])
                        results.append(r)
                        if args.out:
                            with open(args.out, "a") as f:
                                f.write(json.dumps(r) + "\n")
    except KeyboardInterrupt:
        log("interrupted")
    finally:
        ns.remove()
    report(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
