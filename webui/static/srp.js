// The page's side of the sign-in: SRP-6a over the 2048-bit group with
// generator 2, SHA-256, the password key (PBKDF2-HMAC-SHA-256 over the NFC
// form of the password), the session keys (HKDF-SHA-256) and the record
// nonces, bit for bit as the server computes them.
//
// A page that is not a secure context (the plain-HTTP LAN web port) has no
// crypto.subtle. There every primitive runs on the vendored noble modules,
// loaded only then; the path is chosen at each call. Randomness is always
// crypto.getRandomValues, which every context has. On that path the session
// keys are raw bytes held in this module's callers, not CryptoKeys.

export const DEFAULT_ITER = 210000;
export const PAD_LEN = 256;

export const N = BigInt(
  '0xac6bdb41324a9a9bf166de5e1389582faf72b6651987ee07fc3192943db56050' +
  'a37329cbb4a099ed8193e0757767a13dd52312ab4b03310dcd7f48a9da04fd50' +
  'e8083969edb767b0cf6095179a163ab3661a05fbd5faaae82918a9962f0b93b8' +
  '55f97993ec975eeaa80d740adbf4ff747359d041d5c33ea71d281e446b14773b' +
  'ca97b43a23fb801676bd207a436c6481f1d2b9078717461a5b9d32e688f87748' +
  '544523b524b0d57d5ea77a2775d2ecfa032cfbdbf52fb3786160279004e57ae6' +
  'af874e7303ce53299ccc041c7bc308d82a5698f3a8d0c38271ae35f8e9dbfbb6' +
  '94b5c803d89f7ae435de236d525f54759b65e372fcd68ef20fa7111f9e4aff73');
export const G = 2n;

const KEY_LABEL = new TextEncoder().encode('pilot-zag-v4');
const utf8 = new TextEncoder();

// ---- encodings

const HEX_RE = /^[0-9a-fA-F]*$/;

export function hexToBytes(hex) {
  const s = String(hex).trim();
  if (s.length % 2 !== 0 || !HEX_RE.test(s)) throw new Error('srp: bad hex');
  const out = new Uint8Array(s.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(s.substr(i * 2, 2), 16);
  return out;
}

export function bytesToHex(bytes) {
  let s = '';
  for (const b of bytes) s += b.toString(16).padStart(2, '0');
  return s;
}

export function bigToHex(x) {
  return x.toString(16);
}

export function hexToBig(hex) {
  const s = String(hex);
  if (s === '' || !HEX_RE.test(s)) throw new Error('srp: bad integer');
  return BigInt('0x' + s);
}

export function bytesToBig(bytes) {
  return bytes.length ? BigInt('0x' + bytesToHex(bytes)) : 0n;
}

// The unsigned big-endian bytes of x, left-filled with zeros to len; a
// longer value keeps every byte.
export function bigToBytes(x, len = 0) {
  let hex = x.toString(16);
  if (hex.length % 2) hex = '0' + hex;
  if (x === 0n) hex = '';
  const minimal = hexToBytes(hex);
  if (minimal.length >= len) return minimal;
  const out = new Uint8Array(len);
  out.set(minimal, len - minimal.length);
  return out;
}

export function pad(x) {
  return bigToBytes(x, PAD_LEN);
}

export function concatBytes(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function randomBytes(n) {
  const out = new Uint8Array(n);
  globalThis.crypto.getRandomValues(out);
  return out;
}

export function modPow(base, exp, mod) {
  let result = 1n;
  let b = ((base % mod) + mod) % mod;
  let e = exp;
  while (e > 0n) {
    if (e & 1n) result = (result * b) % mod;
    b = (b * b) % mod;
    e >>= 1n;
  }
  return result;
}

// ---- primitives on either path

function subtle() {
  return globalThis.crypto?.subtle;
}

let nobleLoad = null;

// The fallback's modules, fetched the first time a call needs them; a
// failed load is tried again at the next call.
export function noble() {
  nobleLoad ??= Promise.all([
    import('./vendor/noble-hashes/sha2.js'),
    import('./vendor/noble-hashes/hmac.js'),
    import('./vendor/noble-hashes/pbkdf2.js'),
    import('./vendor/noble-hashes/hkdf.js'),
    import('./vendor/noble-ciphers/aes.js'),
  ]).then(([sha2, hmac, pbkdf2, hkdf, aes]) => ({
    sha256: sha2.sha256, hmac: hmac.hmac, pbkdf2: pbkdf2.pbkdf2Async, hkdf: hkdf.hkdf, gcm: aes.gcm,
  }), (err) => {
    nobleLoad = null;
    throw err;
  });
  return nobleLoad;
}

// SHA-256 over the concatenation of the parts.
export async function sha256(...parts) {
  const data = concatBytes(...parts);
  const s = subtle();
  if (s) return new Uint8Array(await s.digest('SHA-256', data));
  return (await noble()).sha256(data);
}

async function hkdf32(ikm, info) {
  const s = subtle();
  const infoBytes = utf8.encode(info);
  if (s) {
    const base = await s.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
    const bits = await s.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: KEY_LABEL, info: infoBytes }, base, 256);
    return new Uint8Array(bits);
  }
  const n = await noble();
  return n.hkdf(n.sha256, ikm, KEY_LABEL, infoBytes, 32);
}

// The password key p: 32 bytes. A count of 0 or less means the default.
export async function passwordKey(password, salt, iter) {
  const count = iter > 0 ? iter : DEFAULT_ITER;
  const data = utf8.encode(String(password).normalize('NFC'));
  const saltBytes = typeof salt === 'string' ? hexToBytes(salt) : salt;
  const s = subtle();
  if (s) {
    const base = await s.importKey('raw', data, 'PBKDF2', false, ['deriveBits']);
    const bits = await s.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: saltBytes, iterations: count }, base, 256);
    return new Uint8Array(bits);
  }
  const n = await noble();
  return n.pbkdf2(n.sha256, data, saltBytes, { c: count, dkLen: 32 });
}

let multiplier = null;

// k = H(PAD(N) ‖ PAD(g)), once per page.
export function multiplierK() {
  multiplier ??= sha256(pad(N), pad(G)).then(bytesToBig, (err) => {
    multiplier = null;
    throw err;
  });
  return multiplier;
}

async function privateX(salt, p) {
  return bytesToBig(await sha256(salt, p));
}

// A fresh salt and the verifier of a chosen password, for the password
// route; only these leave the page, with p kept for the key cache.
export async function makeVerifier(password, iter = DEFAULT_ITER) {
  const count = iter > 0 ? iter : DEFAULT_ITER;
  const salt = randomBytes(16);
  const p = await passwordKey(password, salt, count);
  const v = modPow(G, await privateX(salt, p), N);
  return { salt: bytesToHex(salt), verifier: bigToHex(v), iter: count, p };
}

// Equal length and equal bytes, in time that does not depend on where they
// differ.
export function constantTimeEqual(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

export class SrpClient {
  // a: the secret exponent, as bytes or an integer; 32 random bytes when
  // not given (tests give it).
  constructor(a) {
    if (a === undefined) a = randomBytes(32);
    this.a = typeof a === 'bigint' ? a : bytesToBig(a);
    this.A = modPow(G, this.a, N);
    this.K = null;
    this.M1 = null;
    this.M2 = null;
  }

  // Takes the challenge's salt (bytes), the password key and B (an integer
  // or its hex); sets K, M1 and the M2 the server must answer.
  async processKey(salt, p, B) {
    const b = typeof B === 'bigint' ? B : hexToBig(B);
    if (b <= 0n || b % N === 0n) throw new Error('srp: invalid B');
    const padA = pad(this.A);
    const padB = pad(b);
    const u = bytesToBig(await sha256(padA, padB));
    if (u === 0n) throw new Error('srp: invalid u');
    const x = await privateX(salt, p);
    const k = await multiplierK();
    // BigInt's % keeps the dividend's sign: the base is brought into
    // [0, N) before the power.
    const base = (((b - k * modPow(G, x, N)) % N) + N) % N;
    const S = modPow(base, this.a + u * x, N);
    this.K = await sha256(pad(S));
    this.M1 = await sha256(padA, padB, this.K);
    this.M2 = await sha256(padA, this.M1, this.K);
    return this.M1;
  }

  // Whether the server's M2 (hex) is the expected one; bad hex and other
  // lengths are a mismatch.
  verifyM2(hex) {
    if (!this.M2 || typeof hex !== 'string') return false;
    let got;
    try {
      got = hexToBytes(hex);
    } catch {
      return false;
    }
    return constantTimeEqual(got, this.M2);
  }
}

// The two direction keys as bytes: c2s seals what the page sends, s2c
// opens what it receives.
export async function sessionKeyBytes(K) {
  return { c2s: await hkdf32(K, 'c2s'), s2c: await hkdf32(K, 's2c') };
}

// The direction keys for sealing: non-extractable CryptoKeys with Web
// Crypto; raw bytes on the fallback.
export async function sessionKeys(K) {
  const raw = await sessionKeyBytes(K);
  const s = subtle();
  if (!s) return raw;
  const imp = (bytes, use) => s.importKey('raw', bytes, 'AES-GCM', false, [use]);
  return { c2s: await imp(raw.c2s, 'encrypt'), s2c: await imp(raw.s2c, 'decrypt') };
}

// 4 zero bytes, then the counter as u64 big-endian.
export function gcmNonce(counter) {
  const out = new Uint8Array(12);
  // Two 32-bit halves: a BigInt per record costs more than the rest of the
  // nonce, and a counter never passes 2^53.
  const view = new DataView(out.buffer);
  view.setUint32(4, Math.floor(counter / 0x100000000));
  view.setUint32(8, counter >>> 0);
  return out;
}

// AES-256-GCM with the record's counter as nonce and no associated data;
// the tag follows the ciphertext.
export async function seal(key, counter, plain) {
  if (key instanceof Uint8Array) return (await noble()).gcm(key, gcmNonce(counter)).encrypt(plain);
  const out = await subtle().encrypt({ name: 'AES-GCM', iv: gcmNonce(counter) }, key, plain);
  return new Uint8Array(out);
}

// Fails when the record does not authenticate under this key and counter.
export async function open(key, counter, sealed) {
  if (key instanceof Uint8Array) return (await noble()).gcm(key, gcmNonce(counter)).decrypt(sealed);
  const out = await subtle().decrypt({ name: 'AES-GCM', iv: gcmNonce(counter) }, key, sealed);
  return new Uint8Array(out);
}
