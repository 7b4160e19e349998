// luram-relay with Node's ws playing the browser page (/v1/client) and the
// companion app (/v1/app), and a scripted server on the control and data
// links that signs with Node's crypto. LURAM_RELAY names the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash, createPrivateKey, sign, X509Certificate, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import WebSocket from 'ws';

const RELAY = process.env.LURAM_RELAY || 'build/test/luram-relay';
const tmp = mkdtempSync(join(tmpdir(), 'relay-clients-'));

function startRelay(...flags) {
  const proc = spawn(RELAY, ['--listen', '127.0.0.1:0', '--threads', '2', ...flags],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  return new Promise((resolve, reject) => {
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (d) => {
      log += d;
      const m = /relay\/listening addr=(\S+)/.exec(log);
      if (m && !proc.addr) {
        proc.addr = m[1];
        resolve({ proc, ws: `ws://${m[1]}`, http: `http://${m[1]}`, log: () => log });
      }
    });
    proc.on('exit', (code) => reject(new Error(`relay exited ${code}: ${log}`)));
  });
}

async function stopRelay(r) {
  r.proc.removeAllListeners('exit');
  const exited = once(r.proc, 'exit');
  r.proc.kill('SIGTERM');
  const [code] = await exited;
  assert.equal(code, 0, r.log());
}

let n = 0;
// A server's identity as the server makes it: a self-signed P-256
// certificate; its room is the SHA-256 of the certificate's DER.
function holder() {
  const dir = join(tmp, `h${n++}`);
  execFileSync('mkdir', ['-p', dir]);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'), '-subj', '/CN=Luram Server test', '-days', '1'],
  { stdio: 'ignore' });
  const der = new X509Certificate(readFileSync(join(dir, 'cert.pem'))).raw;
  const key = createPrivateKey(readFileSync(join(dir, 'key.pem')));
  return {
    der,
    room: createHash('sha256').update(der).digest('hex'),
    sign: (text) => sign('sha256', Buffer.from(text), key),
  };
}

function open(url, opts = {}) {
  const ws = new WebSocket(url, { maxPayload: 0, ...opts });
  ws.binaryType = 'nodebuffer';
  ws.queue = [];
  ws.waiters = [];
  ws.on('message', (data, isBinary) => {
    const m = isBinary ? data : JSON.parse(data.toString());
    const w = ws.waiters.shift();
    if (w) w(m); else ws.queue.push(m);
  });
  ws.closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  ws.on('error', () => {});
  return ws;
}

function next(ws, ms = 10000) {
  if (ws.queue.length) return Promise.resolve(ws.queue.shift());
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('no message')), ms);
    ws.waiters.push((m) => { clearTimeout(t); resolve(m); });
  });
}

async function control(relay, h) {
  const ws = open(`${relay.ws}/v1/server?room=${h.room}`);
  const challenge = await next(ws);
  assert.equal(challenge.t, 'challenge');
  ws.send(JSON.stringify({
    t: 'auth', v: 1, cert: h.der.toString('base64'),
    sig: h.sign(`luram-dvr/v1 control\n${h.room}\n${challenge.nonce}`).toString('base64'), version: 'node',
  }));
  assert.equal((await next(ws)).t, 'ready');
  return ws;
}

function dataLink(relay, h, id) {
  const sig = h.sign(`luram-dvr/v1 data\n${h.room}\n${id}`).toString('base64url');
  const ws = open(`${relay.ws}/v1/data?id=${id}&room=${h.room}&sig=${sig}`);
  return ws;
}

// A stream opened by a client on path, joined by the room's server.
async function stream(relay, h, link, path = '/v1/client') {
  const client = open(`${relay.ws}${path}?room=${h.room}`);
  const msg = await next(link);
  assert.equal(msg.t, 'open');
  const data = dataLink(relay, h, msg.id);
  await once(data, 'open');
  if (client.readyState !== WebSocket.OPEN) await once(client, 'open');
  return { client, data, msg };
}

async function collect(ws, total) {
  const parts = [];
  let got = 0;
  while (got < total) {
    const m = await next(ws);
    parts.push(m);
    got += m.length;
  }
  return parts;
}

let relay;
let quick;
before(async () => {
  relay = await startRelay('--max-streams-per-room', '2');
  // The idle time stays well above the join timeout, so that on a loaded
  // machine a control link is not idle before its stream's join runs out.
  quick = await startRelay('--join-timeout', '300ms', '--idle-timeout', '1500ms');
});
after(async () => {
  await stopRelay(relay);
  await stopRelay(quick);
  rmSync(tmp, { recursive: true, force: true });
});

test('browser bytes pass both ways, split at 1 MiB towards the server', async () => {
  const h = holder();
  const link = await control(relay, h);
  const { client, data, msg } = await stream(relay, h, link);
  assert.equal(msg.ip, '127.0.0.1');
  const big = randomBytes(3 * 1024 * 1024 + 5);
  client.send(big);
  const parts = await collect(data, big.length);
  assert.ok(parts.every((p) => p.length <= 1024 * 1024), parts.map((p) => p.length).join(','));
  assert.ok(parts.length >= 4);
  assert.deepEqual(Buffer.concat(parts), big);
  // The server's bytes arrive whatever their message boundaries.
  const reply = randomBytes(200 * 1024);
  for (let i = 0; i < reply.length; i += 65536) data.send(reply.subarray(i, i + 65536));
  assert.deepEqual(Buffer.concat(await collect(client, reply.length)), reply);
  // A close on one side closes the other.
  client.close(1000);
  assert.equal(await data.closed, 1000);
  link.close();
});

test('the app has its own endpoint, and a server that closes its data link closes the app', async () => {
  const h = holder();
  const link = await control(relay, h);
  const { client, data } = await stream(relay, h, link, '/v1/app');
  client.send(Buffer.from('\x16\x03\x01 client hello'));
  assert.equal((await next(data)).toString(), '\x16\x03\x01 client hello');
  data.close(1000);
  assert.equal(await client.closed, 1000);
  link.close();
});

test('a room without a server closes the client with 4404', async () => {
  const h = holder();
  const client = open(`${relay.ws}/v1/client?room=${h.room}`);
  assert.equal(await client.closed, 4404);
  // So does a server that leaves before it dialled the stream.
  const link = await control(relay, h);
  const waiting = open(`${relay.ws}/v1/client?room=${h.room}`);
  assert.equal((await next(link)).t, 'open');
  link.terminate();
  assert.equal(await waiting.closed, 4404);
});

test('a room holds at most its stream limit, and ended streams free their place', async () => {
  const h = holder();
  const link = await control(relay, h);
  const first = await stream(relay, h, link);
  const second = await stream(relay, h, link);
  const third = open(`${relay.ws}/v1/client?room=${h.room}`);
  assert.equal(await third.closed, 4429);
  // Another room is not held back by this one.
  const g = holder();
  const glink = await control(relay, g);
  const other = await stream(relay, g, glink);
  first.client.close();
  await first.data.closed;
  const again = await stream(relay, h, link);
  for (const s of [second, other, again]) s.client.close();
  link.close();
  glink.close();
});

test('a stream the server does not dial in time closes with 4504 and cannot be joined later', async () => {
  const h = holder();
  const link = await control(quick, h);
  const client = open(`${quick.ws}/v1/client?room=${h.room}`);
  const msg = await next(link);
  assert.equal(await client.closed, 4504);
  const late = dataLink(quick, h, msg.id);
  const [, res] = await once(late, 'unexpected-response');
  assert.equal(res.statusCode, 404);
  link.close();
});

test('an idle stream and an idle control link are closed', async () => {
  const h = holder();
  const link = await control(quick, h);
  const { client, data } = await stream(quick, h, link);
  // Bytes keep a stream alive past the idle time.
  for (let i = 0; i < 8; i++) {
    await new Promise((r) => setTimeout(r, 250));
    client.send(Buffer.from('tick'));
    await next(data);
  }
  assert.equal(await client.closed, 4408);
  assert.equal(await data.closed, 4408);
  // The control link said nothing since "ready": it goes too.
  assert.equal(await link.closed, 1001);
});

test('the page, its files and the room listing are served', async () => {
  const page = await fetch(`${relay.http}/abcdefghijklmnop`);
  assert.equal(page.status, 200);
  assert.match(page.headers.get('content-type'), /^text\/html/);
  assert.match(page.headers.get('content-security-policy'), /connect-src 'self' ws: wss:/);
  await page.text();
  const app = await fetch(`${relay.http}/web/app.js`);
  assert.equal(app.status, 200);
  assert.equal(app.headers.get('content-type'), 'text/javascript; charset=utf-8');
  await app.text();
  const sw = await fetch(`${relay.http}/web/sw.js`);
  assert.equal(sw.headers.get('service-worker-allowed'), '/');
  await sw.text();
  for (const path of ['/web/index.html', '/web/../../etc/passwd', '/abcdefghijklmno1', '/']) {
    const r = await fetch(`${relay.http}${path}`);
    assert.equal(r.status, 404, path);
    await r.text();
  }
  const rooms = await fetch(`${relay.http}/v1/web/rooms?tag=abcdefghijklmnop`);
  assert.equal(rooms.status, 200);
  assert.equal(await rooms.text(), '{"rooms":[]}');
});
