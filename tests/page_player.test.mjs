// The player's byte arithmetic and its tunnel loader in Node, the loader
// driven through the library's own loader base from the vendored build, a
// stand-in tunnel serving a fixture of bytes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { PAGE_STAGE } from './page_stage.mjs';

const { offsetFor, durationOf, bytesOf, makeTunnelLoader } = await import(`${PAGE_STAGE}/player.js`);

// The vendored library's loader base, status and error names.
function library() {
  const ctx = { self: {}, window: {}, navigator: { userAgent: 'node' } };
  ctx.self = ctx;
  ctx.window = ctx;
  vm.createContext(ctx);
  vm.runInContext(readFileSync(fileURLToPath(`${PAGE_STAGE}/vendor/mpegts.min.js`), 'utf8'), ctx);
  return ctx.mpegts;
}
const lib = library();

test('positions map to packet-aligned bytes', () => {
  const cases = [
    [0, 3600, 3760000, 0],
    [1, 3600, 3760000, 0],
    [1800, 3600, 3760000, 1880000],
    [1.5, 3600, 3760000, Math.floor((1.5 / 3600) * 3760000 / 188) * 188],
    [1800, 3600, 0, 0],
    [1800, 0, 3760000, 0],
    [3599, 3600, 3760000 + 100, Math.floor((3599 / 3600) * 3760100 / 188) * 188],
  ];
  for (const [at, d, b, want] of cases) {
    const got = offsetFor(at, d, b);
    assert.equal(got, want, `${at} s of ${d} s, ${b} bytes`);
    assert.equal(got % 188, 0);
  }
});

test('duration and bytes come from the latest copy of the recording', () => {
  const now = 10_000;
  const cases = [
    [{ state: 'recording', live: { durationS: 42.5 }, durationS: 7 }, 42.5],
    [{ state: 'recording', durationS: 7 }, 7],
    [{ state: 'recording', startedAt: now - 90, startAt: now - 300 }, 90],
    [{ state: 'recording', startAt: now - 300 }, 300],
    [{ state: 'recording', startedAt: now + 5 }, 1],
    [{ state: 'done', durationS: 3600 }, 3600],
    [{ state: 'done', startAt: 100, endAt: 700 }, 600],
    [{ state: 'failed' }, 1],
  ];
  for (const [rec, want] of cases) assert.equal(durationOf(rec, now), want, JSON.stringify(rec));
  assert.equal(bytesOf({ live: { bytes: 9 }, bytes: 4 }), 9);
  assert.equal(bytesOf({ bytes: 4 }), 4);
  assert.equal(bytesOf({}), 0);
});

const FIXTURE = Uint8Array.from({ length: 5000 }, (_, i) => i % 251);

// A tunnel whose media replies serve FIXTURE for the asked range, in
// chunks of 700 bytes that are views into a larger buffer; opts cut the
// reply short, fail it, or give it another status.
function fakeTunnel({ status = 200, cutAt = Infinity, failAt = Infinity, withLength = true } = {}) {
  const asked = [];
  const cancelled = [];
  return {
    asked, cancelled,
    async request(method, path, { headers }) {
      asked.push({ method, path, range: headers.range });
      const [, from, to] = /^bytes=(\d+)-(\d*)$/.exec(headers.range);
      const end = to === '' ? FIXTURE.length : Number(to) + 1;
      const body = FIXTURE.slice(Number(from), end);
      let sent = 0;
      const stream = new ReadableStream({
        pull(c) {
          if (sent >= failAt) return c.error(Object.assign(new Error('gone'), { code: 'closed' }));
          if (sent >= Math.min(body.length, cutAt)) return c.close();
          const n = Math.min(700, body.length - sent, cutAt - sent);
          const big = new Uint8Array(n + 16);
          big.set(body.subarray(sent, sent + n), 8);
          c.enqueue(big.subarray(8, 8 + n));
          sent += n;
        },
        cancel() { cancelled.push(headers.range); },
      });
      const h = withLength ? { 'content-length': String(body.length) } : {};
      return {
        status, ok: status >= 200 && status <= 299,
        header: (k) => h[k] ?? null,
        stream: () => stream,
        cancel: () => { stream.cancel().catch(() => {}); },
      };
    },
  };
}

// Opens one loader and collects what it reports until it completes or fails.
function run(tunnel, offset, range) {
  const Loader = makeTunnelLoader(lib, () => tunnel, '/api/recordings/r1/media', offset);
  const loader = new Loader();
  const got = { data: [], lengths: [], bytes: [] };
  const done = new Promise((resolve) => {
    loader.onContentLengthKnown = (n) => got.lengths.push(n);
    loader.onDataArrival = (buf, at, received) => {
      assert.ok(buf instanceof ArrayBuffer);
      got.data.push([at, buf.byteLength, received]);
      got.bytes.push(...new Uint8Array(buf));
    };
    loader.onComplete = (from, to) => resolve({ ...got, complete: [from, to] });
    loader.onError = (type, info) => resolve({ ...got, error: [type, info.msg] });
  });
  loader.open({ url: 'luram-tunnel://r1' }, range);
  return { loader, done };
}

test('the loader reads ranges from the load offset and reports positions within the load', async () => {
  const cases = [
    // offset, range, the header sent, the bytes expected
    [0, undefined, 'bytes=0-', [0, 5000]],
    [1880, { from: 0, to: -1 }, 'bytes=1880-', [1880, 5000]],
    [1880, { from: 1000, to: -1 }, 'bytes=2880-', [2880, 5000]],
    [188, { from: 100, to: 999 }, 'bytes=288-1187', [288, 1188]],
  ];
  for (const [offset, range, header, [a, b]] of cases) {
    const tunnel = fakeTunnel();
    const got = await run(tunnel, offset, range).done;
    assert.deepEqual(tunnel.asked, [{ method: 'GET', path: '/api/recordings/r1/media', range: header }]);
    assert.deepEqual(got.bytes, [...FIXTURE.subarray(a, b)], header);
    const from = range?.from ?? 0;
    assert.equal(got.data[0][0], from);
    for (let i = 1; i < got.data.length; i++) assert.equal(got.data[i][0], got.data[i - 1][0] + got.data[i - 1][1]);
    assert.deepEqual(got.complete, [from, from + (b - a) - 1]);
    assert.deepEqual(got.lengths, [b - a]);
  }
});

test('the loader fails short, refused and broken replies and stays quiet after an abort', async () => {
  const cases = [
    [{ cutAt: 1400 }, [lib.LoaderErrors.UNRECOVERABLE_EARLY_EOF, 'early EOF']],
    [{ cutAt: 1400, withLength: false }, null],
    [{ status: 416 }, [lib.LoaderErrors.HTTP_STATUS_CODE_INVALID, 'HTTP 416']],
    [{ status: 500 }, [lib.LoaderErrors.HTTP_STATUS_CODE_INVALID, 'HTTP 500']],
    [{ failAt: 700 }, [lib.LoaderErrors.UNRECOVERABLE_EARLY_EOF, 'closed']],
  ];
  for (const [opts, error] of cases) {
    const got = await run(fakeTunnel(opts), 0).done;
    if (error) assert.deepEqual(got.error, error, JSON.stringify(opts));
    else assert.deepEqual(got.complete, [0, 1399], 'no length: a normal end completes');
  }

  const Loader = makeTunnelLoader(lib, () => null, '/m', 0);
  const offline = new Loader();
  let failed = null;
  offline.onError = (type, info) => { failed = info.msg; };
  offline.open({}, { from: 0, to: -1 });
  assert.equal(failed, 'offline');

  // Aborted mid-stream, then opened again further on: the first read
  // reports nothing more, and the second serves the new range.
  const tunnel = fakeTunnel();
  const { loader, done } = run(tunnel, 376, { from: 0, to: -1 });
  const reports = [];
  loader.onDataArrival = (buf, at) => {
    reports.push(at);
    if (reports.length === 2) loader.abort();
  };
  loader.onComplete = () => reports.push('complete');
  loader.onError = () => reports.push('error');
  await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(reports, [0, 700]);
  assert.equal(loader.isWorking(), false);
  assert.deepEqual(tunnel.cancelled, ['bytes=376-']);
  void done;
  const again = new Promise((resolve) => { loader.onComplete = (from, to) => resolve([from, to]); });
  loader.onDataArrival = () => {};
  loader.open({}, { from: 2000, to: -1 });
  assert.deepEqual(await again, [2000, 5000 - 376 - 1]);
  assert.equal(tunnel.asked[1].range, 'bytes=2376-');

  // Aborted before the reply came and opened again at once: the late reply
  // of the first open is cancelled, never read into the second.
  const slow = fakeTunnel();
  const request = slow.request.bind(slow);
  let release;
  const held = new Promise((r) => { release = r; });
  let calls = 0;
  slow.request = async (...args) => {
    const res = await request(...args);
    if (calls++ === 0) await held;
    return res;
  };
  const second = run(slow, 0, { from: 0, to: -1 });
  second.loader.abort();
  const seen = [];
  const reopened = new Promise((resolve) => {
    second.loader.onDataArrival = (buf, at) => seen.push(at);
    second.loader.onComplete = (from, to) => resolve([from, to]);
  });
  second.loader.open({}, { from: 4000, to: -1 });
  assert.deepEqual(await reopened, [4000, 4999]);
  release();
  await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(seen, [4000, 4700]);
  assert.deepEqual(slow.cancelled, ['bytes=0-']);
});
