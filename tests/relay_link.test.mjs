// The server's relay link against a scripted relay on Node's ws: the cases
// our own relay never plays, each signature checked with Node's crypto.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes, verify, X509Certificate } from 'node:crypto';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { WebSocketServer } from 'ws';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const PEER = process.env.RELAY_LINK_PEER || `${ROOT}build/test/tests/relay_link_peer`;
const UA = 'Luram-Server/1.0-test';

// Checks the auth answer to nonce: its JSON text, its certificate and its
// signature over the control text. Gives the room and the key.
function checkAuth(text, nonce) {
  const auth = JSON.parse(text);
  assert.equal(text, JSON.stringify({ t: 'auth', v: 1, cert: auth.cert, sig: auth.sig, version: '1.0-test' }));
  for (const b64 of [auth.cert, auth.sig]) assert.match(b64, /^[A-Za-z0-9+/]+={0,2}$/);
  assert.equal(auth.cert.length % 4, 0);
  assert.equal(auth.sig.length % 4, 0);
  const der = Buffer.from(auth.cert, 'base64');
  const room = createHash('sha256').update(der).digest('hex');
  const key = new X509Certificate(der).publicKey;
  const msg = Buffer.from(`luram-dvr/v1 control\n${room}\n${nonce}`);
  assert.ok(verify('sha256', msg, key, Buffer.from(auth.sig, 'base64')), 'control signature');
  return { room, key };
}

// A relay on loopback: control links go to control(ws, req, relay), data
// links (their signatures checked first) to data(ws, id).
async function startRelay({ control, data = () => {}, refuse = 0, autoPong = true }) {
  const relay = { room: '', key: null, dataDials: [], pings: 0, closes: [] };
  const wss = new WebSocketServer({ noServer: true, autoPong, perMessageDeflate: true });
  const server = createServer();
  server.on('upgrade', (req, socket, head) => {
    assert.equal(req.headers['user-agent'], UA);
    const url = new URL(req.url, 'http://relay');
    if (refuse) {
      socket.end(`HTTP/1.1 ${refuse} Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      return;
    }
    if (url.pathname === '/v1/server') {
      wss.handleUpgrade(req, socket, head, (ws) => {
        ws.on('ping', () => relay.pings++);
        ws.on('close', (code) => relay.closes.push(code));
        control(ws, relay, url.searchParams.get('room'));
      });
    } else if (url.pathname === '/v1/data') {
      const query = req.url.slice(req.url.indexOf('?') + 1);
      assert.match(query, /^id=[^&]+&room=[0-9a-f]{64}&sig=[A-Za-z0-9_-]+$/);
      const q = new URLSearchParams(query);
      assert.equal(q.get('room'), relay.room);
      const msg = Buffer.from(`luram-dvr/v1 data\n${relay.room}\n${q.get('id')}`);
      assert.ok(verify('sha256', msg, relay.key, Buffer.from(q.get('sig'), 'base64url')), 'data signature');
      relay.dataDials.push(q.get('id'));
      wss.handleUpgrade(req, socket, head, (ws) => data(ws, q.get('id')));
    } else {
      socket.destroy();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  relay.url = `ws://127.0.0.1:${server.address().port}`;
  relay.close = () => {
    for (const c of wss.clients) c.terminate();
    server.close();
  };
  return relay;
}

// The handshake every accepting relay starts with.
function handshake(ws, relay, room, then) {
  const nonce = randomBytes(12).toString('base64');
  ws.send(JSON.stringify({ t: 'challenge', nonce }));
  ws.once('message', (text) => {
    const got = checkAuth(text.toString(), nonce);
    assert.equal(got.room, room);
    relay.room = got.room;
    relay.key = got.key;
    then();
  });
}

// Runs the link on relay.url; lines() waits for a line that matches.
function startLink(url, flags = []) {
  const child = spawn(PEER, [url, ...flags], { stdio: ['pipe', 'pipe', 'inherit'] });
  const seen = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    seen.push(line);
    for (const w of [...waiters]) {
      if (w.match(line)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(line);
      }
    }
  });
  return {
    seen,
    waitFor(match, ms = 5000) {
      const hit = seen.find(match);
      if (hit) return Promise.resolve(hit);
      return new Promise((resolve, reject) => {
        const w = { match, resolve };
        waiters.push(w);
        setTimeout(() => reject(new Error(`no matching line in:\n${seen.join('\n')}`)), ms);
      });
    },
    status(state) {
      return this.waitFor((l) => l.startsWith('status ') && JSON.parse(l.slice(7)).state === state)
        .then((l) => JSON.parse(l.slice(7)));
    },
    async stop() {
      child.stdin.end();
      await new Promise((resolve) => child.once('exit', resolve));
    },
  };
}

async function offlineReason(relayOptions, flags = []) {
  const relay = await startRelay(relayOptions);
  const link = startLink(relay.url, flags);
  try {
    const s = await link.status('offline');
    assert.equal(s.reconnects, 1);
    return { reason: s.lastError, relay, link };
  } finally {
    await link.stop();
    relay.close();
  }
}

test('a refused upgrade is its status', async () => {
  const { reason } = await offlineReason({ control: () => {}, refuse: 503 });
  assert.equal(reason, 'http 503');
});

test('"ready" before a challenge', async () => {
  const { reason } = await offlineReason({ control: (ws) => ws.send('{"t":"ready"}') });
  assert.equal(reason, 'no challenge');
});

test('errors with and without a code, before and after "ready"', async () => {
  const cases = [
    [false, { t: 'error', code: 'room_taken', message: 'm' }, 'refused: room_taken'],
    [false, { t: 'error', message: 'm' }, 'refused: error'],
    [true, { t: 'error', code: 'replaced' }, 'relay error: replaced'],
    [true, { t: 'error', message: 'a newer link took the room' }, 'relay error: a newer link took the room'],
  ];
  for (const [ready, error, want] of cases) {
    const { reason } = await offlineReason({
      control: (ws, relay, room) => handshake(ws, relay, room, () => {
        if (ready) ws.send('{"t":"ready"}');
        ws.send(JSON.stringify(error));
      }),
    });
    assert.equal(reason, want);
  }
});

test('a 65 KiB control message ends the session with 1009', async () => {
  const { reason, relay } = await offlineReason({
    control: (ws, relay, room) => handshake(ws, relay, room, () => {
      ws.send('{"t":"ready"}');
      ws.send(JSON.stringify({ t: 'open', message: 'x'.repeat(65 * 1024) }));
    }),
  });
  assert.match(reason, /1009/);
  assert.deepEqual(relay.closes, [1009]);
});

test('silence after "ready": pings keep it online while answered', async () => {
  const relay = await startRelay({
    control: (ws, relay, room) => handshake(ws, relay, room, () => ws.send('{"t":"ready"}')),
  });
  const link = startLink(relay.url, ['--ping', '100', '--pong', '200']);
  await link.status('online');
  await new Promise((resolve) => setTimeout(resolve, 600));
  assert.ok(relay.pings >= 3, `pings: ${relay.pings}`);
  assert.ok(!link.seen.some((l) => l.includes('"offline"')));
  await link.stop();
  relay.close();

  // Unanswered pings end it.
  const { reason } = await offlineReason(
    { autoPong: false, control: (ws, relay, room) => handshake(ws, relay, room, () => ws.send('{"t":"ready"}')) },
    ['--ping', '100', '--pong', '200'],
  );
  assert.notEqual(reason, '');
});

test('"open" without an id is ignored; an ip is reported, never dialled', async () => {
  const relay = await startRelay({
    control: (ws, relay, room) => handshake(ws, relay, room, () => {
      ws.send('{"t":"ready"}');
      ws.send('{"t":"open","ip":"198.51.100.7"}');
      ws.send('{"t":"open","id":"a1","ip":"203.0.113.9"}');
    }),
    data: (ws) => ws.close(),
  });
  const link = startLink(relay.url);
  try {
    await link.waitFor((l) => l === 'accept 203.0.113.9 203.0.113.9:0');
    assert.deepEqual(relay.dataDials, ['a1']);
    assert.ok(!link.seen.some((l) => l.includes('sig=')), 'no line carries a signature');
  } finally {
    await link.stop();
    relay.close();
  }
});

test('re-chunked data passes both ways unchanged', async () => {
  const sent = randomBytes(300 * 1024);
  let resolveEcho;
  const echoed = new Promise((resolve) => { resolveEcho = resolve; });
  const relay = await startRelay({
    control: (ws, relay, room) => handshake(ws, relay, room, () => {
      ws.send('{"t":"ready"}');
      ws.send('{"t":"open","id":"stream-1","ip":"::ffff:192.0.2.4"}');
    }),
    data: (ws) => {
      const parts = [];
      let size = 0;
      ws.on('message', (msg, binary) => {
        assert.ok(binary, 'data links carry binary messages');
        assert.ok(msg.length <= 65536, `a message of ${msg.length} bytes`);
        parts.push(msg);
        size += msg.length;
        if (size >= sent.length) resolveEcho(Buffer.concat(parts));
      });
      // Boundaries that mean nothing: 1 byte, a prime, over 64 KiB, the rest.
      let at = 0;
      for (const n of [1, 7919, 65536 + 3, 100000, sent.length]) {
        ws.send(sent.subarray(at, Math.min(sent.length, at + n)));
        at = Math.min(sent.length, at + n);
      }
    },
  });
  const link = startLink(relay.url);
  try {
    await link.waitFor((l) => l === 'accept ::ffff:192.0.2.4 192.0.2.4:0');
    const back = await echoed;
    assert.ok(back.equals(sent));
    const s = await link.waitFor((l) => l.startsWith('status ') && JSON.parse(l.slice(7)).bytesOut >= sent.length);
    assert.equal(JSON.parse(s.slice(7)).bytesIn, sent.length);
  } finally {
    await link.stop();
    relay.close();
  }
});
