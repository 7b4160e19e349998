// The download worker run in Node: its script in a context of its own with a
// stand-in worker scope, real message channels and real streams, and a clock
// the test moves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const SOURCE = readFileSync(new URL('../webui/static/sw.js', import.meta.url), 'utf8');
const BASE = 'https://127.0.0.1:8443/web/';

function startWorker() {
  const listeners = {};
  const clock = { ms: 1_000_000 };
  const self = {
    addEventListener: (type, fn) => { listeners[type] = fn; },
    skipWaiting: () => {},
    clients: { claim: async () => {} },
  };
  const context = vm.createContext({
    self, Response, ReadableStream, URL, encodeURIComponent, ArrayBuffer, Uint8Array, Error, Promise, Map,
    Date: { now: () => clock.ms },
  });
  vm.runInContext(SOURCE, context);
  const ports = [];
  return {
    clock,
    // Announces like the page: returns the page's port and what arrived on it.
    announce(msg, { withPort = true } = {}) {
      const channel = new MessageChannel();
      ports.push(channel.port1, channel.port2);
      const got = [];
      const waiters = [];
      channel.port1.onmessage = (e) => {
        got.push(e.data);
        waiters.splice(0).forEach((w) => w());
      };
      listeners.message({ data: msg, ports: withPort ? [channel.port2] : [] });
      const next = async (type) => {
        for (;;) {
          const i = got.findIndex((m) => m.type === type);
          if (i >= 0) return got.splice(i, 1)[0];
          await new Promise((r) => waiters.push(r));
        }
      };
      return { port: channel.port1, got, next };
    },
    // A fetch event as the browser sends it; null when the worker left the
    // request to the network.
    fetch(path, method = 'GET') {
      let answer = null;
      listeners.fetch({ request: new Request(new URL(path, BASE), { method }), respondWith: (r) => { answer = r; } });
      return answer;
    },
    close: () => ports.forEach((p) => p.close()),
  };
}

const settle = () => new Promise((r) => setTimeout(r, 20));
const ID = '0123456789abcdef0123456789abcdef';
const announceOf = (over = {}) => ({ type: 'luram-dl', id: ID, filename: 'a.ts', size: 0, contentType: 'video/mp2t', ...over });

test('the answer headers name the file safely and exactly', async () => {
  const cases = [
    ['News 20 20 – News – 2026-03-05 20h00.ts', 0,
      `attachment; filename="News 20 20 _ News _ 2026-03-05 20h00.ts"; filename*=UTF-8''News%2020%2020%20%E2%80%93%20News%20%E2%80%93%202026-03-05%2020h00.ts`],
    ['a"b\\c.ts', 1234, `attachment; filename="a_b_c.ts"; filename*=UTF-8''a%22b%5Cc.ts`],
    ['Ünïcode ✓✓.ts', 5, `attachment; filename="_n_code _.ts"; filename*=UTF-8''%C3%9Cn%C3%AFcode%20%E2%9C%93%E2%9C%93.ts`],
    ["it's (1)*.ts", 0, `attachment; filename="it's (1)*.ts"; filename*=UTF-8''it%27s%20%281%29%2A.ts`],
    ['line\r\nbreak.ts', 0, `attachment; filename="line_break.ts"; filename*=UTF-8''line%0D%0Abreak.ts`],
    ['', 0, `attachment; filename="recording.ts"; filename*=UTF-8''recording.ts`],
  ];
  const w = startWorker();
  try {
    for (const [i, [filename, size, disposition]] of cases.entries()) {
      const id = ID.slice(0, 31) + i.toString(16);
      const page = w.announce(announceOf({ id, filename, size }));
      await page.next('ready');
      const res = w.fetch(`/dl/${id}`);
      assert.ok(res, filename);
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-disposition'), disposition, filename);
      assert.equal(res.headers.get('content-type'), 'video/mp2t');
      assert.equal(res.headers.get('cache-control'), 'no-store');
      assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
      assert.equal(res.headers.get('content-length'), size > 0 ? String(size) : null, filename);
    }
    const page = w.announce(announceOf({ contentType: undefined }));
    await page.next('ready');
    assert.equal(w.fetch(`/dl/${ID}/`).headers.get('content-type'), 'application/octet-stream');
  } finally {
    w.close();
  }
});

test('the body is pulled one chunk at a time and the id serves once', async () => {
  const w = startWorker();
  try {
    const page = w.announce(announceOf());
    await page.next('ready');
    assert.equal(w.fetch(`/dl/${ID}.ts`), null);
    assert.equal(w.fetch(`/dl/${ID}`, 'POST'), null);
    const res = w.fetch(`/web/dl/${ID}`);
    assert.ok(res);
    assert.equal(w.fetch(`/web/dl/${ID}`), null, 'a fetched id goes to the network');
    const reader = res.body.getReader();
    const parts = [new Uint8Array([1, 2, 3]), new Uint8Array([4]), new Uint8Array(70000).fill(9)];
    const read = (async () => {
      const out = [];
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return out;
        out.push(...value);
      }
    })();
    for (const part of parts) {
      await page.next('pull');
      await settle();
      // Nothing more is asked before the page answered.
      assert.equal(page.got.filter((m) => m.type === 'pull').length, 0);
      page.port.postMessage({ type: 'chunk', chunk: part.buffer }, [part.buffer]);
    }
    await page.next('pull');
    page.port.postMessage({ type: 'end' });
    const bytes = await read;
    assert.equal(bytes.length, 70004);
    assert.deepEqual(bytes.slice(0, 5), [1, 2, 3, 4, 9]);
    await settle();
    assert.deepEqual(page.got, []);
  } finally {
    w.close();
  }
});

test('a page error fails the body and a browser cancel reaches the page', async () => {
  const w = startWorker();
  try {
    const page = w.announce(announceOf());
    await page.next('ready');
    const reader = w.fetch(`/dl/${ID}`).body.getReader();
    const first = reader.read();
    await page.next('pull');
    page.port.postMessage({ type: 'error', message: 'offline' });
    await assert.rejects(first, /offline/);

    const id2 = 'f'.repeat(64);
    const page2 = w.announce(announceOf({ id: id2 }));
    await page2.next('ready');
    const reader2 = w.fetch(`/dl/${id2}`).body.getReader();
    await page2.next('pull');
    await reader2.cancel();
    await page2.next('cancel');
  } finally {
    w.close();
  }
});

test('malformed announces are ignored', async () => {
  const w = startWorker();
  try {
    const cases = [
      announceOf({ id: 'a'.repeat(15) }),
      announceOf({ id: 'a'.repeat(65) }),
      announceOf({ id: 'A'.repeat(32) }),
      announceOf({ id: 'g'.repeat(32) }),
      announceOf({ type: 'other' }),
      announceOf({ id: 123 }),
    ];
    const pages = cases.map((msg) => w.announce(msg));
    const noPort = w.announce(announceOf({ id: 'b'.repeat(32) }), { withPort: false });
    await settle();
    for (const [i, p] of pages.entries()) assert.deepEqual(p.got, [], `case ${i}`);
    assert.deepEqual(noPort.got, []);
    for (const id of ['a'.repeat(15), 'a'.repeat(65), 'A'.repeat(32), 'g'.repeat(32), 'b'.repeat(32), ID]) {
      assert.equal(w.fetch(`/dl/${id}`), null, id);
    }
  } finally {
    w.close();
  }
});

test('an announce not fetched within 120000 ms is dropped at the next announce', async () => {
  const w = startWorker();
  try {
    const ids = ['1'.repeat(16), '2'.repeat(16), '3'.repeat(16)];
    const a = w.announce(announceOf({ id: ids[0] }));
    await a.next('ready');
    w.clock.ms += 120000;
    // Exactly at the limit it is still kept.
    const b = w.announce(announceOf({ id: ids[1] }));
    await b.next('ready');
    await settle();
    assert.deepEqual(a.got, []);
    w.clock.ms += 1;
    const c = w.announce(announceOf({ id: ids[2] }));
    await c.next('ready');
    await a.next('cancel');
    assert.equal(w.fetch(`/dl/${ids[0]}`), null);
    assert.ok(w.fetch(`/dl/${ids[1]}`));
    assert.ok(w.fetch(`/dl/${ids[2]}`));
  } finally {
    w.close();
  }
});
