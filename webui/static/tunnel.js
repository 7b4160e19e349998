// The page's end of a web tunnel: one WebSocket carrying the magic, then
// length-prefixed records; a clear JSON handshake (local mode on the
// server's own computer, SRP elsewhere); after SRP every record sealed with
// AES-256-GCM under a per-direction counter. Over it run HTTP-like
// requests, several at once, whose bodies the server sends under credit
// that the page returns as it reads.
//
// The page is single-threaded; order comes from two promise chains: every
// send runs after the previous one, so nonces follow the wire order, and
// every decryption after the previous one, so records open in arrival
// order. In a browser the decryptions themselves run in a worker started
// from this same module (see Unsealer).
import {
  SrpClient, bigToHex, bytesToHex, concatBytes, hexToBytes, open as openRecord, seal as sealRecord, sessionKeys,
} from './srp.js';

export const MAGIC = new Uint8Array([0x4c, 0x52, 0x4d, 0x57, 0x01]);
export const MAX_RECORD = 1048608;
export const INITIAL_CREDIT = 1048576;
export const CREDIT_STEP = 262144;
export const MAX_IN_FLIGHT = 16;
export const PING_MS = 25000;
export const IDLE_MS = 90000;
export const CONNECT_TIMEOUT_MS = 15000;
export const HANDSHAKE_TIMEOUT_MS = 30000;
const KEEPALIVE_TICK_MS = 5000;

export const MSG_JSON = 0x01;
export const MSG_DATA = 0x02;
export const MSG_END = 0x03;
export const MSG_CANCEL = 0x04;

const DEFAULT_ITER = 210000;
const encoder = new TextEncoder();
const decoder = new TextDecoder();

export class TunnelError extends Error {
  constructor(code, message, status) {
    super(message || code);
    this.name = 'TunnelError';
    this.code = code;
    if (status !== undefined) this.status = status;
  }
}

function asTunnelError(err) {
  if (err instanceof TunnelError) return err;
  return new TunnelError('protocol', err?.message || String(err));
}

// One record: u32 big-endian length, then the payload.
export function frame(payload) {
  const out = new Uint8Array(4 + payload.length);
  new DataView(out.buffer).setUint32(0, payload.length);
  out.set(payload, 4);
  return out;
}

function idMessage(type, id, body) {
  const out = new Uint8Array(5 + (body ? body.length : 0));
  out[0] = type;
  new DataView(out.buffer).setUint32(1, id);
  if (body) out.set(body, 5);
  return out;
}

// Reassembles records from chunks split and joined anywhere; calls
// onRecord once per whole payload, in order.
export class RecordReader {
  constructor(onRecord) {
    this.onRecord = onRecord;
    this.chunks = [];
    this.head = 0;  // chunks before it are consumed; shifting would be quadratic
    this.size = 0;
  }

  // Throws "protocol" for a length above MAX_RECORD: the stream cannot be
  // read on from there.
  push(chunk) {
    if (chunk.length) {
      this.chunks.push(chunk);
      this.size += chunk.length;
    }
    while (this.size >= 4) {
      const len = this._peekLength();
      if (len > MAX_RECORD) throw new TunnelError('protocol', 'record too large');
      if (this.size < 4 + len) return;
      this._take(4);
      this.onRecord(this._take(len));
    }
    if (this.head > 64 && this.head * 2 > this.chunks.length) {
      this.chunks = this.chunks.slice(this.head);
      this.head = 0;
    }
  }

  _peekLength() {
    let len = 0;
    let need = 4;
    for (let j = this.head; need > 0; j++) {
      const c = this.chunks[j];
      for (let i = 0; i < c.length && need > 0; i++, need--) len = len * 256 + c[i];
    }
    return len;
  }

  _take(n) {
    this.size -= n;
    const first = this.chunks[this.head];
    if (first && first.length >= n) {
      if (first.length === n) this.chunks[this.head++] = null;
      else this.chunks[this.head] = first.subarray(n);
      return first.subarray(0, n);
    }
    const out = new Uint8Array(n);
    let at = 0;
    while (at < n) {
      const c = this.chunks[this.head];
      const k = Math.min(c.length, n - at);
      out.set(c.subarray(0, k), at);
      at += k;
      if (k === c.length) this.chunks[this.head++] = null;
      else this.chunks[this.head] = c.subarray(k);
    }
    return out;
  }
}

// The name a dedicated worker of this module is started with; such a
// worker opens the sealed records of one tunnel.
const UNSEAL_WORKER = 'luram-unseal';

// A record whose buffer holds nothing else (at most its own length before
// it) can be handed to a worker as it is; any other is copied out first, so
// that moving it never takes bytes from under another record.
function ownBuffer(rec) {
  if (rec.byteOffset <= 4 && rec.byteOffset + rec.byteLength === rec.buffer.byteLength) return rec;
  return rec.slice();
}

// Opens the records a tunnel receives, each under the counter it is given.
// Every received byte is copied at least twice on the way to plain text,
// and the cipher runs too; on the page's thread that is most of the cost of
// a body (the thread that also takes the socket's messages), so where the
// browser has workers one of this module does it: the sealed record moves
// there and the plain one back, neither copied. Until that worker has
// answered, and where there is none (Node; a policy that refuses it), the
// records are opened here.
class Unsealer {
  constructor(key) {
    this.key = key;
    this.worker = null;
    this.ready = false;
    this.waits = new Map();  // counter → { resolve, reject }
    if (typeof globalThis.Worker !== 'function') return;
    try {
      this.worker = new globalThis.Worker(import.meta.url, { type: 'module', name: UNSEAL_WORKER });
    } catch {
      this.worker = null;
      return;
    }
    this.worker.onmessage = (ev) => this._answer(ev.data);
    // A worker that failed takes its records with it: they fail (which ends
    // the tunnel), and nothing more goes to it.
    this.worker.onerror = () => this.close();
    this.worker.onmessageerror = () => this.close();
    this.worker.postMessage({ key });
  }

  open(counter, rec) {
    if (!this.ready) return openRecord(this.key, counter, rec);
    return new Promise((resolve, reject) => {
      this.waits.set(counter, { resolve, reject });
      const bytes = ownBuffer(rec);
      this.worker.postMessage({ counter, bytes }, [bytes.buffer]);
    });
  }

  _answer(m) {
    if (m.counter === undefined) {
      this.ready = this.worker !== null;
      return;
    }
    const wait = this.waits.get(m.counter);
    if (!wait) return;
    this.waits.delete(m.counter);
    if (m.plain) wait.resolve(m.plain);
    else wait.reject(new Error('record did not open'));
  }

  close() {
    this.ready = false;
    this.worker?.terminate();
    this.worker = null;
    const waits = [...this.waits.values()];
    this.waits.clear();
    for (const w of waits) w.reject(new Error('unseal worker stopped'));
  }
}

// The worker's side, on its global scope (or anything with postMessage and
// onmessage): the key first, then records to open; each answer names its
// counter and moves the plain bytes back.
export function serveUnsealing(scope) {
  let key = null;
  scope.onmessage = (ev) => {
    const m = ev.data;
    if (m.counter === undefined) {
      key = m.key;
      scope.postMessage({});
      return;
    }
    openRecord(key, m.counter, m.bytes).then(
      (plain) => scope.postMessage({ counter: m.counter, plain }, [plain.buffer]),
      () => scope.postMessage({ counter: m.counter }),
    );
  };
}

if (typeof DedicatedWorkerGlobalScope !== 'undefined' && globalThis instanceof DedicatedWorkerGlobalScope &&
    globalThis.name === UNSEAL_WORKER) {
  serveUnsealing(globalThis);
}

function tunnelEvent(type, fields) {
  const ev = new Event(type);
  Object.assign(ev, fields);
  return ev;
}

// One request of a tunnel: its response head and a byte stream of its
// body, pulled one chunk at a time.
class PendingRequest {
  constructor(tunnel, id) {
    this.tunnel = tunnel;
    this.id = id;
    this.queue = [];
    this.ended = false;
    this.error = null;
    this.waiter = null;
    this.done = false;
    this.owed = 0;
    this.response = null;
    this.onDone = null;
    this.promise = new Promise((resolve, reject) => {
      this._resolve = resolve;
      this._reject = reject;
    });
    this.promise.catch(() => {});
    this.stream = new ReadableStream({
      pull: (controller) => this._pull(controller),
      cancel: () => this.cancel(),
    }, { highWaterMark: 0 });
  }

  _pull(controller) {
    if (this.queue.length) {
      const chunk = this.queue.shift();
      controller.enqueue(chunk);
      this._consumed(chunk.length);
      return undefined;
    }
    if (this.error) {
      controller.error(this.error);
      return undefined;
    }
    if (this.ended) {
      controller.close();
      return undefined;
    }
    return new Promise((resolve) => {
      this.waiter = () => {
        this.waiter = null;
        resolve(this._pull(controller));
      };
    });
  }

  _wake() {
    if (this.waiter) this.waiter();
  }

  _consumed(n) {
    if (this.ended || this.done) return;
    this.owed += n;
    if (this.owed >= CREDIT_STEP) {
      const owed = this.owed;
      this.owed = 0;
      this.tunnel._sendJSON({ t: 'credit', id: this.id, n: owed }).catch(() => {});
    }
  }

  head(msg) {
    if (this.response || this.done) return;
    this.response = new TunnelResponse(this, msg);
    this._resolve(this.response);
  }

  data(bytes) {
    if (this.ended) return;
    this.queue.push(bytes);
    this._wake();
  }

  end() {
    if (!this.response) {
      this.fail(new TunnelError('protocol', 'end without response'));
      return;
    }
    this.ended = true;
    this._finish();
    this._wake();
  }

  // Drops the rest of the body; tells the server while it still sends.
  cancel() {
    if (!this.ended && !this.done) this.tunnel._sendID(MSG_CANCEL, this.id).catch(() => {});
    this.queue = [];
    this.ended = true;
    this._finish();
    this._wake();
  }

  // An ended request keeps what arrived for its reader.
  fail(err) {
    if (this.ended) return;
    this._reject(err);
    this.error = err;
    this._finish();
    this._wake();
  }

  // The caller's abort signal: the response, or the body being read,
  // fails "aborted".
  abort() {
    if (!this.ended && !this.done) this.tunnel._sendID(MSG_CANCEL, this.id).catch(() => {});
    const err = new TunnelError('aborted');
    this._reject(err);
    this.queue = [];
    this.error = err;
    this._finish();
    this._wake();
  }

  // Gives the slot back, once, and forgets the id.
  _finish() {
    if (this.done) return;
    this.done = true;
    this.tunnel._forget(this);
    this.onDone?.();
  }
}

export class TunnelResponse {
  constructor(req, msg) {
    this._req = req;
    this.status = typeof msg.st === 'number' ? msg.st : 0;
    this.ok = this.status >= 200 && this.status <= 299;
    this.headers = {};
    if (msg.h && typeof msg.h === 'object') {
      for (const [k, v] of Object.entries(msg.h)) this.headers[k.toLowerCase()] = String(v);
    }
    this.body = req.stream;
    this.bodyUsed = false;
  }

  header(name) {
    const v = this.headers[String(name).toLowerCase()];
    return v === undefined ? null : v;
  }

  // The body stream; credit goes back while it is read.
  stream() {
    this.bodyUsed = true;
    return this.body;
  }

  async arrayBuffer() {
    if (this.bodyUsed) throw new TypeError('body already used');
    const reader = this.stream().getReader();
    const parts = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parts.push(value);
    }
    return concatBytes(...parts).buffer;
  }

  async text() {
    return decoder.decode(await this.arrayBuffer());
  }

  async json() {
    const text = await this.text();
    return text === '' ? null : JSON.parse(text);
  }

  cancel() {
    this._req.cancel();
  }
}

// The failure a reply outside 200 to 299 stands for: the code and message
// of its {"error": {"code", "message"}} body, else the status.
export function replyError(status, body) {
  const e = body && typeof body === 'object' ? body.error : null;
  const code = e && typeof e.code === 'string' && e.code ? e.code : `http_${status}`;
  const message = e && typeof e.message === 'string' && e.message ? e.message : `HTTP ${status}`;
  return new TunnelError(code, message, status);
}

export class Tunnel extends EventTarget {
  // options.WebSocket: the constructor to open the socket with (the
  // browser's by default).
  constructor(url, { label, WebSocket: socketClass } = {}) {
    super();
    this.url = url;
    this.label = label || url;
    this.state = 'idle';
    this.trusted = false;
    this.kind = '';
    this.salt = null;
    this.saltHex = '';
    this.iter = 0;
    this.p = null;
    this._socketClass = socketClass || globalThis.WebSocket;
    this._ws = null;
    this._connectReject = null;
    this._c2s = null;
    this._s2c = null;
    this._unsealer = null;
    this._sendCounter = 0;
    this._recvCounter = 0;
    this._sendChain = Promise.resolve();
    this._recvChain = Promise.resolve();
    this._nextId = 1;
    this._requests = new Map();
    this._inFlight = 0;
    this._slotWaiters = [];
    this._lastRecv = 0;
    this._lastPing = 0;
    this._timer = null;
    this._handshakeRecords = [];
    this._handshakeWaiter = null;
    this._closeError = null;
    this._closed = new Promise((_, reject) => {
      this._rejectClosed = reject;
    });
    this._closed.catch(() => {});
    this._reader = new RecordReader((rec) => this._onRecord(rec));
  }

  get isOpen() {
    return this.state === 'open';
  }

  // mode "local" or "srp"; credential({kind, salt, saltHex, iter}) gives
  // the password key p, possibly after waiting for the user.
  async open({ mode = 'srp', credential } = {}) {
    if (this.state !== 'idle') throw new TunnelError('protocol', 'tunnel already used');
    this.state = 'connecting';
    try {
      await this._connect();
      this.state = 'handshake';
      if (mode === 'local') await this._handshakeLocal();
      else await this._handshakeSRP(credential);
    } catch (e) {
      const err = asTunnelError(e);
      this.close(err);
      throw err;
    }
    if (this.state === 'closed') throw this._closeError;
    this.state = 'open';
    this._lastRecv = Date.now();
    this._timer = setInterval(() => this._keepAlive(), KEEPALIVE_TICK_MS);
    // Records that came with the last handshake reply are tunnel messages.
    const early = this._handshakeRecords;
    this._handshakeRecords = [];
    for (const rec of early) this._onMessageRecord(rec);
  }

  _connect() {
    return new Promise((resolve, reject) => {
      this._connectReject = reject;
      let ws;
      try {
        ws = new this._socketClass(this.url);
      } catch (e) {
        reject(new TunnelError('offline', e?.message));
        return;
      }
      this._ws = ws;
      ws.binaryType = 'arraybuffer';
      const timer = setTimeout(() => {
        try { ws.close(); } catch { /* already closing */ }
        reject(new TunnelError('offline', 'connect timeout'));
      }, CONNECT_TIMEOUT_MS);
      ws.onopen = () => {
        clearTimeout(timer);
        this._connectReject = null;
        resolve();
      };
      ws.onclose = (ev) => {
        clearTimeout(timer);
        if (this.state === 'connecting') {
          reject(new TunnelError('offline', `closed ${ev?.code ?? ''}`.trim()));
          return;
        }
        this.close(new TunnelError('closed', `closed ${ev?.code ?? ''}`.trim()));
      };
      ws.onerror = () => {};
      ws.onmessage = (ev) => this._onSocketMessage(ev);
    });
  }

  _onSocketMessage(ev) {
    if (this.state === 'closed') return;
    this._lastRecv = Date.now();
    const bytes = typeof ev.data === 'string' ? encoder.encode(ev.data) : new Uint8Array(ev.data);
    try {
      this._reader.push(bytes);
    } catch (e) {
      this.close(asTunnelError(e));
    }
  }

  _onRecord(rec) {
    if (this.state === 'closed') return;
    if (this.state !== 'open') {
      const waiter = this._handshakeWaiter;
      if (waiter) {
        this._handshakeWaiter = null;
        waiter.resolve(rec);
      } else {
        this._handshakeRecords.push(rec);
      }
      return;
    }
    this._onMessageRecord(rec);
  }

  _onMessageRecord(rec) {
    if (!this._s2c) {
      this._dispatch(rec);
      return;
    }
    // Each record's nonce is fixed by its place in arrival order, so its
    // decryption may start at once (off the page's thread where it can);
    // the chain hands the results on in that same order.
    const opened = this._unsealer.open(this._recvCounter++, rec);
    opened.catch(() => {});
    this._recvChain = this._recvChain.then(async () => {
      if (this.state === 'closed') return;
      let plain;
      try {
        plain = await opened;
      } catch {
        this.close(new TunnelError('protocol', 'decrypt failed'));
        return;
      }
      if (this.state !== 'closed') this._dispatch(plain);
    });
  }

  // The next handshake record as JSON: an "err" record throws its code.
  _handshakeReply() {
    let got;
    if (this._handshakeRecords.length) {
      got = Promise.resolve(this._handshakeRecords.shift());
    } else if (this.state === 'closed') {
      got = Promise.reject(this._closeError);
    } else {
      got = new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          this._handshakeWaiter = null;
          reject(new TunnelError('timeout', 'no handshake reply'));
        }, HANDSHAKE_TIMEOUT_MS);
        this._handshakeWaiter = {
          resolve: (rec) => { clearTimeout(timer); resolve(rec); },
          reject: (err) => { clearTimeout(timer); reject(err); },
        };
      });
    }
    return got.then((rec) => {
      let msg;
      try {
        msg = JSON.parse(decoder.decode(rec));
      } catch {
        throw new TunnelError('protocol', 'bad handshake record');
      }
      if (!msg || typeof msg !== 'object') throw new TunnelError('protocol', 'bad handshake record');
      if (msg.t === 'err') throw new TunnelError(typeof msg.code === 'string' && msg.code ? msg.code : 'protocol');
      return msg;
    });
  }

  _sendHello(hello) {
    this._ws.send(concatBytes(MAGIC, frame(encoder.encode(JSON.stringify(hello)))));
  }

  async _handshakeLocal() {
    this._sendHello({ t: 'hello', v: 1, mode: 'local' });
    const reply = await this._handshakeReply();
    if (reply.t !== 'ok' || reply.trusted !== true) throw new TunnelError('auth_required');
    this.trusted = true;
    this.kind = 'trusted';
  }

  async _handshakeSRP(credential) {
    const client = new SrpClient();
    this._sendHello({ t: 'hello', v: 1, mode: 'srp', A: bigToHex(client.A) });
    const challenge = await this._handshakeReply();
    if (challenge.t !== 'srp' || typeof challenge.B !== 'string' || typeof challenge.s !== 'string') {
      throw new TunnelError('protocol', 'unexpected handshake');
    }
    this.kind = typeof challenge.kind === 'string' && challenge.kind ? challenge.kind : 'password';
    this.saltHex = challenge.s.trim().toLowerCase();
    this.salt = hexToBytes(this.saltHex);
    this.iter = typeof challenge.iter === 'number' && challenge.iter > 0 ? challenge.iter : DEFAULT_ITER;
    if (!credential) throw new TunnelError('auth_required');
    // The server's handshake deadline can pass while the user types.
    const p = await Promise.race([
      credential({ kind: this.kind, salt: this.salt, saltHex: this.saltHex, iter: this.iter }),
      this._closed,
    ]);
    if (this.state === 'closed') throw this._closeError;
    const M1 = await client.processKey(this.salt, p, challenge.B);
    this._ws.send(frame(encoder.encode(JSON.stringify({ t: 'proof', M1: bytesToHex(M1) }))));
    const reply = await this._handshakeReply();
    if (reply.t !== 'ok') throw new TunnelError('protocol', 'unexpected handshake');
    if (!client.verifyM2(reply.M2)) throw new TunnelError('server_auth', 'server proof mismatch');
    const keys = await sessionKeys(client.K);
    this._c2s = keys.c2s;
    this._s2c = keys.s2c;
    this._unsealer = new Unsealer(keys.s2c);
    this.p = p;
  }

  // Sends one tunnel message (type byte and body) after every earlier
  // send; fails with the close error on a closed tunnel.
  _send(message) {
    const sent = this._sendChain.then(async () => {
      if (this.state === 'closed') throw this._closeError;
      let payload = message;
      if (this._c2s) payload = await sealRecord(this._c2s, this._sendCounter++, message);
      if (this.state === 'closed') throw this._closeError;
      this._ws.send(frame(payload));
    });
    this._sendChain = sent.catch(() => {});
    return sent;
  }

  _sendJSON(obj) {
    return this._send(concatBytes(new Uint8Array([MSG_JSON]), encoder.encode(JSON.stringify(obj))));
  }

  _sendID(type, id) {
    return this._send(idMessage(type, id));
  }

  _dispatch(msg) {
    if (msg.length === 0) return;
    const type = msg[0];
    if (type === MSG_JSON) {
      let obj;
      try {
        obj = JSON.parse(decoder.decode(msg.subarray(1)));
      } catch {
        return;
      }
      if (obj && typeof obj === 'object' && !Array.isArray(obj)) this._control(obj);
      return;
    }
    if (msg.length < 5) return;
    const id = new DataView(msg.buffer, msg.byteOffset, msg.byteLength).getUint32(1);
    const req = this._requests.get(id);
    if (!req) return;
    if (type === MSG_DATA) req.data(msg.subarray(5));
    else if (type === MSG_END) req.end();
  }

  _control(msg) {
    switch (msg.t) {
      case 'res': {
        const req = this._requests.get(msg.id);
        if (req) req.head(msg);
        return;
      }
      case 'ping':
        this._sendJSON({ t: 'pong' }).catch(() => {});
        return;
      case 'pong':
        return;
      case 'err': {
        const req = this._requests.get(msg.id);
        if (req) {
          req.fail(new TunnelError(typeof msg.code === 'string' && msg.code ? msg.code : 'protocol', msg.message));
          return;
        }
        break;
      }
      default:
        break;
    }
    this.dispatchEvent(tunnelEvent('message', { data: msg }));
  }

  _takeSlot(signal) {
    if (this._inFlight < MAX_IN_FLIGHT) {
      this._inFlight++;
      return Promise.resolve();
    }
    return new Promise((resolve, reject) => {
      const waiter = { resolve, reject, signal, onAbort: null };
      if (signal) {
        waiter.onAbort = () => {
          const i = this._slotWaiters.indexOf(waiter);
          if (i >= 0) this._slotWaiters.splice(i, 1);
          reject(new TunnelError('aborted'));
        };
        signal.addEventListener('abort', waiter.onAbort, { once: true });
      }
      this._slotWaiters.push(waiter);
    });
  }

  // A freed slot goes to the first waiter, else back to the pool.
  _releaseSlot() {
    const waiter = this._slotWaiters.shift();
    if (!waiter) {
      this._inFlight--;
      return;
    }
    if (waiter.onAbort) waiter.signal.removeEventListener('abort', waiter.onAbort);
    waiter.resolve();
  }

  _forget(req) {
    if (this._requests.get(req.id) === req) this._requests.delete(req.id);
    this._releaseSlot();
  }

  _closedError() {
    return this._closeError || new TunnelError('closed');
  }

  // Resolves with the response at its head; the body then streams.
  async request(method, path, { headers, body, signal } = {}) {
    if (this.state !== 'open') throw this._closedError();
    if (signal?.aborted) throw new TunnelError('aborted');
    await this._takeSlot(signal);
    if (this.state !== 'open') {
      this._releaseSlot();
      throw this._closedError();
    }
    if (signal?.aborted) {
      this._releaseSlot();
      throw new TunnelError('aborted');
    }
    const id = this._nextId++;
    const req = new PendingRequest(this, id);
    this._requests.set(id, req);
    const msg = { t: 'req', id, m: String(method).toUpperCase(), p: path };
    if (headers) {
      msg.h = {};
      const entries = typeof Headers !== 'undefined' && headers instanceof Headers
        ? headers.entries() : Object.entries(headers);
      for (const [k, v] of entries) msg.h[String(k).toLowerCase()] = String(v);
    }
    if (body !== undefined && body !== null) msg.body = typeof body === 'string' ? body : JSON.stringify(body);
    if (signal) {
      const onAbort = () => req.abort();
      signal.addEventListener('abort', onAbort, { once: true });
      req.onDone = () => signal.removeEventListener('abort', onAbort);
    }
    this._sendJSON(msg).catch((e) => req.fail(asTunnelError(e)));
    return req.promise;
  }

  // The decoded JSON reply; a status outside 200 to 299 throws with the
  // reply's error code and message.
  async api(method, path, body, opts = {}) {
    const headers = { ...(opts.headers || {}) };
    const hasBody = body !== undefined && body !== null;
    if (hasBody) headers['content-type'] = 'application/json';
    const res = await this.request(method, path, { headers, body: hasBody ? body : undefined, signal: opts.signal });
    const text = await res.text();
    let data = null;
    let parsed = true;
    if (text !== '') {
      try {
        data = JSON.parse(text);
      } catch {
        parsed = false;
      }
    }
    if (!res.ok) throw replyError(res.status, parsed ? data : null);
    if (!parsed) throw new TunnelError('protocol', 'reply is not JSON');
    return data;
  }

  _keepAlive() {
    if (this.state !== 'open') return;
    const now = Date.now();
    if (now - this._lastRecv > IDLE_MS) {
      this.close(new TunnelError('closed', 'idle'));
      return;
    }
    if (!this._lastPing || now - this._lastPing >= PING_MS) {
      this._lastPing = now;
      this._sendJSON({ t: 'ping' }).catch(() => {});
    }
  }

  // Closes the socket and, once, ends every waiter and request with error.
  close(error) {
    const err = error === undefined ? new TunnelError('closed') : asTunnelError(error);
    const ws = this._ws;
    if (ws && (ws.readyState === 0 || ws.readyState === 1)) {
      try { ws.close(); } catch { /* closing already */ }
    }
    if (this.state === 'closed') return;
    this.state = 'closed';
    this._closeError = err;
    clearInterval(this._timer);
    this._timer = null;
    this._unsealer?.close();
    this._rejectClosed(err);
    this._connectReject?.(err);
    const waiter = this._handshakeWaiter;
    this._handshakeWaiter = null;
    waiter?.reject(err);
    for (const req of [...this._requests.values()]) req.fail(err);
    const slots = this._slotWaiters;
    this._slotWaiters = [];
    for (const w of slots) {
      if (w.onAbort) w.signal.removeEventListener('abort', w.onAbort);
      w.reject(err);
    }
    this.dispatchEvent(tunnelEvent('close', { error: err }));
  }
}
