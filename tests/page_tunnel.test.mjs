// The page's tunnel client, its credential store and its per-server
// connection logic, in Node against an in-memory socket and tunnel server
// of ours (page_tunnel_fake.mjs) that splits and joins records and can
// misbehave in each way a server or carrier might.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { afterEach, describe, mock, test } from 'node:test';

import { PAGE_STAGE } from './page_stage.mjs';
import { FakeServer, fakes, frame, idMsg, json, knownCredential, passwordCredential } from './page_tunnel_fake.mjs';

const { Tunnel, TunnelError, RecordReader, MAX_RECORD, serveUnsealing } = await import(`${PAGE_STAGE}/tunnel.js`);
const { Auth, Server } = await import(`${PAGE_STAGE}/server.js`);
const V = JSON.parse(readFileSync(new URL('../internal/webtunnel/testdata/srp-vectors.json', import.meta.url)));
const known = await knownCredential(V);

// Lets promise chains, Web Crypto and the fake's reads run until cond holds.
// Web Crypto answers from a thread pool, which a loaded machine can keep
// busy for longer than thousands of turns: the real time bounds it too
// (performance.now, which the tests' mocked clocks leave running).
async function until(cond, what = 'condition') {
  const started = performance.now();
  for (let i = 0; i < 5000 || performance.now() - started < 20000; i++) {
    if (cond()) return;
    await new Promise((r) => setImmediate(r));
  }
  assert.fail(`timed out waiting for ${what}`);
}

async function openTunnel({ mode = 'srp', deliver = 'whole', server } = {}) {
  const srv = server || new FakeServer({ cred: known.cred, deliver });
  const t = new Tunnel('wss://fake/web/ws', { WebSocket: srv.Socket });
  await t.open({ mode, credential: async () => known.p });
  return { srv, t };
}

async function failure(promise) {
  try {
    await promise;
  } catch (e) {
    return { code: e.code, message: e.message };
  }
  return 'resolved';
}

async function readAll(stream) {
  const reader = stream.getReader();
  const parts = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return Buffer.concat(parts);
    parts.push(value);
  }
}

const servers = [];

// Nothing a test opened keeps timers running after it.
afterEach(() => {
  for (const s of servers.splice(0)) s.disconnect();
  for (const f of fakes.splice(0)) f.dropAll();
  mock.timers.reset();
});

describe('RecordReader', () => {
  test('records split at every byte and joined in one chunk come out whole and in order', () => {
    const payloads = [Buffer.alloc(0), Buffer.from('abc'), Buffer.alloc(70000, 7), Buffer.from('z')];
    const wire = Buffer.concat(payloads.map(frame));
    for (const chunking of [1, 3, 4, 5, 4096, wire.length]) {
      const got = [];
      const r = new RecordReader((rec) => got.push(Buffer.from(rec)));
      for (let i = 0; i < wire.length; i += chunking) r.push(wire.subarray(i, i + chunking));
      assert.deepEqual(got, payloads, `chunks of ${chunking}`);
      assert.equal(r.size, 0);
    }
  });

  test('a length of MAX_RECORD waits for its payload; one above is refused at the header', () => {
    const ok = new RecordReader(() => {});
    const header = Buffer.alloc(4);
    header.writeUInt32BE(MAX_RECORD);
    ok.push(header);
    assert.equal(ok.size, 4);
    header.writeUInt32BE(MAX_RECORD + 1);
    const bad = new RecordReader(() => assert.fail('no record'));
    bad.push(header.subarray(0, 3));
    assert.throws(() => bad.push(header.subarray(3)), { code: 'protocol', message: 'record too large' });
  });
});

describe('Tunnel handshake', () => {
  test('local mode sends the magic and the hello in one message and then speaks in the clear', async () => {
    const srv = new FakeServer();
    const t = new Tunnel('ws://fake/web/ws', { WebSocket: srv.Socket });
    await t.open({ mode: 'local' });
    assert.equal(t.trusted, true);
    const first = srv.raw[0];
    assert.equal(first.subarray(0, 5).toString('latin1'), 'LRMW\x01');
    assert.deepEqual(JSON.parse(first.subarray(9).toString()), { t: 'hello', v: 1, mode: 'local' });
    assert.equal(first.readUInt32BE(5), first.length - 9);
    const res = t.request('get', '/api/state');
    await until(() => srv.received.length === 1);
    assert.deepEqual(srv.received[0], { type: 'json', t: 'req', id: 1, m: 'GET', p: '/api/state' });
    srv.send(json({ t: 'res', id: 1, st: 200, h: { 'Content-Type': 'text/plain' } }), idMsg(2, 1, 'hi'), idMsg(3, 1));
    const r = await res;
    assert.equal(r.header('content-type'), 'text/plain');
    assert.equal(await r.text(), 'hi');
    await failure(t.open({ mode: 'local' })).then((f) => assert.deepEqual(f, { code: 'protocol', message: 'tunnel already used' }));
  });

  const localReplies = [
    [{ t: 'ok' }, 'auth_required'],
    [{ t: 'err', code: 'auth_required' }, 'auth_required'],
    [{ t: 'err', code: 'busy' }, 'busy'],
  ];
  for (const [reply, code] of localReplies) {
    test(`local mode answered ${JSON.stringify(reply)} fails "${code}" and closes`, async () => {
      const srv = new FakeServer({ local: reply });
      const t = new Tunnel('ws://fake/web/ws', { WebSocket: srv.Socket });
      assert.equal((await failure(t.open({ mode: 'local' }))).code, code);
      assert.equal(t.state, 'closed');
      assert.equal(srv.socket.closedByPage, true);
    });
  }

  for (const deliver of ['whole', 'bytes', 'joined']) {
    test(`SRP opens a sealed tunnel with records delivered ${deliver}`, async () => {
      const srv = new FakeServer({ cred: known.cred, deliver });
      // A record that comes with the last handshake reply.
      srv.afterOk = [json({ t: 'notice', n: 1 })];
      const t = new Tunnel('wss://fake/web/ws', { WebSocket: srv.Socket });
      const seen = [];
      t.addEventListener('message', (ev) => seen.push(ev.data));
      let asked;
      await t.open({ mode: 'srp', credential: async (c) => { asked = c; return known.p; } });
      assert.deepEqual({ ...asked, salt: [...asked.salt] }, {
        kind: 'password', salt: [...known.cred.salt], saltHex: known.saltHex, iter: 210000,
      });
      assert.deepEqual([t.kind, t.trusted, t.state], ['password', false, 'open']);
      await until(() => seen.length === 1, 'the early record');
      assert.deepEqual(seen, [{ t: 'notice', n: 1 }]);
      // Several requests at once: the server opens them with counters in
      // wire order, so a send out of order would fail there.
      const all = Promise.all([1, 2, 3, 4, 5].map((i) => t.request('POST', `/api/x/${i}`, { body: { i } })));
      await until(() => srv.received.length === 5, 'five requests');
      assert.deepEqual(srv.received.map((m) => m.body), ['{"i":1}', '{"i":2}', '{"i":3}', '{"i":4}', '{"i":5}']);
      for (const m of srv.received) srv.send(json({ t: 'res', id: m.id, st: 201 }), idMsg(2, m.id, `b${m.id}`), idMsg(3, m.id));
      const replies = await all;
      assert.deepEqual(await Promise.all(replies.map((r) => r.text())), ['b1', 'b2', 'b3', 'b4', 'b5']);
      assert.equal(srv.socket.serverError, undefined);
    });
  }

  test('a challenge without kind or iter is a password at 210000 iterations', async () => {
    const srv = new FakeServer({ cred: known.cred });
    srv.onChallenge = ({ t, s, B }) => ({ t, s: s.toUpperCase(), B });
    const t = new Tunnel('wss://fake/web/ws', { WebSocket: srv.Socket });
    let asked;
    await t.open({ credential: async (c) => { asked = c; return known.p; } });
    assert.deepEqual([asked.kind, asked.iter, asked.saltHex, t.kind], ['password', 210000, known.saltHex, 'password']);
  });

  // Each bad reply of the server fails the sign-in and leaves no request
  // sent: the page only ever sent its hello and at most its proof.
  const N = V.N;
  const twoN = (BigInt('0x' + N) * 2n).toString(16);
  const badChallenges = [
    ['not JSON', () => Buffer.from('{"t":"srp",'), 'protocol', 'bad handshake record'],
    ['lacking B', (c) => ({ ...c, B: undefined }), 'protocol', 'unexpected handshake'],
    ['lacking s', (c) => ({ ...c, s: undefined }), 'protocol', 'unexpected handshake'],
    ['of another type', (c) => ({ ...c, t: 'ok' }), 'protocol', 'unexpected handshake'],
    ['with B = 0', (c) => ({ ...c, B: '0' }), 'protocol', 'srp: invalid B'],
    ['with B = N', (c) => ({ ...c, B: N }), 'protocol', 'srp: invalid B'],
    ['with B = 2N', (c) => ({ ...c, B: twoN }), 'protocol', 'srp: invalid B'],
    ['with a B that is not hex', (c) => ({ ...c, B: 'xyz' }), 'protocol', 'srp: bad integer'],
    ['refusing "locked"', () => ({ t: 'err', code: 'locked' }), 'locked', 'locked'],
    ['refusing "no_password"', () => ({ t: 'err', code: 'no_password' }), 'no_password', 'no_password'],
  ];
  for (const [what, change, code, message] of badChallenges) {
    test(`a challenge ${what} fails "${code}"`, async () => {
      const srv = new FakeServer({ cred: known.cred });
      srv.onChallenge = change;
      const t = new Tunnel('wss://fake/web/ws', { WebSocket: srv.Socket });
      assert.deepEqual(await failure(t.open({ credential: async () => known.p })), { code, message });
      assert.equal(t.state, 'closed');
      assert.equal(srv.raw.length, 1);
    });
  }

  const flipBit = (hex) => (parseInt(hex[0], 16) ^ 8).toString(16) + hex.slice(1);
  const badOks = [
    ['one wrong bit', (ok) => ({ ...ok, M2: flipBit(ok.M2) })],
    ['a byte short', (ok) => ({ ...ok, M2: ok.M2.slice(2) })],
    ['a byte long', (ok) => ({ ...ok, M2: ok.M2 + '00' })],
    ['odd hex', (ok) => ({ ...ok, M2: ok.M2.slice(1) })],
    ['none', (ok) => ({ t: ok.t })],
  ];
  for (const [what, change] of badOks) {
    test(`an M2 with ${what} fails "server_auth" and no request is sent`, async () => {
      const srv = new FakeServer({ cred: known.cred });
      srv.onOk = change;
      const t = new Tunnel('wss://fake/web/ws', { WebSocket: srv.Socket });
      assert.deepEqual(await failure(t.open({ credential: async () => known.p })),
        { code: 'server_auth', message: 'server proof mismatch' });
      assert.deepEqual(await failure(t.request('GET', '/api/state')), { code: 'server_auth', message: 'server proof mismatch' });
      await srv.socket.settled();
      assert.equal(srv.raw.length, 2);
      assert.equal(srv.received.length, 0);
    });
  }

  test('a wrong proof answered "bad_password" passes the code on', async () => {
    const srv = new FakeServer({ cred: known.cred });
    const t = new Tunnel('wss://fake/web/ws', { WebSocket: srv.Socket });
    const wrong = known.p.slice();
    wrong[0] ^= 1;
    assert.equal((await failure(t.open({ credential: async () => wrong }))).code, 'bad_password');
  });

  test('without a credential function the challenge fails "auth_required"', async () => {
    const srv = new FakeServer({ cred: known.cred });
    const t = new Tunnel('wss://fake/web/ws', { WebSocket: srv.Socket });
    assert.equal((await failure(t.open({ mode: 'srp' }))).code, 'auth_required');
  });

  test('the socket closing while the challenge waits for the user fails with the close', async () => {
    const srv = new FakeServer({ cred: known.cred });
    const t = new Tunnel('wss://fake/web/ws', { WebSocket: srv.Socket });
    let asked = false;
    const opening = t.open({ credential: () => { asked = true; return new Promise(() => {}); } });
    await until(() => asked, 'the challenge');
    srv.socket.drop(1001);
    assert.deepEqual(await failure(opening), { code: 'closed', message: 'closed 1001' });
  });

  test('time-outs: no open in 15 s is "offline", no reply in 30 s is "timeout"', async () => {
    mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'] });
    const stalled = new FakeServer();
    stalled.accept = () => {};
    const a = new Tunnel('ws://fake/web/ws', { WebSocket: stalled.Socket });
    const opening = failure(a.open({ mode: 'local' }));
    await until(() => stalled.sockets.length === 1);
    mock.timers.tick(14999);
    assert.equal(a.state, 'connecting');
    mock.timers.tick(1);
    assert.deepEqual(await opening, { code: 'offline', message: 'connect timeout' });

    const silent = new FakeServer({ cred: known.cred });
    silent.onChallenge = () => { silent.stalled = true; return Buffer.alloc(0); };
    silent.sendRaw = () => {};
    const b = new Tunnel('wss://fake/web/ws', { WebSocket: silent.Socket });
    const handshake = failure(b.open({ credential: async () => known.p }));
    await until(() => silent.stalled, 'the hello');
    mock.timers.tick(30000);
    assert.deepEqual(await handshake, { code: 'timeout', message: 'no handshake reply' });

    const refused = new FakeServer();
    refused.accept = (sock) => sock.drop(1006);
    const c = new Tunnel('ws://fake/web/ws', { WebSocket: refused.Socket });
    assert.deepEqual(await failure(c.open({ mode: 'local' })), { code: 'offline', message: 'closed 1006' });
  });
});

describe('Tunnel messages', () => {
  test('bad and stray input is ignored, and the tunnel goes on', async () => {
    const { srv, t } = await openTunnel({ mode: 'local' });
    const events = [];
    t.addEventListener('message', (ev) => events.push(ev.data));
    const pending = t.request('GET', '/a');
    await until(() => srv.received.length === 1);
    srv.send(
      Buffer.alloc(0), // empty
      Buffer.from([1, 0x7b]), // JSON that does not parse
      idMsg(2, 99, 'stray'), // data for an id that is not open
      idMsg(3, 99), // end for an id that is not open
      Buffer.from([2, 0, 0]), // too short to name an id
      idMsg(9, 1, 'x'), // unknown type
      json({ t: 'pong' }),
      json({ t: 'err', id: 42, code: 'x' }), // error for no open request: an event
      json({ t: 'hello-there' }),
      json({ t: 'res', id: 1 }), // without st
      idMsg(2, 1, 'body'),
      json({ t: 'res', id: 1, st: 200 }), // a second head changes nothing
      idMsg(3, 1),
    );
    const r = await pending;
    assert.deepEqual([r.status, r.ok, await r.text()], [0, false, 'body']);
    assert.deepEqual(events, [{ t: 'err', id: 42, code: 'x' }, { t: 'hello-there' }]);
    // A text WebSocket message is read as UTF-8 bytes.
    srv.socket.deliver(frame(json({ t: 'ping' })).toString('latin1'));
    await until(() => srv.received.some((m) => m.t === 'pong'), 'the pong');
    assert.equal(t.state, 'open');
  });

  test('"end" before "res" fails the request "protocol"; "err" fails it with its code', async () => {
    const { srv, t } = await openTunnel({ mode: 'srp' });
    const a = t.request('GET', '/a');
    const b = t.request('GET', '/b');
    await until(() => srv.received.length === 2);
    srv.send(idMsg(3, 1), json({ t: 'err', id: 2, code: 'busy', message: 'too busy' }));
    assert.deepEqual(await failure(a), { code: 'protocol', message: 'end without response' });
    assert.deepEqual(await failure(b), { code: 'busy', message: 'too busy' });
    assert.equal(t.state, 'open');
  });

  test('a record one byte above the limit closes the tunnel "protocol"; the limit itself passes', async () => {
    const { srv, t } = await openTunnel({ mode: 'local' });
    const req = t.request('GET', '/big');
    await until(() => srv.received.length === 1);
    const body = Buffer.alloc(MAX_RECORD - 5, 1);
    srv.send(json({ t: 'res', id: 1, st: 200 }), idMsg(2, 1, body), idMsg(3, 1));
    assert.equal((await (await req).arrayBuffer()).byteLength, body.length);
    const open = t.request('GET', '/next');
    const closed = new Promise((r) => t.addEventListener('close', (ev) => r(ev.error)));
    const header = Buffer.alloc(4);
    header.writeUInt32BE(MAX_RECORD + 1);
    srv.socket.deliver(header);
    const err = await closed;
    assert.deepEqual([err.code, err.message], ['protocol', 'record too large']);
    assert.equal((await failure(open)).code, 'protocol');
  });

  test('a sealed record that does not open closes the tunnel "protocol"', async () => {
    const { srv, t } = await openTunnel({ mode: 'srp' });
    const req = t.request('GET', '/a');
    await until(() => srv.received.length === 1);
    srv.sendRaw(srv.socket, [Buffer.alloc(40, 3)]);
    assert.deepEqual(await failure(req), { code: 'protocol', message: 'decrypt failed' });
    assert.equal(t.state, 'closed');
  });

  // A browser's worker in the same thread: messages are cloned, and what is
  // listed for transfer is moved (detached here), as between threads.
  class FakeWorker {
    static made = [];
    constructor(url, options) {
      this.options = options;
      this.records = 0;
      this.scope = { postMessage: (m, transfer) => this._deliver(this, structuredClone(m, { transfer })) };
      serveUnsealing(this.scope);
      FakeWorker.made.push(this);
    }

    postMessage(m, transfer) {
      if (m.counter !== undefined) this.records++;
      this._deliver(this.scope, structuredClone(m, { transfer }));
    }

    // ready: the page has had the worker's first answer.
    _deliver(to, data) {
      setImmediate(() => {
        if (this.terminated) return;
        to.onmessage?.({ data });
        if (to === this && data.counter === undefined) this.ready = true;
      });
    }

    terminate() {
      this.terminated = true;
    }
  }

  async function withWorkers(fn) {
    FakeWorker.made = [];
    globalThis.Worker = FakeWorker;
    try {
      await fn();
    } finally {
      delete globalThis.Worker;
    }
  }

  for (const deliver of ['whole', 'joined', 'bytes']) {
    test(`records delivered ${deliver} open in the worker and arrive whole; closing stops it`, () => withWorkers(async () => {
      const { srv, t } = await openTunnel({ mode: 'srp', deliver });
      const [w] = FakeWorker.made;
      assert.equal(w.options.name, 'luram-unseal');
      await until(() => w.ready, 'the worker');
      const req = t.request('GET', '/api/recordings/r1/media');
      await until(() => srv.received.length === 1);
      // Data records of several sizes; joined, they share one message.
      const sizes = [1, 300, 70000, 5, 16];
      srv.send(json({ t: 'res', id: 1, st: 200 }), ...sizes.map((n, i) => idMsg(2, 1, Buffer.alloc(n, i + 1))), idMsg(3, 1));
      const body = await readAll((await req).stream());
      assert.deepEqual(body, Buffer.concat(sizes.map((n, i) => Buffer.alloc(n, i + 1))));
      assert.ok(w.records >= sizes.length + 2, `${w.records} records in the worker`);
      t.close();
      assert.equal(w.terminated, true);
    }));
  }

  test('a worker that fails ends the tunnel "protocol" and its request with it', () => withWorkers(async () => {
    const { srv, t } = await openTunnel({ mode: 'srp' });
    const [w] = FakeWorker.made;
    await until(() => w.ready, 'the worker');
    const req = t.request('GET', '/a');
    await until(() => srv.received.length === 1);
    w.scope.onmessage = () => {};
    srv.send(json({ t: 'res', id: 1, st: 200 }));
    await until(() => w.records === 1);
    w.onerror();
    assert.deepEqual(await failure(req), { code: 'protocol', message: 'decrypt failed' });
    assert.deepEqual([t.state, w.terminated], ['closed', true]);
  }));

  test('a 5 MiB body read to the end returns credit after every 256 KiB and never stalls', async () => {
    const { srv, t } = await openTunnel({ mode: 'srp' });
    const total = 5 << 20;
    const chunk = 64 << 10;
    let credit = 1 << 20;
    let sent = 0;
    const pump = () => {
      while (credit >= chunk && sent < total) {
        srv.send(idMsg(2, 1, Buffer.alloc(chunk, sent / chunk)));
        sent += chunk;
        credit -= chunk;
      }
      if (sent === total && !srv.ended) {
        srv.ended = true;
        srv.send(idMsg(3, 1));
      }
    };
    srv.onMessage = (m) => {
      if (m.t === 'req') {
        srv.send(json({ t: 'res', id: m.id, st: 200 }));
        pump();
      }
      if (m.t === 'credit') {
        credit += m.n;
        pump();
      }
    };
    const r = await t.request('GET', '/api/recordings/r1/media');
    const body = await readAll(r.stream());
    assert.equal(body.length, total);
    for (let i = 0; i < total; i += chunk) assert.equal(body[i], i / chunk);
    const credits = srv.sent((m) => m.t === 'credit');
    // The server has all 5 MiB out once 4 MiB came back; what the page reads
    // after the end returns nothing.
    assert.ok(credits.length >= 16 && credits.length <= 20, `${credits.length} credits`);
    assert.ok(credits.every((m) => m.n === 262144));
    assert.ok(credits.every((m) => m.id === 1));
  });

  test('a body that ended before it was read returns no credit', async () => {
    // In the clear the end is known as soon as it arrives.
    const { srv, t } = await openTunnel({ mode: 'local' });
    const req = t.request('GET', '/api/recordings/r1/media');
    await until(() => srv.received.length === 1);
    const chunks = Array.from({ length: 12 }, (_, i) => idMsg(2, 1, Buffer.alloc(65536, i)));
    srv.send(json({ t: 'res', id: 1, st: 200 }), ...chunks, idMsg(3, 1));
    const body = Buffer.from(await (await req).arrayBuffer());
    assert.equal(body.length, 12 * 65536);
    await t._sendJSON({ t: 'marker' });
    await until(() => srv.received.some((m) => m.t === 'marker'));
    assert.deepEqual(srv.sent((m) => m.t === 'credit'), []);
  });

  test('cancelling mid-stream sends one cancel and drops later data; cancelling after the end sends none', async () => {
    const { srv, t } = await openTunnel({ mode: 'srp' });
    const a = t.request('GET', '/a');
    const b = t.request('GET', '/b');
    await until(() => srv.received.length === 2);
    srv.send(json({ t: 'res', id: 1, st: 200 }), idMsg(2, 1, 'first'));
    srv.send(json({ t: 'res', id: 2, st: 200 }), idMsg(2, 2, 'all'), idMsg(3, 2));
    const ra = await a;
    const reader = ra.stream().getReader();
    assert.equal(Buffer.from((await reader.read()).value).toString(), 'first');
    const next = reader.read();
    ra.cancel();
    ra.cancel();
    assert.deepEqual(await next, { done: true, value: undefined });
    srv.send(idMsg(2, 1, 'late'), idMsg(3, 1));
    const rb = await b;
    assert.equal(await rb.text(), 'all');
    rb.cancel();
    await t._sendJSON({ t: 'marker' });
    await until(() => srv.received.some((m) => m.t === 'marker'));
    assert.deepEqual(srv.sent((m) => m.type === 4).map((m) => m.id), [1]);
  });

  test('with 16 requests open the 17th waits; aborted while waiting it fails and sends nothing', async () => {
    const { srv, t } = await openTunnel({ mode: 'srp' });
    const open = Array.from({ length: 16 }, (_, i) => t.request('GET', `/r/${i + 1}`));
    for (const p of open) p.catch(() => {});
    const aborter = new AbortController();
    const seventeenth = t.request('GET', '/aborted', { signal: aborter.signal });
    const eighteenth = t.request('GET', '/waits');
    await until(() => srv.received.length === 16);
    aborter.abort();
    assert.deepEqual(await failure(seventeenth), { code: 'aborted', message: 'aborted' });
    srv.send(json({ t: 'res', id: 3, st: 204 }), idMsg(3, 3));
    await open[2];
    await until(() => srv.received.length === 17, 'the waiting request');
    assert.deepEqual(srv.received.map((m) => m.p).slice(16), ['/waits']);
    assert.equal(srv.received[16].id, 17);
    // An abort after the head cancels the request.
    const controller = new AbortController();
    srv.send(json({ t: 'res', id: 17, st: 200 }), idMsg(2, 17, 'x'));
    const r17 = await eighteenth;
    const late = t.request('GET', '/signal', { signal: controller.signal });
    srv.send(json({ t: 'res', id: 1, st: 204 }), idMsg(3, 1));
    await until(() => srv.received.length === 18);
    srv.send(json({ t: 'res', id: 18, st: 200 }));
    const r18 = await late;
    controller.abort();
    assert.deepEqual(await failure(r18.text()), { code: 'aborted', message: 'aborted' });
    await until(() => srv.sent((m) => m.type === 4).length === 1);
    assert.equal(srv.sent((m) => m.type === 4)[0].id, 18);
    assert.equal(r17.status, 200);
    assert.equal(await failure(t.request('GET', '/x', { signal: controller.signal })).then((f) => f.code), 'aborted');
  });

  test('closing fails open requests, waiters and later sends with the close error, once', async () => {
    const { srv, t } = await openTunnel({ mode: 'srp' });
    const open = Array.from({ length: 17 }, (_, i) => t.request('GET', `/r/${i}`));
    await until(() => srv.received.length === 16);
    let closes = 0;
    t.addEventListener('close', () => closes++);
    srv.socket.drop(1011);
    const results = await Promise.all(open.map(failure));
    assert.ok(results.every((f) => f.code === 'closed' && f.message === 'closed 1011'), JSON.stringify(results[16]));
    t.close(new TunnelError('other'));
    assert.equal(closes, 1);
    assert.equal((await failure(t.request('GET', '/later'))).message, 'closed 1011');
    assert.equal((await failure(t._sendJSON({ t: 'ping' }))).message, 'closed 1011');
  });

  test('keep-alive: a ping every 25 s, pongs to the server, and 90 s of silence closes "idle"', async () => {
    mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'] });
    const { srv, t } = await openTunnel({ mode: 'local' });
    const pings = () => srv.sent((m) => m.t === 'ping').length;
    mock.timers.tick(5000);
    await until(() => pings() === 1, 'the first ping');
    mock.timers.tick(20000);
    await srv.socket.settled();
    assert.equal(pings(), 1);
    mock.timers.tick(5000);
    await until(() => pings() === 2, 'the second ping');
    srv.send(json({ t: 'ping' }));
    await until(() => srv.sent((m) => m.t === 'pong').length === 1, 'the pong');
    // The server's ping at 30 s was the last thing heard.
    mock.timers.tick(90000);
    assert.equal(t.state, 'open');
    mock.timers.tick(5000);
    assert.equal(t.state, 'closed');
    assert.deepEqual([t._closeError.code, t._closeError.message], ['closed', 'idle']);
  });

  test('api: JSON replies, error objects, bare statuses and a content-type with a body', async () => {
    const { srv, t } = await openTunnel({ mode: 'local' });
    const replies = [
      [200, '{"a":1}', { ok: { a: 1 } }],
      [204, '', { ok: null }],
      [409, '{"error":{"code":"bad_version","message":"stale"}}', { code: 'bad_version', message: 'stale', status: 409 }],
      [502, 'gateway', { code: 'http_502', message: 'HTTP 502', status: 502 }],
      [200, 'not json', { code: 'protocol', message: 'reply is not JSON' }],
    ];
    srv.onMessage = (m) => {
      const [st, body] = replies[m.id - 1];
      srv.send(json({ t: 'res', id: m.id, st }), idMsg(2, m.id, body), idMsg(3, m.id));
    };
    for (const [, , want] of replies) {
      const got = await t.api('POST', '/api/password', { v: 1 }, { headers: { 'Accept-Language': 'de' } })
        .then((ok) => ({ ok }), (e) => ({ code: e.code, message: e.message, ...('status' in e ? { status: e.status } : {}) }));
      assert.deepEqual(got, want.ok !== undefined ? { ok: want.ok } : want);
    }
    assert.deepEqual(srv.received[0].h, { 'accept-language': 'de', 'content-type': 'application/json' });
    assert.equal(srv.received[0].body, '{"v":1}');
  });
});

// A Map-backed stand-in for the browser's storages.
class MemoryStorage {
  constructor(entries = {}) { this.map = new Map(Object.entries(entries)); }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
}

const DAY = 86400000;
const NOW = Date.UTC(2026, 5, 1);
const KEY_HEX = 'ab'.repeat(32);

describe('Auth', () => {
  const cases = [
    ['a valid value', { v: 2, exp: NOW + DAY, keys: { 's:1': KEY_HEX } }, ['s:1'], true],
    ['an expired value', { v: 2, exp: NOW, keys: { 's:1': KEY_HEX } }, [], false],
    ['a non-numeric expiry', { v: 2, exp: String(NOW + DAY), keys: { 's:1': KEY_HEX } }, [], false],
    ['bad hex among good keys', { v: 2, exp: NOW + DAY, keys: { 'a:1': 'zz'.repeat(32), 'b:1': KEY_HEX, 'c:1': 'ab' } }, ['b:1'], true],
    ['another form', { v: 3, exp: NOW + DAY, keys: { 's:1': KEY_HEX } }, [], 'kept'],
    ['text that is not JSON', '{"v":2,', [], 'kept'],
  ];
  for (const [what, stored, keys, after] of cases) {
    test(`load of ${what}`, () => {
      const text = typeof stored === 'string' ? stored : JSON.stringify(stored);
      const local = new MemoryStorage({ 'luram.web.p.abcdefghijklmnop': text });
      const auth = new Auth('abcdefghijklmnop', { local, session: new MemoryStorage(), now: () => NOW });
      auth.load();
      assert.deepEqual([...auth.pCache.keys()], keys);
      const value = local.getItem(auth.storeKey());
      if (after === true) {
        // Rewritten with the expiry 30 days from this load.
        assert.deepEqual(JSON.parse(value), { v: 2, exp: NOW + 30 * DAY, keys: Object.fromEntries(keys.map((k) => [k, KEY_HEX])) });
        assert.equal(auth.stay, true);
      } else if (after === 'kept') {
        assert.equal(value, text);
        assert.equal(auth.stay, false);
      } else {
        assert.equal(value, null);
      }
    });
  }

  test('the session-storage form is moved once into local storage', () => {
    const local = new MemoryStorage();
    const session = new MemoryStorage({ 'luram.web.p.local': JSON.stringify({ 'aa:210000': KEY_HEX }) });
    const auth = new Auth('', { local, session, now: () => NOW });
    auth.load();
    assert.equal(session.getItem('luram.web.p.local'), null);
    assert.deepEqual(JSON.parse(local.getItem('luram.web.p.local')), { v: 2, exp: NOW + 30 * DAY, keys: { 'aa:210000': KEY_HEX } });
    assert.deepEqual([...auth.pCache.get('aa:210000')], Array(32).fill(0xab));
  });

  test('persist with stay off, clear, and storages that throw', () => {
    const local = new MemoryStorage();
    const auth = new Auth('', { local, session: new MemoryStorage(), now: () => NOW });
    auth.pCache.set(auth.key('AB', 5), new Uint8Array(32));
    auth.stay = true;
    auth.persist();
    assert.deepEqual(Object.keys(JSON.parse(local.getItem('luram.web.p.local')).keys), ['ab:5']);
    auth.stay = false;
    auth.persist();
    assert.equal(local.getItem('luram.web.p.local'), null);
    auth.pending = 'code';
    auth.clear();
    assert.deepEqual([auth.pCache.size, auth.pending], [0, null]);
    const broken = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('full'); }, removeItem() { throw new Error('denied'); } };
    const b = new Auth('', { local: broken, session: broken });
    b.load();
    b.stay = true;
    b.persist();
    b.clear();
  });
});

// A page Server against the fake: local mode unless refused, then SRP.
function pageServer(srv, { local = true, auth, page = {} } = {}) {
  const a = auth || new Auth('', { local: new MemoryStorage(), session: new MemoryStorage() });
  const s = new Server({ id: 'local', url: 'ws://fake/web/ws', page: { auth: a, local, ...page }, WebSocket: srv.Socket });
  servers.push(s);
  return s;
}

function stateReplies(srv, state = { now: 1000, session: { kind: 'code' } }) {
  srv.onMessage = (m) => {
    if (m.t !== 'req') return;
    srv.asked = [...(srv.asked || []), m];
    srv.send(json({ t: 'res', id: m.id, st: 200 }), idMsg(2, m.id, JSON.stringify(state)), idMsg(3, m.id));
  };
}

describe('page Server', () => {
  test('a refused local hello is followed by SRP on a new socket, and local mode is not tried again', async () => {
    const srv = new FakeServer({ cred: { ...known.cred, kind: 'code' }, local: 'auth_required' });
    stateReplies(srv);
    const auth = new Auth('', { local: new MemoryStorage(), session: new MemoryStorage() });
    auth.pCache.set(auth.key(known.saltHex, 210000), known.p);
    const s = pageServer(srv, { auth });
    await s.connect();
    assert.deepEqual([s.status, s.kind, s.localRefused, s.isOnline, s.canManage], ['online', 'code', true, true, true]);
    assert.deepEqual(srv.sockets.map((x) => x.hello.mode), ['local', 'srp']);
    assert.equal(srv.asked[0].h['accept-language'], 'en');
    globalThis.navigator = { language: 'pt-BR' };
    try {
      await s.api('GET', '/api/channels?q=news');
    } finally {
      delete globalThis.navigator;
    }
    assert.deepEqual([srv.asked[1].p, srv.asked[1].h], ['/api/channels?q=news', { 'accept-language': 'pt-BR' }]);
    assert.ok(Math.abs(s.now() - 1000) < 5);
    s.disconnect();
    await s.connect();
    assert.deepEqual(srv.sockets.map((x) => x.hello.mode), ['local', 'srp', 'srp']);
    assert.equal((await failure(pageServer(srv).api('GET', '/api/state'))).code, 'offline');
  });

  for (const [typed, result] of [['ABCD-EFGH', 'online'], ['ABCD-EFGX', 'error']]) {
    test(`a typed code ${typed} waits for the user, then is ${result === 'online' ? 'remembered' : 'dropped'}`, async () => {
      const code = await passwordCredential('ABCD-EFGH', 'code');
      const srv = new FakeServer({ cred: code.cred });
      stateReplies(srv, { now: 5, session: { kind: 'code' } });
      const local = new MemoryStorage();
      const auth = new Auth('', { local, session: new MemoryStorage() });
      auth.stay = true;
      const s = pageServer(srv, { local: false, auth });
      const attempt = s.connect();
      await until(() => s.status === 'auth', 'the question to the user');
      assert.equal(s.awaitingUser, true);
      auth.release(typed);
      await attempt;
      const key = `${code.saltHex}:1000`;
      if (result === 'online') {
        assert.deepEqual([s.status, s.kind, s.authKind, s.candidate], ['online', 'code', 'code', null]);
        assert.deepEqual(auth.pCache.get(key), code.p);
        assert.deepEqual(Object.keys(JSON.parse(local.getItem('luram.web.p.local')).keys), [key]);
      } else {
        assert.deepEqual([s.status, s.error, s.candidate, auth.pCache.size], ['error', 'bad_password', null, 0]);
        assert.equal(local.getItem('luram.web.p.local'), null);
      }
    });
  }

  test('a remembered key refused "bad_password" is deleted and the retry asks the user', async () => {
    mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'] });
    const srv = new FakeServer({ cred: known.cred });
    const local = new MemoryStorage();
    const auth = new Auth('', { local, session: new MemoryStorage(), now: () => NOW });
    const key = auth.key(known.saltHex, 210000);
    const wrong = known.p.slice();
    wrong[5] ^= 1;
    auth.pCache.set(key, wrong);
    auth.pCache.set('other:1', known.p);
    auth.stay = true;
    const s = pageServer(srv, { local: false, auth });
    await s.connect();
    assert.deepEqual([s.status, s.error, auth.pCache.has(key)], ['offline', 'bad_password', false]);
    assert.deepEqual(Object.keys(JSON.parse(local.getItem('luram.web.p.local')).keys), ['other:1']);
    mock.timers.tick(299);
    assert.equal(srv.sockets.length, 1);
    mock.timers.tick(1);
    await until(() => s.status === 'auth', 'the question to the user');
    assert.equal(srv.sockets.length, 2);
  });

  test('back-off runs 1, 2, 4, 8, 16, 30, 30 s; "locked" waits 15 min; a closed tunnel retries after 1 s', async () => {
    mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'] });
    const srv = new FakeServer({ cred: known.cred });
    srv.accept = (sock) => sock.drop(1006);
    const s = pageServer(srv, { local: false });
    await s.connect();
    assert.equal(s.status, 'offline');
    const delays = [];
    for (let i = 0; i < 7; i++) {
      const before = srv.sockets.length;
      let waited = 0;
      while (srv.sockets.length === before) {
        mock.timers.tick(1000);
        waited += 1000;
        await until(() => true);
        await new Promise((r) => setImmediate(r));
      }
      await until(() => s.status === 'offline' && !s._attempt, 'the failed retry');
      delays.push(waited / 1000);
    }
    assert.deepEqual(delays, [1, 2, 4, 8, 16, 30, 30]);

    srv.accept = (sock) => sock.open();
    srv.local = { t: 'err', code: 'locked' };
    srv.onChallenge = () => ({ t: 'err', code: 'locked' });
    s._scheduleRetry(0);
    mock.timers.tick(0);
    await until(() => s.status === 'error' && s.error === 'locked', 'the lock');
    const n = srv.sockets.length;
    mock.timers.tick(15 * 60 * 1000 - 1);
    assert.equal(srv.sockets.length, n);
    srv.onChallenge = null;
    stateReplies(srv);
    s.auth.pCache.set(s.auth.key(known.saltHex, 210000), known.p);
    mock.timers.tick(1);
    await until(() => s.status === 'online', 'the connection after the lock');
    assert.equal(s.retryDelay, 0);
    s.tunnel._ws.drop(1001);
    assert.deepEqual([s.status, s.error], ['offline', 'closed']);
    const m = srv.sockets.length;
    mock.timers.tick(999);
    assert.equal(srv.sockets.length, m);
    mock.timers.tick(1);
    await until(() => s.status === 'online', 'the reconnection');
  });

  for (const code of ['no_password', 'bad_version', 'server_auth']) {
    test(`"${code}" stops without a retry`, async () => {
      mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'] });
      const srv = new FakeServer({ cred: known.cred });
      if (code === 'server_auth') srv.onOk = (ok) => ({ ...ok, M2: '00'.repeat(32) });
      else srv.onChallenge = () => ({ t: 'err', code });
      const s = pageServer(srv, { local: false });
      s.auth.pCache.set(s.auth.key(known.saltHex, 210000), known.p);
      await s.connect();
      assert.deepEqual([s.status, s.error], ['error', code]);
      mock.timers.tick(3600 * 1000);
      assert.equal(srv.sockets.length, 1);
    });
  }

  test('a setup challenge without a setup secret fails "need_setup"', async () => {
    const srv = new FakeServer({ cred: { ...known.cred, kind: 'setup' } });
    const s = pageServer(srv, { local: false, page: { setupSecret: () => null } });
    await s.connect();
    assert.deepEqual([s.status, s.error, s.authKind], ['error', 'need_setup', 'setup']);
  });

  test('the tunnel closing while the user is asked leaves the server waiting for the user', async () => {
    const srv = new FakeServer({ cred: known.cred });
    const s = pageServer(srv, { local: false });
    const attempt = s.connect();
    await until(() => s.status === 'auth', 'the question');
    srv.socket.drop(1000);
    await attempt;
    assert.deepEqual([s.status, s.error], ['auth', '']);
    // The late answer of the user changes nothing by itself.
    s.auth.release('typed');
    await until(() => true);
    assert.equal(s.status, 'auth');
  });
});
