#!/usr/bin/python3
"""Half-open tunnels against the LAN web port, then the owner's sign-in:

    lan_flood.py PORT CODE

Holds 8 page WebSockets from 127.0.0.2 and 150 from 127.0.1.1 to
127.0.1.150, each with the tunnel's magic and the first bytes of a hello
that never ends; opens a ninth from 127.0.0.2 and reads what the server
answers it; then signs in with the access code CODE from 127.0.0.1 while
all are held. Prints one JSON object: the ninth's refusal code, how many of
the held ones the server refused, and the owner's result ("" when the
tunnel opened).
"""

import base64
import json
import os
import socket
import struct
import subprocess
import sys


def upgrade(port, source):
    s = socket.create_connection(("127.0.0.1", port), timeout=20, source_address=(source, 0))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /web/ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n"
               % (port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise ConnectionError("closed during the upgrade")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(head.split(b"\r\n")[0].decode())
    return s


def send_frame(s, payload):
    mask = os.urandom(4)
    s.sendall(bytes([0x82, 0x80 | len(payload)]) + mask +
              bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def read_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise EOFError()
        out += chunk
    return out


def read_record(s):
    """The first record of the server's first binary message."""
    b0, b1 = read_exact(s, 2)
    n = b1 & 0x7F
    if n == 126:
        (n,) = struct.unpack(">H", read_exact(s, 2))
    payload = read_exact(s, n)
    if b0 & 0x0F != 2:
        raise ConnectionError("not a binary message: %r" % payload)
    (length,) = struct.unpack(">I", payload[:4])
    return json.loads(payload[4:4 + length])


HALF = b"LRMW\x01" + struct.pack(">I", 256) + b'{"t":'


def main():
    port, code = int(sys.argv[1]), sys.argv[2]
    held, refused = [], 0
    sources = ["127.0.0.2"] * 8 + ["127.0.1.%d" % i for i in range(1, 151)]
    for source in sources:
        try:
            s = upgrade(port, source)
            send_frame(s, HALF)
            held.append(s)
        except OSError:
            refused += 1
    ninth = upgrade(port, "127.0.0.2")
    send_frame(ninth, b"LRMW\x01" + struct.pack(">I", 38) + b'{"t":"hello","v":1,"mode":"local"}' + b"    ")
    try:
        ninth_code = read_record(ninth).get("code", "")
    except (OSError, EOFError, ValueError) as e:
        ninth_code = "error: %s" % e
    # Anything a held one has been told by now is a refusal.
    for s in held:
        s.settimeout(0.05)
        try:
            if s.recv(1):
                refused += 1
        except socket.timeout:
            pass
    page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_socket.py")
    owner = subprocess.run(["/usr/bin/python3", page, "ws://127.0.0.1:%d/web/ws" % port, "-", "-",
                            "signin", code], capture_output=True, text=True)
    out = json.loads(owner.stdout or "{}")
    print(json.dumps({"ninth": ninth_code, "held_refused": refused, "owner": out.get("result", owner.stderr)}))
    for s in held + [ninth]:
        s.close()


if __name__ == "__main__":
    main()
