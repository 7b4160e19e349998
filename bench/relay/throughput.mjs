// 256 MiB from a server through luram-relay to a client on loopback, beside
// a plain TCP copy of the same bytes in the same run. The server side writes
// 64 KiB binary messages, as the server's data link does, and waits while
// its socket has more than 1 MiB unsent. With --tls the relay terminates TLS
// itself, and every link is wss.
// Usage: node bench/relay/throughput.mjs RELAY [MiB] [--tls]
import { spawn, execFileSync } from 'node:child_process';
import { createHash, createPrivateKey, sign, X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import WebSocket from 'ws';

const relayBin = process.argv[2];
const tls = process.argv.includes('--tls');
const sizeArg = process.argv.slice(3).find((a) => !a.startsWith('--'));
const total = Number(sizeArg || 256) * 1024 * 1024;
const chunk = Buffer.alloc(64 * 1024, 0x47);
const tmp = mkdtempSync(join(tmpdir(), 'relay-bench-'));

async function pump(write, drained) {
  for (let sent = 0; sent < total; sent += chunk.length) {
    if (!write(chunk)) await drained();
  }
}

async function tcpCopy() {
  const server = createServer((s) => {
    pump((b) => s.write(b), () => once(s, 'drain')).then(() => s.end());
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const t0 = process.hrtime.bigint();
  const c = connect(server.address().port, '127.0.0.1');
  let got = 0;
  c.on('data', (d) => { got += d.length; });
  await once(c, 'end');
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  server.close();
  if (got !== total) throw new Error(`tcp got ${got}`);
  return s;
}

async function throughRelay() {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', join(tmp, 'key.pem'), '-out', join(tmp, 'cert.pem'), '-subj', '/CN=bench', '-days', '1'], { stdio: 'ignore' });
  const tlsFlags = tls ? ['--tls-cert', join(tmp, 'cert.pem'), '--tls-key', join(tmp, 'key.pem')] : [];
  const relay = spawn(relayBin, ['--listen', '127.0.0.1:0', '--threads', '2', ...tlsFlags],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  // The relay's certificate is the bench's own, signed by itself.
  const scheme = tls ? 'wss' : 'ws';
  const wsOpts = tls ? { rejectUnauthorized: false } : {};
  let log = '';
  relay.stderr.setEncoding('utf8');
  const addr = await new Promise((resolve) => relay.stderr.on('data', (d) => {
    log += d;
    const m = /addr=(\S+)/.exec(log);
    if (m) resolve(m[1]);
  }));
  const der = new X509Certificate(readFileSync(join(tmp, 'cert.pem'))).raw;
  const key = createPrivateKey(readFileSync(join(tmp, 'key.pem')));
  const room = createHash('sha256').update(der).digest('hex');
  const link = new WebSocket(`${scheme}://${addr}/v1/server?room=${room}`, wsOpts);
  const msgs = [];
  let wake = null;
  link.on('message', (d) => { msgs.push(JSON.parse(d)); if (wake) wake(); });
  const nextMsg = async () => { while (!msgs.length) await new Promise((r) => { wake = r; }); return msgs.shift(); };
  const ch = await nextMsg();
  link.send(JSON.stringify({ t: 'auth', v: 1, cert: der.toString('base64'),
    sig: sign('sha256', Buffer.from(`luram-dvr/v1 control\n${room}\n${ch.nonce}`), key).toString('base64') }));
  if ((await nextMsg()).t !== 'ready') throw new Error('not ready');

  const client = new WebSocket(`${scheme}://${addr}/v1/client?room=${room}`, { maxPayload: 0, ...wsOpts });
  const open = await nextMsg();
  const sig = sign('sha256', Buffer.from(`luram-dvr/v1 data\n${room}\n${open.id}`), key).toString('base64url');
  const data = new WebSocket(`${scheme}://${addr}/v1/data?id=${open.id}&room=${room}&sig=${sig}`, { maxPayload: 0, ...wsOpts });
  await once(data, 'open');
  if (client.readyState !== WebSocket.OPEN) await once(client, 'open');
  let got = 0;
  const done = new Promise((resolve) => client.on('message', (d) => { got += d.length; if (got >= total) resolve(); }));
  const t0 = process.hrtime.bigint();
  const drained = () => new Promise((r) => {
    const check = () => (data.bufferedAmount < 1 << 20 ? r() : setImmediate(check));
    check();
  });
  await pump((b) => { data.send(b); return data.bufferedAmount < 1 << 20; }, drained);
  await done;
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  client.close(); data.close(); link.close();
  relay.kill('SIGTERM');
  await once(relay, 'exit');
  return s;
}

const tcp = await tcpCopy();
const viaRelay = await throughRelay();
const mib = total / (1024 * 1024);
console.log(`relay_throughput tls=${Number(tls)} bytes=${total} relay_s=${viaRelay.toFixed(3)} relay_MiBps=${(mib / viaRelay).toFixed(0)} ` +
  `tcp_s=${tcp.toFixed(3)} tcp_MiBps=${(mib / tcp).toFixed(0)}`);
rmSync(tmp, { recursive: true, force: true });
