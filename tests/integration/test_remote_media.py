"""Remote streams with real media: a publisher on one Janus is received by a
subscriber of another Janus, through a remote publisher there that the first
Janus forwards the publisher's RTP to.

The SFU side runs in remote_media_driver (a test program built with the
Janus media layer, driven over JSON lines); the WebRTC peers are aiortc
peers in the test network namespace (media.py)."""

import asyncio
import contextlib
import json
import os
import sys
import tempfile

import pytest

from conftest import BUILD
from media import Janus, JanusClient, Peer, janus, janus_events_url, netns  # noqa: F401 (fixtures)

DRIVER = os.path.join(BUILD, "sfu", "janus", "remote_media_driver")


@pytest.fixture(scope="module")
def second_janus(netns):  # noqa: F811
    j = Janus(netns)
    try:
        yield j
    finally:
        j.stop()
        j.remove_files()


class Driver:
    """remote_media_driver, one command at a time."""

    def __init__(self, proc, logpath):
        self.proc = proc
        self.logpath = logpath

    @classmethod
    @contextlib.asynccontextmanager
    async def start(cls):
        fd, logpath = tempfile.mkstemp(prefix="remote-media-driver-", suffix=".log")
        try:
            proc = await asyncio.create_subprocess_exec(
                DRIVER, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=fd, limit=1 << 20)
        finally:
            os.close(fd)
        driver = cls(proc, logpath)
        ok = False
        try:
            yield driver
            ok = True
        finally:
            if proc.returncode is None:
                proc.kill()
                await proc.wait()
            if not ok:
                sys.stderr.write("----- driver log (last 100 lines) -----\n%s\n" %
                                 "\n".join(driver.log().splitlines()[-100:]))
            os.unlink(logpath)

    def log(self):
        with open(self.logpath, "r", errors="replace") as f:
            return f.read()

    async def exit_status(self, timeout=15):
        """The driver's exit status once it ended (after "close")."""
        return await asyncio.wait_for(self.proc.wait(), timeout)

    async def call(self, cmd, args=None, timeout=40):
        self.proc.stdin.write((json.dumps({"cmd": cmd, **(args or {})}) + "\n").encode())
        await self.proc.stdin.drain()
        line = await asyncio.wait_for(self.proc.stdout.readline(), timeout)
        if not line:
            raise RuntimeError("driver ended:\n" + self.log())
        reply = json.loads(line)
        if reply.get("reply") == "error":
            raise RuntimeError("%s: %s" % (cmd, reply.get("error")))
        return reply


async def _room_descriptions(url):
    async with JanusClient.connect(url) as client:
        await client.create_session()
        handle = await client.attach()
        data, _ = await client.message(handle, {"request": "list"})
        return [room.get("description") for room in data["list"]]


def test_frames_reach_a_subscriber_of_the_other_janus(janus, second_janus, netns):  # noqa: F811
    if not os.path.exists(DRIVER):
        pytest.skip("remote_media_driver is not built in %s" % BUILD)

    async def scenario():
        async with Driver.start() as driver, Peer.start(netns) as pub, Peer.start(netns) as sub:
            # The first Janus forwards to the second on the host's address.
            await driver.call("start", {"a": janus.url, "b": second_janus.url, "host": netns.host_addr})

            offer = (await pub.offer("video"))["sdp"]
            answer = await driver.call("publish", {"sdp": offer})
            await pub.set_answer(answer["sdp"])
            await pub.wait_connected()

            remote = await driver.call("remote")
            assert remote["port"] > 0 and remote["rtcp_port"] > 0, remote
            assert [s["type"] for s in remote["streams"]] == ["video"], remote

            offer = await driver.call("subscribe")
            answer = await sub.answer_offer(offer["sdp"])
            await driver.call("answer", {"sdp": answer["sdp"]})
            await sub.wait_connected()
            frames = await sub.wait_frames(count=10, kind="video", timeout=30)
            assert frames >= 10, await sub.stats()

            closed = await driver.call("close")
            assert closed == {"reply": "closed", "handles_a": 1, "handles_b": 1, "remotes_b": 0,
                              "clients_b": 0}, closed
            # A clean exit (sanitizer builds fail it on leaks).
            assert await driver.exit_status() == 0, driver.log()
            log = driver.log()
            for line in ("Publishing media-publisher to %s" % netns.host_addr,
                         "Unpublished remote media-publisher for driver-b", "Removed remote publisher: "):
                assert line in log, log

        # Neither Janus keeps a room of the stream.
        for url in (janus.url, second_janus.url):
            assert "media-publisher|video" not in await _room_descriptions(url)

    asyncio.run(scenario())
