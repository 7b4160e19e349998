// The built server's relay surface behind a scripted relay on Node's ws:
// streams as no relay of ours would carry them (a TLS ClientHello in a
// great many small messages), and the real 20 s wait for a stream's first
// byte, which the server's own tests only run shortened.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Duplex } from 'node:stream';
import { after, before, test } from 'node:test';
import { connect } from 'node:tls';
import { fileURLToPath } from 'node:url';

import { handshake, startRelay } from './relay_scripted.mjs';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const SERVER = process.env.LURAM_SERVER || `${ROOT}build/test/luram-server`;

async function freePort() {
  const s = createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

// The server's data link for stream id, once the server dialled it.
const waiting = new Map();
let relay;
let control;
let server;
let log = '';
let dir;
let cert;
let streams = 0;

before(async () => {
  const version = spawnSync(SERVER, ['version', '--no-discovery'], { encoding: 'utf8' }).stdout.split(' ')[0];
  let linked;
  const online = new Promise((resolve) => { linked = resolve; });
  relay = await startRelay({
    version,
    control: (ws, r, room) => handshake(ws, r, room, () => {
      ws.send('{"t":"ready"}');
      linked(ws);
    }),
    data: (ws, id) => waiting.get(id)?.(ws),
  });
  dir = mkdtempSync(join(tmpdir(), 'luram-surface-'));
  mkdirSync(join(dir, 'rec'));
  server = spawn(SERVER, ['serve', '--data', join(dir, 'data'), '--recordings', join(dir, 'rec'),
    '--port', String(await freePort()), '--udp-port', '-1', '--no-discovery'], {
    env: {
      ...process.env, LURAM_DVR_URL: relay.url, LURAM_P2P_DISABLE: '1', LURAM_UPDATE_DISABLE: '1',
      LURAM_P2P_STUN: 'off', ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  server.stdout.on('data', (d) => { log += d; });
  server.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => server.once('exit', resolve));
  const first = await Promise.race([online, exited, new Promise((resolve) => setTimeout(resolve, 30000).unref())]);
  assert.ok(first && first.send, `the server's link never came:\n${log}`);
  control = first;
  cert = readFileSync(join(dir, 'data', 'cert.pem'));
});

after(async () => {
  if (server && server.exitCode === null) {
    const exited = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    assert.equal(await exited, 0, log);
  }
  // No line of the server's carries a signature of its link, in either
  // Base64 alphabet.
  assert.ok(relay.sigs.length >= 2, `signatures: ${relay.sigs.length}`);
  for (const sig of relay.sigs) {
    for (const form of [sig, Buffer.from(sig, 'base64url').toString('base64')]) assert.ok(!log.includes(form), form);
  }
  relay?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Asks the server for a stream from a client at 203.0.113.9; its data link
// and the time it arrived.
function openStream() {
  const id = `stream-${++streams}`;
  return new Promise((resolve) => {
    waiting.set(id, (ws) => resolve({ ws, at: performance.now() }));
    control.send(JSON.stringify({ t: 'open', id, ip: '203.0.113.9' }));
  });
}

// TLS to the server over the data link, pinned to its certificate, each
// write cut into messages of at most piece bytes; GET /v1/info on it. The
// reply and how many messages carried the first flight.
async function info(ws, piece) {
  let messages = 0;
  const duplex = new Duplex({
    read() {},
    write(chunk, _encoding, done) {
      for (let at = 0; at < chunk.length; at += piece) {
        ws.send(chunk.subarray(at, at + piece));
        messages++;
      }
      done();
    },
  });
  let hello = 0;
  ws.on('message', (m) => {
    hello = hello || messages;
    duplex.push(m);
  });
  ws.on('close', () => duplex.push(null));
  const socket = connect({ socket: duplex, ca: cert, checkServerIdentity: () => undefined });
  await new Promise((resolve, reject) => {
    socket.once('secureConnect', resolve);
    socket.once('error', reject);
  });
  socket.write('GET /v1/info HTTP/1.1\r\nHost: luram-server\r\nConnection: close\r\n\r\n');
  let reply = '';
  for await (const part of socket) reply += part;
  ws.close();
  return { reply, hello };
}

function body(reply) {
  return JSON.parse(reply.slice(reply.indexOf('\r\n\r\n') + 4));
}

// Each case fails at its own deadline rather than waiting on a handshake or
// a close that never comes.
test('a ClientHello in many small messages is served', { timeout: 30000 }, async () => {
  const { ws } = await openStream();
  const { reply, hello } = await info(ws, 5);
  assert.match(reply, /^HTTP\/1\.1 200 OK\r\n/);
  assert.equal(body(reply).certSHA256, relay.room);
  assert.ok(hello >= 40, `the ClientHello went in ${hello} messages`);
});

test('a silent stream is closed after 20 s; one whose first byte comes at 19 s is served', { timeout: 60000 }, async () => {
  const [silent, late] = await Promise.all([openStream(), openStream()]);
  const closed = new Promise((resolve) => silent.ws.once('close', () => resolve(performance.now() - silent.at)));
  await new Promise((resolve) => setTimeout(resolve, 19000 - (performance.now() - late.at)));
  assert.equal(late.ws.readyState, late.ws.OPEN);
  const { reply } = await info(late.ws, 16384);
  assert.match(reply, /^HTTP\/1\.1 200 OK\r\n/);
  const silence = await closed;
  // The server starts its wait once it has the data link, after we do.
  assert.ok(silence >= 19900 && silence < 25000, `closed after ${silence} ms`);
});
