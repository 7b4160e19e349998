// The server's relay link against a scripted relay on Node's ws: the cases
// our own relay never plays, each signature checked with Node's crypto.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { handshake, startRelay } from './relay_scripted.mjs';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const PEER = process.env.RELAY_LINK_PEER || `${ROOT}build/test/tests/relay_link_peer`;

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
    // The wait only catches a link that never gets there: the first case
    // also starts the sanitized peer cold, which beside the browser tests
    // has taken over 5 s.
    waitFor(match, ms = 20000) {
      const hit = seen.find(match);
      if (hit) return Promise.resolve(hit);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no matching line in:\n${seen.join('\n')}`)), ms);
        const w = { match, resolve: (line) => { clearTimeout(timer); resolve(line); } };
        waiters.push(w);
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
