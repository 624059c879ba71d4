#!/usr/bin/python3
"""A WebRTC peer for media tests, run with aiortc inside the test network
namespace and driven over standard input and output, one JSON object per
line.

Commands (each may carry an "id" that its reply repeats):
  {"cmd": "offer", "kind": "video"|"audio"}
      publisher: add a synthetic track and create an offer (one media
      section; its candidates are in it) -> {"reply": "offer", "sdp"}
  {"cmd": "answer", "sdp"}          apply the remote answer -> {"reply": "ok"}
  {"cmd": "remote-offer", "sdp"}    subscriber: apply a remote offer and
                                    answer it -> {"reply": "answer", "sdp"}
  {"cmd": "candidate", "candidate", "sdpMid", "sdpMLineIndex"}
      add a remote candidate ("completed": true ends them) -> {"reply": "ok"}
  {"cmd": "wait-connected", "timeout"}
      -> {"reply": "connected"} or {"reply": "error", ...}
  {"cmd": "wait-frames", "kind", "count", "timeout"}
      -> {"reply": "frames", "kind", "count"} once that many frames of the
      kind were decoded, or the count reached when the time is up
  {"cmd": "stats"}                  -> {"reply": "stats", "frames": {...}, "connection", "ice"}
  {"cmd": "close"}                  close and exit -> {"reply": "ok"}
Unsolicited events: {"event": "connection", "state"}, {"event": "track", "kind"}.
Failures answer {"reply": "error", "error": text}. End of input closes the peer.
"""

import asyncio
import json
import sys

import av
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, MediaStreamError, VideoStreamTrack
from aiortc.sdp import candidate_from_sdp


class SmallVideoTrack(VideoStreamTrack):
    """Small frames keep the encoder cheap on a shared machine."""

    def __init__(self, width=160, height=120):
        super().__init__()
        self.width = width
        self.height = height
        self.n = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        frame = av.VideoFrame(width=self.width, height=self.height)
        self.n += 1
        # A changing picture, so that every frame carries something.
        shade = bytes([(self.n * 7) % 256])
        for plane in frame.planes:
            plane.update(shade * plane.buffer_size)
        frame.pts = pts
        frame.time_base = time_base
        return frame


class Peer:
    def __init__(self):
        # No ICE servers: host candidates only, nothing leaves the namespace.
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.frames = {"audio": 0, "video": 0}
        self.frame_changed = asyncio.Event()
        self.connected = asyncio.Event()
        self.failed = asyncio.Event()
        self.tasks = set()

        @self.pc.on("connectionstatechange")
        def on_state():
            state = self.pc.connectionState
            emit({"event": "connection", "state": state})
            if state == "connected":
                self.connected.set()
            elif state in ("failed", "closed"):
                self.failed.set()

        @self.pc.on("track")
        def on_track(track):
            emit({"event": "track", "kind": track.kind})
            task = asyncio.ensure_future(self.consume(track))
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)

    async def consume(self, track):
        while True:
            try:
                await track.recv()
            except MediaStreamError:
                return
            self.frames[track.kind] = self.frames.get(track.kind, 0) + 1
            self.frame_changed.set()

    async def offer(self, msg):
        kind = msg.get("kind", "video")
        if kind == "video":
            self.pc.addTrack(SmallVideoTrack())
        elif kind == "audio":
            self.pc.addTrack(AudioStreamTrack())
        else:
            raise ValueError("unsupported kind %r" % kind)
        await self.pc.setLocalDescription(await self.pc.createOffer())
        return {"reply": "offer", "sdp": self.pc.localDescription.sdp}

    async def answer(self, msg):
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="answer"))
        return {"reply": "ok"}

    async def remote_offer(self, msg):
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="offer"))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        return {"reply": "answer", "sdp": self.pc.localDescription.sdp}

    async def candidate(self, msg):
        if msg.get("completed"):
            # The peer connection takes no end-of-candidates; its ICE
            # transports do.
            for transceiver in self.pc.getTransceivers():
                await transceiver.receiver.transport.transport.addRemoteCandidate(None)
            return {"reply": "ok"}
        text = msg["candidate"]
        if text.startswith("candidate:"):
            text = text[len("candidate:"):]
        candidate = candidate_from_sdp(text)
        candidate.sdpMid = msg.get("sdpMid")
        candidate.sdpMLineIndex = msg.get("sdpMLineIndex")
        await self.pc.addIceCandidate(candidate)
        return {"reply": "ok"}

    async def wait_connected(self, msg):
        waits = [asyncio.ensure_future(self.connected.wait()), asyncio.ensure_future(self.failed.wait())]
        done, pending = await asyncio.wait(waits, timeout=msg.get("timeout", 10),
                                           return_when=asyncio.FIRST_COMPLETED)
        for w in pending:
            w.cancel()
        if self.connected.is_set():
            return {"reply": "connected"}
        return {"reply": "error", "error": "not connected (%s)" % self.pc.connectionState}

    async def wait_frames(self, msg):
        kind = msg.get("kind", "video")
        want = msg.get("count", 1)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + msg.get("timeout", 10)
        while self.frames.get(kind, 0) < want:
            left = deadline - loop.time()
            if left <= 0:
                break
            self.frame_changed.clear()
            try:
                await asyncio.wait_for(self.frame_changed.wait(), left)
            except asyncio.TimeoutError:
                break
        return {"reply": "frames", "kind": kind, "count": self.frames.get(kind, 0)}

    async def stats(self, msg):
        return {"reply": "stats", "frames": dict(self.frames), "connection": self.pc.connectionState,
                "ice": self.pc.iceConnectionState}

    async def close(self):
        for task in list(self.tasks):
            task.cancel()
        await self.pc.close()


def emit(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    peer = Peer()
    handlers = {
        "offer": peer.offer,
        "answer": peer.answer,
        "remote-offer": peer.remote_offer,
        "candidate": peer.candidate,
        "wait-connected": peer.wait_connected,
        "wait-frames": peer.wait_frames,
        "stats": peer.stats,
    }
    emit({"event": "ready"})
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                msg = json.loads(line)
            except ValueError as e:
                emit({"reply": "error", "error": "bad command: %s" % e})
                continue
            cmd = msg.get("cmd")
            if cmd == "close":
                await peer.close()
                emit({"reply": "ok", "id": msg.get("id")})
                return
            handler = handlers.get(cmd)
            try:
                if handler is None:
                    raise ValueError("unknown command %r" % cmd)
                reply = await handler(msg)
            except Exception as e:  # every failure is answered, the peer goes on
                reply = {"reply": "error", "error": "%s: %s" % (type(e).__name__, e)}
            reply["id"] = msg.get("id")
            emit(reply)
    finally:
        await peer.close()


if __name__ == "__main__":
    asyncio.run(main())
