#!/usr/bin/python3
"""What a half-open tunnel flood costs `luram-server serve`, and whether the
owner still signs in during it.

    bench/webtunnel/halfopen_flood.py LURAM_SERVER [CONNECTIONS] [ADDRESSES] [DECLARED]

Starts the server with its LAN web port on loopback, then opens CONNECTIONS
page WebSockets (default 1000) spread over ADDRESSES loopback source
addresses (default 1000, one each), each sending the tunnel's magic and the
first 9 bytes of a handshake record that declares DECLARED bytes (default
4096, the most a handshake record may hold; 1048608, the most any record
may, is refused on its header), and holding the rest back. Prints the server's resident memory and task count
before, during and after the flood, and the result of the owner's sign-in
with the access code from 127.0.0.1 while the flood holds. Not part of
make test: it runs for about a minute.
"""

import json
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGE_SOCKET = os.path.join(ROOT, "internal/webremote/testdata/page_socket.py")
sys.path.insert(0, os.path.join(ROOT, "internal/webremote/testdata"))
import lan_flood as F  # noqa: E402


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "Threads"):
                out[key] = int(value.split()[0])
    return out


def half_open(port, source, declared):
    """A page WebSocket with the magic and 9 bytes of a record that declares
    `declared` bytes, the rest held back."""
    s = F.upgrade(port, source)
    F.send_frame(s, b"LRMW\x01" + struct.pack(">I", declared) + b'{"t":')
    return s


def main():
    server = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    addresses = int(sys.argv[3]) if len(sys.argv) > 3 else count
    declared = int(sys.argv[4]) if len(sys.argv) > 4 else 4096
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp()
    api, web = free_port(), free_port()
    env = dict(os.environ, LURAM_DVR_URL="off", LURAM_P2P_DISABLE="1", LURAM_UPDATE_DISABLE="1",
               LURAM_LISTEN_HOST="127.0.0.1")
    proc = subprocess.Popen([server, "serve", "--data", work + "/data", "--recordings", work + "/rec",
                             "--port", str(api), "--web-port", str(web), "--udp-port", "-1",
                             "--no-discovery"], env=env, stdout=open(work + "/log", "w"),
                            stderr=subprocess.STDOUT)
    held = []
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", web), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        code = subprocess.run([server, "web-code", "--data", work + "/data", "--port", str(api)],
                              capture_output=True, text=True, env=env).stdout.split()[-1]
        time.sleep(2)
        before = status(proc.pid)
        refused = 0
        for i in range(count):
            a = i % addresses
            source = "127.%d.%d.%d" % (1 + a // 62500, (a // 250) % 250, 1 + a % 250)
            try:
                held.append(half_open(web, source, declared))
            except OSError:
                refused += 1
        time.sleep(3)
        during = status(proc.pid)
        started = time.monotonic()
        owner = subprocess.run(["/usr/bin/python3", PAGE_SOCKET, "ws://127.0.0.1:%d/web/ws" % web, "-", "-",
                                "signin", code], capture_output=True, text=True)
        took = time.monotonic() - started
        owner_result = json.loads(owner.stdout or "{}")
        for s in held:
            s.close()
        held = []
        time.sleep(3)
        after = status(proc.pid)
        print(json.dumps({
            "connections": count, "addresses": addresses, "declared": declared,
            "refused_while_opening": refused,
            "rss_kib": {"before": before["VmRSS"], "during": during["VmRSS"], "after": after["VmRSS"]},
            "growth_mib": round((during["VmRSS"] - before["VmRSS"]) / 1024, 1),
            "tasks": {"before": before["Threads"], "during": during["Threads"], "after": after["Threads"]},
            "owner": owner_result, "owner_seconds": round(took, 2),
        }))
    finally:
        for s in held:
            s.close()
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
