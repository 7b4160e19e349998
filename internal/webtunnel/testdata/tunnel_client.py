#!/usr/bin/python3
"""A web tunnel client on the reference in srp_ref.py, over TCP: the page's
side of the protocol (magic, hello, SRP sign-in, sealed messages, requests,
credit, cancel, ping). Used as a module by later tests, and run by the C++
tests as

    tunnel_client.py HOST REMOTE_PORT TRUSTED_PORT SCENARIO [ARGS...]

where the server listens with trust "remote" on REMOTE_PORT and "trusted"
on TRUSTED_PORT. A scenario checks what it can see from the client, prints
one JSON object with what it found and exits 1 on the first failed check.
"""

import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import srp_ref as R  # noqa: E402


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


class Timeout(Exception):
    pass


class Client:
    def __init__(self, host, port, timeout=10.0, source=None):
        self.sock = socket.create_connection(
            (host, port), timeout=timeout, source_address=(source, 0) if source else None)
        self.buf = b""
        self.seal_key = None
        self.open_key = None
        self.send_ctr = 0
        self.recv_ctr = 0
        self.challenge = None

    def close(self):
        self.sock.close()

    # Framing.
    def _fill(self, n, timeout):
        self.sock.settimeout(timeout)
        while len(self.buf) < n:
            try:
                chunk = self.sock.recv(1 << 16)
            except socket.timeout:
                raise Timeout()
            except ConnectionError:
                chunk = b""
            if not chunk:
                raise EOFError()
            self.buf += chunk

    # A sanitized server on a loaded machine can take many seconds over a
    # reply; the waits that expect silence give their own short timeouts.
    def read_record(self, timeout=60.0):
        self._fill(4, timeout)
        (n,) = struct.unpack(">I", self.buf[:4])
        check(n <= R.MAX_RECORD, "server sent a record too large")
        self._fill(4 + n, timeout)
        payload, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
        return payload

    def write_raw(self, data):
        self.sock.sendall(data)

    def send_clear(self, obj):
        self.write_raw(R.frame(json.dumps(obj).encode()))

    def read_clear_json(self, timeout=60.0):
        return json.loads(self.read_record(timeout))

    # Handshakes.
    def hello(self, obj):
        self.write_raw(R.MAGIC + R.frame(json.dumps(obj).encode()))
        return self.read_clear_json()

    def open_local(self):
        reply = self.hello({"t": "hello", "v": 1, "mode": "local"})
        return "" if reply == {"t": "ok", "trusted": True} else reply.get("code", repr(reply))

    def sign_in(self, password, a=None):
        a = a if a is not None else int.from_bytes(os.urandom(32), "big")
        A = pow(R.G, a, R.N)
        ch = self.hello({"t": "hello", "v": 1, "mode": "srp", "A": R.big_hex(A)})
        if ch.get("t") != "srp":
            return ch.get("code", repr(ch))
        self.challenge = ch
        salt = bytes.fromhex(ch["s"])
        B = int(ch["B"], 16)
        p = R.password_key(password, salt, ch.get("iter", R.DEFAULT_ITER))
        S = R.client_shared(a, A, B, salt, p)
        K, M1, M2 = R.proofs(A, B, S)
        self.send_clear({"t": "proof", "M1": M1.hex()})
        ok = self.read_clear_json()
        if ok.get("t") != "ok":
            return ok.get("code", repr(ok))
        if bytes.fromhex(ok.get("M2", "")) != M2:
            return "server_auth"
        self.seal_key, self.open_key = R.session_keys(K)
        return ""

    # Messages of an open tunnel.
    def send(self, msg):
        if self.seal_key:
            msg = R.seal(self.seal_key, self.send_ctr, msg)
            self.send_ctr += 1
        self.write_raw(R.frame(msg))

    def send_json(self, obj):
        self.send(b"\x01" + json.dumps(obj).encode())

    def request(self, rid, method, path, headers=None, body=None):
        msg = {"t": "req", "id": rid, "m": method, "p": path}
        if headers is not None:
            msg["h"] = headers
        if body is not None:
            msg["body"] = body
        self.send_json(msg)

    def credit(self, rid, n):
        self.send_json({"t": "credit", "id": rid, "n": n})

    def cancel(self, rid):
        self.send(b"\x04" + struct.pack(">I", rid))

    def next(self, timeout=60.0):
        """(type, json or None, id, data) of the next message."""
        payload = self.read_record(timeout)
        if self.open_key:
            payload = R.open_sealed(self.open_key, self.recv_ctr, payload)
            self.recv_ctr += 1
        check(len(payload) > 0, "empty message from the server")
        kind = payload[0]
        if kind == 1:
            return kind, json.loads(payload[1:]), None, b""
        check(len(payload) >= 5, "short message from the server")
        return kind, None, struct.unpack(">I", payload[1:5])[0], payload[5:]

    def quiet(self, timeout=0.3):
        try:
            self.next(timeout)
        except Timeout:
            return True
        return False

    def response(self, rid, auto_credit=True):
        head, body, owed = None, b"", 0
        while True:
            kind, obj, mid, data = self.next()
            if kind == 1:
                if obj.get("t") == "ping":
                    self.send_json({"t": "pong"})
                elif obj.get("t") == "res" and obj.get("id") == rid:
                    head = obj
                continue
            if mid != rid:
                continue
            if kind == 3:
                return head, body
            if kind == 2:
                body += data
                owed += len(data)
                if auto_credit and owed >= 262144:
                    self.credit(rid, owed)
                    owed = 0


def read_data(c, rid, want):
    got = 0
    while got < want:
        kind, _, mid, data = c.next()
        if kind == 2 and mid == rid:
            check(len(data) <= 262144, "chunk above 256 KiB")
            got += len(data)
    return got


# Scenarios. Each returns the JSON object to print.

def scenario_refusals(host, remote, trusted, args):
    n = R.big_hex(R.N)
    table = [
        ("not-json", remote, b"nope", "auth_required"),
        ("wrong-t", remote, {"t": "Hello", "v": 1, "mode": "srp"}, "auth_required"),
        ("no-v", remote, {"t": "hello", "mode": "srp", "A": "1f"}, "bad_version"),
        ("v-text", remote, {"t": "hello", "v": "1", "mode": "srp"}, "auth_required"),
        ("local-remote", remote, {"t": "hello", "v": 1, "mode": "local"}, "auth_required"),
        ("A-empty", remote, {"t": "hello", "v": 1, "mode": "srp", "A": ""}, "auth_required"),
        ("A-minus", remote, {"t": "hello", "v": 1, "mode": "srp", "A": "-5"}, "auth_required"),
        ("A-0x", remote, {"t": "hello", "v": 1, "mode": "srp", "A": "0x5"}, "auth_required"),
        ("A-blank", remote, {"t": "hello", "v": 1, "mode": "srp", "A": "5 "}, "auth_required"),
        ("A-zero", remote, {"t": "hello", "v": 1, "mode": "srp", "A": "0"}, "auth_required"),
        ("A-N", remote, {"t": "hello", "v": 1, "mode": "srp", "A": n}, "auth_required"),
        ("A-2N", remote, {"t": "hello", "v": 1, "mode": "srp", "A": R.big_hex(2 * R.N)},
         "auth_required"),
        ("A-515", remote, {"t": "hello", "v": 1, "mode": "srp", "A": "1" * 515}, "auth_required"),
    ]
    out = {}
    for name, port, hello, want in table:
        c = Client(host, port)
        if isinstance(hello, bytes):
            c.write_raw(R.MAGIC + R.frame(hello))
            reply = c.read_clear_json()
        else:
            reply = c.hello(hello)
        check(reply == {"t": "err", "code": want}, "%s: %r" % (name, reply))
        try:
            c.read_record(5)
            raise Failed(name + ": the connection stayed open after the refusal")
        except EOFError:
            pass
        c.close()
        out[name] = reply["code"]
    # A = N + 1 is taken as sent: a challenge comes back.
    c = Client(host, remote)
    reply = c.hello({"t": "hello", "v": 1, "mode": "srp", "A": R.big_hex(R.N + 1)})
    check(reply.get("t") == "srp", "A = N + 1 refused: %r" % reply)
    out["A-N+1"] = "challenge"
    c.close()
    return out


def scenario_wrong(host, remote, trusted, args):
    count = int(args[0])
    codes = []
    for _ in range(count):
        c = Client(host, remote)
        codes.append(c.sign_in("not the password"))
        c.close()
    return {"codes": codes}


def scenario_signin(host, remote, trusted, args):
    password = args[0]
    c = Client(host, remote)
    code = c.sign_in(password)
    if code:
        return {"code": code}
    c.request(1, "post", "/echo", {"x-test": "1"}, '{"a":1}')
    head, body = c.response(1)
    check(c.recv_ctr >= 3, "responses were not sealed")
    return {"code": "", "kind": c.challenge.get("kind"), "iter": c.challenge.get("iter"),
            "head": head, "body": body.decode()}


def scenario_fetch(host, remote, trusted, args):
    """Signs in with args[0], then GETs each of the paths args[1:] in turn."""
    c = Client(host, remote)
    code = c.sign_in(args[0])
    if code:
        return {"code": code}
    answers = []
    for rid, path in enumerate(args[1:], start=1):
        c.request(rid, "GET", path)
        head, body = c.response(rid)
        answers.append({"head": head, "body": body.decode()})
    return {"code": "", "kind": c.challenge.get("kind"), "answers": answers}


def scenario_local(host, remote, trusted, args):
    c = Client(host, trusted)
    code = c.open_local()
    if code:
        return {"code": code}
    c.request(1, "GET", "/echo")
    head, body = c.response(1)
    return {"code": "", "head": head, "body": body.decode()}


def scenario_credit(host, remote, trusted, args):
    c = Client(host, trusted)
    check(c.open_local() == "", "local mode refused")
    c.request(3, "GET", "/big")
    first = read_data(c, 3, 1048576)
    check(first == 1048576, "first window %d" % first)
    check(c.quiet(), "data beyond the first window")
    c.credit(3, 262144)
    second = read_data(c, 3, 262144)
    check(c.quiet(), "data beyond the credit")
    c.credit(3, 1 << 40)
    head, rest = c.response(3, auto_credit=False)
    return {"first": first, "second": second, "rest": len(rest)}


def scenario_busy(host, remote, trusted, args):
    c = Client(host, trusted)
    check(c.open_local() == "", "local mode refused")
    for rid in range(1, 17):
        c.request(rid, "GET", "/hold")
    c.request(17, "GET", "/hold")
    head, body = c.response(17)
    return {"head": head, "body": body.decode()}


def scenario_cancel(host, remote, trusted, args):
    c = Client(host, trusted)
    check(c.open_local() == "", "local mode refused")
    c.request(5, "GET", "/hold")
    c.cancel(5)
    c.request(6, "GET", "/echo")
    seen5, ended6 = [], False
    while True:
        try:
            kind, obj, mid, _ = c.next(0.3 if ended6 else 60.0)
        except Timeout:
            break
        if mid == 5 or (obj and obj.get("id") == 5):
            seen5.append(kind)
        ended6 = ended6 or (kind == 3 and mid == 6)
    check(ended6, "the request after the cancel got no end")
    return {"stream5": seen5}


def scenario_idle(host, remote, trusted, args):
    c = Client(host, trusted)
    # Silence counts from the server's last read, which may come before its
    # answer to the hello reaches us, never before the hello is sent.
    start = time.monotonic()
    check(c.open_local() == "", "local mode refused")
    pings = 0
    try:
        while True:
            kind, obj, _, _ = c.next(5)
            pings += 1 if obj and obj.get("t") == "ping" else 0
    except EOFError:
        pass
    return {"closed_after_ms": int((time.monotonic() - start) * 1000), "pings": pings}


def scenario_flood(host, remote, trusted, args):
    c = Client(host, trusted)
    check(c.open_local() == "", "local mode refused")
    count = int(args[0])
    c.write_raw(b"".join(R.frame(b'\x01{"t":"ping"}') for _ in range(count)))
    # The server answers while we do not read; then we read what came.
    time.sleep(0.3)
    pongs = 0
    while not c.quiet(0.3):
        pongs += 1
    return {"pongs": pongs}


def wait_for_file(path, timeout=10.0):
    end = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > end:
            raise Timeout("no %s" % path)
        time.sleep(0.01)


def scenario_crowd(host, remote, trusted, args):
    """Holds N signed-in tunnels, each from an address of its own on the
    loopback network, then signs in on one more.

    The test creates the file args[2] once the server holds all N: a loaded
    machine may take its time to accept them."""
    password, count, held_flag = args[0], int(args[1]), args[2]
    held = []
    for i in range(count):
        held.append(Client(host, remote, source="127.0.1.%d" % (i + 1)))
        check(held[-1].sign_in(password) == "", "a held tunnel did not open")
    wait_for_file(held_flag)
    extra = Client(host, remote)
    code = extra.sign_in(password)
    extra.close()
    held.pop().close()
    # The server lets the closed one go in its own time: until then the
    # next sign-in may still be told "busy".
    end = time.monotonic() + 10.0
    while True:
        again = Client(host, remote)
        after = again.sign_in(password)
        if after != "busy" or time.monotonic() > end:
            break
        again.close()
        time.sleep(0.02)
    for c in held + [again]:
        c.close()
    return {"code": code, "after_one_left": after}


SCENARIOS = {
    "crowd": scenario_crowd,
    "refusals": scenario_refusals,
    "wrong": scenario_wrong,
    "signin": scenario_signin,
    "fetch": scenario_fetch,
    "local": scenario_local,
    "credit": scenario_credit,
    "busy": scenario_busy,
    "cancel": scenario_cancel,
    "idle": scenario_idle,
    "flood": scenario_flood,
}


def main():
    host, remote, trusted, name = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    try:
        out = SCENARIOS[name](host, remote, trusted, sys.argv[5:])
    except (Failed, EOFError, Timeout, ConnectionError) as e:
        print(json.dumps({"failed": "%s: %s" % (type(e).__name__, e)}))
        sys.exit(1)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
