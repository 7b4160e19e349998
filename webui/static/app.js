// The page application. Here: the credential store with its opt-in "stay
// signed in", and the connection object of each server on the page
// (connect, the sign-in challenge, failures and reconnection). Other
// documents and tests import these without starting the page.
import { DEFAULT_ITER, bytesToHex, hexToBytes, makeVerifier, passwordKey } from './srp.js';
import { Tunnel, TunnelError } from './tunnel.js';
import { fmtBitrate, fmtBytes, fmtDuration, fmtNumber, fmtRelative, fmtSlot, fmtTime, has, initI18n, pad2, t,
  warmFormatters } from './i18n.js';
import { busy, clear, confirmDialog, h, icon, openSheet, passwordField, toast } from './ui.js';
import { openPlayer } from './player.js';
import { downloadRecording } from './download.js';

const DAY_MS = 86400000;
const STORE_PREFIX = 'luram.web.p.';
const KEY_HEX_RE = /^[0-9a-f]{64}$/;

export const RETRY_FIRST_MS = 1000;
export const RETRY_MAX_MS = 30000;
export const RETRY_AFTER_KEY_MS = 300;
export const RETRY_LOCKED_MS = 15 * 60 * 1000;
export const RETRY_CLOSED_MS = 1000;

function browserStorage(name) {
  try {
    return globalThis[name] ?? null;
  } catch {
    // Storage switched off in the browser: the page works without it.
    return null;
  }
}

// Derived password keys by salt and count, and the user's choice to keep
// them in this browser. Only derived keys are ever stored, never a
// password or an access code.
export class Auth {
  // tag: the page tag, or empty on a page served by the server itself.
  // storages: {local, session} (the browser's by default).
  constructor(tag = '', { local, session, now } = {}) {
    this.tag = tag;
    this.local = local === undefined ? browserStorage('localStorage') : local;
    this.session = session === undefined ? browserStorage('sessionStorage') : session;
    this.now = now || (() => Date.now());
    this.pCache = new Map();
    this.pending = null;
    this.stay = false;
    this.stayDays = 30;
    this._waiters = [];
  }

  key(saltHex, iter) {
    return `${String(saltHex).toLowerCase()}:${iter}`;
  }

  storeKey() {
    return STORE_PREFIX + (this.tag || 'local');
  }

  _get(storage) {
    try {
      return storage ? storage.getItem(this.storeKey()) : null;
    } catch {
      return null;
    }
  }

  _remove(storage) {
    try {
      storage?.removeItem(this.storeKey());
    } catch { /* storage failures are ignored */ }
  }

  // Well-formed entries of a stored keys object.
  _take(keys) {
    let n = 0;
    if (!keys || typeof keys !== 'object' || Array.isArray(keys)) return n;
    for (const [k, v] of Object.entries(keys)) {
      if (typeof v !== 'string' || !KEY_HEX_RE.test(v)) continue;
      this.pCache.set(k, hexToBytes(v));
      n++;
    }
    return n;
  }

  // Once at page start: the stored keys enter the cache, and the expiry
  // moves 30 days on. An expired value is erased.
  load() {
    let loaded = 0;
    const raw = this._get(this.local);
    if (raw !== null) {
      let value = null;
      try {
        value = JSON.parse(raw);
      } catch { /* not ours: left as it is */ }
      if (value && typeof value === 'object' && value.v === 2) {
        if (!(typeof value.exp === 'number' && value.exp > this.now())) {
          this.clear();
          return;
        }
        loaded = this._take(value.keys);
      }
    } else {
      const old = this._get(this.session);
      if (old !== null) {
        try {
          loaded = this._take(JSON.parse(old));
        } catch { /* unreadable: dropped below */ }
      }
    }
    this._remove(this.session);
    if (loaded > 0) this.stay = true;
    if (this.stay) this.persist();
  }

  persist() {
    if (!this.stay) {
      this._remove(this.local);
      this._remove(this.session);
      return;
    }
    const keys = {};
    for (const [k, p] of this.pCache) keys[k] = bytesToHex(p);
    const value = { v: 2, exp: this.now() + this.stayDays * DAY_MS, keys };
    try {
      this.local?.setItem(this.storeKey(), JSON.stringify(value));
    } catch { /* storage failures are ignored */ }
  }

  clear() {
    this.pCache.clear();
    this.pending = null;
    this._remove(this.local);
    this._remove(this.session);
  }

  // Resolves with the next password or code the user submits.
  wait() {
    return new Promise((resolve) => this._waiters.push(resolve));
  }

  release(password) {
    this.pending = password;
    const waiters = this._waiters;
    this._waiters = [];
    for (const w of waiters) w(password);
  }
}

const STOP_CODES = new Set(['no_password', 'need_setup', 'server_auth', 'bad_version']);

// One server on the page and its tunnel.
//   page.auth: the page's Auth; page.local: the page was served by this
//   server; page.setupSecret(), page.signingOut(), page.changed(server):
//   hooks of the page application (each may be absent).
export class Server {
  constructor({ id, url, index = 0, page = {}, WebSocket: socketClass } = {}) {
    this.id = id;
    this.url = url;
    this.index = index;
    this.page = page;
    this.auth = page.auth || new Auth();
    this.status = 'idle';
    this.error = '';
    this.authKind = '';
    this.kind = '';
    this.tunnel = null;
    this.state = null;
    this.skew = 0;
    this.localRefused = false;
    this.awaitingUser = false;
    this.candidate = null;
    this.usedKey = null;
    this.retryDelay = 0;
    this._socketClass = socketClass;
    this._attempt = null;
    this._attemptNo = 0;
    this._opening = null;
    this._retryTimer = null;
    this._refreshing = null;
    this._challengeSeen = false;
  }

  get isOnline() {
    return this.status === 'online' && !!this.tunnel?.isOpen;
  }

  get canManage() {
    return this.isOnline && this.kind !== 'setup';
  }

  // Server time in Unix seconds.
  now() {
    return Date.now() / 1000 + this.skew;
  }

  _changed() {
    this.page.changed?.(this);
  }

  // The running attempt, or a new one; settles when it has succeeded or
  // failed (never rejects).
  connect() {
    if (this._attempt) return this._attempt;
    clearTimeout(this._retryTimer);
    this._retryTimer = null;
    this.status = 'connecting';
    this.error = '';
    const no = ++this._attemptNo;
    this._attempt = this._run(no).finally(() => {
      if (this._attemptNo === no) this._attempt = null;
      this._changed();
    });
    this._changed();
    return this._attempt;
  }

  async _run(no) {
    this._challengeSeen = false;
    this.awaitingUser = false;
    this.usedKey = null;
    try {
      const modes = this.page.local && !this.localRefused ? ['local', 'srp'] : ['srp'];
      let tunnel = null;
      for (const mode of modes) {
        const t = new Tunnel(this.url, { label: this.id, WebSocket: this._socketClass });
        this._opening = t;
        try {
          await t.open({ mode, credential: (c) => this._onChallenge(c, no) });
        } catch (e) {
          if (mode === 'local' && (e.code === 'auth_required' || e.code === 'protocol')) {
            this.localRefused = true;
            continue;
          }
          throw e;
        } finally {
          if (this._opening === t) this._opening = null;
        }
        tunnel = t;
        break;
      }
      if (!tunnel) throw new TunnelError('auth_required');
      if (this._attemptNo !== no) {
        tunnel.close();
        throw new TunnelError('closed');
      }
      this.tunnel = tunnel;
      this.kind = tunnel.trusted ? 'trusted' : tunnel.kind;
      if (this.candidate) {
        this.auth.pCache.set(this.candidate.key, this.candidate.p);
        this.candidate = null;
        this.auth.persist();
      }
      tunnel.addEventListener('close', (ev) => this._onClosed(tunnel, ev.error));
      try {
        await this.refresh();
      } catch { /* the page's periodic refresh tries again */ }
      if (this.tunnel !== tunnel || !tunnel.isOpen) throw tunnel._closeError || new TunnelError('closed');
      this.status = 'online';
      this.retryDelay = 0;
    } catch (e) {
      if (this._attemptNo === no) this._onFailure(e instanceof TunnelError ? e : new TunnelError('protocol', e?.message));
    }
  }

  async _onChallenge({ kind, salt, saltHex, iter }, no) {
    this.authKind = kind;
    this._challengeSeen = true;
    this.candidate = null;
    if (kind === 'setup') {
      const secret = this.page.setupSecret?.();
      if (!secret) throw new TunnelError('need_setup');
      return passwordKey(secret, salt, iter);
    }
    const key = this.auth.key(saltHex, iter);
    const cached = this.auth.pCache.get(key);
    if (cached) {
      this.usedKey = key;
      return cached;
    }
    let password = this.auth.pending;
    if (password === null || password === undefined) {
      this.status = 'auth';
      this.awaitingUser = true;
      this._changed();
      password = await this.auth.wait();
      // An attempt that ended while the user typed leaves the status to the
      // next one.
      if (this._attemptNo !== no || !this._attempt || !this.awaitingUser) throw new TunnelError('closed');
      this.awaitingUser = false;
      this.status = 'connecting';
      this._changed();
    }
    const p = await passwordKey(password, salt, iter);
    this.candidate = { key, p };
    return p;
  }

  _onFailure(err) {
    const code = err.code || 'protocol';
    if (this.awaitingUser || (code === 'closed' && this._challengeSeen && this.status === 'auth')) {
      this.status = 'auth';
      this.error = '';
      return;
    }
    if (code === 'bad_password' && this.usedKey) {
      this.auth.pCache.delete(this.usedKey);
      this.usedKey = null;
      this.auth.persist();
      this.status = 'offline';
      this.error = code;
      this._scheduleRetry(RETRY_AFTER_KEY_MS);
      return;
    }
    this.status = 'error';
    this.error = code;
    if (code === 'bad_password') {
      this.candidate = null;
    } else if (code === 'locked') {
      this._scheduleRetry(RETRY_LOCKED_MS);
    } else if (!STOP_CODES.has(code)) {
      this.status = 'offline';
      this._scheduleRetry();
    }
  }

  // A fixed delay is not remembered; otherwise the delay doubles from 1 s
  // to 30 s.
  _scheduleRetry(fixed) {
    let delay = fixed;
    if (delay === undefined) {
      this.retryDelay = this.retryDelay ? Math.min(this.retryDelay * 2, RETRY_MAX_MS) : RETRY_FIRST_MS;
      delay = this.retryDelay;
    }
    clearTimeout(this._retryTimer);
    this._retryTimer = setTimeout(() => {
      this._retryTimer = null;
      if (this.status === 'offline' || this.status === 'error') this.connect();
    }, delay);
  }

  _onClosed(tunnel, err) {
    if (this.tunnel !== tunnel || this._attempt || this.page.signingOut?.()) return;
    this.status = 'offline';
    this.error = err?.code || 'closed';
    this._scheduleRetry(RETRY_CLOSED_MS);
    this._changed();
  }

  // Closes the tunnel (or the one being opened) without reconnecting.
  disconnect() {
    clearTimeout(this._retryTimer);
    this._retryTimer = null;
    this._attemptNo++;
    this._attempt = null;
    const tunnels = [this.tunnel, this._opening];
    this.tunnel = null;
    this._opening = null;
    this.awaitingUser = false;
    this.status = 'idle';
    for (const t of tunnels) t?.close();
    this._changed();
  }

  _headers() {
    return { 'accept-language': globalThis.navigator?.language || 'en' };
  }

  async api(method, path, body) {
    if (!this.isOnline) throw new TunnelError('offline');
    return this.tunnel.api(method, path, body, { headers: this._headers() });
  }

  // GET /api/state, one at a time.
  refresh() {
    if (this._refreshing) return this._refreshing;
    const tunnel = this.tunnel;
    if (!tunnel?.isOpen) return Promise.reject(new TunnelError('offline'));
    this._refreshing = (async () => {
      const state = await tunnel.api('GET', '/api/state', undefined, { headers: this._headers() });
      this.state = state;
      if (state && typeof state.now === 'number') this.skew = state.now - Date.now() / 1000;
      const kind = state?.session?.kind;
      if (typeof kind === 'string' && kind) this.kind = kind;
      // The page draws what just arrived, not at its next tick.
      this._changed();
      return state;
    })().finally(() => {
      this._refreshing = null;
    });
    return this._refreshing;
  }
}

export const TAG_RE = /^[a-z2-7]{16}$/;
export const REFRESH_MS = 5000;
export const ROOMS_POLL_MS = 30000;
export const MIN_PASSWORD = 10;
// The relay's page host and the product's site: the build writes the
// configured ones into the staged copy.
export const RELAY_HOSTS = new Set(['relay.invalid']);
export const SITE_URL = 'https://example.invalid/luram-server';

const SECRET_RE = /^[A-Za-z0-9_-]{16,128}$/;

// An access code as the server shows it: eight letters and digits in two
// groups; anything else is left for the server to refuse.
export function normalizeCode(input) {
  const text = String(input ?? '');
  const bare = text.toUpperCase().replace(/[^A-Z0-9]/g, '');
  if (bare.length === 8) return `${bare.slice(0, 4)}-${bare.slice(4)}`;
  return text.trim().toUpperCase();
}

const WEAK_WORDS = ['password', 'motdepasse', 'azerty', 'qwerty', '123456', 'abcdef', 'luram', 'iptv',
  'letmein', 'admin'];

// 0 (too short) to 4; it only informs the user, any long enough password
// is taken.
export function passwordScore(password) {
  const chars = Array.from(String(password ?? ''));
  const n = chars.length;
  if (n < MIN_PASSWORD) return 0;
  let pool = 0;
  if (chars.some((c) => c >= 'a' && c <= 'z')) pool += 26;
  if (chars.some((c) => c >= 'A' && c <= 'Z')) pool += 26;
  if (chars.some((c) => c >= '0' && c <= '9')) pool += 10;
  if (chars.some((c) => !/^[A-Za-z0-9]$/.test(c))) pool += 33;
  if (chars.some((c) => c.codePointAt(0) > 0x7f)) pool += 40;
  let bits = n * Math.log2(Math.max(pool, 10));
  const lower = String(password).toLowerCase();
  if (new Set(Array.from(lower)).size < n / 2) bits *= 0.6;
  if (/(.)\1\1/su.test(password)) bits *= 0.8;
  if (WEAK_WORDS.some((w) => lower.includes(w))) bits *= 0.5;
  if (bits < 45) return 1;
  if (bits < 60) return 2;
  if (bits < 80) return 3;
  return 4;
}

// The one-time setup secret of the address's fragment, or ''. The fragment
// is read as query parameters, so escapes decode before the check.
export function readSetupSecret(hash) {
  const text = String(hash ?? '').replace(/^#/, '');
  let value;
  try {
    value = new URLSearchParams(text).get('s');
  } catch {
    return '';
  }
  return value !== null && SECRET_RE.test(value) ? value : '';
}

// Mode, tag and download base from the page's address.
export function pageMode(location, relayHosts = RELAY_HOSTS) {
  const segments = String(location.pathname || '/').split('/').filter((s) => s);
  let candidate = '';
  if (segments.length) {
    try {
      candidate = decodeURIComponent(segments[segments.length - 1]);
    } catch {
      candidate = '';
    }
  }
  if (TAG_RE.test(candidate)) return { mode: 'remote', tag: candidate, downloadBase: `/${candidate}/dl/` };
  if (relayHosts.has(String(location.hostname || '').toLowerCase())) {
    return { mode: segments.length ? 'bad-link' : 'landing', tag: '', downloadBase: '' };
  }
  return { mode: 'local', tag: '', downloadBase: new URL('dl/', location.href).pathname };
}

const BLOCKING = new Set(['need_setup', 'no_password', 'server_auth', 'bad_version']);

// The screen for the page state: the first rule that holds wins.
export function decideScreen(app) {
  if (app.mode === 'landing' || app.mode === 'bad-link') return app.mode;
  const servers = app.servers || [];
  if (app.setupSecret && !app.setupDone && servers.some((s) => s.isOnline && s.kind === 'setup')) return 'setup';
  if (servers.some((s) => s.canManage)) return 'main';
  if (app.screen === 'main' && servers.some((s) => s.state && s.kind !== 'setup'
      && ['connecting', 'offline', 'idle'].includes(s.status))) return 'main';
  if (servers.some((s) => s.status === 'auth'
      || (s.status === 'error' && (s.error === 'bad_password' || s.error === 'locked')))) return 'login';
  if (app.loginBusy) return 'login';
  if (servers.some((s) => s.status === 'connecting' || s.status === 'idle')) return 'connecting';
  if (servers.length && servers.every((s) => s.status === 'error' && BLOCKING.has(s.error))) return 'blocked';
  if (app.mode === 'remote' && !servers.length && !app.roomsLoaded) return 'connecting';
  return 'none';
}

// A channel's stand-in for a logo: "TV" without words, the first three
// characters of a single word, else the first letters of two words.
export function initials(name) {
  const words = String(name ?? '').match(/[\p{L}\p{N}]+/gu) || [];
  if (!words.length) return 'TV';
  if (words.length === 1) return Array.from(words[0]).slice(0, 3).join('').toUpperCase();
  return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
}

// Servers' platforms, and the paired devices' as their apps report them.
const PLATFORMS = {
  homeassistant: 'Home Assistant', docker: 'Docker', linux: 'Linux', windows: 'Windows', macOS: 'macOS',
  synology: 'Synology', ios: 'iOS', ipados: 'iPadOS', macos: 'macOS', android: 'Android', tvos: 'tvOS',
  watchos: 'watchOS', visionos: 'visionOS',
};

export function platformLabel(platform) {
  return Object.hasOwn(PLATFORMS, platform) ? PLATFORMS[platform] : platform;
}

// Why a recording failed, in the user's words; '' for none and for a
// recording the user cancelled.
export function failureText(recording) {
  const failure = recording?.failure;
  if (!failure || typeof failure !== 'object' || recording.state === 'cancelled') return '';
  const code = failure.reason || failure.code;
  const key = typeof failure.key === 'string' ? failure.key.replace(/^recording\./, '') : '';
  let text;
  if (code && has(`failure.${code}`)) text = t(`failure.${code}`);
  else if (key && has(key)) text = t(key);
  else text = t('failure.generic');
  return failure.status ? t('failure.with_status', text, failure.status) : text;
}

// Start and end of a new manual recording: the next five-minute mark at
// least a minute ahead on the server's clock, for an hour.
export function manualDefaults(now) {
  const start = Math.ceil((now + 60) / 300) * 300;
  return { start, end: start + 3600 };
}

// The end after the start moved: the duration stays when there was one.
export function endAfterStartMoved(prevStart, end, start) {
  const duration = end - prevStart;
  return duration > 0 ? start + duration : end;
}

// The page state: one per page.
export const app = {
  root: null,
  mode: '',
  tag: '',
  setupSecret: '',
  setupDone: false,
  servers: [],
  selected: 'all',
  tab: 'recording',
  screen: '',
  stay: false,
  loginError: '',
  loginBusy: false,
  signingOut: false,
  roomsLoaded: false,
  roomsTimer: null,
  refreshTimer: null,
  removedIds: new Set(),
  refs: {},
  cards: new Map(),
  downloadBase: '',
  auth: null,
  location: null,
};

function serverName(server) {
  const name = server.state?.server?.name;
  return typeof name === 'string' && name ? name : t('common.server_n', fmtNumber(server.index + 1));
}

// The text of a failure code; a wrong secret where the server asked for
// the access code is a wrong code.
export function errText(code, server) {
  const c = code || 'error';
  if (c === 'bad_password' && server?.authKind === 'code') return t('err.bad_code');
  return has(`err.${c}`) ? t(`err.${c}`) : t('err.generic', c);
}

let frameRequested = false;

// Many changes in a row draw once, at the next frame.
export function render() {
  if (frameRequested) return;
  frameRequested = true;
  requestAnimationFrame(() => {
    frameRequested = false;
    draw();
  });
}

const BUILDERS = {
  landing: buildLanding, 'bad-link': buildBadLink, connecting: buildConnecting, none: buildNone,
  blocked: buildBlocked, login: buildLogin, setup: buildSetup, main: buildMain,
};
const UPDATERS = { login: updateLogin, main: updateMain, connecting: updateStatusList, none: updateStatusList,
  blocked: updateStatusList };

// A screen is built again when it changes, and the sign-in also when the
// credential it asks for does: a lock that ends names the kind at last.
function draw() {
  const screen = decideScreen(app);
  const kind = screen === 'login' ? loginKind() : null;
  if (screen !== app.screen || (kind && kind !== app.refs.loginKind)) {
    app.screen = screen;
    app.refs = {};
    app.cards = new Map();
    clear(app.root);
    app.root.append(BUILDERS[screen]());
    app.root.dataset.screen = screen;
    setTimeout(() => app.root.querySelector('[data-autofocus]')?.focus(), 50);
  }
  UPDATERS[screen]?.();
}

function brand() {
  return h('div', { class: 'brand' },
    h('img', { class: 'boot-logo', src: 'web/img/logo.png', alt: '', width: '72', height: '72' }),
    h('h1', { class: 'boot-name', text: t('app.name') }));
}

function panel(...children) {
  return h('main', { class: 'panel' }, h('div', { class: 'panel-card' }, ...children));
}

function buildLanding() {
  return panel(brand(), h('h2', { text: t('landing.title') }), h('p', { text: t('landing.body') }),
    h('p', { class: 'panel-note', text: t('landing.where') }), h('p', { class: 'panel-note', text: t('landing.privacy') }),
    h('footer', { class: 'panel-foot' }, h('a', { href: SITE_URL, rel: 'noopener noreferrer', text: SITE_URL })));
}

function buildBadLink() {
  return panel(brand(), h('h2', { text: t('conn.bad_link_title') }), h('p', { text: t('conn.bad_link_body') }),
    h('p', { class: 'panel-note', text: t('landing.where') }));
}

function statusList() {
  app.refs.status = h('ul', { class: 'server-status' });
  return app.refs.status;
}

function updateStatusList() {
  const list = app.refs.status;
  if (!list) return;
  const show = app.servers.length > 1 || (app.screen === 'none' && app.servers.length > 0);
  list.hidden = !show;
  if (!show) return;
  list.replaceChildren(...app.servers.map((s) => {
    let dot = 'dot-bad';
    let text = serverName(s);
    if (s.isOnline) dot = 'dot-ok';
    else if (s.status === 'connecting' || s.status === 'auth') dot = 'dot-warn';
    if (s.status === 'connecting') text = t('conn.connecting_one', serverName(s));
    else if (s.status === 'offline') text = `${serverName(s)} — ${t('err.offline')}`;
    else if (s.status === 'error') text = `${serverName(s)} — ${errText(s.error, s)}`;
    return h('li', null, h('span', { class: `dot ${dot}` }), h('span', { text }));
  }));
}

function buildConnecting() {
  return panel(brand(), h('p', { text: t('conn.connecting') }),
    h('div', { class: 'spinner', role: 'status', aria: { label: t('conn.connecting') } }), statusList());
}

function buildNone() {
  const local = app.mode === 'local';
  const retry = h('button', { type: 'button', class: 'button button-primary', text: t('common.retry'),
    on: { click: () => busy(retry, retryEverything) } });
  return panel(brand(), h('h2', { text: t(local ? 'conn.local_failed_title' : 'conn.none_title') }),
    h('p', { text: t(local ? 'conn.local_failed_body' : 'conn.none_body') }), retry,
    h('p', { class: 'panel-note', text: t('conn.retry_in') }), statusList());
}

function buildBlocked() {
  const first = app.servers[0];
  return panel(brand(), h('p', { class: 'notice notice-error', text: errText(first?.error || 'no_password', first) }),
    h('p', { class: 'panel-note', text: t('landing.where') }), statusList());
}

async function retryEverything() {
  if (app.mode === 'remote') await loadRooms();
  await Promise.all(app.servers.filter((s) => !s.isOnline && s.status !== 'connecting').map((s) => s.connect()));
}

const waiting = (s) => s.status === 'auth' || s.status === 'error';
const locked = (s) => s.status === 'error' && s.error === 'locked';

// Every waiting server asks for the access code: the field takes a code.
export function asksForCode() {
  const w = app.servers.filter(waiting);
  return w.length > 0 && w.every((s) => s.authKind === 'code');
}

// What the sign-in screen asks for: "code" or "password" after the
// credential the waiting servers named, or "locked" while every one of
// them is locked, when nothing typed could be tried; null while none waits
// (an attempt runs), which keeps the form as it is.
export function loginKind() {
  const w = app.servers.filter(waiting);
  if (!w.length) return null;
  if (w.every(locked)) return 'locked';
  const open = w.filter((s) => !locked(s));
  return open.every((s) => s.authKind === 'code') ? 'code' : 'password';
}

function buildLogin() {
  const kind = loginKind() || 'password';
  app.refs.loginKind = kind;
  if (kind === 'locked') {
    app.refs.loginError = h('p', { class: 'notice notice-error', role: 'alert', hidden: true });
    return panel(brand(), h('h2', { text: t('login.title') }), app.refs.loginError, statusList());
  }
  const code = kind === 'code';
  const { field, input } = passwordField({ label: t(code ? 'login.code' : 'login.password'), code,
    autocomplete: code ? 'one-time-code' : 'current-password' });
  input.dataset.autofocus = '';
  const stay = h('input', { type: 'checkbox', class: 'switch', id: 'login-stay', checked: app.stay });
  const error = h('p', { class: 'notice notice-error', role: 'alert', hidden: true });
  const submit = h('button', { type: 'submit', class: 'button button-primary', text: t('login.submit') });
  const usedLink = app.setupSecret && !app.setupDone;
  const form = h('form', { class: 'form', novalidate: true },
    h('h2', { text: t('login.title') }),
    h('p', { text: t(code ? 'login.subtitle_code' : 'login.subtitle') }),
    usedLink ? h('p', { class: 'notice', text: t('login.used_link') }) : null,
    field,
    h('label', { class: 'check', for: 'login-stay' }, stay,
      h('span', null, h('span', { text: t('login.stay') }), h('span', { class: 'field-hint', text: t('login.stay_hint') }))),
    error, submit,
    code ? null : h('p', { class: 'panel-note', text: t('login.forgot') }));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (app.loginBusy) return;
    const value = code ? normalizeCode(input.value) : input.value;
    if (!value) {
      input.focus();
      return;
    }
    app.stay = stay.checked;
    input.removeAttribute('aria-invalid');
    submit.textContent = t('login.checking');
    submit.disabled = true;
    let ok = false;
    try {
      ok = await signIn(value);
    } finally {
      submit.textContent = t('login.submit');
      submit.disabled = false;
    }
    if (!ok && app.screen === 'login' && input.isConnected) {
      input.setAttribute('aria-invalid', 'true');
      input.focus();
      input.select();
    }
  });
  app.refs.loginError = error;
  return panel(brand(), form, statusList());
}

function updateLogin() {
  const el = app.refs.loginError;
  if (el) {
    const text = app.loginError || (app.servers.some((s) => s.error === 'locked') ? t('err.locked') : '');
    el.textContent = text;
    el.hidden = !text;
  }
  updateStatusList();
}

// One attempt with the typed password or code on every server that waits
// for it; true when a server can be managed afterwards.
export async function signIn(password) {
  app.loginBusy = true;
  app.loginError = '';
  app.auth.stay = app.stay;
  app.auth.release(password);
  render();
  const eligible = (s) => s.status !== 'connecting' && !s.isOnline
    && (s.status === 'auth' || s.status === 'offline' || (s.status === 'error' && s.error === 'bad_password'));
  const attempts = app.servers.filter(eligible).map((s) => s.connect());
  await Promise.all(attempts);
  app.auth.pending = null;
  app.loginBusy = false;
  app.auth.persist();
  const ok = app.servers.some((s) => s.canManage);
  if (!ok) {
    const failed = app.servers.find((s) => s.status === 'error') || app.servers.find((s) => s.error);
    app.loginError = errText(failed ? failed.error : 'offline', failed);
    for (const s of app.servers) {
      if (s.status === 'error' && s.error === 'bad_password') s.status = 'auth';
    }
  }
  render();
  return ok;
}

// The second sign-in, from the dashboard's banner: the same field, one
// attempt per submission, closed once no server waits any more.
export function openLoginSheet() {
  const code = asksForCode();
  const sheet = openSheet({ title: t('login.title'), size: 'small' });
  const { field, input } = passwordField({ label: t(code ? 'login.code' : 'login.password'), code,
    autocomplete: code ? 'one-time-code' : 'current-password' });
  const hint = h('p', { class: 'notice notice-error', role: 'alert', hidden: true });
  const submit = h('button', { type: 'submit', class: 'button button-primary', text: t('login.submit') });
  const form = h('form', { class: 'form', novalidate: true },
    h('p', { text: t(code ? 'login.subtitle_code' : 'login.subtitle') }), field, hint, submit);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const value = code ? normalizeCode(input.value) : input.value;
    if (!value) {
      input.focus();
      return;
    }
    await busy(submit, () => signIn(value));
    if (!app.servers.some((s) => s.status === 'auth' || (s.status === 'error' && s.error === 'bad_password'))) {
      sheet.close();
      return;
    }
    hint.textContent = app.loginError || t('err.bad_password');
    hint.hidden = false;
    input.setAttribute('aria-invalid', 'true');
    input.select();
  });
  sheet.body.append(form);
  setTimeout(() => input.focus(), 50);
  return sheet;
}

// A new password: the form shared by the first choice and the change.
export function newPasswordForm({ submitText, withStay = false, onSubmit }) {
  const first = passwordField({ label: t('setup.new'), autocomplete: 'new-password', hint: t('setup.rule'),
    minlength: MIN_PASSWORD });
  const second = passwordField({ label: t('setup.confirm'), autocomplete: 'new-password' });
  first.input.dataset.autofocus = '';
  const bars = [0, 1, 2, 3].map(() => h('span'));
  const meter = h('div', { class: 'strength', dataset: { score: '0' } }, ...bars);
  const meterText = h('p', { class: 'field-hint' });
  const stay = withStay ? h('input', { type: 'checkbox', class: 'switch', id: 'setup-stay', checked: app.stay }) : null;
  const error = h('p', { class: 'notice notice-error', role: 'alert', hidden: true });
  const submit = h('button', { type: 'submit', class: 'button button-primary', text: submitText });
  first.input.addEventListener('input', () => {
    const score = passwordScore(first.input.value);
    meter.dataset.score = String(score);
    meterText.textContent = first.input.value ? t('strength.label', t(`strength.${score}`)) : '';
  });
  const showError = (text, input) => {
    error.textContent = text;
    error.hidden = !text;
    if (input) {
      input.setAttribute('aria-invalid', 'true');
      input.focus();
    }
  };
  const form = h('form', { class: 'form', novalidate: true }, first.field, meter, meterText, second.field,
    stay ? h('label', { class: 'check', for: 'setup-stay' }, stay, h('span', { text: t('login.stay') })) : null,
    error, submit);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    first.input.removeAttribute('aria-invalid');
    second.input.removeAttribute('aria-invalid');
    const password = first.input.value;
    if (Array.from(password).length < MIN_PASSWORD) return showError(t('setup.too_short'), first.input);
    if (password !== second.input.value) return showError(t('setup.mismatch'), second.input);
    showError('');
    if (stay) app.stay = stay.checked;
    const message = await busy(submit, () => onSubmit(password));
    if (message) showError(message);
  });
  return form;
}

// The new password to every given server, one verifier for all; a server
// that saw another change first gets the version after its refreshed one.
export async function pushPassword(password, servers) {
  const made = await makeVerifier(password, DEFAULT_ITER);
  const send = (server, version) => server.api('POST', '/api/password', {
    version, salt: made.salt, verifier: made.verifier, iter: made.iter,
  });
  const versionOf = (server) => {
    const v = server.state?.web?.version;
    return typeof v === 'number' ? v : 0;
  };
  const results = await Promise.all(servers.map(async (server) => {
    const tried = versionOf(server) + 1;
    try {
      await send(server, tried);
      return null;
    } catch (e) {
      if (e?.status !== 409 || e?.code !== 'bad_version') return e;
    }
    try {
      await server.refresh();
    } catch { /* the version just tried is the floor */ }
    const v = server.state?.web?.version;
    try {
      await send(server, (typeof v === 'number' ? v : tried) + 1);
      return null;
    } catch (e) {
      return e;
    }
  }));
  const ok = results.filter((r) => r === null).length;
  if (ok > 0) {
    app.auth.pCache.set(app.auth.key(made.salt, made.iter), made.p);
    app.auth.stay = app.stay;
    app.auth.persist();
  }
  return { ok, total: servers.length, failure: results.find((r) => r !== null) || null };
}

function buildSetup() {
  const form = newPasswordForm({ submitText: t('setup.submit'), withStay: true, onSubmit: submitSetup });
  return panel(brand(), h('h2', { text: t('setup.title') }), h('p', { text: t('setup.body') }), form);
}

async function submitSetup(password) {
  const online = app.servers.filter((s) => s.isOnline);
  const result = await pushPassword(password, online);
  if (result.ok === 0) return t('setup.failed', result.failure?.code || 'error');
  app.setupDone = true;
  app.setupSecret = '';
  history.replaceState(null, '', location.pathname + location.search);
  for (const s of app.servers.filter((x) => x.kind === 'setup')) {
    s.disconnect();
    s.kind = '';
    s.connect();
  }
  if (result.ok < result.total) toast(t('setup.partial', fmtNumber(result.ok), fmtNumber(app.servers.length)), { timeout: 8000 });
  else toast(t('setup.done'));
  render();
  return '';
}

// Forgets every key and reconnects: a page on the server's own computer
// comes back without a prompt, any other asks again.
export async function signOut() {
  app.signingOut = true;
  app.auth.clear();
  app.stay = false;
  app.auth.stay = false;
  app.auth.persist();
  for (const s of app.servers) {
    s.disconnect();
    s.state = null;
    s.kind = '';
    s.status = 'idle';
  }
  app.signingOut = false;
  app.loginError = '';
  render();
  await Promise.all(app.servers.map((s) => s.connect()));
}

export function tabOf(recording) {
  if (recording.state === 'recording') return 'recording';
  if (recording.state === 'scheduled' || recording.state === 'conflict') return 'upcoming';
  return 'finished';
}

const TABS = ['recording', 'upcoming', 'finished'];

function shownServers() {
  const managed = app.servers.filter((s) => s.state && s.kind !== 'setup');
  if (app.selected !== 'all') {
    const one = managed.filter((s) => s.id === app.selected);
    if (one.length) return one;
  }
  return managed;
}

// The recordings of the shown servers, each with its server.
function collectItems() {
  const items = [];
  for (const server of shownServers()) {
    const list = Array.isArray(server.state.recordings) ? server.state.recordings : [];
    for (const recording of list) {
      if (recording && typeof recording === 'object') items.push({ server, recording });
    }
  }
  return items;
}

// What a card shows apart from its live figures: a change rebuilds it.
// The recording's part, kept per copy of the state: the frames that build
// a long list one piece after another read it again and again.
const recordingSigs = new WeakMap();

function cardSignature({ server, recording }, several) {
  let own = recordingSigs.get(recording);
  if (own === undefined) {
    const { live, bytes, durationS, updatedAt, ...rest } = recording;
    own = JSON.stringify(tabOf(recording) === 'finished' ? [rest, bytes, durationS] : [rest]);
    recordingSigs.set(recording, own);
  }
  return JSON.stringify([own, server.kind, server.canManage, several ? serverName(server) : null]);
}

const hasBytes = (r) => r.bytes > 0 || r.live?.bytes > 0 || r.state === 'recording';

// Watch and Download: something recorded, and either still growing or
// ended in a state that keeps its files.
export function canPlay(recording) {
  return hasBytes(recording)
    && (tabOf(recording) === 'recording' || ['done', 'partial', 'failed'].includes(recording.state));
}

// The server's latest copy of a recording; the card's once it is gone.
function latestOf(server, recording) {
  const list = Array.isArray(server.state?.recordings) ? server.state.recordings : [];
  return list.find((r) => r && r.id === recording.id) || recording;
}
const webImage = (url) => typeof url === 'string' && /^https?:\/\//i.test(url);

async function act(button, server, request, success) {
  await busy(button, async () => {
    try {
      await request();
      toast(t(success));
    } catch (e) {
      toast(errText(e?.code, server), { error: true });
    }
    await server.refresh().catch(() => {});
  });
  render();
}

function actionButton(text, onClick, { label, danger = false, className, lead } = {}) {
  const b = h('button', { type: 'button', class: className || (danger ? 'button button-danger' : 'button'),
    aria: { label } }, lead, text);
  b.addEventListener('click', () => onClick(b));
  return b;
}

async function confirmed(kind) {
  return confirmDialog({ title: t(`confirm.${kind}.title`), body: t(`confirm.${kind}.body`),
    ok: t(`confirm.${kind}.ok`), danger: true });
}

function buildCard({ server, recording }, several) {
  const id = encodeURIComponent(recording.id);
  const tab = tabOf(recording);
  const channel = recording.channelName || recording.channelKey || '';
  const title = recording.title || channel;
  const thumb = h('div', { class: 'thumb', aria: { hidden: 'true' } }, h('span', { text: initials(channel) }));
  if (webImage(recording.iconURL)) {
    const img = h('img', { src: recording.iconURL, alt: '', loading: 'lazy', referrerpolicy: 'no-referrer' });
    img.addEventListener('error', () => img.remove());
    thumb.append(img);
  }
  const stateText = has(`state.${recording.state}`) ? t(`state.${recording.state}`) : String(recording.state ?? '');
  const badges = h('div', { class: 'card-badges' },
    h('span', { class: `badge badge-${recording.state}` },
      recording.state === 'recording' ? h('span', { class: 'dot dot-live' }) : null, stateText),
    several ? h('span', { class: 'badge', text: serverName(server) }) : null,
    recording.watched ? h('span', { class: 'badge', text: t('card.watched') }) : null);
  const extra = [recording.episodeNum, recording.subTitle].filter((x) => x).join(' · ');
  const live = h('div', { class: 'card-live' });
  const failure = failureText(recording);
  const soft = ['done', 'partial', 'recording'].includes(recording.state);
  const actions = h('div', { class: 'card-actions' });
  if (server.canManage) {
    const post = (path, body) => () => server.api('POST', `/api/recordings/${id}/${path}`, body);
    if (canPlay(recording)) {
      actions.append(actionButton(t('action.watch'), () => {
        openPlayer({ server, rec: latestOf(server, recording), getRec: () => latestOf(server, recording),
          name: serverName(server) });
      }, { className: 'button button-primary', lead: icon('play') }));
      // Synchronous inside the click: the save dialog needs the gesture.
      actions.append(actionButton(t('action.download'), () => {
        downloadRecording({ server, rec: latestOf(server, recording), base: app.downloadBase })
          .catch((e) => console.error(e));
      }, { lead: icon('download') }));
    }
    if (tab === 'recording' || tab === 'upcoming') {
      actions.append(actionButton(t('action.extend'), (b) => act(b, server, post('extend', { seconds: 1800 }),
        'toast.extended'), { label: t('action.extend_label') }));
    }
    if (tab === 'recording') {
      actions.append(actionButton(t('action.stop'), async (b) => {
        if (await confirmed('stop')) await act(b, server, post('stop', {}), 'toast.stopped');
      }));
    } else if (tab === 'upcoming') {
      actions.append(actionButton(t('action.cancel'), async (b) => {
        if (await confirmed('cancel')) await act(b, server, post('stop', {}), 'toast.cancelled');
      }, { label: t('action.cancel_label') }));
    } else {
      actions.append(actionButton(t('action.delete'), async (b) => {
        if (await confirmed('delete')) {
          await act(b, server, () => server.api('DELETE', `/api/recordings/${id}`), 'toast.deleted');
        }
      }, { danger: true }));
    }
  }
  const el = h('article', { class: 'card recording-card', dataset: { key: `${server.id}:${recording.id}` } },
    h('div', { class: 'card-top' }, thumb,
      h('div', { class: 'card-head' }, badges, h('h3', { class: 'card-title', dir: 'auto', title, text: title }),
        h('p', { class: 'card-line', text: `${channel} · ${fmtSlot(recording.startAt, recording.endAt, server.now())}` }),
        extra ? h('p', { class: 'card-line', text: extra }) : null)),
    live,
    failure ? h('p', { class: soft ? 'notice' : 'notice notice-error', text: failure }) : null,
    actions.childElementCount ? actions : null);
  return { el, live };
}

// The figures that move while the list stays, as [class, text] lines (a
// progress bar's text is its fill); drawn again only when one of them
// changed, so a poll that brings nothing new touches no card.
function liveLines({ server, recording }) {
  const tab = tabOf(recording);
  const now = server.now();
  const lines = [];
  if (tab === 'recording') {
    const span = Math.max(1, recording.endAt - recording.startAt);
    const pct = Math.min(100, Math.max(0, ((now - recording.startAt) / span) * 100));
    const size = recording.live?.bytes ?? recording.bytes ?? 0;
    const figures = [`${t('card.size')}: ${fmtBytes(size)}`];
    if (recording.live?.kbps) figures.push(`${t('card.bitrate')}: ${fmtBitrate(recording.live.kbps)}`);
    if (recording.live?.reconnects) figures.push(`${t('card.reconnects')}: ${fmtNumber(recording.live.reconnects)}`);
    const incidents = Number(recording.live?.incidents) || (Array.isArray(recording.incidents) ? recording.incidents.length : 0);
    if (incidents) figures.push(`${t('card.incidents')}: ${fmtNumber(incidents)}`);
    lines.push(['progress', pct.toFixed(1)],
      ['card-line', t('card.recorded', fmtDuration(recording.live?.durationS ?? recording.durationS ?? 0))],
      ['card-line', t('card.ends', fmtRelative(recording.endAt, now))],
      ['card-figures', figures.join(' · ')]);
  } else if (tab === 'upcoming') {
    // Once its start has passed, a recording that is not recording waits
    // for a slot: when it should have started says nothing.
    if (!(recording.startAt <= now)) lines.push(['card-line', t('card.starts', fmtRelative(recording.startAt, now))]);
    if (recording.state === 'conflict') lines.push(['notice', t('card.conflict_hint')]);
  } else {
    const figures = [];
    if (recording.bytes > 0) figures.push(`${t('card.size')}: ${fmtBytes(recording.bytes)}`);
    if (recording.durationS > 0) figures.push(`${t('card.duration')}: ${fmtDuration(recording.durationS)}`);
    if (figures.length) lines.push(['card-figures', figures.join(' · ')]);
  }
  return lines;
}

function updateCard(card, item) {
  const lines = liveLines(item);
  const key = JSON.stringify(lines);
  if (card.liveKey === key) return;
  card.liveKey = key;
  card.live.replaceChildren(...lines.map(([cls, text]) => (cls === 'progress'
    ? h('div', { class: 'progress' }, h('span', { vars: { pct: text } }))
    : h('p', { class: cls, text }))));
}

// Time a drawing may spend building cards before it leaves the rest to the
// next frame; the browser's style and layout of them come on top.
const BUILD_MS = 5;

function renderList(items) {
  const list = app.refs.list;
  const tabItems = items.filter((it) => tabOf(it.recording) === app.tab);
  const dir = app.tab === 'finished' ? -1 : 1;
  tabItems.sort((a, b) => dir * ((a.recording.startAt || 0) - (b.recording.startAt || 0)));
  if (!tabItems.length) {
    app.cards = new Map();
    // Kept while the tab stays empty, so its button keeps the focus.
    const managed = app.servers.some((s) => s.canManage);
    const sig = `${app.tab}:${managed}`;
    if (list.firstElementChild?.dataset.empty === sig) return;
    list.replaceChildren(h('div', { class: 'empty', dataset: { empty: sig } },
      icon(app.tab === 'finished' ? 'film' : app.tab === 'upcoming' ? 'calendar' : 'tv', 'empty-icon'),
      h('p', { text: t(`empty.${app.tab}`) }),
      app.tab !== 'finished' ? h('p', { class: 'panel-note', text: t('empty.schedule_hint') }) : null,
      app.tab !== 'finished' ? scheduleButton('button button-primary') : null));
    return;
  }
  const several = shownServers().length > 1;
  const next = new Map();
  const elements = [];
  // A month of finished recordings is more cards than one frame should
  // build: the first ones (the top of the list) come now, the rest in the
  // frames after, so that no drawing holds the page for long.
  const until = performance.now() + BUILD_MS;
  let built = 0;
  let more = false;
  for (const item of tabItems) {
    const key = `${item.server.id}:${item.recording.id}`;
    let card = app.cards.get(key);
    const building = built === 0 || performance.now() < until;
    if (!card && !building) {
      more = true;
      continue;
    }
    const sig = cardSignature(item, several);
    let fresh = false;
    if (!card || card.sig !== sig) {
      if (building) {
        built++;
        fresh = true;
        card = { ...buildCard(item, several), sig };
      } else {
        more = true;
        if (!card) continue;
      }
    }
    // What a finished card shows is all in its signature: only running and
    // upcoming ones have figures and times that move.
    if (fresh || tabOf(item.recording) !== 'finished') updateCard(card, item);
    next.set(key, card);
    elements.push(card.el);
  }
  app.cards = next;
  // Only what is out of place moves: cards that stay are not taken out and
  // put back, which would have the browser style them all again.
  let at = list.firstElementChild;
  for (const el of elements) {
    if (at === el) at = at.nextElementSibling;
    else list.insertBefore(el, at);
  }
  while (at) {
    const gone = at;
    at = at.nextElementSibling;
    gone.remove();
  }
  if (more) render();
}

// A schedule button; every one of them is disabled while no server can be
// managed.
function scheduleButton(className, { fab = false } = {}) {
  const b = h('button', { type: 'button', class: `${className} schedule-button`, dataset: { schedule: '' },
    aria: fab ? { label: t('action.schedule') } : {}, on: { click: () => openSchedule() } },
  icon('plus'), fab ? null : h('span', { text: t('action.schedule') }));
  b.disabled = !app.servers.some((s) => s.canManage);
  return b;
}

// Left and right move between the tabs; on a right-to-left page the keys
// follow the reading direction.
function onTabKey(ev) {
  if (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
  const rtl = document.documentElement.dir === 'rtl';
  const step = (ev.key === 'ArrowRight') !== rtl ? 1 : -1;
  const i = TABS.indexOf(app.tab);
  ev.preventDefault();
  selectTab(TABS[(i + step + TABS.length) % TABS.length]);
  app.refs.tabs.querySelector(`[data-tab="${app.tab}"]`)?.focus();
}

export function selectTab(tab) {
  if (!TABS.includes(tab)) return;
  app.tab = tab;
  render();
}

// The dashboard's frame: header with the shown servers, the tabs and the
// list.
export function buildMain() {
  app.refs.names = h('p', { class: 'header-servers' });
  app.refs.pill = h('span', { class: 'pill status-pill' });
  app.refs.selector = h('div', { class: 'server-select' });
  app.refs.selectorSig = null;
  const settingsButton = h('button', { type: 'button', class: 'icon-button header-settings',
    aria: { label: t('header.settings') }, title: t('header.settings'), on: { click: () => openSettings() } },
  icon('settings'));
  app.refs.tabs = h('nav', { class: 'tabs', role: 'tablist', aria: { label: t('tab.label') },
    on: { keydown: onTabKey } },
  ...TABS.map((tab) => h('button', { type: 'button', role: 'tab', class: 'tab', dataset: { tab },
    on: { click: () => selectTab(tab) } })));
  app.refs.list = h('section', { class: 'recording-list' });
  app.refs.banners = h('div', { class: 'banners' });
  app.refs.bannerSig = null;
  app.refs.scheduleButtons = [scheduleButton('button button-primary toolbar-schedule'),
    scheduleButton('fab', { fab: true })];
  return h('div', { class: 'layout dashboard' },
    h('header', { class: 'header' },
      h('img', { class: 'header-logo', src: 'web/img/logo.png', alt: '', width: '36', height: '36' }),
      h('div', { class: 'header-title' }, h('h1', { class: 'product-name', text: t('app.name') }), app.refs.names),
      app.refs.selector, app.refs.pill, settingsButton),
    app.refs.banners,
    h('div', { class: 'toolbar' }, app.refs.tabs, app.refs.scheduleButtons[0]),
    app.refs.list, app.refs.scheduleButtons[1]);
}

// One entry per server with "all" first, rebuilt only when the choice or
// a server's id, name or reachability changes, so an open list stays open.
function updateSelector() {
  const el = app.refs.selector;
  const several = app.servers.length > 1;
  const sig = JSON.stringify([app.selected, several && app.servers.map((s) => [s.id, serverName(s), s.isOnline])]);
  if (sig === app.refs.selectorSig) return;
  app.refs.selectorSig = sig;
  if (!several) {
    el.replaceChildren();
    el.hidden = true;
    return;
  }
  el.hidden = false;
  const select = h('select', { class: 'input select', aria: { label: t('header.server') } },
    h('option', { value: 'all', text: t('header.all_servers') }),
    ...app.servers.map((s) => h('option', { value: s.id,
      text: s.isOnline ? serverName(s) : `${serverName(s)} — ${t('err.offline')}` })));
  select.value = app.servers.some((s) => s.id === app.selected) ? app.selected : 'all';
  select.addEventListener('change', () => {
    app.selected = select.value;
    render();
  });
  el.replaceChildren(select);
}

// One line per server that cannot be managed, rebuilt only when one of
// them changes, so a focused sign-in button stays put.
function updateBanners() {
  const blocked = app.servers.filter((s) => !s.canManage);
  const sig = JSON.stringify(blocked.map((s) => [s.id, serverName(s), s.status, s.error]));
  if (sig === app.refs.bannerSig) return;
  app.refs.bannerSig = sig;
  app.refs.banners.replaceChildren(...blocked.map((s) => {
    const name = serverName(s);
    if (s.status === 'auth' || (s.status === 'error' && s.error === 'bad_password')) {
      return h('div', { class: 'banner' }, h('span', { text: `${name} — ${t('login.subtitle')}` }),
        h('button', { type: 'button', class: 'button button-primary', text: t('login.submit'),
          on: { click: () => openLoginSheet() } }));
    }
    if (['connecting', 'offline', 'idle'].includes(s.status)) {
      return h('div', { class: 'banner' }, s.status === 'connecting' ? h('span', { class: 'spinner' }) : null,
        h('span', { text: t('conn.reconnecting', name) }));
    }
    return h('div', { class: 'banner banner-error' }, h('span', { text: `${name} — ${errText(s.error, s)}` }));
  }));
}

export function updateMain() {
  if (app.selected !== 'all' && !app.servers.some((s) => s.id === app.selected)) app.selected = 'all';
  updateBanners();
  updateSelector();
  const names = shownServers().map(serverName).join(' · ');
  if (app.refs.names.textContent !== names) app.refs.names.textContent = names;
  const online = app.servers.some((s) => s.isOnline);
  if (app.refs.pill.dataset.online !== String(online)) {
    app.refs.pill.dataset.online = String(online);
    app.refs.pill.replaceChildren(h('span', { class: `dot ${online ? 'dot-ok' : 'dot-bad'}` }),
      t(online ? (app.mode === 'remote' ? 'relay.via' : 'relay.local') : 'relay.offline'));
  }
  const manageable = app.servers.some((s) => s.canManage);
  for (const b of app.refs.scheduleButtons) b.disabled = !manageable;
  const items = collectItems();
  const counts = Object.fromEntries(TABS.map((tab) => [tab, items.filter((it) => tabOf(it.recording) === tab).length]));
  for (const b of app.refs.tabs.children) {
    const tab = b.dataset.tab;
    const selected = tab === app.tab;
    b.setAttribute('aria-selected', String(selected));
    b.tabIndex = selected ? 0 : -1;
    const count = fmtNumber(counts[tab]);
    if (b.dataset.count === count) continue;
    b.dataset.count = count;
    b.replaceChildren(t(`tab.${tab}`), ' ',
      h('span', { class: tab === 'recording' && counts[tab] > 0 ? 'count count-live' : 'count', text: count }));
  }
  renderList(items);
}

export const SEARCH_DELAY_MS = 250;
export const SEARCH_MIN = 2;
export const CHANNELS_MAX = 200;
export const TITLE_MAX = 200;
export const MAX_MANUAL_S = 86400;

// Unix seconds as the value of a local date-and-time field, to the minute.
export function toLocalInput(unix) {
  const d = new Date(unix * 1000);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

// The field's value back to Unix seconds; NaN when it does not parse.
export function fromLocalInput(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(String(value ?? ''));
  if (!m) return NaN;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]);
  return Number.isNaN(d.getTime()) ? NaN : Math.floor(d.getTime() / 1000);
}

// Why a manual window is refused, or '' when it may be sent.
export function manualWindowError(start, end, now) {
  if (!Number.isFinite(start) || !Number.isFinite(end) || end <= start || end <= now
      || end - start > MAX_MANUAL_S) return 'schedule.err_times';
  return '';
}

function logo(url, name) {
  const el = h('span', { class: 'thumb thumb-small', aria: { hidden: 'true' } }, h('span', { text: initials(name) }));
  if (webImage(url)) {
    const img = h('img', { src: url, alt: '', loading: 'lazy', referrerpolicy: 'no-referrer' });
    img.addEventListener('error', () => img.remove());
    el.append(img);
  }
  return el;
}

// The schedule sheet: a programme of the guide or a channel found by one
// search field, or a manual window on a chosen channel.
export function openSchedule() {
  const managed = app.servers.filter((s) => s.canManage);
  if (!managed.length) return null;
  const st = {
    server: managed.find((s) => s.id === app.selected) || managed[0],
    seq: 0, timer: null, programme: null, channel: null,
  };
  const sheet = openSheet({ title: t('schedule.title'), className: 'schedule-sheet',
    onClose: () => clearTimeout(st.timer) });
  const error = h('p', { class: 'notice notice-error', role: 'alert', hidden: true });
  const showError = (text) => {
    error.textContent = text;
    error.hidden = !text;
  };

  let serverRow = null;
  if (managed.length > 1) {
    const select = h('select', { class: 'input select', id: 'schedule-server' },
      ...managed.map((s) => h('option', { value: s.id, text: serverName(s) })));
    select.value = st.server.id;
    select.addEventListener('change', () => {
      st.server = managed.find((s) => s.id === select.value) || st.server;
      choose(null, null);
      search(true);
    });
    serverRow = h('div', { class: 'field' },
      h('label', { class: 'field-label', for: 'schedule-server', text: t('schedule.server') }), select);
  }

  const query = h('input', { type: 'search', class: 'input', id: 'schedule-query', autocomplete: 'off',
    placeholder: t('schedule.search'), aria: { label: t('schedule.search') } });
  query.dataset.autofocus = '';
  const hint = h('p', { class: 'field-hint search-hint', role: 'status', text: t('schedule.search_hint') });
  const results = h('div', { class: 'search-results' });
  const searchBox = h('div', { class: 'search-box' }, query, hint, results);
  const choice = h('div', { class: 'schedule-choice', hidden: true });

  const { start: s0, end: e0 } = manualDefaults(st.server.now());
  const start = h('input', { type: 'datetime-local', class: 'input', id: 'schedule-start', step: '60',
    value: toLocalInput(s0) });
  const end = h('input', { type: 'datetime-local', class: 'input', id: 'schedule-end', step: '60',
    value: toLocalInput(e0) });
  let prevStart = s0;
  const duration = h('p', { class: 'field-hint schedule-duration' });
  const showDuration = () => {
    const a = fromLocalInput(start.value);
    const b = fromLocalInput(end.value);
    duration.textContent = b > a ? t('schedule.duration', fmtDuration(b - a)) : '';
    duration.hidden = !(b > a);
  };
  start.addEventListener('change', () => {
    const moved = fromLocalInput(start.value);
    const oldEnd = fromLocalInput(end.value);
    if (Number.isFinite(moved) && Number.isFinite(prevStart) && Number.isFinite(oldEnd)) {
      const next = endAfterStartMoved(prevStart, oldEnd, moved);
      if (next !== oldEnd) end.value = toLocalInput(next);
    }
    if (Number.isFinite(moved)) prevStart = moved;
    showDuration();
  });
  end.addEventListener('change', showDuration);
  showDuration();
  const title = h('input', { type: 'text', class: 'input', id: 'schedule-name', maxlength: String(TITLE_MAX),
    aria: { describedby: 'schedule-name-hint' } });
  const manual = h('div', { class: 'schedule-manual' },
    h('div', { class: 'form-row' },
      h('div', { class: 'field' }, h('label', { class: 'field-label', for: 'schedule-start', text: t('schedule.start') }), start),
      h('div', { class: 'field' }, h('label', { class: 'field-label', for: 'schedule-end', text: t('schedule.end') }), end)),
    duration,
    h('div', { class: 'field' }, h('label', { class: 'field-label', for: 'schedule-name', text: t('schedule.name') }), title,
      h('p', { class: 'field-hint', id: 'schedule-name-hint', text: t('schedule.name_hint') })));
  const follows = h('p', { class: 'notice', text: t('schedule.follows_guide'), hidden: true });

  function choose(programme, channel) {
    st.programme = programme;
    st.channel = channel;
    showError('');
    if (!channel) {
      choice.hidden = true;
      choice.replaceChildren();
      searchBox.hidden = false;
      manual.hidden = false;
      follows.hidden = true;
      title.placeholder = '';
      return;
    }
    const change = h('button', { type: 'button', class: 'button', text: t('schedule.change_channel'),
      on: { click: () => { choose(null, null); query.focus(); } } });
    const lines = programme
      ? [h('strong', { text: programme.title || channel.name }),
        h('span', { class: 'card-line', text: `${fmtSlot(programme.start, programme.stop, st.server.now())} · ${channel.name}` })]
      : [h('strong', { text: channel.name }), channel.group ? h('span', { class: 'card-line', text: channel.group }) : null];
    choice.replaceChildren(logo(programme?.icon || channel.logo, channel.name),
      h('div', { class: 'result-text' }, ...lines), change);
    choice.hidden = false;
    searchBox.hidden = true;
    manual.hidden = !!programme;
    follows.hidden = !programme;
    if (!programme && !title.value) title.placeholder = channel.name;
  }

  const resultButton = (lead, lines, onPick) => h('button', { type: 'button', class: 'result', on: { click: onPick } },
    lead, h('span', { class: 'result-text' }, ...lines));

  function showResults(programmes, channels) {
    const both = programmes.length > 0 && channels.length > 0;
    const groups = [];
    if (programmes.length) {
      groups.push(both ? h('h3', { class: 'result-group', text: t('schedule.programmes') }) : null,
        ...programmes.map((p) => {
          const ch = p.channel && typeof p.channel === 'object' ? p.channel : { key: '', name: '' };
          const extra = [p.episodeNum, p.subTitle].filter((x) => x).join(' · ');
          return resultButton(logo(ch.logo, ch.name), [h('strong', { text: p.title || ch.name }),
            extra ? h('span', { class: 'card-line', text: extra }) : null,
            h('span', { class: 'card-line', text: `${fmtSlot(p.start, p.stop, st.server.now())} · ${ch.name}` })],
          () => choose(p, ch));
        }));
    }
    if (channels.length) {
      groups.push(both ? h('h3', { class: 'result-group', text: t('schedule.channels') }) : null,
        ...channels.map((c) => resultButton(logo(c.logo, c.name), [h('strong', { text: c.name || c.key }),
          c.group ? h('span', { class: 'card-line', text: c.group }) : null], () => choose(null, c))));
    }
    results.replaceChildren(...groups.filter((g) => g));
  }

  // Both searches at once; the answers of a search that a newer one
  // replaced are dropped.
  async function search(now = false) {
    clearTimeout(st.timer);
    const text = query.value.trim();
    if (!now) {
      st.timer = setTimeout(() => search(true), SEARCH_DELAY_MS);
      return;
    }
    const seq = ++st.seq;
    if (Array.from(text).length < SEARCH_MIN) {
      hint.textContent = t('schedule.search_hint');
      results.replaceChildren();
      return;
    }
    hint.textContent = t('schedule.searching');
    const server = st.server;
    const q = encodeURIComponent(text);
    const [programmes, channels] = await Promise.allSettled([
      server.api('GET', `/api/programmes?q=${q}`), server.api('GET', `/api/channels?q=${q}`)]);
    if (seq !== st.seq) return;
    if (programmes.status === 'rejected' && channels.status === 'rejected') {
      hint.textContent = errText(channels.reason?.code, server);
      results.replaceChildren();
      return;
    }
    const list = (r, key) => (r.status === 'fulfilled' && Array.isArray(r.value?.[key]) ? r.value[key] : [])
      .filter((x) => x && typeof x === 'object');
    const ps = list(programmes, 'programmes');
    const cs = list(channels, 'channels').slice(0, CHANNELS_MAX);
    hint.textContent = ps.length || cs.length ? '' : t('schedule.no_results');
    showResults(ps, cs);
  }
  query.addEventListener('input', () => search());

  const submit = h('button', { type: 'submit', class: 'button button-primary', text: t('schedule.submit') });
  const form = h('form', { class: 'form', novalidate: true },
    serverRow, h('div', { class: 'field' }, h('span', { class: 'field-label', text: t('schedule.pick') }), searchBox, choice),
    follows, manual, error, submit);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const server = st.server;
    const now = server.now();
    let body;
    if (!st.channel) return showError(t('schedule.err_channel'));
    if (st.programme) {
      const p = st.programme;
      if (!(p.stop > now)) return showError(t('schedule.err_over'));
      body = { channelKey: st.channel.key, epgId: p.epgId, progStart: p.start, progStop: p.stop, title: p.title };
    } else {
      const a = fromLocalInput(start.value);
      const b = fromLocalInput(end.value);
      const refused = manualWindowError(a, b, now);
      if (refused) return showError(t(refused));
      body = { channelKey: st.channel.key, startAt: a, endAt: b, title: title.value.trim() };
    }
    showError('');
    try {
      const rec = await busy(submit, () => server.api('POST', '/api/recordings', body));
      toast(t('toast.scheduled'));
      sheet.close();
      selectTab(rec?.state === 'recording' || (rec?.startAt ?? Infinity) <= server.now() ? 'recording' : 'upcoming');
      await server.refresh().catch(() => {});
      render();
    } catch (e) {
      showError(errText(e?.code, server));
    }
    return undefined;
  });
  sheet.body.append(form);
  setTimeout(() => query.focus(), 50);
  return sheet;
}

// Drops a server from the page until the relay's list stops naming it.
export function dropServer(server) {
  app.removedIds.add(server.id);
  server.disconnect();
  server.state = null;
  server.status = 'idle';
  app.servers = app.servers.filter((s) => s !== server);
  if (app.selected === server.id) app.selected = 'all';
  for (const key of [...app.cards.keys()]) if (key.startsWith(`${server.id}:`)) app.cards.delete(key);
  render();
}

function settingsRow(label, ...value) {
  return h('div', { class: 'settings-row' }, h('span', { class: 'settings-label', text: label }),
    h('span', { class: 'settings-value' }, ...value));
}

function settingsAction(button, server, request, success, after) {
  return busy(button, async () => {
    try {
      const reply = await request();
      after?.(reply);
      toast(t(success));
    } catch (e) {
      toast(errText(e?.code, server), { error: true });
    }
    await server.refresh().catch(() => {});
  });
}

// Who is signed in and the password of remote access.
function accessSection(ctx) {
  const online = app.servers.filter((s) => s.isOnline && s.kind !== 'setup');
  const kinds = new Set(online.map((s) => s.kind));
  const signedIn = kinds.has('password') ? 'settings.signed_in_password'
    : kinds.has('code') ? 'settings.signed_in_code' : 'settings.signed_in_trusted';
  const tagged = online.filter((s) => s.state?.web?.tag);
  const section = h('section', { class: 'settings-section' }, h('h3', { text: t('settings.account') }),
    h('p', { text: t(signedIn) }));
  if (tagged.some((s) => s.state.web.kind === 'password')) {
    const latest = tagged.reduce((best, s) => (Number(s.state.web.changedAt) > Number(best.state.web.changedAt) ? s : best));
    const at = Number(latest.state.web.changedAt) || 0;
    if (at) section.append(h('p', { class: 'field-hint', text: t('settings.password_changed_at', fmtRelative(at, latest.now())) }));
  }
  const buttons = h('div', { class: 'card-actions' });
  if (tagged.length) {
    buttons.append(h('button', { type: 'button', class: 'button', text: t('settings.change_password'),
      on: { click: () => {
        ctx.formOpen = true;
        const form = newPasswordForm({ submitText: t('settings.change_password'), onSubmit: async (password) => {
          const targets = app.servers.filter((s) => s.isOnline && s.kind !== 'setup' && s.state?.web?.tag);
          const result = await pushPassword(password, targets);
          if (result.ok === 0) return errText(result.failure?.code, targets[0]);
          if (result.ok < app.servers.length) {
            toast(t('settings.password_partial', fmtNumber(result.ok), fmtNumber(app.servers.length)), { timeout: 8000 });
          } else {
            toast(t('toast.password_changed'));
          }
          ctx.sheet.close();
          return '';
        } });
        buttons.replaceWith(h('p', { class: 'field-hint', text: t('settings.change_password_hint') }), form);
        form.querySelector('input')?.focus();
      } } }));
  } else if (online.length) {
    section.append(h('p', { class: 'field-hint', text: t('settings.password_needs_remote') }));
  }
  if (kinds.has('password') || kinds.has('code')) {
    buttons.append(h('button', { type: 'button', class: 'button', text: t('settings.sign_out'),
      on: { click: async () => {
        const ok = await confirmDialog({ title: t('confirm.signout.title'), body: t('confirm.signout.body'),
          ok: t('settings.sign_out'), danger: true });
        if (!ok) return;
        ctx.sheet.close();
        await signOut();
      } } }));
  }
  if (buttons.childElementCount) section.append(buttons);
  section.append(h('p', { class: 'notice', text: t('settings.privacy') }));
  return section;
}

function relayText(relay) {
  if (!relay || typeof relay !== 'object' || !relay.enabled) return t('relay.state.disabled');
  return has(`relay.state.${relay.state}`) ? t(`relay.state.${relay.state}`) : String(relay.state ?? '');
}

// A version other than the running one is on offer.
const updateThere = (update) => !!update.available && update.available !== update.current;

function updateText(update) {
  const key = `settings.update_state.${update.state}`;
  if (update.state && has(key)) return t(key, update.error || '');
  if (updateThere(update)) return t('settings.update_available', update.available);
  return t('settings.up_to_date');
}

// What one server is and what its owner may change on it.
function serverSection(server, ctx) {
  const name = serverName(server);
  const dot = server.isOnline ? 'dot-ok' : ['connecting', 'auth'].includes(server.status) ? 'dot-warn' : 'dot-bad';
  const section = h('section', { class: 'settings-section', dataset: { server: server.id } },
    h('h3', { class: 'settings-server' }, h('span', { class: `dot ${dot}` }), h('span', { text: name })));
  const state = server.state;
  if (!server.isOnline || !state) {
    section.append(h('p', { class: 'field-hint', text: t('conn.reconnecting', name) }));
    return section;
  }
  const info = state.server && typeof state.server === 'object' ? state.server : {};
  section.append(settingsRow(t('settings.version'), String(info.version ?? '')),
    settingsRow(t('settings.platform'), platformLabel(String(info.platform ?? ''))));
  if (Number(info.diskTotal) > 0) {
    section.append(settingsRow(t('settings.disk'), t('settings.disk_free', fmtBytes(info.diskFree), fmtBytes(info.diskTotal))));
  }
  section.append(settingsRow(t('settings.relay'), relayText(state.relay)));
  const manage = server.canManage;
  const update = info.update;
  if (manage && update && typeof update === 'object') {
    const block = h('div', { class: 'settings-block' }, h('h4', { text: t('settings.update') }),
      h('p', { text: updateText(update) }),
      update.how && updateThere(update) ? h('p', { class: 'field-hint', text: update.how }) : null);
    const running = ['downloading', 'installing'].includes(update.state);
    if (update.canApply && updateThere(update) && !running) {
      const b = h('button', { type: 'button', class: 'button button-primary', text: t('settings.update_now') });
      b.addEventListener('click', async () => {
        await settingsAction(b, server, () => server.api('POST', '/api/update', {}), 'toast.update_started');
        ctx.redraw();
      });
      block.append(b);
    }
    section.append(block);
  }
  const auto = state.autostart;
  if (manage && auto && typeof auto === 'object') {
    const id = `autostart-${ctx.serial++}`;
    const toggle = h('input', { type: 'checkbox', class: 'switch', id, checked: !!auto.on });
    toggle.disabled = !auto.known;
    toggle.addEventListener('change', async () => {
      const wanted = toggle.checked;
      toggle.disabled = true;
      try {
        const reply = await server.api('POST', '/api/autostart', { on: wanted });
        if (reply?.autostart && server.state) server.state.autostart = reply.autostart;
      } catch (e) {
        toggle.checked = !wanted;
        toast(errText(e?.code, server), { error: true });
      }
      toggle.disabled = !server.state?.autostart?.known;
    });
    section.append(h('label', { class: 'check', for: id }, toggle,
      h('span', null, h('span', { text: t('settings.autostart') }),
        h('span', { class: 'field-hint', text: auto.known ? String(auto.how ?? '') : t('settings.autostart_unknown') }))));
  }
  const pairing = state.pairing;
  if (manage && pairing && typeof pairing === 'object') {
    const block = h('div', { class: 'settings-block' }, h('h4', { text: t('settings.pairing') }));
    if (pairing.open) block.append(h('p', { text: t('settings.pairing_open', fmtTime(pairing.until)) }));
    if (pairing.howTo) block.append(h('p', { class: 'field-hint', text: String(pairing.howTo) }));
    if (pairing.canPair && !pairing.open) {
      const b = h('button', { type: 'button', class: 'button', text: t('settings.pairing_button') });
      b.addEventListener('click', async () => {
        await settingsAction(b, server, () => server.api('POST', '/api/pairing', {}), 'toast.pairing_open', (reply) => {
          if (reply?.pairing && server.state) server.state.pairing = reply.pairing;
        });
        ctx.redraw();
      });
      block.append(b);
    } else if (!pairing.canPair) {
      block.append(h('p', { class: 'notice', text: t('settings.pairing_lan_only') }));
    }
    if (pairing.fingerprint) {
      block.append(settingsRow(t('settings.fingerprint'), h('code', { class: 'fingerprint', text: String(pairing.fingerprint) })));
    }
    section.append(block);
  }
  if (manage && Array.isArray(state.devices)) {
    const block = h('div', { class: 'settings-block' }, h('h4', { text: t('settings.devices') }));
    const devices = state.devices.filter((d) => d && typeof d === 'object');
    if (!devices.length) block.append(h('p', { class: 'field-hint', text: t('settings.no_devices') }));
    for (const d of devices) {
      const label = d.name || d.id;
      const b = h('button', { type: 'button', class: 'button button-danger', text: t('settings.revoke') });
      b.addEventListener('click', async () => {
        const ok = await confirmDialog({ title: t('confirm.revoke.title', label), body: t('confirm.revoke.body'),
          ok: t('confirm.revoke.ok'), danger: true });
        if (!ok) return;
        await settingsAction(b, server, () => server.api('DELETE', `/api/devices/${encodeURIComponent(d.id)}`), 'toast.revoked');
        ctx.redraw();
      });
      block.append(h('div', { class: 'device-row', dataset: { device: String(d.id) } },
        h('div', { class: 'device-text' }, h('strong', { text: label }),
          h('span', { class: 'card-line', text: [platformLabel(String(d.platform ?? '')),
            Number(d.lastSeen) > 0 ? t('settings.last_seen', fmtRelative(d.lastSeen, server.now())) : '']
            .filter((x) => x).join(' · ') })), b));
    }
    section.append(block);
  }
  if (app.mode === 'remote' && manage && state.web?.tag && state.web.enabled) {
    const b = h('button', { type: 'button', class: 'button button-danger', text: t('settings.remove_server') });
    b.addEventListener('click', async () => {
      const ok = await confirmDialog({ title: t('confirm.remove_server.title', name), body: t('confirm.remove_server.body'),
        ok: t('confirm.remove_server.ok'), danger: true });
      if (!ok) return;
      try {
        await busy(b, () => server.api('POST', '/api/web/leave', {}));
      } catch (e) {
        toast(errText(e?.code, server), { error: true });
        return;
      }
      dropServer(server);
      toast(t('toast.server_removed'));
      if (!app.servers.length) ctx.sheet.close();
      else ctx.redraw();
    });
    section.append(h('div', { class: 'card-actions' }, b));
  }
  return section;
}

// The settings: access, then every server. Redrawn every 5 s so figures
// move, but never under the user's hands: not while a form is open or the
// focus is inside the content.
export function openSettings() {
  const ctx = { formOpen: false, serial: 0, sheet: null, timer: null };
  ctx.sheet = openSheet({ title: t('settings.title'), size: 'large', className: 'settings-sheet',
    onClose: () => clearInterval(ctx.timer) });
  ctx.redraw = () => {
    if (!ctx.sheet.dialog.isConnected) return;
    ctx.formOpen = false;
    ctx.sheet.body.replaceChildren(accessSection(ctx), ...app.servers.map((s) => serverSection(s, ctx)));
  };
  ctx.redraw();
  ctx.timer = setInterval(() => {
    const focus = document.activeElement;
    if (ctx.formOpen || (focus && ctx.sheet.body.contains(focus))) return;
    ctx.redraw();
  }, REFRESH_MS);
  return ctx.sheet;
}

function addServer(id, url) {
  const server = new Server({
    id, url, index: app.servers.length,
    page: {
      auth: app.auth,
      local: app.mode === 'local',
      setupSecret: () => (app.setupDone ? '' : app.setupSecret),
      signingOut: () => app.signingOut,
      changed: () => render(),
    },
  });
  app.servers.push(server);
  return server;
}

// The relay's list of this tag's servers; a failed list changes nothing.
export async function loadRooms() {
  let rooms = null;
  try {
    const reply = await fetch(`/v1/web/rooms?tag=${encodeURIComponent(app.tag)}`,
      { cache: 'no-store', credentials: 'omit' });
    if (reply.ok) {
      const body = await reply.json();
      rooms = Array.isArray(body?.rooms) ? body.rooms.filter((r) => typeof r === 'string' && r) : [];
    }
  } catch { /* not JSON or no network: the next poll tries again */ }
  app.roomsLoaded = true;
  if (rooms) {
    const listed = new Set(rooms);
    for (const id of [...app.removedIds]) if (!listed.has(id)) app.removedIds.delete(id);
    const known = new Set(app.servers.map((s) => s.id));
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    for (const room of listed) {
      if (known.has(room) || app.removedIds.has(room)) continue;
      known.add(room);
      addServer(room, `${scheme}://${location.host}/v1/client?room=${encodeURIComponent(room)}`).connect();
    }
  }
  render();
}

const visible = () => document.visibilityState !== 'hidden';

function startLoops() {
  // Drawn once the replies are in (each refresh also asks for a drawing),
  // so that what changed on the server shows with this poll, not the next.
  app.refreshTimer = setInterval(() => {
    if (!visible()) return;
    Promise.allSettled(app.servers.filter((s) => s.isOnline).map((s) => s.refresh())).then(render);
  }, REFRESH_MS);
  if (app.mode === 'remote') {
    app.roomsTimer = setInterval(() => {
      if (visible()) loadRooms();
    }, ROOMS_POLL_MS);
  }
  document.addEventListener('visibilitychange', () => {
    if (!visible()) return;
    for (const s of app.servers) {
      if (s.isOnline) s.refresh().then(render, () => {});
      else if (s.status === 'offline' || s.status === 'idle') s.connect();
    }
  });
}

export async function boot() {
  try {
    app.root = document.getElementById('app');
    await initI18n();
    warmFormatters();
    app.location = new URL(location.href);
    Object.assign(app, pageMode(app.location));
    app.setupSecret = readSetupSecret(location.hash);
    app.auth = new Auth(app.tag);
    app.auth.load();
    app.stay = app.auth.stay;
    render();
    if (app.mode === 'remote') {
      await loadRooms();
      startLoops();
    } else if (app.mode === 'local') {
      const ws = new URL('web/ws', location.href);
      ws.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
      ws.search = '';
      ws.hash = '';
      addServer('local', ws.href).connect();
      startLoops();
    }
  } catch (e) {
    console.error(e);
    app.root?.replaceChildren(document.createTextNode(String(e?.message || e)));
  }
}

// The screens start only in the page document, the one with #app; other
// documents and tests import the pieces without starting the page.
if (globalThis.document?.getElementById('app')) boot();
