"""How sessions end: the backend always hears that a participant left its
room, a silent member cannot make the server keep unbounded data, and the
resume ids (credentials) never reach the log."""

import asyncio
import time

from signaling import Client, run


def leaves(backend):
    """Room session ids of the "leave" requests the backend received."""
    return [r["room"].get("sessionid") for r in backend.requests_of("room") if r["room"].get("action") == "leave"]


async def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        await asyncio.sleep(0.1)
    return predicate()


@run
async def test_backend_hears_leave_for_every_way_a_session_ends(server, backend):
    """A bye, leaving the room, and a dropped connection that expires all
    tell the backend; the session's own end must not cancel the request."""
    members = {}
    for name in ("bye", "leave", "expire"):
        c = await Client.connect(server.ws_url)
        assert (await c.hello_v1(backend.url, name))["type"] == "hello"
        assert (await c.join("room-end", "rs-" + name))["room"]["roomid"] == "room-end"
        members[name] = c

    await members["bye"].send({"id": "b", "type": "bye", "bye": {}})
    assert (await members["bye"].recv_type("bye"))["id"] == "b"
    await members["leave"].send({"id": "l", "type": "room", "room": {"roomid": ""}})
    assert (await members["leave"].recv_type("room"))["room"]["roomid"] == ""
    await members["expire"].close()

    assert await wait_for(lambda: {"rs-bye", "rs-leave"} <= set(leaves(backend)), 5), leaves(backend)
    assert "rs-expire" not in leaves(backend)  # still resumable
    # The dropped connection's session expires after its grace period.
    assert await wait_for(lambda: "rs-expire" in leaves(backend), 40), server.log()
    assert sorted(leaves(backend)) == ["rs-bye", "rs-expire", "rs-leave"]
    assert "Could not notify about room session" not in server.log()


@run
async def test_silent_member_is_ended_when_its_pending_queue_overflows(server, backend):
    """Messages for a detached session are kept for its resume, but not
    without bound: past the limit the session ends as if it had expired."""
    a = await Client.connect(server.ws_url)
    assert (await a.hello_v1(backend.url, "alice"))["type"] == "hello"
    b = await Client.connect(server.ws_url)
    assert (await b.hello_v1(backend.url, "bob"))["type"] == "hello"
    assert (await b.join("room-silent", "rs-bob"))["room"]["roomid"] == "room-silent"
    await b.close()
    await asyncio.sleep(0.3)

    for i in range(1100):
        await a.message({"type": "session", "sessionid": b.session_id}, {"n": i, "pad": "x" * 64})
    assert await wait_for(lambda: "has too many pending messages" in server.log(), 10), server.log()
    log = server.log()
    assert log.count("Session %s has 32 pending messages" % b.session_id) == 1
    assert log.count("Session %s has too many pending messages" % b.session_id) == 1
    assert log.count("pending messages (") == 1
    # It left its room like an expired session, so the backend knows.
    assert await wait_for(lambda: "rs-bob" in leaves(backend), 5), leaves(backend)

    c = await Client.connect(server.ws_url)
    c.resume_id = b.resume_id
    msg = await c.resume()
    assert msg == {"id": msg["id"], "type": "error",
                   "error": {"code": "no_such_session", "message": "The session to resume does not exist."}}
    # The sender was not affected, and the client can start over.
    assert (await a.join("room-after"))["room"]["roomid"] == "room-after"
    assert (await c.hello_v1(backend.url, "bob"))["type"] == "hello"


@run
async def test_resume_ids_never_reach_the_log(server, backend):
    a = await Client.connect(server.ws_url)
    assert (await a.hello_v1(backend.url, "alice"))["type"] == "hello"
    await a.close()
    await asyncio.sleep(0.3)
    b = await Client.connect(server.ws_url)
    b.resume_id = a.resume_id
    assert (await b.resume())["type"] == "hello"
    # A second hello on an authenticated connection, and an invalid one
    # carrying the resume id, are logged without it.
    await b.send({"type": "hello", "hello": {"version": "1.0", "resumeid": a.resume_id}})
    await b.send({"type": "hello", "hello": {"version": "9.9", "resumeid": a.resume_id,
                                             "auth": {"url": backend.url, "params": {"token": "secret-token"}}}})
    await b.recv_type("error")
    await b.send({"id": "bye", "type": "bye", "bye": {}})
    await b.recv_type("bye")
    await asyncio.sleep(0.3)
    log = server.log()
    assert "Register user alice" in log and "Resume session" in log
    assert "Ignore hello" in log and "Invalid message" in log
    assert a.resume_id not in log
    assert "secret-token" not in log
