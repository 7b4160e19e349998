// An in-memory WebSocket and tunnel server of our own for the page's tunnel
// tests: it runs the server's side of the handshake (local mode, or SRP
// with a verifier), seals and opens records with node:crypto, and delivers
// what it sends whole, a byte at a time, or several records joined in one
// message. Tests script the rest through its hooks.
import { createCipheriv, createDecipheriv, hkdfSync } from 'node:crypto';

import { PAGE_STAGE } from './page_stage.mjs';

const srp = await import(`${PAGE_STAGE}/srp.js`);
const { N, G, pad, modPow, sha256, bytesToBig, hexToBig, bigToHex, bytesToHex } = srp;

const MAGIC = Buffer.from('LRMW\x01', 'latin1');
const enc = new TextEncoder();

function nonce(ctr) {
  const n = Buffer.alloc(12);
  n.writeBigUInt64BE(BigInt(ctr), 4);
  return n;
}

export function sealWith(key, ctr, plain) {
  const c = createCipheriv('aes-256-gcm', key, nonce(ctr));
  return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
}

function openWith(key, ctr, sealed) {
  const d = createDecipheriv('aes-256-gcm', key, nonce(ctr));
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
}

export function frame(payload) {
  const h = Buffer.alloc(4);
  h.writeUInt32BE(payload.length);
  return Buffer.concat([h, Buffer.from(payload)]);
}

export function json(obj) {
  return Buffer.concat([Buffer.from([1]), Buffer.from(JSON.stringify(obj))]);
}

export function idMsg(type, id, body = Buffer.alloc(0)) {
  const b = Buffer.alloc(5);
  b[0] = type;
  b.writeUInt32BE(id, 1);
  return Buffer.concat([b, Buffer.from(body)]);
}

// The whole records among what the page sent so far, the magic before the
// first one checked; st keeps {buf, magic} between calls.
export function pageRecords(st, bytes) {
  st.buf = Buffer.concat([st.buf, Buffer.from(bytes)]);
  if (!st.magic) {
    if (st.buf.length < 5) return [];
    if (!st.buf.subarray(0, 5).equals(MAGIC)) throw new Error('bad magic');
    st.buf = st.buf.subarray(5);
    st.magic = true;
  }
  const records = [];
  while (st.buf.length >= 4 && st.buf.length >= 4 + st.buf.readUInt32BE(0)) {
    const len = st.buf.readUInt32BE(0);
    records.push(st.buf.subarray(4, 4 + len));
    st.buf = st.buf.subarray(4 + len);
  }
  return records;
}

// What the page sent after the handshake, decoded.
function decode(msg) {
  if (msg[0] === 1) return { type: 'json', ...JSON.parse(msg.subarray(1).toString()) };
  return { type: msg[0], id: msg.length >= 5 ? msg.readUInt32BE(1) : -1, body: msg.subarray(5) };
}

// Every fake made, so a test's end can drop what it left open.
export const fakes = [];

export class FakeServer {
  // cred: {salt (bytes), v (bigint), iter, kind} for SRP; a challenge,
  // proof or accept reply may be replaced by a hook.
  constructor({ cred = null, deliver = 'whole', local = 'ok' } = {}) {
    this.cred = cred;
    this.deliver = deliver;
    this.local = local;
    this.sockets = [];
    this.accept = (sock) => sock.open();
    this.onChallenge = null;  // (challenge) => challenge to send, or a Buffer record
    this.onOk = null;         // (ok) => ok to send
    this.afterOk = [];        // messages sent with the ok, in one WebSocket message
    this.onMessage = () => {};
    this.received = [];
    this.raw = [];
    this.Socket = makeSocketClass(this);
    fakes.push(this);
  }

  // Drops every socket still open.
  dropAll() {
    for (const sock of this.sockets) sock.drop(1001);
  }

  get socket() {
    return this.sockets[this.sockets.length - 1];
  }

  _connected(sock) {
    sock.srv = { buf: Buffer.alloc(0), magic: false, step: 'hello', c2s: null, s2c: null, rc: 0, sc: 0 };
    this.sockets.push(sock);
    this.accept(sock);
  }

  // Bytes from the page.
  async _fromPage(sock, bytes) {
    this.raw.push(Buffer.from(bytes));
    for (const rec of pageRecords(sock.srv, bytes)) await this._record(sock, rec);
  }

  async _record(sock, rec) {
    const st = sock.srv;
    if (st.step === 'hello') {
      const hello = JSON.parse(rec.toString());
      sock.hello = hello;
      if (hello.mode === 'local') {
        if (this.local === 'ok') {
          st.step = 'open';
          this.sendRaw(sock, [json({ t: 'ok', trusted: true }).subarray(1), ...this.afterOk.map((m) => m)]);
        } else {
          this.sendRaw(sock, [Buffer.from(JSON.stringify(typeof this.local === 'object' ? this.local : { t: 'err', code: this.local }))]);
        }
        return;
      }
      const { salt, v, iter, kind } = this.cred;
      st.A = hexToBig(hello.A);
      st.b = bytesToBig(srp.randomBytes(32));
      const k = await srp.multiplierK();
      st.B = (k * v + modPow(G, st.b, N)) % N;
      st.step = 'proof';
      let challenge = { t: 'srp', s: bytesToHex(salt), B: bigToHex(st.B), iter, kind };
      if (this.onChallenge) challenge = this.onChallenge(challenge);
      this.sendRaw(sock, [Buffer.isBuffer(challenge) ? challenge : Buffer.from(JSON.stringify(challenge))]);
      return;
    }
    if (st.step === 'proof') {
      const proof = JSON.parse(rec.toString());
      const { v } = this.cred;
      const u = bytesToBig(await sha256(pad(st.A), pad(st.B)));
      const S = modPow((st.A * modPow(v, u, N)) % N, st.b, N);
      const K = await sha256(pad(S));
      const M1 = await sha256(pad(st.A), pad(st.B), K);
      if (proof.M1 !== bytesToHex(M1)) {
        this.sendRaw(sock, [Buffer.from(JSON.stringify({ t: 'err', code: 'bad_password' }))]);
        return;
      }
      const M2 = await sha256(pad(st.A), M1, K);
      st.c2s = Buffer.from(hkdfSync('sha256', K, 'pilot-zag-v4', 'c2s', 32));
      st.s2c = Buffer.from(hkdfSync('sha256', K, 'pilot-zag-v4', 's2c', 32));
      st.step = 'open';
      let ok = { t: 'ok', M2: bytesToHex(M2) };
      if (this.onOk) ok = this.onOk(ok);
      this.sendRaw(sock, [Buffer.from(JSON.stringify(ok)), ...this.afterOk.map((m) => sealWith(st.s2c, st.sc++, m))]);
      return;
    }
    let plain = rec;
    if (st.c2s) plain = openWith(st.c2s, st.rc++, rec);
    const msg = decode(plain);
    this.received.push(msg);
    this.onMessage(msg, sock);
  }

  // Sends tunnel messages (sealed after SRP) on the last socket.
  send(...msgs) {
    const sock = this.socket;
    const st = sock.srv;
    this.sendRaw(sock, msgs.map((m) => (st.s2c ? sealWith(st.s2c, st.sc++, m) : m)));
  }

  // Frames the payloads and delivers them as the server's mode says.
  sendRaw(sock, payloads) {
    const bytes = Buffer.concat(payloads.map(frame));
    if (this.deliver === 'bytes') {
      for (const b of bytes) sock.deliver(Buffer.from([b]));
    } else if (this.deliver === 'joined') {
      sock.deliver(bytes);
    } else {
      for (const p of payloads) sock.deliver(frame(p));
    }
  }

  // Messages of one kind the page sent after its handshake.
  sent(filter) {
    return this.received.filter(filter);
  }
}

function makeSocketClass(server) {
  return class FakeSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.binaryType = 'blob';
      this.closedByPage = false;
      queueMicrotask(() => server._connected(this));
    }

    send(data) {
      if (this.readyState !== 1) throw new Error('not open');
      const bytes = new Uint8Array(data);
      // The server reads in order, one message after the other.
      this._chain = (this._chain || Promise.resolve()).then(() => server._fromPage(this, bytes)).catch((e) => {
        this.serverError = e;
      });
    }

    close() {
      if (this.readyState >= 2) return;
      this.closedByPage = true;
      this.readyState = 3;
      queueMicrotask(() => this.onclose?.({ code: 1005 }));
    }

    // The server's side.
    open() {
      this.readyState = 1;
      this.onopen?.({});
    }

    deliver(bytes) {
      if (this.readyState !== 1) return;
      const data = typeof bytes === 'string' ? bytes : bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
      this.onmessage?.({ data });
    }

    drop(code = 1006) {
      if (this.readyState >= 2) return;
      this.readyState = 3;
      this.onclose?.({ code });
    }

    settled() {
      return this._chain || Promise.resolve();
    }
  };
}

// A credential of a known password key, so no test pays for PBKDF2.
export async function knownCredential(vectors, name = 'ascii-iter0', kind = 'password') {
  const c = vectors.cases.find((x) => x.name === name);
  return {
    cred: { salt: Buffer.from(c.salt, 'hex'), v: hexToBig(c.v), iter: 210000, kind },
    p: Uint8Array.from(Buffer.from(c.p, 'hex')),
    saltHex: c.salt,
  };
}

export const bytes = (s) => enc.encode(s);

// The credential of a real password at a low count, so a test can type it.
export async function passwordCredential(password, kind = 'password', iter = 1000) {
  const salt = Buffer.from(srp.randomBytes(16));
  const p = await srp.passwordKey(password, salt, iter);
  const v = modPow(G, bytesToBig(await sha256(salt, p)), N);
  return { cred: { salt, v, iter, kind }, p, saltHex: salt.toString('hex') };
}
