#!/usr/bin/python3
"""A browser's tunnel over the page WebSocket, on Python's websockets, with
the tunnel client of internal/webtunnel/testdata:

    page_socket.py URL ORIGIN CA_FILE ACTION [PASSWORD]

URL is ws:// or wss:// (CA_FILE pins the server's certificate; "-" for
none); ORIGIN is sent unless it is "-". ACTION "local" sends the local-mode
hello, "signin" signs in with PASSWORD. Prints one JSON object: the
upgrade's status, and after a 101 the result ("" when the tunnel opened,
else the refusal code) and the challenge's kind.
"""

import asyncio
import json
import os
import socket
import ssl
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../webtunnel/testdata"))
import tunnel_client as T  # noqa: E402


class SocketView:
    """The byte-stream side of a WebSocket, shaped as the socket the tunnel
    client reads and writes: each write one binary message."""

    def __init__(self, loop, ws):
        self.loop, self.ws, self.buf, self.timeout = loop, ws, b"", None

    def settimeout(self, t):
        self.timeout = t

    def sendall(self, data):
        self.loop.run_until_complete(self.ws.send(bytes(data)))

    def recv(self, n):
        if not self.buf:
            try:
                msg = self.loop.run_until_complete(asyncio.wait_for(self.ws.recv(), self.timeout))
            except asyncio.TimeoutError:
                raise socket.timeout()
            except websockets.ConnectionClosed:
                return b""
            self.buf = msg if isinstance(msg, bytes) else msg.encode()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def close(self):
        self.loop.run_until_complete(self.ws.close())


def main():
    url, origin, ca, action = sys.argv[1:5]
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    kw = {"compression": None, "max_size": None, "open_timeout": 10}
    if origin != "-":
        kw["origin"] = origin
    if url.startswith("wss://"):
        ctx = ssl.create_default_context(cafile=ca)
        ctx.check_hostname = False  # pinned to the one certificate
        kw["ssl"] = ctx
    try:
        ws = loop.run_until_complete(websockets.connect(url, **kw))
    except websockets.exceptions.InvalidStatusCode as e:
        print(json.dumps({"status": e.status_code}))
        return
    c = T.Client.__new__(T.Client)
    c.sock, c.buf = SocketView(loop, ws), b""
    c.seal_key = c.open_key = c.challenge = None
    c.send_ctr = c.recv_ctr = 0
    result = c.open_local() if action == "local" else c.sign_in(sys.argv[5])
    print(json.dumps({"status": 101, "result": result, "kind": (c.challenge or {}).get("kind", "")}))
    c.close()


if __name__ == "__main__":
    main()
