// The page's SRP module against the shared vectors that the C++ server and
// the Python reference also pass, once with Web Crypto and once through the
// fallback that a page outside a secure context takes. The modules come
// from the staged page tree, where the fallback's vendored files sit.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';

import { PAGE_STAGE, withoutSubtle } from './page_stage.mjs';

const srp = await import(`${PAGE_STAGE}/srp.js`);
const V = JSON.parse(readFileSync(new URL('../internal/webtunnel/testdata/srp-vectors.json', import.meta.url)));

const { hexToBytes, bytesToHex, hexToBig, bigToHex } = srp;

for (const path of ['web crypto', 'fallback']) {
  const run = path === 'fallback' ? withoutSubtle : (fn) => fn();

  describe(`SRP on the ${path} path`, () => {
    test('the group, k and PAD(g)', () => run(async () => {
      assert.equal(bigToHex(srp.N), V.N);
      assert.equal(bigToHex(srp.G), V.g);
      assert.equal(bigToHex(await srp.multiplierK()), V.k);
      assert.equal(bytesToHex(srp.pad(srp.G)), V.padG);
      assert.equal(srp.DEFAULT_ITER, V.defaultIter);
    }));

    for (const c of V.cases) {
      test(`case ${c.name}: p, x, A, K, M1, M2 and both keys`, () => run(async () => {
        const salt = hexToBytes(c.salt);
        // The PBKDF2 cases cost a full key derivation each; the others share
        // a key already checked.
        const p = await srp.passwordKey(c.password, salt, c.iter);
        assert.equal(bytesToHex(p), c.p);
        const client = new srp.SrpClient(hexToBig(c.a));
        // A case may send an A of N or more; the client's own is g^a mod N.
        if (c.name !== '257-byte-A') assert.equal(bigToHex(client.A), c.A);
        client.A = hexToBig(c.A);
        const M1 = await client.processKey(salt, p, c.B);
        assert.equal(bytesToHex(client.K), c.K);
        assert.equal(bytesToHex(M1), c.M1);
        assert.equal(bytesToHex(client.M2), c.M2);
        assert.equal(client.verifyM2(c.M2.toUpperCase()), true);
        const keys = await srp.sessionKeyBytes(client.K);
        assert.deepEqual([bytesToHex(keys.c2s), bytesToHex(keys.s2c)], [c.c2s, c.s2c]);
      }));
    }

    test('the verifier of a password key is g^x of the case', () => run(async () => {
      const c = V.cases.find((x) => x.name === 'ascii-iter0');
      const x = srp.bytesToBig(await srp.sha256(hexToBytes(c.salt), hexToBytes(c.p)));
      assert.equal(bigToHex(x), c.x);
      assert.equal(bigToHex(srp.modPow(srp.G, x, srp.N)), c.v);
    }));

    test('a made verifier opens with its own key, under a fresh 16-byte salt', () => run(async () => {
      const made = await srp.makeVerifier('Ärger im Bällebad', 1000);
      assert.equal(made.salt.length, 32);
      assert.equal(made.iter, 1000);
      assert.deepEqual(made.p, await srp.passwordKey('A\u0308rger im Ba\u0308llebad', hexToBytes(made.salt), 1000));
      const x = srp.bytesToBig(await srp.sha256(hexToBytes(made.salt), made.p));
      assert.equal(made.verifier, bigToHex(srp.modPow(srp.G, x, srp.N)));
      assert.notEqual((await srp.makeVerifier('Ärger im Bällebad', 1000)).salt, made.salt);
    }));

    test('B values the client refuses, and one above N it takes', () => run(async () => {
      const c = V.cases.find((x) => x.name === 'ascii-iter0');
      for (const { B, ok } of V.clientB) {
        const client = new srp.SrpClient(hexToBig(c.a));
        const got = await client.processKey(hexToBytes(c.salt), hexToBytes(c.p), B).then(() => true, (e) => e.message);
        assert.equal(got, ok ? true : 'srp: invalid B', B.slice(0, 8));
      }
    }));

    test('nonces of counters past 32 bits keep both halves', () => {
      for (const [ctr, hex] of [[0xffffffff, '0000000000000000ffffffff'], [2 ** 32, '000000000000000100000000'],
        [2 ** 32 + 7, '000000000000000100000007'], [2 ** 53 - 1, '00000000001fffffffffffff']]) {
        assert.equal(bytesToHex(srp.gcmNonce(ctr)), hex, String(ctr));
      }
    });

    test('sealed records: nonces and ciphertexts both ways, and a flipped bit fails', () => run(async () => {
      const keys = await srp.sessionKeys(hexToBytes(V.cases.find((x) => x.name === 'ascii-iter0').K));
      for (const s of V.sealed) {
        assert.equal(bytesToHex(srp.gcmNonce(s.ctr)), s.nonce);
        const plain = hexToBytes(s.plain);
        const sealed = hexToBytes(s.sealed);
        if (s.dir === 'c2s') {
          assert.equal(bytesToHex(await srp.seal(keys.c2s, s.ctr, plain)), s.sealed);
          continue;
        }
        assert.equal(bytesToHex(await srp.open(keys.s2c, s.ctr, sealed)), s.plain);
        const flipped = sealed.slice();
        flipped[flipped.length - 1] ^= 1;
        await assert.rejects(srp.open(keys.s2c, s.ctr, flipped));
        await assert.rejects(srp.open(keys.s2c, s.ctr + 1, sealed));
      }
    }));
  });
}

test('the fallback keys are raw bytes, Web Crypto keys are not extractable', async () => {
  const K = hexToBytes(V.cases[0].K);
  const webKeys = await srp.sessionKeys(K);
  assert.equal(webKeys.c2s.extractable, false);
  assert.deepEqual(webKeys.c2s.usages, ['encrypt']);
  assert.deepEqual(webKeys.s2c.usages, ['decrypt']);
  const raw = await withoutSubtle(() => srp.sessionKeys(K));
  assert.equal(bytesToHex(raw.c2s), V.cases[0].c2s);
});

test('encodings', () => {
  const bad = (fn, message) => assert.throws(fn, { message });
  assert.deepEqual([...hexToBytes(' 0aFf\n')], [10, 255]);
  assert.deepEqual([...hexToBytes('')], []);
  for (const h of ['abc', '0g', '0x00', 'a b']) bad(() => hexToBytes(h), 'srp: bad hex');
  for (const h of ['', 'xyz', '-1', '0x1']) bad(() => hexToBig(h), 'srp: bad integer');
  assert.equal(hexToBig('00FF'), 255n);
  assert.equal(bigToHex(0x0abcn), 'abc');
  assert.equal(srp.bytesToBig(new Uint8Array()), 0n);
  assert.deepEqual([...srp.bigToBytes(0x102n, 4)], [0, 0, 1, 2]);
  assert.deepEqual([...srp.bigToBytes(0x10203n, 2)], [1, 2, 3]);
  assert.deepEqual([...srp.bigToBytes(0n, 0)], []);
  const big = (1n << 2056n) + 5n;
  assert.equal(srp.pad(big).length, 258);
  assert.equal(srp.pad(1n).length, 256);
  assert.equal(srp.modPow(3n, 200n, 1000007n), 3n ** 200n % 1000007n);
  // BigInt's % keeps the sign: a negative base is brought into [0, m).
  assert.equal(srp.modPow(-3n, 3n, 7n), 1n);
  assert.equal(srp.modPow(-7n, 5n, 7n), 0n);
});

test('the fallback loads only the vendored module files the page carries', async () => {
  // Each import below is a file the build copies; a missing one fails the
  // import of its parent.
  const n = await withoutSubtle(() => srp.noble());
  assert.equal(typeof n.gcm, 'function');
  assert.equal(typeof n.pbkdf2, 'function');
});
