// The page's tunnel client and sign-in in Debian's Chromium against the
// built server, end to end. The server runs in a network namespace of this
// test; a second namespace, joined to it by a veth pair, is the home
// network the browser signs in from with the access code: over https on
// the API port (a secure context, Web Crypto) and over plain http on the
// LAN web port (no Web Crypto: the vendored fallback). A browser in the
// server's own namespace uses local mode on 127.0.0.1. The modules are
// driven from a same-origin document without #app, so the page's own start
// opens nothing beside them; raw frames are read from the browser's
// WebSocket events. Needs root for the namespaces (CI runs as root).
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const PROGRAM = process.env.LURAM_SERVER || `${ROOT}build/test/luram-server`;
const BROWSER_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const API_PORT = 47820;
const WEB_PORT = 47830;
const SERVER_IP = '192.168.77.1';
const HOME_IP = '192.168.77.2';
const NS_SERVER = `lrm-s${process.pid}`;
const NS_HOME = `lrm-h${process.pid}`;
const ENV = {
  ...process.env,
  LURAM_DVR_URL: 'off', LURAM_P2P_DISABLE: '1', LURAM_UPDATE_DISABLE: '1', LURAM_P2P_STUN: 'off',
  ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0',
};

const canRun = process.getuid?.() === 0 && spawnSync('ip', ['-V']).status === 0;

let dir;
let server;
let serverLog = '';
let browserLocal;
let browserHome;
let wrongProofs = 0;

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
const inNs = (ns, cmd, args, opts = {}) => spawnSync('ip', ['netns', 'exec', ns, cmd, ...args], { env: ENV, encoding: 'utf8', ...opts });

function wrapper(ns) {
  const path = join(dir, `chromium-${ns}`);
  writeFileSync(path, `#!/bin/sh\nexec ip netns exec ${ns} /usr/bin/chromium "$@"\n`);
  chmodSync(path, 0o755);
  return path;
}

function accessCode(renew = false) {
  const r = inNs(NS_SERVER, PROGRAM, ['web-code', ...(renew ? ['--new'] : []), '--data', join(dir, 'data'), '--port', String(API_PORT)]);
  assert.equal(r.status, 0, r.stderr);
  const [url, code] = r.stdout.trim().split('\n');
  assert.match(code, /^[A-Z2-9]{4}-[A-Z2-9]{4}$/);
  return { url, code };
}

async function waitReady() {
  for (let i = 0; i < 200; i++) {
    const r = inNs(NS_SERVER, 'curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '1', `http://127.0.0.1:${WEB_PORT}/`]);
    if (r.stdout === '200') return;
    if (server.exitCode !== null) break;
    await new Promise((res) => setTimeout(res, 100));
  }
  assert.fail(`the server did not come up:\n${serverLog}`);
}

before(async () => {
  if (!canRun) return;
  dir = mkdtempSync(join(tmpdir(), 'luram-tunnel-'));
  ip('netns', 'add', NS_SERVER);
  ip('netns', 'add', NS_HOME);
  ip('link', 'add', 'vs', 'netns', NS_SERVER, 'type', 'veth', 'peer', 'name', 'vh', 'netns', NS_HOME);
  ip('-n', NS_SERVER, 'addr', 'add', `${SERVER_IP}/24`, 'dev', 'vs');
  ip('-n', NS_HOME, 'addr', 'add', `${HOME_IP}/24`, 'dev', 'vh');
  for (const [ns, dev] of [[NS_SERVER, 'vs'], [NS_HOME, 'vh']]) {
    ip('-n', ns, 'link', 'set', 'lo', 'up');
    ip('-n', ns, 'link', 'set', dev, 'up');
  }
  server = spawn('ip', ['netns', 'exec', NS_SERVER, PROGRAM, 'serve', '--data', join(dir, 'data'),
    '--recordings', join(dir, 'rec'), '--port', String(API_PORT), '--web-port', String(WEB_PORT), '--no-discovery'],
  { env: ENV, stdio: ['ignore', 'pipe', 'pipe'] });
  server.stdout.on('data', (d) => { serverLog += d; });
  server.stderr.on('data', (d) => { serverLog += d; });
  await waitReady();
  // The server's certificate is its own; the context's ignoreHTTPSErrors
  // does not reach the browser's WebSocket connections.
  [browserLocal, browserHome] = await Promise.all([[NS_SERVER, []], [NS_HOME, ['--ignore-certificate-errors']]]
    .map(([ns, extra]) => chromium.launch({ executablePath: wrapper(ns), args: [...BROWSER_ARGS, ...extra] })));
});

after(async () => {
  if (!canRun) return;
  await browserLocal?.close();
  await browserHome?.close();
  if (process.env.TUNNEL_TEST_LOG) process.stderr.write(serverLog);
  if (server && server.exitCode === null) {
    const exited = new Promise((res) => server.once('exit', res));
    server.kill('SIGTERM');
    await exited;
  }
  for (const ns of [NS_SERVER, NS_HOME]) spawnSync('ip', ['netns', 'del', ns]);
  rmSync(dir, { recursive: true, force: true });
});

// A page of its own context on a same-origin document without #app: one
// of the page's own text files, served with the page's security headers
// (a document made up by the test would not count as the server's
// address space, and the browser would refuse its local connections).
// Every WebSocket frame is kept.
async function driver(browser, origin) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const frames = [];
  let sockets = 0;
  page.on('websocket', (ws) => {
    const socket = sockets++;
    const log = (dir) => ({ payload }) => frames.push({ dir, socket, payload: Buffer.from(payload) });
    ws.on('framesent', log('sent'));
    ws.on('framereceived', log('received'));
  });
  const violations = [];
  page.on('console', (msg) => { if (msg.text().includes('Refused')) violations.push(msg.text()); });
  const res = await page.goto(`${origin}/web/vendor/LICENSE-mpegts.txt`);
  assert.match(res.headers()['content-security-policy'], /script-src 'self'; .*connect-src 'self' ws: wss:/);
  return { context, page, frames, violations };
}

const wsOf = (origin) => `${origin.replace(/^http/, 'ws')}/web/ws`;

// Runs in the page: opens an SRP tunnel with the code (or a random wrong
// key), times the sign-in, and sends one request.
async function srpSignIn(page, url, code) {
  return page.evaluate(async ({ url, code }) => {
    const { Tunnel } = await import('/web/tunnel.js');
    const srp = await import('/web/srp.js');
    const t = new Tunnel(url);
    const started = performance.now();
    try {
      await t.open({
        mode: 'srp',
        credential: (c) => (code ? srp.passwordKey(code, c.salt, c.iter) : srp.randomBytes(32)),
      });
    } catch (e) {
      return { code: e.code };
    }
    const ms = performance.now() - started;
    const r = await t.request('GET', '/api/state', { headers: { 'accept-language': 'en' } });
    await r.arrayBuffer();
    t.close();
    return { ms, kind: t.kind, status: r.status, secure: isSecureContext, subtle: !!crypto.subtle };
  }, { url, code });
}

// Whether a frame's payload holds readable JSON anywhere in it.
const readable = (payload) => payload.includes('{"t"') || payload.includes('"t":');

describe('the tunnel client against the server', { skip: !canRun && 'needs root and iproute2' }, () => {
  test('local mode on 127.0.0.1 sends the magic and the hello in one frame, then readable requests', async () => {
    const origin = `http://127.0.0.1:${WEB_PORT}`;
    const { context, page, frames, violations } = await driver(browserLocal, origin);
    const got = await page.evaluate(async (url) => {
      const { Tunnel } = await import('/web/tunnel.js');
      const t = new Tunnel(url);
      await t.open({ mode: 'local' });
      const r = await t.request('GET', '/api/state');
      await r.arrayBuffer();
      t.close();
      return { trusted: t.trusted, status: r.status };
    }, wsOf(origin));
    assert.equal(got.trusted, true);
    const sent = frames.filter((f) => f.dir === 'sent');
    const hello = sent[0].payload;
    assert.equal(hello.subarray(0, 5).toString('latin1'), 'LRMW\x01');
    assert.equal(hello.readUInt32BE(5), hello.length - 9);
    assert.deepEqual(JSON.parse(hello.subarray(9)), { t: 'hello', v: 1, mode: 'local' });
    const req = JSON.parse(sent[1].payload.subarray(5));
    assert.deepEqual([sent[1].payload[4], req.t, req.m, req.p], [1, 'req', 'GET', '/api/state']);
    assert.deepEqual(violations, []);
    await context.close();
  });

  for (const [name, origin, secure] of [
    ['https on the API port', `https://${SERVER_IP}:${API_PORT}`, true],
    ['plain http on the LAN web port', `http://${SERVER_IP}:${WEB_PORT}`, false],
  ]) {
    test(`SRP with the access code from the home network over ${name}`, async (t) => {
      const { code } = accessCode();
      const { context, page, frames, violations } = await driver(browserHome, origin);
      const got = await srpSignIn(page, wsOf(origin), code);
      const firstTunnel = frames.filter((f) => f.socket === 0);
      assert.deepEqual([got.kind, got.secure, got.subtle], ['code', secure, secure], JSON.stringify(got));
      // The first sign-in after a new code also waits for the server's
      // derivation of the code's verifier; the second shows the page's cost.
      const second = await srpSignIn(page, wsOf(origin), code);
      assert.equal(second.kind, 'code');
      t.diagnostic(`sign-in with the access code over ${name}: ${Math.round(got.ms)} ms, then ${Math.round(second.ms)} ms`);
      // The clear handshake: hello, challenge, proof, ok; nothing readable
      // after it in either direction.
      const okAt = firstTunnel.findIndex((f) => f.dir === 'received' && f.payload.includes('"t":"ok"'));
      assert.ok(okAt > 0);
      const proofAt = firstTunnel.findIndex((f) => f.dir === 'sent' && f.payload.includes('"t":"proof"'));
      const later = firstTunnel.filter((f, i) => (f.dir === 'sent' ? i > proofAt : i > okAt));
      assert.ok(later.some((f) => f.dir === 'sent'), 'the request went out');
      assert.ok(later.some((f) => f.dir === 'received'), 'the response came back');
      assert.deepEqual(later.filter((f) => readable(f.payload)).map((f) => f.payload.toString().slice(0, 40)), []);
      assert.deepEqual(violations, []);
      await context.close();
    });
  }

  test('"stay signed in" keeps only derived keys, survives a reload and goes with a new access code', async () => {
    const origin = `https://${SERVER_IP}:${API_PORT}`;
    const { code } = accessCode();
    const { context, page } = await driver(browserHome, origin);
    const connect = (pending) => page.evaluate(async ({ url, pending }) => {
      const { Auth, Server } = await import('/web/app.js');
      const auth = new Auth('');
      auth.load();
      if (pending) {
        auth.stay = true;
        auth.pending = pending;
      }
      const server = new Server({ id: 'local', url, page: { auth, local: false } });
      window.server = server;
      await server.connect();
      auth.pending = null;
      auth.persist();
      const stored = localStorage.getItem(auth.storeKey());
      const status = server.status;
      server.disconnect();
      return { status, error: server.error, kind: server.kind, stored, stay: auth.stay };
    }, { url: wsOf(origin), pending });

    const first = await connect(code);
    assert.deepEqual([first.status, first.kind], ['online', 'code']);
    const value = JSON.parse(first.stored);
    assert.deepEqual(Object.keys(value), ['v', 'exp', 'keys']);
    assert.equal(value.v, 2);
    assert.ok(Math.abs(value.exp - (Date.now() + 30 * 86400000)) < 60000);
    const [[key, p]] = Object.entries(value.keys);
    assert.match(key, /^[0-9a-f]{32}:210000$/);
    assert.match(p, /^[0-9a-f]{64}$/);
    assert.ok(!first.stored.includes(code) && !first.stored.includes(code.replace('-', '')));

    await page.reload();
    const again = await connect(null);
    // Opened with the remembered key alone; the expiry moved on.
    assert.deepEqual([again.status, again.kind, again.stay], ['online', 'code', true]);
    const reloaded = JSON.parse(again.stored);
    assert.deepEqual(reloaded.keys, value.keys);
    assert.ok(reloaded.exp >= value.exp);

    accessCode(true);
    await page.reload();
    const renewed = await connect(null);
    wrongProofs++;
    assert.deepEqual([renewed.status, renewed.error], ['offline', 'bad_password']);
    assert.deepEqual(JSON.parse(renewed.stored).keys, {});
    await context.close();
  });

  test('a wrong code gives "bad_password"; ten wrong proofs give "locked", while local mode still opens', async () => {
    const origin = `https://${SERVER_IP}:${API_PORT}`;
    const { context, page } = await driver(browserHome, origin);
    assert.deepEqual(await srpSignIn(page, wsOf(origin), 'WXYZ-2345'), { code: 'bad_password' });
    wrongProofs++;
    while (wrongProofs < 10) {
      assert.deepEqual(await srpSignIn(page, wsOf(origin), null), { code: 'bad_password' });
      wrongProofs++;
    }
    assert.deepEqual(await srpSignIn(page, wsOf(origin), accessCode().code), { code: 'locked' });
    assert.match(serverLog, /wrong password \(code session\) from .* — locked for 15 min/);
    await context.close();

    const local = await driver(browserLocal, `http://127.0.0.1:${WEB_PORT}`);
    const opened = await local.page.evaluate(async (url) => {
      const { Tunnel } = await import('/web/tunnel.js');
      const t = new Tunnel(url);
      await t.open({ mode: 'local' });
      t.close();
      return t.trusted;
    }, wsOf(`http://127.0.0.1:${WEB_PORT}`));
    assert.equal(opened, true);
    await local.context.close();
  });
});
