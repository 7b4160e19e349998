#!/usr/bin/python3
"""Holds many signed control links on one luram-relay, as simulated servers
on loopback, and reports the relay's resident memory per idle link, the time
to open a stream through it, and its CPU while the links sit idle (each
server pinging every 30 s, as the real one does).

Usage: /usr/bin/python3 bench/relay/load.py RELAY [--links 10000] [--streams 200]
       [--idle 10] [--deadline 300] [--tls] [--flood] [--threads N]
With --tls the relay terminates TLS itself (--tls-cert, a test CA's
certificate for 127.0.0.1) and every link is wss.
With --flood, once the links are up, one client address keeps its share of
streams (64, 16 per room in 4 rooms) full both ways, from a process of its
own, while pages are fetched from other addresses: the pages' first byte
(a fresh connection's GET of the page, to its first byte of answer) is
reported quiet and under the flood, with the flood's rate and the relay's
CPU.
Bounded: at most --links links, and the whole run gives up after --deadline s.
"""
import argparse
import asyncio
import base64
import datetime
import hashlib
import json
import multiprocessing
import os
import random
import resource
import socket
import statistics
import ipaddress
import ssl
import subprocess
import tempfile
import threading
import time

import websockets
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

CLK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def holders(n):
    """n rooms: one key, n certificates (a room is its certificate's hash)."""
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "load")])
    out = []
    for _ in range(n):
        der = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
               .serial_number(x509.random_serial_number()).not_valid_before(now)
               .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256())
               .public_bytes(serialization.Encoding.DER))
        out.append((der, hashlib.sha256(der).hexdigest()))
    return key, out


def tls_files(tmp):
    """A test CA, a certificate for 127.0.0.1 it issued and its key, as files."""
    now = datetime.datetime.now(datetime.timezone.utc)

    def cert(key, name, issuer_key, issuer, ca):
        b = (x509.CertificateBuilder().subject_name(name).issuer_name(issuer).public_key(key.public_key())
             .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
             .not_valid_after(now + datetime.timedelta(days=1))
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if not ca:
            b = b.add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                                critical=False)
        return b.sign(issuer_key, hashes.SHA256())

    ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "load CA")])
    ca = cert(ca_key, ca_name, ca_key, ca_name, True)
    leaf = cert(key, x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]), ca_key, ca_name, False)
    files = {"ca": ca.public_bytes(serialization.Encoding.PEM), "cert": leaf.public_bytes(serialization.Encoding.PEM),
             "key": key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption())}
    paths = {}
    for name, data in files.items():
        paths[name] = os.path.join(tmp, name + ".pem")
        with open(paths[name], "wb") as f:
            f.write(data)
    return paths


class Server:
    """One simulated server: its control link, and data links on "open"."""

    def __init__(self, base, key, der, room, local, ssl_ctx=None):
        self.base, self.key, self.der, self.room, self.ssl = base, key, der, room, ssl_ctx
        self.local = (local, 0)

    def sign(self, text):
        return self.key.sign(text.encode(), ec.ECDSA(hashes.SHA256()))

    async def start(self):
        self.ws = await websockets.connect(f"{self.base}/v1/server?room={self.room}", ping_interval=30,
                                           ping_timeout=20, max_queue=4, ssl=self.ssl, local_addr=self.local)
        ch = json.loads(await self.ws.recv())
        sig = self.sign(f"luram-dvr/v1 control\n{self.room}\n{ch['nonce']}")
        await self.ws.send(json.dumps({"t": "auth", "v": 1, "cert": base64.b64encode(self.der).decode(),
                                       "sig": base64.b64encode(sig).decode(), "version": "load"}))
        assert json.loads(await self.ws.recv())["t"] == "ready"
        self.task = asyncio.ensure_future(self.serve())

    async def serve(self):
        try:
            async for m in self.ws:
                msg = json.loads(m)
                if msg.get("t") == "open":
                    asyncio.ensure_future(self.data(msg["id"]))
        except websockets.exceptions.ConnectionClosed:
            pass

    async def data(self, sid):
        sig = base64.urlsafe_b64encode(self.sign(f"luram-dvr/v1 data\n{self.room}\n{sid}")).decode().rstrip("=")
        async with websockets.connect(f"{self.base}/v1/data?id={sid}&room={self.room}&sig={sig}", ssl=self.ssl,
                                      local_addr=self.local) as d:
            await d.send(b"\x01")
            try:
                await d.recv()
            except websockets.exceptions.ConnectionClosed:
                pass


FLOOD_ROOMS, FLOOD_PER_ROOM, FLOOD_CLIENT = 4, 16, "127.0.2.1"


def flood(base, tls_ca, seconds, ready, passed):
    """A room's streams from the flood's address, full both ways for
    seconds: its server sinks and sends at once on each of 16 client
    streams. passed counts the bytes received at either end. One process
    per room: Python's own pace would hold the flood back otherwise."""
    ssl_ctx = ssl.create_default_context(cafile=tls_ca) if tls_ca else None

    async def run():
        key, rooms = holders(1)
        chunk = os.urandom(32 * 1024)
        stop = time.monotonic() + seconds
        tasks = []

        async def pump(ws):
            async def send():
                while time.monotonic() < stop:
                    await ws.send(chunk)

            async def receive():
                async for m in ws:
                    with passed.get_lock():
                        passed.value += len(m)

            tasks.append(asyncio.ensure_future(send()))
            tasks.append(asyncio.ensure_future(receive()))

        class FloodServer(Server):
            async def data(self, sid):
                sig = base64.urlsafe_b64encode(self.sign(f"luram-dvr/v1 data\n{self.room}\n{sid}")).decode().rstrip("=")
                ws = await websockets.connect(f"{self.base}/v1/data?id={sid}&room={self.room}&sig={sig}",
                                              ssl=self.ssl, local_addr=self.local, max_size=None)
                await pump(ws)

        servers = [FloodServer(base, key, der, room, "127.0.3.1", ssl_ctx) for der, room in rooms]
        for s in servers:
            await s.start()
        clients = []
        for s in servers:
            for _ in range(FLOOD_PER_ROOM):
                ws = await websockets.connect(f"{base}/v1/client?room={s.room}", ssl=ssl_ctx,
                                              local_addr=(FLOOD_CLIENT, 0), max_size=None)
                clients.append(ws)
                await pump(ws)
        ready.set()
        await asyncio.sleep(max(0, stop - time.monotonic()))
        for t in tasks:
            t.cancel()

    asyncio.run(run())


def first_byte_ms(addr, tls_ca, source, path):
    """A page's first byte on a fresh connection from source, in ms."""
    host, port = addr.rsplit(":", 1)
    t = time.monotonic()
    sock = socket.create_connection((host, int(port)), timeout=30, source_address=(source, 0))
    try:
        if tls_ca:
            sock = ssl.create_default_context(cafile=tls_ca).wrap_socket(sock, server_hostname=host)
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {addr}\r\nConnection: close\r\n\r\n".encode())
        sock.recv(1)
        return (time.monotonic() - t) * 1000
    finally:
        sock.close()


async def pages(addr, tls_ca, n):
    """n page fetches, one after another, from other addresses than the
    flood's: their first byte's times, sorted."""
    loop = asyncio.get_running_loop()
    out = []
    for i in range(n):
        out.append(await loop.run_in_executor(None, first_byte_ms, addr, tls_ca, f"127.0.4.{i % 200 + 1}",
                                              "/abcdefghijklmnop"))
        await asyncio.sleep(0.02)
    return sorted(out)


def spread(ms):
    return (f"median={statistics.median(ms):.1f} p90={ms[int(len(ms) * 0.9) - 1]:.1f} "
            f"p99={ms[int(len(ms) * 0.99) - 1]:.1f} max={ms[-1]:.1f}")


async def main(args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tmp = tempfile.TemporaryDirectory()
    flags, ssl_ctx = [], None
    if args.tls:
        files = tls_files(tmp.name)
        flags = ["--tls-cert", files["cert"], "--tls-key", files["key"]]
        ssl_ctx = ssl.create_default_context(cafile=files["ca"])
    # Each loopback address holds many simulated servers.
    flags += ["--max-connections-per-ip", str(1 << 24), "--max-handshakes-per-ip", str(1 << 24)]
    if args.threads:
        flags += ["--threads", str(args.threads)]
    relay = subprocess.Popen([args.relay, "--listen", "127.0.0.1:0", *flags], stderr=subprocess.PIPE, text=True)
    addr = None
    for line in relay.stderr:
        if "addr=" in line:
            addr = line.split("addr=")[1].split()[0]
            break
    threading.Thread(target=lambda: [None for _ in relay.stderr], daemon=True).start()
    base = f"{'wss' if args.tls else 'ws'}://{addr}"
    try:
        key, rooms = holders(args.links)
        await asyncio.sleep(0.5)
        rss0 = rss_bytes(relay.pid)
        # The servers dial from 64 loopback addresses: the relay holds one
        # address to half its connections at most.
        servers = [Server(base, key, der, room, f"127.0.1.{i % 64 + 1}", ssl_ctx) for i, (der, room) in enumerate(rooms)]
        gate = asyncio.Semaphore(256)

        async def start(s):
            async with gate:
                await s.start()

        t0 = time.monotonic()
        await asyncio.gather(*(start(s) for s in servers))
        linked = time.monotonic() - t0
        await asyncio.sleep(2)
        rss1 = rss_bytes(relay.pid)

        c0 = cpu_seconds(relay.pid)
        await asyncio.sleep(args.idle)
        idle_cpu = (cpu_seconds(relay.pid) - c0) / args.idle * 100

        async def stream_opens(n):
            """n streams to the simulated homes, one after another, each to
            its server's first byte: their times, sorted."""
            out = []
            for i, s in enumerate(random.sample(servers, min(n, len(servers)))):
                t = time.monotonic()
                async with websockets.connect(f"{base}/v1/client?room={s.room}", ssl=ssl_ctx,
                                              local_addr=(f"127.0.5.{i % 200 + 1}", 0)) as c:
                    await c.recv()
                    out.append((time.monotonic() - t) * 1000)
                    await c.send(b"\x02")
            return sorted(out)

        times = await stream_opens(args.streams)
        print(f"relay_load tls={int(args.tls)} links={len(servers)} linked_s={linked:.1f} rss_start_MiB={rss0 / 2**20:.1f} "
              f"rss_linked_MiB={rss1 / 2**20:.1f} rss_per_link_KiB={(rss1 - rss0) / len(servers) / 1024:.2f} "
              f"idle_cpu_pct={idle_cpu:.2f} stream_open_ms_median={statistics.median(times):.2f} "
              f"stream_open_ms_p95={times[int(len(times) * 0.95) - 1]:.2f}")
        if args.flood:
            tls_ca = files["ca"] if args.tls else None
            quiet = await pages(addr, tls_ca, args.pages)
            # Spawned, not forked: a fork inside this running event loop
            # could not start one of its own.
            mp = multiprocessing.get_context("spawn")
            passed = mp.Value("q", 0)
            readies = [mp.Event() for _ in range(FLOOD_ROOMS)]
            flooders = [mp.Process(target=flood, args=(base, tls_ca, args.flood_seconds, r, passed)) for r in readies]
            for f in flooders:
                f.start()
            try:
                for r in readies:
                    if not await asyncio.get_running_loop().run_in_executor(None, r.wait, 60):
                        raise RuntimeError("the flood did not start")
                await asyncio.sleep(1)
                c0, b0, t0 = cpu_seconds(relay.pid), passed.value, time.monotonic()
                loaded = await pages(addr, tls_ca, args.pages)
                opened = await stream_opens(args.streams)
                dt = time.monotonic() - t0
                cpu = (cpu_seconds(relay.pid) - c0) / dt * 100
                rate = (passed.value - b0) / dt / 2**20
            finally:
                for f in flooders:
                    f.join(args.flood_seconds + 30)
                    if f.is_alive():
                        f.kill()
            print(f"relay_flood tls={int(args.tls)} links={len(servers)} flood_streams={FLOOD_ROOMS * FLOOD_PER_ROOM} "
                  f"flood_MiB_s={rate:.0f} relay_cpu_pct={cpu:.0f}\n"
                  f"  page_first_byte_ms quiet: {spread(quiet)}\n"
                  f"  page_first_byte_ms flood: {spread(loaded)}\n"
                  f"  stream_first_byte_ms quiet: {spread(times)}\n"
                  f"  stream_first_byte_ms flood: {spread(opened)}")
        for s in servers:
            s.task.cancel()
        await asyncio.gather(*(s.ws.close() for s in servers), return_exceptions=True)
    finally:
        relay.terminate()
        relay.wait(30)
        tmp.cleanup()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("relay")
    p.add_argument("--links", type=int, default=10000)
    p.add_argument("--streams", type=int, default=200)
    p.add_argument("--idle", type=float, default=10)
    p.add_argument("--deadline", type=float, default=300)
    p.add_argument("--tls", action="store_true")
    p.add_argument("--flood", action="store_true")
    p.add_argument("--flood-seconds", type=float, default=60)
    p.add_argument("--threads", type=int, default=0)
    p.add_argument("--pages", type=int, default=300)
    a = p.parse_args()
    asyncio.run(asyncio.wait_for(main(a), a.deadline))
