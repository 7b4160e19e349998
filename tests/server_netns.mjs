// The built server in a network namespace of its own, with a second
// namespace joined to it by a veth pair as the home network, and Debian's
// Chromium started in either through a wrapper (ip netns exec passes the
// browser's pipe descriptors through). Relay, direct access and updates are
// off. Needs root for the namespaces (CI runs as root).
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, closeSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, statSync,
  writeFileSync } from 'node:fs';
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
  // label tells the namespaces of several rigs in one process apart; env
  // goes over the servers' environment (a relay inside the namespace).
  constructor(program = process.env.LURAM_SERVER || `${ROOT}build/test/luram-server`, { label = '', env = {} } = {}) {
    this.program = program;
    this.nsServer = `lrm-s${label}${process.pid}`;
    this.nsHome = `lrm-h${label}${process.pid}`;
    this.env = {
      ...process.env,
      LURAM_DVR_URL: 'off', LURAM_P2P_DISABLE: '1', LURAM_UPDATE_DISABLE: '1', LURAM_P2P_STUN: 'off',
      ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0',
      ...env,
    };
    this.log = '';
    this.browsers = [];
    this.extra = [];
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
    if (this.beforeServers) await this.beforeServers();
    this.server = await this._serve(join(this.dir, 'data'), ['--port', String(API_PORT), '--web-port', String(WEB_PORT)],
      `http://127.0.0.1:${WEB_PORT}/`);
  }

  async _serve(data, flags, probe) {
    const command = [this.program, 'serve', '--data', data, '--recordings', join(this.dir, 'rec'), ...flags, '--no-discovery'];
    // ip netns exec gives the server a mount namespace of its own: a
    // trusted root laid over the system's bundle stays inside it.
    const wrap = this.trustedRoot
      ? ['sh', '-c', 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', this.trustedRoot] : [];
    const proc = spawn('ip', ['netns', 'exec', this.nsServer, ...wrap, ...command],
      { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    proc.stdout.on('data', (d) => { this.log += d; });
    proc.stderr.on('data', (d) => { this.log += d; });
    for (let i = 0; i < 300; i++) {
      const r = this.inServer('curl', ['-sk', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '1', probe]);
      if (r.stdout === '200') return proc;
      if (proc.exitCode !== null) break;
      await new Promise((res) => setTimeout(res, 100));
    }
    assert.fail(`the server did not come up:\n${this.log}`);
    return proc;
  }

  // One more server in the same namespace, on its own API port and data
  // folder, without the LAN web port and discovery ports.
  async startAnother(port, name) {
    const data = join(this.dir, `data-${port}`);
    this.extra.push(await this._serve(data, ['--port', String(port), '--web-port', '0', '--udp-port', '-1',
      '--name', name], `https://127.0.0.1:${port}/v1/info`));
    return { data, port };
  }

  async _end(proc) {
    if (proc && proc.exitCode === null) {
      const exited = new Promise((res) => proc.once('exit', res));
      proc.kill('SIGTERM');
      await exited;
    }
  }

  async stop() {
    for (const b of this.browsers) await b.close().catch(() => {});
    for (const c of this.children) {
      if (c.exitCode !== null) continue;
      const exited = new Promise((res) => c.once('exit', res));
      c.kill('SIGTERM');
      await exited;
    }
    for (const proc of [this.nginx, ...this.extra, this.server, this.relay]) await this._end(proc);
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

  // A request to the server's API port from its own computer, with a
  // device's bearer token and further headers when given: {status, body}
  // (body parsed when it is JSON). A setup record's derivation alone can
  // take over ten seconds on a loaded machine; a minute only bounds a call
  // that hangs.
  call(method, path, body, token, port = API_PORT, headers = {}) {
    const args = ['-sk', '--max-time', '60', '-X', method, '-w', '\n%{http_code}'];
    if (token) args.push('-H', `authorization: Bearer ${token}`);
    for (const [name, value] of Object.entries(headers)) args.push('-H', `${name}: ${value}`);
    if (body !== undefined) args.push('-H', 'content-type: application/json', '--data-binary', JSON.stringify(body));
    const r = this.inServer('curl', [...args, `https://127.0.0.1:${port}${path}`]);
    const text = r.stdout.slice(0, r.stdout.lastIndexOf('\n'));
    let parsed = text;
    try {
      parsed = JSON.parse(text);
    } catch { /* not JSON: the text itself */ }
    return { status: Number(r.stdout.slice(r.stdout.lastIndexOf('\n') + 1)), body: parsed };
  }

  // Pairs a phone while the first start's window is open; its token. An
  // Apple device ends the window, as it does for the first real phone.
  pair(id = 'phone', name = 'Phone', port = API_PORT) {
    const r = this.call('POST', '/v1/pair', { deviceId: id, deviceName: name, platform: 'ios' }, undefined, port);
    assert.equal(r.status, 200, JSON.stringify(r.body));
    return r.body.deviceToken;
  }

  // A live channel inside the server's namespace: an ffmpeg clip of
  // seconds served by nginx at about its own rate; the stream's address.
  serveLive(seconds = 120, port = 47850) {
    const root = join(this.dir, 'live');
    mkdirSync(join(root, 'tmp'), { recursive: true });
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25',
      '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', String(seconds),
      '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '50', '-b:v', '400k', '-c:a', 'aac', '-b:a', '64k',
      '-f', 'mpegts', '-muxrate', '600k', join(root, 'ch.ts')]);
    const rate = Math.ceil(statSync(join(root, 'ch.ts')).size / seconds) + 1;
    const t = join(root, 'tmp');
    writeFileSync(join(root, 'nginx.conf'), `daemon off;
master_process off;
worker_processes 1;
pid ${t}/nginx.pid;
error_log ${t}/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${t}/body;
  proxy_temp_path ${t}/proxy;
  fastcgi_temp_path ${t}/fastcgi;
  uwsgi_temp_path ${t}/uwsgi;
  scgi_temp_path ${t}/scgi;
  types { video/mp2t ts; }
  sendfile off;
  server { listen 127.0.0.1:${port}; root ${root}; limit_rate ${rate}; }
}
`);
    this.nginx = spawn('ip', ['netns', 'exec', this.nsServer, 'nginx', '-p', t, '-c', join(root, 'nginx.conf'),
      '-e', join(t, 'error.log')], { stdio: 'ignore' });
    return `http://127.0.0.1:${port}/ch.ts`;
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
  // written into the running server's database, titled "Test " and its id
  // unless a title is given; its id, size, the part file's path and (unless
  // sparse) the SHA-256 in hex.
  addRecording(id, sizeOrBytes, { title = `Test ${id}`, data = join(this.dir, 'data'), sparse = false } = {}) {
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
  created_at, updated_at) VALUES ('${id}', 'default', 'one', 'acc', '${title.replaceAll("'", "''")}', ${now - 900}, ${now - 300}, 'done',
  ${size}, ${now - 900}, ${now - 900}, ${now - 300});
INSERT INTO segment (recording_id, seq, file_rel, bytes, started_at, ended_at, closed)
  VALUES ('${id}', 1, '${path}', ${size}, ${now - 900}, ${now - 300}, 1);
`;
    execFileSync('sqlite3', [join(data, 'server.db')], { input: sql });
    return { id, size, path, sha256 };
  }

  // Makes the bytes of the recording from keep on unreadable, as a disk that
  // fails to read them: its part file keeps its first keep bytes and the
  // rest is counted in a second part that the server cannot read (a folder
  // in its place). The server announces the whole size and its reply ends
  // short of it.
  cutShort(rec, keep, { data = join(this.dir, 'data') } = {}) {
    const fd = openSync(rec.path, 'r+');
    ftruncateSync(fd, keep);
    closeSync(fd);
    const rest = `${rec.path}.unreadable`;
    mkdirSync(rest);
    const now = Math.floor(Date.now() / 1000);
    const sql = `.timeout 5000
UPDATE segment SET bytes = ${keep} WHERE recording_id = '${rec.id}' AND seq = 1;
INSERT INTO segment (recording_id, seq, file_rel, bytes, started_at, ended_at, closed)
  VALUES ('${rec.id}', 2, '${rest}', ${rec.size - keep}, ${now - 600}, ${now - 300}, 1);
`;
    execFileSync('sqlite3', [join(data, 'server.db')], { input: sql });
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
    this.token ??= this.pair('rig', 'Rig');
    const base = `http://127.0.0.1:${PROVIDER_PORT}`;
    for (const [path, body] of [
      ['/v1/sources', [{ id: 'live-acc', kind: 'm3u', name: 'Home IPTV', credentials: { url: `${base}/list.m3u` } }]],
      ['/v1/channels?generation=live1',
        [{ stableKey: 'live', accountId: 'live-acc', streamRef: `${base}/live/one.ts`, name: 'Live One' }]],
    ]) {
      const r = this.call('PUT', path, body, this.token);
      assert.ok(r.status >= 200 && r.status <= 299, `PUT ${path}: ${r.status} ${JSON.stringify(r.body)}`);
    }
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
// page.goto, again when the browser saw its namespace's network change
// under the navigation (an address or link the test just set up): Chromium
// then fails what was in flight with ERR_NETWORK_CHANGED. Playwright names
// the error only when the navigation it follows fails; when Chromium commits
// its own error page instead ("interrupted by another navigation to
// chrome-error://…"), the code is read off that page.
export async function gotoSteady(page, url, options) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await page.goto(url, options);
    } catch (e) {
      if (e && /chrome-error:/.test(String(e.message))) {
        const text = await page.textContent('body', { timeout: 2000 }).catch(() => '');
        e.message += ` (the error page says ${String(text).match(/ERR_[A-Z_]+/)?.[0] ?? 'no error code'})`;
      }
      if (attempt >= 3 || !/ERR_NETWORK_CHANGED/.test(String(e?.message))) throw e;
    }
  }
}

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
  const res = await gotoSteady(page, `${origin}/web/vendor/LICENSE-mpegts.txt`);
  assert.match(res.headers()['content-security-policy'], /script-src 'self'; .*connect-src 'self' ws: wss:/);
  return { context, page, frames, violations };
}

export const wsOf = (origin) => `${origin.replace(/^http/, 'ws')}/web/ws`;

export const RELAY_PORT = 8443;
export const RELAY_HOST = 'relay.invalid';

// A HomeRig whose servers link to luram-relay inside their namespace, over
// TLS with a certificate of a test CA for the relay's page host and
// 127.0.0.1; the servers trust that CA alone, laid over the system's
// bundle inside their own mount namespace. Browsers map the relay's
// host to 127.0.0.1 themselves, so no name is ever looked up.
export class RelayRig extends HomeRig {
  constructor(program, relay = process.env.LURAM_RELAY || `${ROOT}build/test/luram-relay`) {
    const certs = mkdtempSync(join(tmpdir(), 'luram-relay-ca-'));
    super(program, { label: 'r', env: { LURAM_DVR_URL: `wss://127.0.0.1:${RELAY_PORT}` } });
    this.certs = certs;
    this.trustedRoot = join(certs, 'ca.pem');
    this.relayProgram = relay;
  }

  browserArgs() {
    return [`--host-resolver-rules=MAP ${RELAY_HOST} 127.0.0.1`, '--ignore-certificate-errors'];
  }

  async beforeServers() {
    const c = (name) => join(this.certs, name);
    const ssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
    const key = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
    ssl('req', '-x509', ...key, '-keyout', c('ca.key'), '-out', c('ca.pem'), '-subj', '/CN=Luram test CA', '-days', '1',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
    ssl('req', ...key, '-keyout', c('relay.key'), '-out', c('relay.csr'), '-subj', `/CN=${RELAY_HOST}`);
    writeFileSync(c('ext'), `subjectAltName=DNS:${RELAY_HOST},IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
    ssl('x509', '-req', '-in', c('relay.csr'), '-CA', c('ca.pem'), '-CAkey', c('ca.key'), '-CAcreateserial',
      '-out', c('relay.pem'), '-days', '1', '-extfile', c('ext'));
    this.relay = spawn('ip', ['netns', 'exec', this.nsServer, this.relayProgram, '--listen', `127.0.0.1:${RELAY_PORT}`,
      '--threads', '2', '--tls-cert', c('relay.pem'), '--tls-key', c('relay.key')], { stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    await new Promise((resolve, reject) => {
      this.relay.stderr.on('data', (d) => {
        log += d;
        this.log += d;
        if (/relay\/listening/.test(log)) resolve();
      });
      this.relay.once('exit', (code) => reject(new Error(`relay exited ${code}: ${log}`)));
    });
  }

  // The relay's room list for a tag, as the page asks for it.
  rooms(tag) {
    const r = this.inServer('curl', ['-s', '--cacert', join(this.certs, 'ca.pem'), '--max-time', '5',
      '--resolve', `${RELAY_HOST}:${RELAY_PORT}:127.0.0.1`, `https://${RELAY_HOST}:${RELAY_PORT}/v1/web/rooms?tag=${tag}`]);
    try {
      return JSON.parse(r.stdout).rooms || [];
    } catch {
      return [];
    }
  }

  async stop() {
    await super.stop();
    rmSync(this.certs, { recursive: true, force: true });
  }
}
