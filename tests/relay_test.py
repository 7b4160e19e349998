#!/usr/bin/python3
"""luram-relay driven by clients of another stack: Python servers on the
control and data links, signing with the cryptography package, push and
announce senders, and a fake push service on Node's http2.

Run with Debian's /usr/bin/python3 (python3-websockets, python3-cryptography)
and LURAM_RELAY set to the program.
"""
import asyncio
import base64
import datetime
import hashlib
import json
import os
import resource
import select
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

import websockets
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
import ipaddress

RELAY = os.environ.get("LURAM_RELAY", "build/test/luram-relay")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NOW = lambda: int(datetime.datetime.now(datetime.timezone.utc).timestamp())


def b64(data):
    return base64.b64encode(data).decode()


def cert_for(key, name, issuer_key=None, issuer_name=None, ca=False, ips=()):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name or subject)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ips:
        b = b.add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(i)) for i in ips]),
                            critical=False)
    return b.sign(issuer_key or key, hashes.SHA256())


class Holder:
    """A server's identity: a self-signed P-256 certificate and its room."""

    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.der = cert_for(self.key, "Luram Server test").public_bytes(serialization.Encoding.DER)
        self.room = hashlib.sha256(self.der).hexdigest()

    def sign(self, text):
        return self.key.sign(text.encode(), ec.ECDSA(hashes.SHA256()))


def pem_files(tmp):
    """A test CA and a certificate for 127.0.0.1 that it issued, as files."""
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = cert_for(ca_key, "relay test CA", ca=True)
    key = ec.generate_private_key(ec.SECP256R1())
    cert = cert_for(key, "127.0.0.1", ca_key, ca.subject, ips=["127.0.0.1"])
    paths = {}
    for name, data in {
        "ca.pem": ca.public_bytes(serialization.Encoding.PEM),
        "cert.pem": cert.public_bytes(serialization.Encoding.PEM),
        "key.pem": key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption()),
    }.items():
        paths[name] = os.path.join(tmp, name)
        with open(paths[name], "wb") as f:
            f.write(data)
    return paths


class Relay:
    """One luram-relay on loopback with the given flags."""

    def __init__(self, *flags, nofile=None):
        self.lines = []
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None
        self.proc = subprocess.Popen([RELAY, "--listen", "127.0.0.1:0", "--threads", "2", *flags],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, preexec_fn=limit)
        ready = threading.Event()

        def read():
            for line in self.proc.stderr:
                self.lines.append(line.rstrip("\n"))
                if "relay/listening addr=" in line:
                    self.addr = line.split("addr=")[1].split()[0]
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not ready.wait(30) or not hasattr(self, "addr"):
            raise RuntimeError("relay did not start: " + "\n".join(self.lines))
        tls = any(f == "--tls-cert" for f in flags)
        self.ws = ("wss://" if tls else "ws://") + self.addr
        self.http = ("https://" if tls else "http://") + self.addr

    def stop(self):
        self.proc.terminate()
        code = self.proc.wait(30)
        self.reader.join(10)
        self.proc.stderr.close()
        if code != 0:
            raise AssertionError(f"relay exited {code}:\n" + "\n".join(self.lines[-40:]))


def post(url, body, context=None):
    req = urllib.request.Request(url, data=body.encode(), headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=20, context=context) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.status, dict(r.headers), r.read()


async def control(relay, holder, room=None, cert=None, sign=None, version=1, ssl_ctx=None):
    """A server's control link: the challenge answered; the relay's answer."""
    room = room or holder.room
    ws = await websockets.connect(f"{relay.ws}/v1/server?room={room}", max_size=None, ssl=ssl_ctx)
    challenge = json.loads(await ws.recv())
    assert challenge["t"] == "challenge" and len(challenge["nonce"]) >= 16, challenge
    text = f"luram-dvr/v1 control\n{room}\n{challenge['nonce']}"
    sig = (sign or holder.sign)(text)
    await ws.send(json.dumps({"t": "auth", "v": version, "cert": b64(cert or holder.der), "sig": b64(sig),
                              "version": "test"}))
    return ws, json.loads(await ws.recv())


async def closed_code(ws, timeout=10):
    try:
        while True:
            await asyncio.wait_for(ws.recv(), timeout)
    except websockets.exceptions.ConnectionClosed:
        pass
    return ws.close_code


def data_url(relay, room, stream_id, sig):
    return f"{relay.ws}/v1/data?id={stream_id}&room={room}&sig={base64.urlsafe_b64encode(sig).decode().rstrip('=')}"


def wait_for(probe, seconds=10):
    """probe's first truthy answer within seconds (its last answer otherwise)."""
    deadline = datetime.datetime.now() + datetime.timedelta(seconds=seconds)
    while True:
        got = probe()
        if got or datetime.datetime.now() > deadline:
            return got
        threading.Event().wait(0.05)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


class ControlAndDataLinks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay("--join-timeout", "2s")

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def test_bad_input_is_refused_and_other_rooms_are_unaffected(self):
        async def go():
            a, stranger = Holder(), Holder()
            good, ready = await control(self.relay, a)
            self.assertEqual(ready["t"], "ready")
            self.assertEqual(ready["limits"]["maxStreamsPerRoom"], 128)
            b = Holder()
            cases = [
                ("bad signature", dict(holder=b, sign=lambda t: stranger.sign(t)), "bad_signature"),
                ("signature over another text", dict(holder=b, sign=lambda t: b.sign(t + "x")), "bad_signature"),
                ("cert not the room's", dict(holder=b, cert=stranger.der), "bad_cert"),
                ("another room's cert", dict(holder=b, room=a.room), "bad_cert"),
                ("version 2", dict(holder=b, version=2), "bad_version"),
            ]
            for name, kw, code in cases:
                ws, reply = await control(self.relay, **kw)
                self.assertEqual((reply["t"], reply.get("code")), ("error", code), name)
                self.assertEqual(await closed_code(ws), 1008, name)
            # A room that is no room never gets a link.
            for room in ["0" * 63, "z" * 64, ""]:
                with self.assertRaises(websockets.exceptions.InvalidStatusCode) as e:
                    await websockets.connect(f"{self.relay.ws}/v1/server?room={room}")
                self.assertEqual(e.exception.status_code, 400)
            # A message past 64 KiB ends its link with the RFC's code.
            ws = await websockets.connect(f"{self.relay.ws}/v1/server?room={b.room}", max_size=None)
            await ws.recv()
            await ws.send("x" * (64 * 1024 + 1))
            self.assertEqual(await closed_code(ws), 1009)
            # A binary auth is no auth.
            ws = await websockets.connect(f"{self.relay.ws}/v1/server?room={b.room}", max_size=None)
            await ws.recv()
            await ws.send(b"{}")
            self.assertEqual(json.loads(await ws.recv())["code"], "bad_auth")
            # The room that was linked all along still opens streams.
            client = await websockets.connect(f"{self.relay.ws}/v1/client?room={a.room}")
            opened = json.loads(await asyncio.wait_for(good.recv(), 10))
            self.assertEqual(opened["t"], "open")
            self.assertEqual(opened["ip"], "127.0.0.1")
            self.assertEqual(len(opened["id"]), 32)
            await client.close()
            await good.close()

        run(go())

    def test_data_link_joins_once_only_with_a_valid_signature(self):
        async def go():
            a, other = Holder(), Holder()
            link, _ = await control(self.relay, a)
            other_link, _ = await control(self.relay, other)
            client = await websockets.connect(f"{self.relay.ws}/v1/client?room={a.room}", max_size=None)
            sid = json.loads(await link.recv())["id"]
            good_sig = a.sign(f"luram-dvr/v1 data\n{a.room}\n{sid}")
            refusals = [
                ("unknown id", data_url(self.relay, a.room, "f" * 32, a.sign(f"luram-dvr/v1 data\n{a.room}\n{'f' * 32}")), 404),
                ("id of another room", data_url(self.relay, other.room, sid, other.sign(f"luram-dvr/v1 data\n{other.room}\n{sid}")), 404),
                ("signed by another key", data_url(self.relay, a.room, sid, other.sign(f"luram-dvr/v1 data\n{a.room}\n{sid}")), 403),
                ("signature of another id", data_url(self.relay, a.room, sid, a.sign(f"luram-dvr/v1 data\n{a.room}\nx")), 403),
                ("no signature", f"{self.relay.ws}/v1/data?id={sid}&room={a.room}", 403),
            ]
            for name, url, status in refusals:
                with self.assertRaises(websockets.exceptions.InvalidStatusCode, msg=name) as e:
                    await websockets.connect(url)
                self.assertEqual(e.exception.status_code, status, name)
            # The refusals left the stream waiting: the right link joins it.
            data = await websockets.connect(data_url(self.relay, a.room, sid, good_sig), max_size=None)
            await client.send(b"to server")
            self.assertEqual(await data.recv(), b"to server")
            await data.send(b"to client")
            self.assertEqual(await client.recv(), b"to client")
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as e:
                await websockets.connect(data_url(self.relay, a.room, sid, good_sig))
            self.assertEqual(e.exception.status_code, 404)  # joined once
            # The other room's link never heard of it.
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(other_link.recv(), 0.3)
            await client.close()
            self.assertEqual(await closed_code(data), 1000)
            for ws in (link, other_link):
                await ws.close()

        run(go())

    def test_page_socket_opens_only_from_the_relays_own_origin(self):
        async def go():
            a = Holder()
            link, _ = await control(self.relay, a)
            url = f"{self.relay.ws}/v1/client?room={a.room}"
            for origin in ["https://evil.example", "null", f"http://evil.example:{self.relay.addr.split(':')[1]}"]:
                with self.assertRaises(websockets.exceptions.InvalidStatusCode, msg=origin) as e:
                    await websockets.connect(url, origin=origin)
                self.assertEqual(e.exception.status_code, 403, origin)
            for origin in [f"http://{self.relay.addr}", None]:
                client = await websockets.connect(url, origin=origin)
                self.assertEqual(json.loads(await asyncio.wait_for(link.recv(), 10))["t"], "open", origin)
                await client.close()
            await link.close()

        run(go())

    def test_a_stream_passes_a_large_message_in_small_pieces(self):
        async def go():
            a = Holder()
            link, _ = await control(self.relay, a)
            client = await websockets.connect(f"{self.relay.ws}/v1/client?room={a.room}", max_size=None)
            sid = json.loads(await link.recv())["id"]
            data = await websockets.connect(data_url(self.relay, a.room, sid,
                                                     a.sign(f"luram-dvr/v1 data\n{a.room}\n{sid}")), max_size=None)
            payload = os.urandom(1 << 20)
            for sender, receiver in [(client, data), (data, client)]:
                await sender.send(payload)
                got = []
                while sum(map(len, got)) < len(payload):
                    got.append(await asyncio.wait_for(receiver.recv(), 10))
                self.assertEqual(b"".join(got), payload)
                # The relay holds no more of a stream than its window.
                self.assertLessEqual(max(map(len, got)), 32 * 1024)
            await client.close()
            await data.close()
            await link.close()

        run(go())

    def test_newer_link_replaces_the_older_which_hears_why(self):
        async def go():
            a = Holder()
            first, _ = await control(self.relay, a)
            second, ready = await control(self.relay, a)
            self.assertEqual(ready["t"], "ready")
            msg = json.loads(await asyncio.wait_for(first.recv(), 10))
            self.assertEqual((msg["t"], msg["code"]), ("error", "replaced"))
            self.assertEqual(await closed_code(first), 1000)
            client = await websockets.connect(f"{self.relay.ws}/v1/client?room={a.room}")
            self.assertEqual(json.loads(await asyncio.wait_for(second.recv(), 10))["t"], "open")
            await client.close()
            await second.close()

        run(go())


class PushAndAnnounce(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_apns()

    @classmethod
    def start_apns(cls, *flags):
        cls.tmp = tempfile.TemporaryDirectory()
        files = pem_files(cls.tmp.name)
        team_key = ec.generate_private_key(ec.SECP256R1())
        cls.key_file = os.path.join(cls.tmp.name, "AuthKey.p8")
        with open(cls.key_file, "wb") as f:
            f.write(team_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
        os.chmod(cls.key_file, 0o600)
        pub = os.path.join(cls.tmp.name, "team.pub")
        with open(pub, "wb") as f:
            f.write(team_key.public_key().public_bytes(serialization.Encoding.PEM,
                                                       serialization.PublicFormat.SubjectPublicKeyInfo))
        cls.apns = subprocess.Popen(["node", os.path.join(ROOT, "tests/fake_apns.mjs"), files["cert.pem"],
                                     files["key.pem"], pub], stdout=subprocess.PIPE, text=True)
        port = cls.apns.stdout.readline().split()[1]
        cls.apns_lines = []
        threading.Thread(target=lambda: [cls.apns_lines.append(json.loads(l)) for l in cls.apns.stdout],
                         daemon=True).start()
        url = f"https://127.0.0.1:{port}"
        cls.relay = Relay("--apns-key", cls.key_file, "--apns-key-id", "KEY1", "--apns-team-id", "TEAM1",
                          "--apns-topic", "app.luram.test", "--apns-production-url", url, "--apns-sandbox-url", url,
                          "--apns-ca", files["ca.pem"], *flags)

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.apns.terminate()
        cls.apns.wait()
        cls.apns.stdout.close()
        cls.tmp.cleanup()

    def push_body(self, holder, push, ts=None, nonce=None, cert=None, sign_push=None):
        ts = NOW() if ts is None else ts
        nonce = nonce or os.urandom(16).hex()
        # json.dumps escapes every non-ASCII letter: the relay must hash
        # these bytes, not its own encoding of them.
        push_json = json.dumps(push, separators=(",", ":"))
        digest = hashlib.sha256((sign_push or push_json).encode()).hexdigest()
        sig = holder.sign(f"luram-dvr/v1 push\n{holder.room}\n{ts}\n{nonce}\n{digest}")
        return ('{"room":"%s","cert":"%s","ts":%d,"nonce":"%s","sig":"%s","push":%s}'
                % (holder.room, b64(cert or holder.der), ts, nonce, b64(sig), push_json))

    def test_push_reaches_the_push_service_and_names_the_tokens_it_refused(self):
        h = Holder()
        good, gone, bad, broken = "aa" * 32, "410" + "0" * 61, "bad" + "0" * 61, "500" + "0" * 61
        push = {"id": "failed-7", "targets": [{"token": t, "env": e} for t, e in
                                               [(good, "production"), (gone, "sandbox"), (bad, "production")]],
                "titleKey": "recording.push.title_failed", "bodyKey": "recording.push.reason_http",
                "args": ["Café Society", "Ch\u00e9 TV"], "data": {"alert": "failed", "recordingId": "7"}}
        status, body = post(self.relay.http + "/v1/push", self.push_body(h, push))
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"sent": 1, "invalid": [gone, bad]})
        seen = wait_for(lambda: [l for l in self.apns_lines if l["token"] == good])
        self.assertEqual(len(seen), 1)
        self.assertTrue(seen[0]["jwtOk"])
        self.assertEqual((seen[0]["kid"], seen[0]["iss"]), ("KEY1", "TEAM1"))
        self.assertEqual((seen[0]["topic"], seen[0]["pushType"], seen[0]["collapseId"]),
                         ("app.luram.test", "alert", "failed-7"))
        self.assertEqual(json.loads(seen[0]["payload"]), {
            "aps": {"alert": {"title-loc-key": "recording.push.title_failed",
                              "loc-key": "recording.push.reason_http",
                              "loc-args": ["Café Society", "Ché TV"]}, "sound": "default"},
            "id": "failed-7", "data": {"alert": "failed", "recordingId": "7"}})
        # A failure of the service itself is the request's failure; the
        # tokens it did refuse are still named.
        push["targets"] = [{"token": broken, "env": "production"}, {"token": gone, "env": "production"}]
        status, body = post(self.relay.http + "/v1/push", self.push_body(h, push))
        self.assertEqual(status, 502, body)
        reply = json.loads(body)
        self.assertEqual((reply["sent"], reply["invalid"]), (0, [gone]))
        self.assertIn("500", reply["error"])
        self.assertEqual(reply["failed"], [broken])
        # Delivered to some: the push is answered as delivered and names the
        # devices still owed it, so that the server sends again to those
        # alone instead of alerting every device once more.
        push["targets"] = [{"token": good, "env": "production"}, {"token": broken, "env": "sandbox"}]
        status, body = post(self.relay.http + "/v1/push", self.push_body(h, push))
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertEqual((reply["sent"], reply.get("invalid"), reply["failed"]), (1, None, [broken]))
        self.assertIn("500", reply["error"])

    def test_a_room_that_floods_a_silent_push_service_holds_up_no_other(self):
        flood, other = Holder(), Holder()
        hang = {"id": "x", "targets": [{"token": "dead" + "0" * 60, "env": "production"}], "titleKey": "t",
                "bodyKey": "b"}
        answers = []

        def send():
            try:
                answers.append(post(self.relay.http + "/v1/push", self.push_body(flood, hang)))
            except OSError:
                pass  # the ones delivered wait past the client's patience

        threads = [threading.Thread(target=send) for _ in range(7)]
        for t in threads:
            t.start()
        # Past its four the room is refused at once.
        self.assertTrue(wait_for(lambda: len(answers) >= 3, 5), answers)
        self.assertEqual([a[0] for a in answers], [503] * 3)
        self.assertIn("error", json.loads(answers[0][1]))
        started = datetime.datetime.now()
        push = {"id": "y", "targets": [{"token": "ab" * 32, "env": "production"}], "titleKey": "t", "bodyKey": "b"}
        self.assertEqual(post(self.relay.http + "/v1/push", self.push_body(other, push))[0], 200)
        self.assertLess((datetime.datetime.now() - started).total_seconds(), 5)
        for t in threads:
            t.join(60)

    def test_signed_requests_refuse_bad_input(self):
        h, stranger = Holder(), Holder()
        push = {"id": "x", "targets": [], "titleKey": "t", "bodyKey": "b"}
        nonce = os.urandom(16).hex()
        once = self.push_body(h, push, nonce=nonce)
        self.assertEqual(post(self.relay.http + "/v1/push", once)[0], 200)
        bad_room = self.push_body(h, push).replace(h.room, "0" * 63)
        cases = [
            ("replayed nonce", once, 409),
            ("ts six minutes old", self.push_body(h, push, ts=NOW() - 360), 403),
            ("ts six minutes ahead", self.push_body(h, push, ts=NOW() + 360), 403),
            ("cert not the room's", self.push_body(h, push, cert=stranger.der), 403),
            ("signature over another push", self.push_body(h, push, sign_push='{"id":"y"}'), 403),
            ("bad room", bad_room, 403),
            ("not JSON", "{", 403),
            # What a lenient parser reads differently than a scanner would
            # must be refused, not end the relay.
            ("behind a byte-order mark", "\ufeff" + self.push_body(h, push), 403),
            ("room as a number", self.push_body(h, push).replace('"%s"' % h.room, "7"), 403),
            ("push as text", self.push_body(h, push).replace('"push":{', '"push":"{').rstrip("}") + '"}', 403),
            ("too large", '{"x":"' + "a" * 70000 + '"}', 413),
        ]
        for name, body, want in cases:
            status, reply = post(self.relay.http + "/v1/push", body)
            self.assertEqual(status, want, f"{name}: {reply}")
            self.assertIn("error", json.loads(reply), name)
        # The refusals cost the room nothing: a fresh request still passes.
        self.assertEqual(post(self.relay.http + "/v1/push", self.push_body(h, push))[0], 200)

    def announce_body(self, holder, tag, nonce=None, ts=None):
        ts = NOW() if ts is None else ts
        nonce = nonce or os.urandom(16).hex()
        sig = holder.sign(f"luram-dvr/v1 web-announce\n{holder.room}\n{ts}\n{nonce}\n{tag}")
        return json.dumps({"room": holder.room, "cert": b64(holder.der), "ts": ts, "nonce": nonce,
                           "sig": b64(sig), "tag": tag})

    def test_announce_lists_one_tag_per_room(self):
        a, b = Holder(), Holder()
        tag1, tag2 = "abcdefghijklmnop", "qrstuvwxyz234567"
        rooms = lambda tag: json.loads(get(f"{self.relay.http}/v1/web/rooms?tag={tag}")[2])
        self.assertEqual(rooms(tag1), {"rooms": []})
        for h, tag in [(a, tag1), (b, tag1)]:
            status, body = post(self.relay.http + "/v1/web/announce", self.announce_body(h, tag))
            self.assertEqual(status, 204, body)
        self.assertEqual(rooms(tag1), {"rooms": sorted([a.room, b.room])})
        post(self.relay.http + "/v1/web/announce", self.announce_body(a, tag2))
        self.assertEqual(rooms(tag1), {"rooms": [b.room]})
        self.assertEqual(rooms(tag2), {"rooms": [a.room]})
        self.assertEqual(post(self.relay.http + "/v1/web/announce", self.announce_body(b, ""))[0], 204)
        self.assertEqual(rooms(tag1), {"rooms": []})
        self.assertEqual(rooms("not-a-tag"), {"rooms": []})
        for name, body, want in [
            ("bad tag", self.announce_body(a, "abcdefghijklmno8"), 403),
            ("stale", self.announce_body(a, tag1, ts=NOW() - 400), 403),
            ("other room's cert", self.announce_body(a, tag1).replace(b64(a.der), b64(b.der)), 403),
        ]:
            self.assertEqual(post(self.relay.http + "/v1/web/announce", body)[0], want, name)
        self.assertEqual(rooms(tag2), {"rooms": [a.room]})

    def test_one_address_and_one_tag_hold_a_households_rooms_only(self):
        def announce(source, holder, tag):
            return post_from(source, self.relay.addr, "/v1/web/announce", self.announce_body(holder, tag))

        tag, other_tag = "stuffedtagaaaaaa", "othertagbbbbbbbb"
        # Sixteen rooms under a tag, then the tag is full for other rooms; a
        # listed room still renews its listing.
        holders = [Holder() for _ in range(17)]
        for h in holders[:16]:
            self.assertEqual(announce("127.0.0.3", h, tag)[0], 204)
        self.assertEqual(announce("127.0.0.3", holders[16], tag),
                         (429, '{"error":"too many rooms under this tag"}'))
        self.assertEqual(announce("127.0.0.3", holders[0], tag)[0], 204)
        status, _, raw = get(f"{self.relay.http}/v1/web/rooms?tag={tag}")
        self.assertEqual(sorted(json.loads(raw)["rooms"]), sorted(h.room for h in holders[:16]))
        self.assertLess(len(raw), 2048)
        # Behind a carrier's NAT many homes share one address: a hundred
        # are each listed under their own tag, and their pushes pass.
        homes = [Holder() for _ in range(100)]
        tag_of = lambda h: base64.b32encode(bytes.fromhex(h.room)[:10]).decode().lower()
        push = {"id": "z", "targets": [{"token": "ab" * 32, "env": "production"}], "titleKey": "t",
                "bodyKey": "b"}
        for h in homes:
            self.assertEqual(announce("127.0.0.5", h, tag_of(h))[0], 204)
        for h in homes:
            self.assertEqual(json.loads(get(f"{self.relay.http}/v1/web/rooms?tag={tag_of(h)}")[2]),
                             {"rooms": [h.room]})
        for h in homes[:20]:
            status, body = post_from("127.0.0.5", self.relay.addr, "/v1/push", self.push_body(h, push))
            self.assertEqual(status, 200, body)
        # Still, one address signs for a bounded number of rooms: past them
        # a new room is refused, and its page hears of it; a room it holds
        # renews, and another address is not held back.
        more = [Holder() for _ in range(1024 - 100)]
        for h in more:
            self.assertEqual(announce("127.0.0.5", h, "")[0], 204)
        late = Holder()
        self.assertEqual(announce("127.0.0.5", late, tag_of(late)),
                         (429, '{"error":"too many rooms from this address"}'))
        self.assertEqual(json.loads(get(f"{self.relay.http}/v1/web/rooms?tag={tag_of(late)}")[2]),
                         {"rooms": [], "refused": True})
        self.assertEqual(announce("127.0.0.5", homes[0], tag_of(homes[0]))[0], 204, "a room it holds")
        self.assertEqual(announce("127.0.0.6", late, tag_of(late))[0], 204, "another address")
        self.assertEqual(json.loads(get(f"{self.relay.http}/v1/web/rooms?tag={tag_of(late)}")[2])["rooms"],
                         [late.room])


def post_from(source, addr, path, body, headers=None):
    """POST body to the relay at addr from the loopback address source."""
    import http.client
    host, port = addr.rsplit(":", 1)
    c = http.client.HTTPConnection(host, int(port), timeout=10, source_address=(source, 0))
    try:
        c.request("POST", path, body, {"Content-Type": "application/json", **(headers or {})})
        r = c.getresponse()
        return r.status, r.read().decode()
    finally:
        c.close()


def sockets_from(relay, source, n):
    """n TCP connections to the relay from the loopback address source."""
    host, port = relay.addr.rsplit(":", 1)
    out = []
    for _ in range(n):
        s = socket.socket()
        s.bind((source, 0))
        s.connect((host, int(port)))
        out.append(s)
    return out


def held(socks, settle=1.5):
    """How many of socks the relay still holds open after settle seconds."""
    closed = set()
    deadline = datetime.datetime.now() + datetime.timedelta(seconds=settle)
    while datetime.datetime.now() < deadline:
        ready, _, _ = select.select([s for s in socks if s not in closed], [], [], 0.2)
        for s in ready:
            try:
                if s.recv(1) == b"":
                    closed.add(s)
            except OSError:
                closed.add(s)
    return len(socks) - len(closed)


def rooms_from(relay, source, timeout=5):
    """GET /v1/web/rooms from the loopback address source: its status."""
    import http.client
    host, port = relay.addr.rsplit(":", 1)
    c = http.client.HTTPConnection(host, int(port), timeout=timeout, source_address=(source, 0))
    try:
        c.request("GET", "/v1/web/rooms?tag=abcdefghijklmnop")
        return c.getresponse().status
    finally:
        c.close()


class Stopping(unittest.TestCase):
    def test_sigterm_says_goodbye_answers_the_push_in_flight_and_exits_at_once(self):
        PushAndAnnounce.start_apns()
        relay = PushAndAnnounce.relay
        try:
            async def go():
                h = Holder()
                link, _ = await control(relay, h)
                client = await websockets.connect(f"{relay.ws}/v1/client?room={h.room}")
                await link.recv()  # "open"
                hang = {"id": "x", "targets": [{"token": "dead" + "0" * 60, "env": "production"}],
                        "titleKey": "t", "bodyKey": "b"}
                answer = []
                pusher = threading.Thread(target=lambda: answer.append(
                    post(relay.http + "/v1/push", PushAndAnnounce.push_body(None, h, hang))))
                pusher.start()
                await asyncio.sleep(1)  # the push is in flight
                started = datetime.datetime.now()
                relay.proc.terminate()
                bye = json.loads(await asyncio.wait_for(link.recv(), 5))
                self.assertEqual((bye["t"], bye["code"]), ("error", "shutdown"))
                self.assertEqual(await closed_code(link, 5), 1001)
                self.assertEqual(await closed_code(client, 5), 1001)
                await asyncio.get_running_loop().run_in_executor(None, pusher.join, 10)
                self.assertIn(answer[0][0], (502, 503), answer)
                code = await asyncio.get_running_loop().run_in_executor(None, relay.proc.wait, 10)
                self.assertEqual(code, 0)
                self.assertLess((datetime.datetime.now() - started).total_seconds(), 5)

            run(go())
        finally:
            PushAndAnnounce.tearDownClass()

    def test_a_link_that_never_authenticates_ends_at_its_time(self):
        relay = Relay("--auth-timeout", "1s")
        try:
            host, port = relay.addr.rsplit(":", 1)
            s = socket.create_connection((host, int(port)))
            s.sendall((f"GET /v1/server?room={'a' * 64} HTTP/1.1\r\nHost: {relay.addr}\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n").encode())
            started = datetime.datetime.now()
            # Read what comes (the answer, the challenge, the error and the
            # close) and never answer the close.
            s.settimeout(30)
            while s.recv(4096):
                pass
            self.assertLess((datetime.datetime.now() - started).total_seconds(), 4)
            s.close()
        finally:
            relay.stop()


class Floods(unittest.TestCase):
    def test_one_address_cannot_take_the_descriptors_of_a_small_relay(self):
        relay = Relay(nofile=256)
        socks = []
        try:
            # 256 descriptors leave 192 connections, at most 96 of one address.
            self.assertIn("max_connections=192 per_ip=96", "\n".join(relay.lines))
            socks = sockets_from(relay, "127.0.0.1", 400)
            self.assertEqual(held(socks), 96)
            self.assertEqual(rooms_from(relay, "127.0.0.2"), 200)
            # The refusals are logged, not each of them.
            refused = [l for l in relay.lines if "relay/connection_refused" in l]
            self.assertTrue(1 <= len(refused) <= 3, refused)
            self.assertFalse([l for l in relay.lines if "accept_failed" in l])
        finally:
            for s in socks:
                s.close()
            relay.stop()

    def test_past_the_total_a_connection_is_refused_at_once_until_others_end(self):
        relay = Relay("--max-connections", "40", "--max-connections-per-ip", "20")
        a, b = [], []
        try:
            a = sockets_from(relay, "127.0.0.1", 25)
            b = sockets_from(relay, "127.0.0.3", 20)
            self.assertEqual((held(a), held(b)), (20, 20))
            late = sockets_from(relay, "127.0.0.2", 1)
            self.assertEqual(held(late, 1), 0)
            late[0].close()
            for s in a:
                s.close()

            def served():
                try:
                    return rooms_from(relay, "127.0.0.2") == 200
                except OSError:
                    return False  # the relay has not seen the closes yet

            self.assertEqual(wait_for(served), True)
        finally:
            for s in a + b:
                s.close()
            relay.stop()


    def test_slow_tls_handshakes_hold_one_addresss_share_only(self):
        with tempfile.TemporaryDirectory() as tmp:
            relay, ctx = tls_relay(tmp, "--max-handshakes-per-ip", "4")
            host, port = relay.addr.rsplit(":", 1)

            def handshake_from(source):
                s = socket.socket()
                s.bind((source, 0))
                s.settimeout(10)
                s.connect((host, int(port)))
                with ctx.wrap_socket(s, server_hostname=host):
                    return True

            silent = []
            try:
                # Connections that never say a word wait in their handshake.
                silent = sockets_from(relay, "127.0.0.7", 6)
                self.assertEqual(held(silent), 4)
                self.assertTrue(handshake_from("127.0.0.8"), "another address")
                for s in silent[:2]:
                    s.close()
                self.assertTrue(wait_for(lambda: self.try_handshake(handshake_from, "127.0.0.7")),
                                "the address once its share is free")
            finally:
                for s in silent:
                    s.close()
                relay.stop()

    @staticmethod
    def try_handshake(handshake_from, source):
        try:
            return handshake_from(source)
        except (OSError, ssl.SSLError):
            return False

    def test_one_address_cannot_fill_a_room(self):
        relay = Relay("--join-timeout", "5s")
        try:
            async def go():
                h = Holder()
                link, _ = await control(relay, h)
                url = f"{relay.ws}/v1/client?room={h.room}"
                silent = [await websockets.connect(url) for _ in range(20)]
                codes = await asyncio.gather(*[closed_code(ws, 1) for ws in silent[16:]])
                self.assertEqual(codes, [4429] * 4)
                opened = [json.loads(await asyncio.wait_for(link.recv(), 5)) for _ in range(16)]
                self.assertEqual({o["ip"] for o in opened}, {"127.0.0.1"})
                # The page from another address still gets its stream.
                host, port = relay.addr.rsplit(":", 1)
                sock = socket.socket()
                sock.bind(("127.0.0.2", 0))
                sock.connect((host, int(port)))
                page = await websockets.connect(url, sock=sock)
                self.assertEqual(json.loads(await asyncio.wait_for(link.recv(), 5))["ip"], "127.0.0.2")
                for ws in silent[:16] + [page, link]:
                    await ws.close()

            run(go())
        finally:
            relay.stop()


def tls_relay(tmp, *flags):
    """A relay terminating TLS with a test CA's certificate, and a client context trusting that CA."""
    files = pem_files(tmp)
    relay = Relay("--tls-cert", files["cert.pem"], "--tls-key", files["key.pem"], *flags)
    return relay, ssl.create_default_context(cafile=files["ca.pem"])


class RawSender:
    """A WebSocket client on a bare socket that sends without pause and
    tells how its connection ended: the close code it heard, and whether
    the TCP connection then ended cleanly ("eof") or was reset."""

    def __init__(self, relay, path, ssl_ctx=None):
        host, port = relay.addr.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)), timeout=10)
        self.sock = ssl_ctx.wrap_socket(sock, server_hostname=host) if ssl_ctx else sock
        key = b64(os.urandom(16))
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {relay.addr}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head
        self.inbox = b""

    @staticmethod
    def frame(opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        size = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return bytes([0x80 | opcode]) + size + mask + masked

    def close_frame(self):
        """The code of a close frame among what came so far, or None."""
        i = 0
        while len(self.inbox) >= i + 2:
            opcode, n = self.inbox[i] & 0x0F, self.inbox[i + 1] & 0x7F
            j = i + 2
            if n == 126:
                n, j = int.from_bytes(self.inbox[j:j + 2], "big"), j + 2
            elif n == 127:
                n, j = int.from_bytes(self.inbox[j:j + 8], "big"), j + 8
            if len(self.inbox) < j + n:
                return None
            if opcode == 8:
                return int.from_bytes(self.inbox[j:j + 2], "big")
            i = j + n
        return None

    def run(self):
        """Sends until a close comes, answers it, then reads to the end."""
        chunk = self.frame(2, os.urandom(8 * 1024))
        self.sock.settimeout(5)
        code, deadline = None, datetime.datetime.now() + datetime.timedelta(seconds=10)
        try:
            while code is None:
                if datetime.datetime.now() > deadline:
                    return None, "no close"
                readable, _, _ = select.select([self.sock], [], [], 0)
                if readable or (isinstance(self.sock, ssl.SSLSocket) and self.sock.pending()):
                    got = self.sock.recv(65536)
                    if not got:
                        return None, "eof before a close"
                    self.inbox += got
                    code = self.close_frame()
                else:
                    self.sock.sendall(chunk)
            self.sock.sendall(self.frame(8, (1000).to_bytes(2, "big")))
            while self.sock.recv(65536):
                pass
            return code, "eof"
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            return code, "reset"
        except socket.timeout:
            return code, "stalled"
        finally:
            self.sock.close()


async def send_until_closed(ws):
    """Sends without pause until the socket closes; the close code it heard."""
    chunk = os.urandom(16 * 1024)
    try:
        while True:
            await ws.send(chunk)
    except websockets.exceptions.ConnectionClosed:
        pass
    return await closed_code(ws)


async def in_thread(fn, *args):
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


async def raw_stream(relay, holder, link, raw_client, raw_data, ssl_ctx=None):
    """A stream whose ends are RawSenders or websockets clients as asked."""
    client_path = f"/v1/client?room={holder.room}"
    if raw_client:
        client = await in_thread(RawSender, relay, client_path, ssl_ctx)
    else:
        client = await websockets.connect(relay.ws + client_path, ssl=ssl_ctx, max_size=None, max_queue=None)
    sid = json.loads(await link.recv())["id"]
    url = data_url(relay, holder.room, sid, holder.sign(f"luram-dvr/v1 data\n{holder.room}\n{sid}"))
    if raw_data:
        data = await in_thread(RawSender, relay, url[len(relay.ws):], ssl_ctx)
    else:
        data = await websockets.connect(url, ssl=ssl_ctx, max_size=None, max_queue=None)
    return client, data


class ClosingStreams(unittest.TestCase):
    """A stream's end closes while its other end sends towards it: the
    sender still hears the close, answers it, and its connection then ends
    without a reset, as the RFC's closing handshake asks."""

    def closes_reach_senders(self, relay, ssl_ctx=None):
        async def go():
            h = Holder()
            link, _ = await control(relay, h, ssl_ctx=ssl_ctx)
            ends = []
            for round_ in range(6):
                raw_client = round_ % 2 == 1
                client, data = await raw_stream(relay, h, link, raw_client, not raw_client, ssl_ctx)
                sender, closer = (client, data) if raw_client else (data, client)
                sending = asyncio.ensure_future(in_thread(sender.run))
                await asyncio.sleep(0.1)  # bytes flow towards the closer
                await closer.close()
                ends.append(await asyncio.wait_for(sending, 20))
            await link.close()
            return ends

        self.assertEqual(run(go()), [(1000, "eof")] * 6)

    def test_plain(self):
        relay = Relay()
        try:
            self.closes_reach_senders(relay)
        finally:
            relay.stop()

    def test_tls(self):
        with tempfile.TemporaryDirectory() as tmp:
            relay, ctx = tls_relay(tmp)
            try:
                self.closes_reach_senders(relay, ctx)
            finally:
                relay.stop()

    def test_an_end_that_leaves_mid_message_closes_the_other_at_once(self):
        """A sender in the middle of a message that never ends leaves: by
        ending its connection, or by a close frame with its connection left
        open. The stream's other end hears a close at once, whatever the
        sender's socket does next."""
        relay = Relay()
        frame = lambda first, opcode, payload: bytes([(0x80 if first else 0) | opcode]) + \
            (bytes([0x80 | len(payload)]) if len(payload) < 126 else
             bytes([0x80 | 126]) + len(payload).to_bytes(2, "big")) + bytes(4) + payload
        ways = {
            "fin": lambda sock: sock.close(),
            "reset": lambda sock: (sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                   (1).to_bytes(4, "little") * 2), sock.close()),
            "close frame": lambda sock: sock.sendall(frame(True, 8, (1000).to_bytes(2, "big"))),
        }
        cases = [(leaving, how) for leaving in ("client", "server") for how in ways]

        def endless_then_leave(sender, how):
            sender.sock.sendall(frame(False, 2, os.urandom(4096)))
            piece = frame(False, 0, os.urandom(4096))
            until = datetime.datetime.now() + datetime.timedelta(seconds=0.3)
            while datetime.datetime.now() < until:
                sender.sock.sendall(piece)
            ways[how](sender.sock)
            return datetime.datetime.now()

        async def go():
            h = Holder()
            link, _ = await control(relay, h)
            out, held = [], []
            for leaving, how in cases:
                client, data = await raw_stream(relay, h, link, leaving == "client", leaving == "server")
                sender, reader = (client, data) if leaving == "client" else (data, client)
                held.append(sender.sock)

                async def drain():
                    try:
                        code = await closed_code(reader, 5)
                    except asyncio.TimeoutError:
                        code = None
                    return code, datetime.datetime.now()

                reading = asyncio.ensure_future(drain())
                left = await in_thread(endless_then_leave, sender, how)
                code, closed = await reading
                # The old relay never closed it within the drain's 5 s; the bound
                # leaves room for a loaded machine to forward what was queued.
                out.append((leaving, how, code in (1000, 1001), (closed - left).total_seconds() < 4))
            for sock in held:
                sock.close()
            await link.close()
            return out

        try:
            self.assertEqual(run(go()), [(leaving, how, True, True) for leaving, how in cases])
        finally:
            relay.stop()

    def test_sigterm(self):
        relay = Relay()

        async def go():
            h = Holder()
            link, _ = await control(relay, h)
            ends = []
            for _ in range(8):
                ends.extend(await raw_stream(relay, h, link, False, False))
            sending = [asyncio.ensure_future(send_until_closed(ws)) for ws in ends]
            await asyncio.sleep(0.2)
            relay.proc.terminate()
            return await asyncio.wait_for(asyncio.gather(*sending), 20)

        try:
            self.assertEqual(run(go()), [1001] * 16)
        finally:
            code = relay.proc.wait(10)
            relay.reader.join(10)
            relay.proc.stderr.close()
            self.assertEqual(code, 0)


class Deployment(unittest.TestCase):
    def test_tls_from_files_and_the_proxy_header(self):
        with tempfile.TemporaryDirectory() as tmp:
            relay, ctx = tls_relay(tmp, "--proxy", "127.0.0.1")
            try:
                async def go():
                    h = Holder()
                    link, ready = await control(relay, h, ssl_ctx=ctx)
                    self.assertEqual(ready["t"], "ready")
                    for headers, ip in [({"X-Forwarded-For": "198.51.100.7, 203.0.113.9"}, "203.0.113.9"),
                                        ({"X-Forwarded-For": "junk"}, "127.0.0.1"), ({}, "127.0.0.1")]:
                        client = await websockets.connect(f"{relay.ws}/v1/app?room={h.room}", ssl=ctx,
                                                          extra_headers=headers)
                        self.assertEqual(json.loads(await link.recv())["ip"], ip, headers)
                        await client.close()
                    await link.close()

                run(go())
                async def untrusted():
                    await websockets.connect(f"{relay.ws}/v1/server?room={'0' * 64}",
                                             ssl=ssl.create_default_context())

                with self.assertRaises(ssl.SSLError):
                    run(untrusted())
            finally:
                relay.stop()

    def test_behind_the_proxy_signed_requests_count_against_each_clients_share(self):
        # Homes behind the proxy count as the addresses it forwards, an IPv6
        # one by its /64: one holding its share of rooms holds no one else
        # back, and a fresh address of its /64 is no way around it.
        relay = Relay("--proxy", "127.0.0.1")
        try:
            def announce(forwarded, holder):
                return post_from("127.0.0.1", relay.addr, "/v1/web/announce",
                                 PushAndAnnounce.announce_body(None, holder, ""), {"X-Forwarded-For": forwarded})

            for h in [Holder() for _ in range(1024)]:
                self.assertEqual(announce("2001:db8:1:2::1", h)[0], 204)
            self.assertEqual(announce("2001:db8:1:2:ffff::9", Holder()),
                             (429, '{"error":"too many rooms from this address"}'))
            for other in ["2001:db8:1:3::1", "198.51.100.7"]:
                self.assertEqual(announce(other, Holder())[0], 204, other)
        finally:
            relay.stop()

    def test_over_tls_streams_pass_both_ways_and_strangers_bytes_end_only_their_connection(self):
        with tempfile.TemporaryDirectory() as tmp:
            relay, ctx = tls_relay(tmp, "--request-timeout", "1s")
            try:
                host, port = relay.addr.rsplit(":", 1)

                def stranger(first):
                    s = socket.create_connection((host, int(port)))
                    if first:
                        s.sendall(first)
                    return s

                def closed_within(s, seconds):
                    s.settimeout(seconds)
                    try:
                        while s.recv(4096):
                            pass
                    except ConnectionResetError:
                        pass
                    s.close()
                    return True

                # A real ClientHello, from Python's own TLS.
                inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
                probe = ssl.create_default_context().wrap_bio(inc, out, server_hostname="x")
                try:
                    probe.do_handshake()
                except ssl.SSLWantReadError:
                    hello = out.read()
                strangers = [
                    stranger(b""),  # never says a word: the handshake's time ends it
                    stranger(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                    stranger(os.urandom(4096)),
                    stranger(b"\x16\x03\x01\xff\xff" + os.urandom(200)),  # a record longer than any
                    stranger(hello[: len(hello) // 2]),  # half a hello, then silence
                    stranger(hello + os.urandom(64)),  # a hello, then bytes that are no TLS
                ]

                async def go():
                    h = Holder()
                    link, ready = await control(relay, h, ssl_ctx=ctx)
                    self.assertEqual(ready["t"], "ready")
                    client = await websockets.connect(f"{relay.ws}/v1/client?room={h.room}", ssl=ctx, max_size=None)
                    sid = json.loads(await link.recv())["id"]
                    data = await websockets.connect(data_url(relay, h.room, sid,
                                                             h.sign(f"luram-dvr/v1 data\n{h.room}\n{sid}")),
                                                    ssl=ctx, max_size=None)
                    # More than the sockets' buffers hold, each way and both
                    # ways at once, so that the relay's writes wait for room.
                    up, down = os.urandom(3 << 20), os.urandom(3 << 20)

                    async def send(ws, payload):
                        for i in range(0, len(payload), 256 * 1024):
                            await ws.send(payload[i:i + 256 * 1024])

                    async def receive(ws, size):
                        got = []
                        while sum(map(len, got)) < size:
                            got.append(await asyncio.wait_for(ws.recv(), 20))
                        return b"".join(got)

                    _, _, at_server, at_client = await asyncio.gather(
                        send(client, up), send(data, down), receive(data, len(up)), receive(client, len(down)))
                    self.assertEqual(at_server, up)
                    self.assertEqual(at_client, down)
                    await client.close()
                    self.assertEqual(await closed_code(data), 1000)
                    await link.close()

                run(go())
                started = datetime.datetime.now()
                for s in strangers:
                    self.assertTrue(closed_within(s, 10))
                self.assertLess((datetime.datetime.now() - started).total_seconds(), 5)

                async def again():
                    link, ready = await control(relay, Holder(), ssl_ctx=ctx)
                    self.assertEqual(ready["t"], "ready")
                    await link.close()

                run(again())
            finally:
                relay.stop()

    def test_push_key_readable_by_others_stops_the_start_without_showing_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            key = ec.generate_private_key(ec.SECP256R1()).private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
            path = os.path.join(tmp, "AuthKey.p8")
            with open(path, "wb") as f:
                f.write(key)
            os.chmod(path, 0o644)
            r = subprocess.run([RELAY, "--listen", "127.0.0.1:0", "--apns-key", path, "--apns-key-id", "K",
                                "--apns-team-id", "T", "--apns-topic", "app"], capture_output=True, text=True,
                               timeout=30)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("readable by others", r.stderr)
            self.assertNotIn("PRIVATE KEY", r.stderr + r.stdout)
            self.assertNotIn(key.decode().splitlines()[1], r.stderr + r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
