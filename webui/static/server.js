// The page's side of each server: the credential store with its opt-in
// "stay signed in", and the connection object of each server on the page
// (connect, the sign-in challenge, failures and reconnection, the state
// refresh). Other documents and tests import these without the page.
import { bytesToHex, hexToBytes, passwordKey } from './srp.js';
import { Tunnel, TunnelError } from './tunnel.js';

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
