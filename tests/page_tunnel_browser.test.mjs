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
import { after, before, describe, test } from 'node:test';

import { API_PORT, HomeRig, SERVER_IP, WEB_PORT, canRun, driver, wsOf } from './server_netns.mjs';

const rig = new HomeRig();
let browserLocal;
let browserHome;
let wrongProofs = 0;

before(async () => {
  if (!canRun) return;
  await rig.start();
  // The server's certificate is its own; the context's ignoreHTTPSErrors
  // does not reach the browser's WebSocket connections.
  [browserLocal, browserHome] = await Promise.all([rig.browser('server'), rig.browser('home', ['--ignore-certificate-errors'])]);
});

after(async () => {
  if (!canRun) return;
  if (process.env.TUNNEL_TEST_LOG) process.stderr.write(rig.log);
  await rig.stop();
});

const accessCode = (renew) => rig.accessCode(renew);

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

      // A sealed body arrives whole, twice over, with the records opened by
      // a worker of the tunnel module once it has started.
      const rec = rig.addRecording(`sealed${secure ? 's' : 'p'}`, 2 << 20);
      const sums = await page.evaluate(async ({ url, code, path }) => {
        const { Tunnel } = await import('/web/tunnel.js');
        const srp = await import('/web/srp.js');
        const t = new Tunnel(url);
        await t.open({ mode: 'srp', credential: (c) => srp.passwordKey(code, c.salt, c.iter) });
        window.sealedTunnel = t;
        const out = [];
        for (let i = 0; i < 2; i++) {
          const body = await (await t.request('GET', path)).arrayBuffer();
          out.push(srp.bytesToHex(await srp.sha256(new Uint8Array(body))));
        }
        return out;
      }, { url: wsOf(origin), code, path: `/api/recordings/${rec.id}/media` });
      assert.deepEqual(sums, [rec.sha256, rec.sha256]);
      assert.ok(page.workers().some((w) => w.url() === `${origin}/web/tunnel.js`), page.workers().map((w) => w.url()).join());
      await page.evaluate(() => window.sealedTunnel.close());
      assert.deepEqual(violations, []);
      await context.close();
    });
  }

  test('"stay signed in" keeps only derived keys, survives a reload and goes with a new access code', async () => {
    const origin = `https://${SERVER_IP}:${API_PORT}`;
    const { code } = accessCode();
    const { context, page } = await driver(browserHome, origin);
    const connect = (pending) => page.evaluate(async ({ url, pending }) => {
      const { Auth, Server } = await import('/web/server.js');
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

  test('a 5 MiB finished recording streams byte for byte under credit, and a cancel stops it', async () => {
    const rec = rig.addRecording('r5mib', 5 << 20);
    const origin = `http://127.0.0.1:${WEB_PORT}`;
    const { context, page, frames } = await driver(browserLocal, origin);
    const got = await page.evaluate(async ({ url, path }) => {
      const { Tunnel } = await import('/web/tunnel.js');
      const t = new Tunnel(url);
      await t.open({ mode: 'local' });
      const whole = await t.request('GET', path);
      const body = new Uint8Array(await whole.arrayBuffer());
      const sum = [...new Uint8Array(await crypto.subtle.digest('SHA-256', body))]
        .map((b) => b.toString(16).padStart(2, '0')).join('');
      const part = await t.request('GET', path);
      const reader = part.stream().getReader();
      let read = 0;
      while (read < 300 * 1024) read += (await reader.read()).value.length;
      part.cancel();
      const after = await reader.read();
      // Long enough for anything the server still had under way.
      await new Promise((r) => setTimeout(r, 500));
      const next = await t.api('GET', '/api/state');
      t.close();
      return {
        status: whole.status, type: whole.header('content-type'), length: body.length, sum,
        read, afterDone: after.done, state: typeof next.now,
      };
    }, { url: wsOf(origin), path: `/api/recordings/${rec.id}/media` });
    assert.deepEqual(got, {
      status: 200, type: 'video/mp2t', length: 5 << 20, sum: rec.sha256,
      read: got.read, afterDone: true, state: 'number',
    });
    const sent = frames.filter((f) => f.dir === 'sent' && !f.payload.subarray(0, 4).equals(Buffer.from('LRMW')))
      .map((f) => f.payload.subarray(4));
    const json = sent.filter((p) => p[0] === 1).map((p) => JSON.parse(p.subarray(1)));
    const credits = (id) => json.filter((m) => m.t === 'credit' && m.id === id);
    // One credit per 256 KiB read; none once the server had sent it all.
    assert.ok(credits(1).length >= 16 && credits(1).length <= 20, `${credits(1).length} credits`);
    assert.ok(credits(1).every((m) => m.n === 262144));
    assert.deepEqual(credits(2).map((m) => m.n), [262144]);
    const cancels = sent.filter((p) => p[0] === 4);
    assert.deepEqual(cancels.map((p) => [p.length, p.readUInt32BE(1)]), [[5, 2]]);
    // The cancelled stream got no end, and no more than its window of data.
    const received = frames.filter((f) => f.dir === 'received').map((f) => f.payload);
    const of2 = (type) => received.filter((p) => p.length >= 9 && p[4] === type && p.readUInt32BE(5) === 2);
    assert.equal(of2(3).length, 0);
    const data2 = of2(2).reduce((n, p) => n + p.length - 9, 0);
    // Each message from the server is one whole record, which the page reads
    // where it lies.
    assert.deepEqual(received.filter((p) => p.length < 4 || p.readUInt32BE(0) !== p.length - 4).map((p) => p.length), []);
    assert.ok(data2 <= (1 << 20) + 262144, `${data2} bytes of the cancelled stream`);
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
    assert.match(rig.log, /wrong password \(code session\) from .* — locked for 15 min/);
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
