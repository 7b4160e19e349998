// The download worker. The page announces a download on a message channel,
// then navigates a hidden frame to <scope>dl/<id>; the worker answers that
// navigation as a file attachment whose body it pulls from the page one
// chunk at a time, so the browser writes the file to disk while the bytes
// still come through the page's tunnel. Nothing is stored here: every byte
// passes through once, and an announced download that nobody fetches is
// forgotten after PENDING_MS.
'use strict';

const PENDING_MS = 120000;
const ID_RE = /^[0-9a-f]{16,64}$/;
const DL_PATH_RE = /\/dl\/([0-9a-f]{16,64})\/?$/;

// id → {port, msg, at, queue, waiter}
const pending = new Map();

// The quoted file name: header-safe ASCII only, so that no browser splits
// or misreads it; the exact name travels in filename*.
function asciiName(name) {
  return name.replace(/[^\x20-\x7e]+/g, '_').replace(/["\\]/g, '_');
}

// Percent-encoding as the extended header value wants it: encodeURIComponent
// leaves ' ( ) * alone, which that syntax does not allow bare.
function extName(name) {
  return encodeURIComponent(name).replace(/['()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
}

function answerHeaders(msg) {
  const name = typeof msg.filename === 'string' && msg.filename ? msg.filename : 'recording.ts';
  const headers = {
    'Content-Type': typeof msg.contentType === 'string' && msg.contentType ? msg.contentType : 'application/octet-stream',
    'Content-Disposition': `attachment; filename="${asciiName(name)}"; filename*=UTF-8''${extName(name)}`,
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  };
  const size = Number(msg.size);
  if (Number.isSafeInteger(size) && size > 0) headers['Content-Length'] = String(size);
  return headers;
}

function dropStale(now) {
  for (const [id, entry] of pending) {
    if (now - entry.at <= PENDING_MS) continue;
    pending.delete(id);
    // The page still holds the media reply open; tell it to let go.
    try {
      entry.port.postMessage({ type: 'cancel' });
      entry.port.close();
    } catch {
      // A closed port has nobody to tell.
    }
  }
}

function announce(event) {
  const msg = event.data;
  const port = event.ports && event.ports[0];
  if (!msg || typeof msg !== 'object' || msg.type !== 'luram-dl' || !port) return;
  if (typeof msg.id !== 'string' || !ID_RE.test(msg.id)) return;
  dropStale(Date.now());
  const entry = { port, msg, at: Date.now(), queue: [], waiter: null };
  port.onmessage = (e) => {
    if (entry.waiter) {
      const w = entry.waiter;
      entry.waiter = null;
      w(e.data);
    } else {
      entry.queue.push(e.data);
    }
  };
  pending.set(msg.id, entry);
  port.postMessage({ type: 'ready' });
}

function nextMessage(entry) {
  if (entry.queue.length) return Promise.resolve(entry.queue.shift());
  entry.port.postMessage({ type: 'pull' });
  return new Promise((resolve) => { entry.waiter = resolve; });
}

function answer(entry) {
  let finished = false;
  const finish = () => {
    finished = true;
    entry.port.onmessage = null;
    entry.queue.length = 0;
  };
  const body = new ReadableStream({
    async pull(controller) {
      // Loops only over messages that carry no bytes.
      while (!finished) {
        const m = await nextMessage(entry);
        if (finished) return;
        if (!m || typeof m !== 'object') continue;
        if (m.type === 'chunk') {
          const c = m.chunk;
          if (c instanceof ArrayBuffer) controller.enqueue(new Uint8Array(c));
          else if (ArrayBuffer.isView(c)) controller.enqueue(new Uint8Array(c.buffer, c.byteOffset, c.byteLength));
          else continue;
          return;
        }
        if (m.type === 'end') {
          finish();
          controller.close();
          return;
        }
        if (m.type === 'error') {
          finish();
          controller.error(new Error(typeof m.message === 'string' && m.message ? m.message : 'download error'));
          return;
        }
      }
    },
    cancel() {
      if (finished) return;
      finish();
      if (entry.waiter) {
        const w = entry.waiter;
        entry.waiter = null;
        w(null);
      }
      entry.port.postMessage({ type: 'cancel' });
    },
  });
  return new Response(body, { status: 200, headers: answerHeaders(entry.msg) });
}

self.addEventListener('install', () => {
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

self.addEventListener('message', announce);

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET') return;
  const m = DL_PATH_RE.exec(new URL(req.url).pathname);
  if (!m) return;
  const entry = pending.get(m[1]);
  if (!entry) return;
  // One use: a second request for the same id goes to the network.
  pending.delete(m[1]);
  event.respondWith(answer(entry));
});
