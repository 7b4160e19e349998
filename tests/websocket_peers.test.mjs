// Our WebSocket (tests/ws_peer_main.cpp) against the peers of other stacks,
// both ways: Node's ws, Python's websockets (Debian's, as /usr/bin/python3
// sees it) and Debian's Chromium through playwright-core. All on loopback.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';
import WebSocket, { WebSocketServer } from 'ws';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const PEER = process.env.WS_PEER || `${ROOT}build/test/tests/ws_peer`;
const PYTHON_PEER = `${ROOT}tests/ws_python_peer.py`;

// Starts a program that prints its URL as its first line; stop() closes
// its standard input and waits for it.
async function startPrinting(cmd, args) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`${cmd} exited with ${code}`)));
    lines.once('line', resolve);
  });
  return {
    url,
    stop: async () => {
      child.stdin.end();
      await new Promise((resolve) => child.once('exit', resolve));
    },
  };
}

// Runs a program to its end: its status and output.
function run(cmd, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.once('error', reject);
    child.once('exit', (code) => resolve({ code, out: out.trim() }));
  });
}

let ours;
before(async () => { ours = await startPrinting(PEER, ['serve']); });
after(async () => { await ours?.stop(); });

function open(path, options = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(ours.url + path, options);
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}
const next = (ws) => new Promise((resolve) => ws.once('message', (data, binary) => resolve({ data, binary })));
const closed = (ws) => new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: `${reason}` })));

test('Node ws client: echo, fragments, ping, no compression', async () => {
  const ws = await open('/echo');  // ws offers permessage-deflate: not taken
  assert.equal(ws.extensions, '');
  ws.send('h\u00e9llo');
  assert.deepEqual(await next(ws), { data: Buffer.from('h\u00e9llo'), binary: false });
  const big = Buffer.alloc(1 << 20, 7);
  ws.send(big);
  const got = await next(ws);
  assert.ok(got.binary && got.data.equals(big));
  // A message in three fragments, "é" split between two.
  const e = Buffer.from('\u00e9');
  ws.send(Buffer.concat([Buffer.from('caf'), e.subarray(0, 1)]), { binary: false, fin: false });
  ws.send(e.subarray(1), { binary: false, fin: false });
  ws.send(Buffer.from(' au lait'), { binary: false, fin: true });
  assert.equal(`${(await next(ws)).data}`, 'caf\u00e9 au lait');
  const pong = new Promise((resolve) => ws.once('pong', resolve));
  ws.ping('are you there');
  assert.equal(`${await pong}`, 'are you there');
  const end = closed(ws);
  ws.close(1000, 'bye');
  assert.equal((await end).code, 1000);
});

test('Node ws client: close codes from our side', async () => {
  const ws = await open('/close?code=4001&reason=done%20here');
  assert.deepEqual(await closed(ws), { code: 4001, reason: 'done here' });
  const tooBig = await open('/echo');
  const end = closed(tooBig);
  tooBig.send(Buffer.alloc((1 << 20) + 1));
  assert.equal((await end).code, 1009);
  const text = await open('/stream');
  const endText = closed(text);
  text.send('text on a byte stream');
  assert.equal((await endText).code, 1003);
  await assert.rejects(open('/other'), /403/);
});

test('Node ws client: the byte-stream view re-chunks into binary messages', async () => {
  const ws = await open('/stream');
  const sent = Buffer.alloc(5000, 3);
  const sizes = [];
  let total = 0;
  const done = new Promise((resolve) => ws.on('message', (data, binary) => {
    assert.ok(binary);
    sizes.push(data.length);
    total += data.length;
    if (total >= sent.length) resolve();
  }));
  ws.send(sent.subarray(0, 1));
  ws.send(sent.subarray(1));
  await done;
  assert.ok(sizes.every((n) => n <= 1000), `${sizes}`);
  assert.equal(total, sent.length);
  ws.close();
});

test('our ping is answered by Node ws', async () => {
  const ws = await open('/ping');
  assert.equal(`${(await next(ws)).data}`, 'pong ok');
});

test('our client against a Node ws server; a refused upgrade gives its status', async () => {
  const server = createServer();
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: true });
  wss.on('connection', (ws) => ws.on('message', (data, binary) => ws.send(data, { binary })));
  server.on('upgrade', (req, socket, head) => {
    if (req.url !== '/echo') {
      socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `ws://127.0.0.1:${server.address().port}`;
  try {
    assert.deepEqual(await run(PEER, ['dial', `${base}/echo`]), { code: 0, out: 'ok' });
    assert.deepEqual(await run(PEER, ['dial', `${base}/nope`]), { code: 3, out: 'refused 403' });
  } finally {
    for (const c of wss.clients) c.terminate();
    server.close();
  }
});

test('Python websockets both ways', async () => {
  assert.deepEqual(await run('/usr/bin/python3', [PYTHON_PEER, 'client', ours.url]), { code: 0, out: 'ok' });
  const py = await startPrinting('/usr/bin/python3', [PYTHON_PEER, 'server']);
  try {
    assert.deepEqual(await run(PEER, ['dial', py.url]), { code: 0, out: 'ok' });
  } finally {
    await py.stop();
  }
});

test('Chromium against our server', async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage();
    await page.goto(`${ours.url.replace('ws://', 'http://')}/`);
    const result = await page.evaluate(async (base) => {
      const openWS = (path) => new Promise((resolve, reject) => {
        const ws = new WebSocket(base + path);
        ws.binaryType = 'arraybuffer';
        ws.onopen = () => resolve(ws);
        ws.onerror = () => reject(new Error(`cannot open ${path}`));
      });
      const nextMessage = (ws) => new Promise((resolve) => { ws.onmessage = (e) => resolve(e.data); });
      const closeOf = (ws) => new Promise((resolve) => { ws.onclose = (e) => resolve([e.code, e.reason]); });
      const out = {};
      const ws = await openWS('/echo');
      out.extensions = ws.extensions;
      ws.send('h\u00e9llo');
      out.text = await nextMessage(ws);
      const bytes = new Uint8Array(200000).map((_, i) => i % 251);
      ws.send(bytes);
      const back = new Uint8Array(await nextMessage(ws));
      out.binary = back.length === bytes.length && back.every((b, i) => b === bytes[i]);
      const tooBig = closeOf(ws);
      ws.send(new Uint8Array((1 << 20) + 1));
      out.tooBig = await tooBig;
      out.closed = await closeOf(await openWS('/close?code=4003&reason=from%20the%20server'));
      return out;
    }, ours.url);
    assert.deepEqual(result, {
      extensions: '',
      text: 'h\u00e9llo',
      binary: true,
      tooBig: [1009, 'message too big'],
      closed: [4003, 'from the server'],
    });
  } finally {
    await browser.close();
  }
});
