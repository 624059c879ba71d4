"""An independent WebSocket peer for the dialer's tests (Python websockets).

Usage: echo_peer.py [SUBPROTOCOL...]
Serves on 127.0.0.1 on a free port and prints the port on the first line.
Every text message is echoed, except:
  "header?NAME"   answers the value of request header NAME ("" if absent)
  "subprotocol?"  answers the negotiated subprotocol ("" if none)
  "close?"        closes with 4001 "asked to"
"""
import asyncio
import sys

import websockets


async def handler(ws, path=None):
    async for message in ws:
        if isinstance(message, str) and message.startswith("header?"):
            await ws.send(ws.request_headers.get(message[len("header?"):], ""))
        elif message == "subprotocol?":
            await ws.send(ws.subprotocol or "")
        elif message == "close?":
            await ws.close(4001, "asked to")
        else:
            await ws.send(message)


async def main():
    protocols = sys.argv[1:] or None
    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=protocols, max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
