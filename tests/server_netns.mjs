// The built server in a network namespace of its own, with a second
// namespace joined to it by a veth pair as the home network, and Debian's
// Chromium started in either through a wrapper (ip netns exec passes the
// browser's pipe descriptors through). Relay, direct access and updates are
// off. Needs root for the namespaces (CI runs as root).
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, ftruncateSync }
  from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
export const BROWSER_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
export const API_PORT = 47820;
export const WEB_PORT = 47830;
export const SERVER_IP = '192.168.77.1';
export const HOME_IP = '192.168.77.2';
export const PROVIDER_PORT = 47850;

export const canRun = process.getuid?.() === 0 && spawnSync('ip', ['-V']).status === 0;

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

export class HomeRig {
  constructor(program = process.env.LURAM_SERVER || `${ROOT}build/test/luram-server`) {
    this.program = program;
    this.nsServer = `lrm-s${process.pid}`;
    this.nsHome = `lrm-h${process.pid}`;
    this.env = {
      ...process.env,
      LURAM_DVR_URL: 'off', LURAM_P2P_DISABLE: '1', LURAM_UPDATE_DISABLE: '1', LURAM_P2P_STUN: 'off',
      ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0',
    };
    this.log = '';
    this.browsers = [];
    this.children = [];
  }

  inServer(cmd, args) {
    return spawnSync('ip', ['netns', 'exec', this.nsServer, cmd, ...args], { env: this.env, encoding: 'utf8' });
  }

  async start() {
    this.dir = mkdtempSync(join(tmpdir(), 'luram-rig-'));
    mkdirSync(join(this.dir, 'rec'));
    ip('netns', 'add', this.nsServer);
    ip('netns', 'add', this.nsHome);
    ip('link', 'add', 'vs', 'netns', this.nsServer, 'type', 'veth', 'peer', 'name', 'vh', 'netns', this.nsHome);
    ip('-n', this.nsServer, 'addr', 'add', `${SERVER_IP}/24`, 'dev', 'vs');
    ip('-n', this.nsHome, 'addr', 'add', `${HOME_IP}/24`, 'dev', 'vh');
    for (const [ns, dev] of [[this.nsServer, 'vs'], [this.nsHome, 'vh']]) {
      ip('-n', ns, 'link', 'set', 'lo', 'up');
      ip('-n', ns, 'link', 'set', dev, 'up');
    }
    this.server = spawn('ip', ['netns', 'exec', this.nsServer, this.program, 'serve', '--data', join(this.dir, 'data'),
      '--recordings', join(this.dir, 'rec'), '--port', String(API_PORT), '--web-port', String(WEB_PORT),
      '--no-discovery'], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.server.stdout.on('data', (d) => { this.log += d; });
    this.server.stderr.on('data', (d) => { this.log += d; });
    for (let i = 0; i < 300; i++) {
      const r = this.inServer('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '1',
        `http://127.0.0.1:${WEB_PORT}/`]);
      if (r.stdout === '200') return;
      if (this.server.exitCode !== null) break;
      await new Promise((res) => setTimeout(res, 100));
    }
    assert.fail(`the server did not come up:\n${this.log}`);
  }

  async stop() {
    for (const b of this.browsers) await b.close().catch(() => {});
    for (const c of this.children) {
      if (c.exitCode !== null) continue;
      const exited = new Promise((res) => c.once('exit', res));
      c.kill('SIGTERM');
      await exited;
    }
    if (this.server && this.server.exitCode === null) {
      const exited = new Promise((res) => this.server.once('exit', res));
      this.server.kill('SIGTERM');
      await exited;
    }
    for (const ns of [this.nsServer, this.nsHome]) spawnSync('ip', ['netns', 'del', ns]);
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }

  // Chromium in the server's namespace ("server") or the home one.
  async browser(where, extraArgs = []) {
    const ns = where === 'server' ? this.nsServer : this.nsHome;
    const path = join(this.dir, `chromium-${ns}`);
    writeFileSync(path, `#!/bin/sh\nexec ip netns exec ${ns} /usr/bin/chromium "$@"\n`);
    chmodSync(path, 0o755);
    const b = await chromium.launch({ executablePath: path, args: [...BROWSER_ARGS, ...extraArgs] });
    this.browsers.push(b);
    return b;
  }

  // The access code through the console command; with renew a new one.
  accessCode(renew = false) {
    const r = this.inServer(this.program, ['web-code', ...(renew ? ['--new'] : []), '--data', join(this.dir, 'data'),
      '--port', String(API_PORT)]);
    assert.equal(r.status, 0, r.stderr);
    const [url, code] = r.stdout.trim().split('\n');
    assert.match(code, /^[A-Z2-9]{4}-[A-Z2-9]{4}$/);
    return { url, code };
  }

  // A finished recording of one part file of size random bytes (or of the
  // bytes given, or with sparse of that many zero bytes that take no disk),
  // written into the running server's database; its id, size, the part
  // file's path and (unless sparse) the SHA-256 in hex.
  addRecording(id, sizeOrBytes, { sparse = false } = {}) {
    const path = join(this.dir, 'rec', `${id}.ts`);
    let size;
    let sha256;
    if (sparse) {
      size = sizeOrBytes;
      const fd = openSync(path, 'w');
      ftruncateSync(fd, size);
      closeSync(fd);
    } else {
      const bytes = typeof sizeOrBytes === 'number' ? randomBytes(sizeOrBytes) : sizeOrBytes;
      size = bytes.length;
      writeFileSync(path, bytes);
      sha256 = createHash('sha256').update(bytes).digest('hex');
    }
    const now = Math.floor(Date.now() / 1000);
    const sql = `.timeout 5000
INSERT INTO recording (id, profile_id, channel_key, account_id, title, start_at, end_at, state, bytes, started_at,
  created_at, updated_at) VALUES ('${id}', 'default', 'one', 'acc', 'Test ${id}', ${now - 900}, ${now - 300}, 'done',
  ${size}, ${now - 900}, ${now - 900}, ${now - 300});
INSERT INTO segment (recording_id, seq, file_rel, bytes, started_at, ended_at, closed)
  VALUES ('${id}', 1, '${path}', ${size}, ${now - 900}, ${now - 300}, 1);
`;
    execFileSync('sqlite3', [join(this.dir, 'data', 'server.db')], { input: sql });
    return { id, size, path, sha256 };
  }

  // A JSON call to the API port from inside the server's namespace, with
  // the device token once paired; the parsed reply (null when empty).
  api(method, path, body) {
    const args = ['-sk', '--max-time', '20', '-X', method, '-w', '\n%{http_code}', '-H', 'content-type: application/json'];
    if (this.token) args.push('-H', `authorization: Bearer ${this.token}`);
    if (body !== undefined) args.push('--data-binary', JSON.stringify(body));
    const r = this.inServer('curl', [...args, `https://127.0.0.1:${API_PORT}${path}`]);
    const cut = r.stdout.lastIndexOf('\n');
    const status = Number(r.stdout.slice(cut + 1));
    assert.ok(status >= 200 && status <= 299, `${method} ${path}: ${r.stdout} ${r.stderr}`);
    const text = r.stdout.slice(0, cut);
    return text ? JSON.parse(text) : null;
  }

  // A live channel "live" of an M3U account whose provider, in the
  // server's namespace, paces media at bytesPerSecond; the channel's key.
  async liveChannel(media, bytesPerSecond) {
    const file = join(this.dir, 'live-source.ts');
    writeFileSync(file, media);
    const provider = spawn('ip', ['netns', 'exec', this.nsServer, process.execPath,
      fileURLToPath(new URL('paced_provider.mjs', import.meta.url)), file, String(PROVIDER_PORT), String(bytesPerSecond)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
    this.children.push(provider);
    await new Promise((res, rej) => {
      provider.stdout.once('data', res);
      provider.once('exit', (code) => rej(new Error(`the provider ended (${code})`)));
    });
    if (!this.token) {
      this.token = this.api('POST', '/v1/pair', { deviceId: 'rig', deviceName: 'Rig', platform: 'ios' }).deviceToken;
    }
    const base = `http://127.0.0.1:${PROVIDER_PORT}`;
    this.api('PUT', '/v1/sources', [{ id: 'live-acc', kind: 'm3u', name: 'Home IPTV', credentials: { url: `${base}/list.m3u` } }]);
    this.api('PUT', '/v1/channels?generation=live1',
      [{ stableKey: 'live', accountId: 'live-acc', streamRef: `${base}/live/one.ts`, name: 'Live One' }]);
    return 'live';
  }

  // The bytes of a recording's part files in order, as the server wrote them.
  partBytes(id) {
    const rows = execFileSync('sqlite3', [join(this.dir, 'data', 'server.db'),
      `.timeout 5000`, `SELECT file_rel FROM segment WHERE recording_id = '${id}' ORDER BY seq`], { encoding: 'utf8' });
    const files = rows.split('\n').filter(Boolean);
    assert.ok(files.length > 0, `no part files for ${id}`);
    return Buffer.concat(files.map((f) => readFileSync(f.startsWith('/') ? f : join(this.dir, 'rec', f))));
  }
}

// A page of its own context on a same-origin document without #app: one
// of the page's own text files, served with the page's security headers
// (a document made up by the test would not count as the server's
// address space, and the browser would refuse its local connections).
// Every WebSocket frame is kept, numbered by socket, unless keepFrames is
// false (each frame then crosses to this process: a slow road for bodies);
// contextOptions and initScript go to the context before the page opens.
export async function driver(browser, origin, { keepFrames = true, contextOptions = {}, initScript } = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, ...contextOptions });
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  const frames = [];
  let sockets = 0;
  if (keepFrames) page.on('websocket', (ws) => {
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

export const wsOf = (origin) => `${origin.replace(/^http/, 'ws')}/web/ws`;
