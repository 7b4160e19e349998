// The whole page in Debian's Chromium against the page test server, with
// the tunnel answered by the test itself: every WebSocket the page opens to
// "web/ws" is taken over by Playwright and spoken to by a scripted server
// (local mode in the clear, or a scripted refusal or SRP challenge), whose
// state route answers what the test put in `state`. Nothing leaves
// 127.0.0.1.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { frame, idMsg, json, pageRecords } from './page_tunnel_fake.mjs';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const SERVER = process.env.PAGE_SERVER || `${ROOT}build/test/tests/page_server`;
export const SHOTS = process.env.PAGE_SHOTS || `${ROOT}build/test/page-shots`;
export const BROWSER_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// The page test server and a browser: {base, browser, stop()}.
export async function startPageServer() {
  const server = spawn(SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: server.stdout });
  const base = await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.once('exit', (code) => reject(new Error(`page server exited with ${code}`)));
    lines.once('line', resolve);
  });
  assert.match(base, /^http:\/\/127\.0\.0\.1:\d+\/$/);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: BROWSER_ARGS });
  return {
    base,
    browser,
    async stop() {
      await browser.close().catch(() => {});
      server.stdin.end();
    },
  };
}

// A server's state as the browser API gives it, with the recordings given.
export function serverState(recordings = [], now = Math.floor(Date.now() / 1000)) {
  return {
    now,
    server: { name: 'Living room', version: '1.0.33', platform: 'linux', diskFree: 412e9, diskTotal: 1e12,
      update: { current: '1.0.33', available: '1.0.33', state: 'idle', canApply: true,
        how: 'Download the new version from the web site.' } },
    session: { kind: 'trusted' },
    web: { tag: '', kind: 'code', version: 1, enabled: true, changedAt: 0 },
    relay: { enabled: false, state: 'disabled' },
    autostart: { on: true, known: true, how: 'Starts with the computer through systemd.' },
    pairing: { open: false, canPair: true, howTo: 'Open Luram Connect and add a server.', fingerprint: 'AB:CD:EF' },
    devices: [{ id: 'phone', name: 'Phone', platform: 'ios', lastSeen: now - 120 }],
    recordings,
  };
}

// A recording of the state; state and times as given.
export function recording(id, { state = 'done', startAt, endAt, title = `Programme ${id}`, bytes = 0, durationS = 0,
  ...rest } = {}) {
  return { id, state, channelKey: 'one', channelName: 'Channel One', title, startAt, endAt, bytes, durationS, ...rest };
}

// A month of finished recordings before now, 150 of them, every seventh
// partial: what the Finished tab of a household shows.
export function finishedMonth(now) {
  const HOUR = 3600;
  const month = [];
  for (let i = 0; i < 150; i++) {
    const startAt = now - 30 * 86400 + i * 4 * HOUR;
    month.push(recording(`m${i}`, { startAt, endAt: startAt + HOUR, bytes: 900e6 + i * 1000, durationS: HOUR,
      title: `Programme number ${i} of the month`, subTitle: 'An episode', episodeNum: `S1E${i}`,
      ...(i % 7 === 0 ? { state: 'partial', failure: { reason: 'provider_unreachable' } } : {}) }));
  }
  return month;
}

// The scripted server of every tunnel a context opens.
export class ScriptedTunnel {
  constructor(state = serverState()) {
    this.state = state;
    // The handshake's answer to a hello: an object sent as the reply, or
    // null to send nothing. The default trusts a local hello.
    this.onHello = (hello) => (hello.mode === 'local' ? { t: 'ok', trusted: true } : { t: 'err', code: 'auth_required' });
    // Extra routes by "METHOD /path" (query left out): (request) => {status, body}.
    this.routes = new Map();
    this.hellos = [];
    this.requests = [];
    this.sockets = [];
  }

  async attach(context) {
    await context.routeWebSocket(/\/web\/ws(\?.*)?$/, (ws) => this._socket(ws));
  }

  // Closes every open socket, as a server that goes away.
  dropAll() {
    for (const sock of this.sockets.splice(0)) sock.ws.close({ code: 1001 }).catch(() => {});
  }

  _socket(ws) {
    const sock = { ws, buf: Buffer.alloc(0), magic: false, open: false };
    this.sockets.push(sock);
    ws.onMessage((m) => this._data(sock, Buffer.isBuffer(m) ? m : Buffer.from(m)));
    ws.onClose(() => {
      const i = this.sockets.indexOf(sock);
      if (i >= 0) this.sockets.splice(i, 1);
    });
  }

  _data(sock, bytes) {
    for (const rec of pageRecords(sock, bytes)) this._record(sock, rec);
  }

  _send(sock, payload) {
    sock.ws.send(frame(payload));
  }

  _record(sock, rec) {
    if (!sock.open) {
      const hello = JSON.parse(rec.toString());
      this.hellos.push(hello);
      const reply = this.onHello(hello, sock);
      if (!reply) return;
      if (reply.t === 'ok') sock.open = true;
      this._send(sock, Buffer.from(JSON.stringify(reply)));
      return;
    }
    if (rec[0] !== 1) return;
    const msg = JSON.parse(rec.subarray(1).toString());
    if (msg.t === 'ping') this._send(sock, json({ t: 'pong' }));
    else if (msg.t === 'req') this._request(sock, msg).catch(() => {});
  }

  async _request(sock, msg) {
    const path = String(msg.p);
    this.requests.push(`${msg.m} ${path}`);
    const route = this.routes.get(`${msg.m} ${path.split('?')[0]}`);
    let reply;
    if (route) reply = await route(msg, this);
    else if (msg.m === 'GET' && path === '/api/state') reply = { status: 200, body: this.state };
    else reply = { status: 404, body: { error: { code: 'not_found', message: 'not found' } } };
    if (!sock.open || !this.sockets.includes(sock)) return;
    this._send(sock, json({ t: 'res', id: msg.id, st: reply.status, h: { 'content-type': 'application/json' } }));
    const body = Buffer.from(JSON.stringify(reply.body ?? null));
    this._send(sock, idMsg(2, msg.id, body));
    this._send(sock, idMsg(3, msg.id));
  }
}

// A page of its own context at width × 800 in locale, with the tunnel
// scripted by tunnel, policy violations collected; the page is opened at
// the server's root once the caller's init is in place.
export async function scriptedPage(browser, base, tunnel, { locale = 'en-US', width = 1280, clock, init } = {}) {
  const context = await browser.newContext({ locale, timezoneId: 'Europe/Paris', viewport: { width, height: 800 } });
  await context.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    return host === '127.0.0.1' ? route.continue() : route.abort();
  });
  await tunnel.attach(context);
  const page = await context.newPage();
  const violations = [];
  page.on('console', (msg) => { if (msg.text().includes('Refused')) violations.push(msg.text()); });
  page.on('pageerror', (e) => violations.push(`error ${e.message}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => console.error(`Refused ${e.violatedDirective}`));
  });
  if (init) await page.addInitScript(init);
  if (clock !== undefined) await page.clock.install({ time: clock });
  await page.goto(base);
  return { context, page, violations };
}

export const screenIs = (page, screen) => page.waitForSelector(`#app[data-screen="${screen}"]`, { timeout: 30000 });

// Two animation frames: what was asked to be drawn is drawn.
export const drawn = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
