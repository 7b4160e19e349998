"""Python's websockets against our WebSocket (tests/websocket_peers.test.mjs).

  ws_python_peer.py client URL   against ws_peer serve: echoes, a fragmented
                                 message, a ping, a close code; prints "ok"
  ws_python_peer.py server       an echo server; prints "ws://127.0.0.1:PORT"
                                 and serves until standard input closes
"""
import asyncio
import sys

import websockets


async def client(base):
    async with websockets.connect(base + "/echo", compression=None, max_size=2 ** 21) as ws:
        for message in ["h\u00e9llo", bytes(range(256)) * 1000, ""]:
            await ws.send(message)
            assert await ws.recv() == message
        # Fragments, "é" split between two of them.
        await ws.send(["caf", "\u00e9", " au lait"])
        assert await ws.recv() == "caf\u00e9 au lait"
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 5)
    async with websockets.connect(base + "/close?code=4002&reason=bye", compression=None) as ws:
        try:
            await ws.recv()
        except websockets.ConnectionClosed as closed:
            assert (closed.rcvd.code, closed.rcvd.reason) == (4002, "bye"), closed
        else:
            raise AssertionError("no close")
    # Over the server's limit of 1 MiB: closed with 1009.
    async with websockets.connect(base + "/echo", compression=None, max_size=2 ** 22) as ws:
        try:
            await ws.send(b"\0" * (2 ** 20 + 1))
            await ws.recv()
        except websockets.ConnectionClosed as closed:
            assert closed.rcvd.code == 1009, closed
        else:
            raise AssertionError("no close")
    try:
        async with websockets.connect(base + "/other"):
            raise AssertionError("upgrade accepted")
    except websockets.InvalidStatusCode as refused:
        assert refused.status_code == 403, refused
    print("ok", flush=True)


async def server():
    async def echo(ws, _path):
        async for message in ws:
            await ws.send(message)

    async with websockets.serve(echo, "127.0.0.1", 0, compression=None, max_size=2 ** 21) as srv:
        port = srv.sockets[0].getsockname()[1]
        print(f"ws://127.0.0.1:{port}", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    if sys.argv[1:2] == ["client"]:
        asyncio.run(client(sys.argv[2]))
    else:
        asyncio.run(server())
