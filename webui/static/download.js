// Recording downloads. Every byte comes through the page's tunnel from the
// media route; the bytes are saved in the best way the browser offers: the
// save-file picker, else the download worker (sw.js), which turns a hidden
// frame's navigation into a file attachment fed chunk by chunk, else a file
// assembled in memory. The first two stream to disk with constant memory.
// Everything here runs on the page's thread.

import { t, fmtBytes, pad2 } from './i18n.js';
import { h, toast, stickyToast, dismissToast } from './ui.js';
import { TunnelError, replyError } from './tunnel.js';
import { bytesToHex, randomBytes } from './srp.js';

export const MEMORY_WARN_BYTES = 400_000_000;
export const NAME_MAX = 120;
const READY_MS = 5000;
const ACTIVATE_MS = 8000;
const FRAME_MS = 60000;
// From the frame's navigation to the worker's first pull. A frame whose
// request never reaches the worker would otherwise hold the media reply,
// its tunnel stream and the server's task until a later announce.
export const FIRST_PULL_MS = 30000;
const GROWING_MS = 6000;
const WARN_MS = 8000;

// A part of a file name that every common file system takes: control
// characters and the characters that Windows refuses become spaces.
export function safeName(text) {
  const s = String(text ?? '')
    .replace(/[\x00-\x1f\x7f<>:"/\\|?*]+/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  // Cut by code points: half a surrogate pair is not a name any browser
  // can encode, and the cut must not leave a trailing space behind.
  return Array.from(s).slice(0, NAME_MAX).join('').trimEnd();
}

export function fileNameFor(rec, nowS = Date.now() / 1000) {
  const startS = Number(rec?.startAt) > 0 ? Number(rec.startAt) : nowS;
  const d = new Date(startS * 1000);
  const date = `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}h${pad2(d.getMinutes())}`;
  const parts = [];
  for (const raw of [rec?.title, rec?.channelName, date]) {
    const s = safeName(raw);
    if (s && !parts.includes(s)) parts.push(s);
  }
  return parts.length ? `${parts.join(' – ')}.ts` : 'recording.ts';
}

export const mediaPath = (id) => `/api/recordings/${encodeURIComponent(String(id))}/media`;

const codeOf = (e) => (e && typeof e.code === 'string' && e.code ? e.code : e?.message || 'error');

// The whole media reply, without range: {res, reader, total, growing}.
export async function openMedia(server, rec) {
  const tunnel = server?.tunnel;
  if (!tunnel?.isOpen) throw new TunnelError('offline');
  const res = await tunnel.request('GET', mediaPath(rec.id));
  if (!res.ok) {
    let body = null;
    try {
      body = await res.json();
    } catch {
      // A reply that is not JSON keeps its status as the code.
    }
    throw replyError(res.status, body);
  }
  const total = Number(res.header('content-length')) || 0;
  const growing = res.header('x-luram-growing') === '1' || rec.state === 'recording';
  return { res, reader: res.stream().getReader(), total, growing };
}

// Reads one chunk; a reply that ends before its announced length is a
// failure, so that a cut-off file is never saved as if whole.
async function readChunk(media, state) {
  const { done, value } = await media.reader.read();
  if (state.cancelled) throw new TunnelError('cancelled');
  if (done) {
    if (media.total > 0 && state.received < media.total) throw new TunnelError('early EOF');
    return null;
  }
  state.received += value.byteLength;
  return value;
}

function progressToast(name, onCancel) {
  const fill = h('div', { class: 'dl-fill' });
  const line = h('div', { class: 'dl-line', text: t('dl.progress_open', fmtBytes(0)) });
  // Open until a size is known: nothing to measure against yet.
  const bar = h('div', { class: 'dl-bar open' }, fill);
  const el = stickyToast(h('div', { class: 'dl-toast' },
    h('div', { class: 'dl-name', text: name }),
    bar, line,
    h('button', { type: 'button', class: 'button dl-cancel', text: t('dl.cancel'), on: { click: onCancel } })));
  el.classList.add('toast-dl');
  return {
    el,
    update(received, total) {
      if (total > 0) {
        bar.classList.remove('open');
        fill.style.setProperty('--pct', `${Math.min(100, (received / total) * 100).toFixed(2)}%`);
        line.textContent = t('dl.progress', fmtBytes(received), fmtBytes(total));
      } else {
        bar.classList.add('open');
        line.textContent = t('dl.progress_open', fmtBytes(received));
      }
    },
    close: () => dismissToast(el),
  };
}

function ending(state, e) {
  if (state.cancelled) toast(t('dl.cancelled'));
  else toast(t('dl.failed', codeOf(e)), { error: true });
}

// Streams the media into a writer; picker and memory ways share it.
async function pump(name, server, rec, { open, write, finish, abort, warn }) {
  const state = { cancelled: false, received: 0 };
  let media = null;
  const ui = progressToast(name, () => {
    state.cancelled = true;
    media?.reader.cancel().catch(() => {});
  });
  try {
    await open?.();
    media = await openMedia(server, rec);
    if (state.cancelled) throw new TunnelError('cancelled');
    if (media.growing) toast(t('dl.growing'), { timeout: GROWING_MS });
    warn?.(media);
    ui.update(0, media.total);
    for (;;) {
      const chunk = await readChunk(media, state);
      if (!chunk) break;
      await write(chunk);
      ui.update(state.received, media.total);
    }
    await finish();
    toast(t('dl.done'));
  } catch (e) {
    media?.reader.cancel().catch(() => {});
    await Promise.resolve(abort?.()).catch(() => {});
    ending(state, e);
  } finally {
    ui.close();
  }
}

// True when the picker took the download (closing the picker counts).
export async function viaFilePicker(name, server, rec) {
  if (typeof globalThis.showSaveFilePicker !== 'function' || !globalThis.isSecureContext) return false;
  let handle;
  try {
    handle = await globalThis.showSaveFilePicker({
      suggestedName: name,
      types: [{ description: 'MPEG-TS', accept: { 'video/mp2t': ['.ts'] } }],
    });
  } catch (e) {
    // The user closed the picker: the download ends. Any other refusal (a
    // frame that may not open it) leaves it to the next way.
    return e?.name === 'AbortError';
  }
  let file = null;
  await pump(name, server, rec, {
    open: async () => { file = await handle.createWritable(); },
    write: (chunk) => file.write(chunk),
    finish: () => file.close(),
    abort: () => file?.abort(),
  });
  return true;
}

function activeWorker(reg) {
  if (reg.active) return Promise.resolve(reg.active);
  const w = reg.installing || reg.waiting;
  if (!w) return Promise.reject(new Error('no worker'));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('worker timeout')), ACTIVATE_MS);
    const check = () => {
      if (w.state === 'activated') {
        clearTimeout(timer);
        resolve(reg.active || w);
      } else if (w.state === 'redundant') {
        clearTimeout(timer);
        reject(new Error('worker redundant'));
      }
    };
    w.addEventListener('statechange', check);
    check();
  });
}

const randomId = () => bytesToHex(randomBytes(16));

function waitFor(port, type, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    port.onmessage = (e) => {
      if (e.data?.type !== type) return;
      clearTimeout(timer);
      resolve(true);
    };
  });
}

// True when the worker took the download, or when opening the media
// failed (that failure is the download's).
export async function viaServiceWorker(name, server, rec, base) {
  const sw = globalThis.navigator?.serviceWorker;
  if (!sw || !globalThis.isSecureContext || !base) return false;
  let worker;
  try {
    const scope = new URL(base, location.href).href;
    const reg = await sw.register(new URL('sw.js', import.meta.url).href, { scope });
    worker = await activeWorker(reg);
  } catch {
    return false;
  }
  const id = randomId();
  const channel = new MessageChannel();
  const port = channel.port1;
  let media;
  try {
    media = await openMedia(server, rec);
  } catch (e) {
    port.close();
    toast(t('dl.failed', codeOf(e)), { error: true });
    return true;
  }
  const ready = waitFor(port, 'ready', READY_MS);
  worker.postMessage({ type: 'luram-dl', id, filename: name, size: media.total, contentType: 'video/mp2t' },
    [channel.port2]);
  if (!(await ready)) {
    port.close();
    media.reader.cancel().catch(() => {});
    return false;
  }
  if (media.growing) toast(t('dl.growing'), { timeout: GROWING_MS });

  const state = { cancelled: false, received: 0 };
  let ended = false;
  let reading = false;
  let unasked = null;
  const end = (text, error) => {
    ended = true;
    clearTimeout(unasked);
    port.onmessage = null;
    ui.close();
    toast(text, { error });
    setTimeout(() => port.close(), 1000);
  };
  const ui = progressToast(name, () => {
    if (ended) return;
    state.cancelled = true;
    media.reader.cancel().catch(() => {});
    port.postMessage({ type: 'error', message: 'cancelled' });
    end(t('dl.cancelled'));
  });
  ui.update(0, media.total);
  port.onmessage = async (e) => {
    if (ended) return;
    const type = e.data?.type;
    clearTimeout(unasked);
    if (type === 'cancel') {
      state.cancelled = true;
      media.reader.cancel().catch(() => {});
      end(t('dl.cancelled'));
      return;
    }
    if (type !== 'pull' || reading) return;
    reading = true;
    try {
      const chunk = await readChunk(media, state);
      if (ended) return;
      if (!chunk) {
        port.postMessage({ type: 'end' });
        end(t('dl.done'));
        return;
      }
      // The chunk may be a view of a larger buffer; only its bytes travel.
      const buf = chunk.byteOffset === 0 && chunk.byteLength === chunk.buffer.byteLength
        ? chunk.buffer : chunk.slice().buffer;
      port.postMessage({ type: 'chunk', chunk: buf }, [buf]);
      ui.update(state.received, media.total);
    } catch (err) {
      if (ended) return;
      media.reader.cancel().catch(() => {});
      port.postMessage({ type: 'error', message: codeOf(err) });
      end(t('dl.failed', codeOf(err)), true);
    } finally {
      reading = false;
    }
  };
  const frame = h('iframe', { class: 'dl-frame', hidden: true, src: new URL(base + id, location.href).href });
  document.body.append(frame);
  setTimeout(() => frame.remove(), FRAME_MS);
  unasked = setTimeout(() => {
    if (ended) return;
    media.reader.cancel().catch(() => {});
    port.postMessage({ type: 'error', message: 'timeout' });
    frame.remove();
    end(t('dl.failed', 'timeout'), true);
  }, FIRST_PULL_MS);
  return true;
}

export async function viaMemory(name, server, rec) {
  let parts = [];
  await pump(name, server, rec, {
    warn: (media) => {
      if (media.total === 0 || media.total > MEMORY_WARN_BYTES) toast(t('dl.memory_warning'), { timeout: WARN_MS });
    },
    write: (chunk) => { parts.push(chunk); },
    finish: () => {
      const url = URL.createObjectURL(new Blob(parts, { type: 'video/mp2t' }));
      parts = [];
      const link = h('a', { class: 'dl-link', hidden: true, href: url, download: name });
      document.body.append(link);
      link.click();
      setTimeout(() => {
        URL.revokeObjectURL(url);
        link.remove();
      }, FRAME_MS);
    },
    abort: () => { parts = []; },
  });
  return true;
}

// Call inside the user's click: the picker needs the gesture.
export async function downloadRecording({ server, rec, base }) {
  const name = fileNameFor(rec, server?.now?.());
  if (await viaFilePicker(name, server, rec)) return;
  if (await viaServiceWorker(name, server, rec, base)) return;
  await viaMemory(name, server, rec);
}
