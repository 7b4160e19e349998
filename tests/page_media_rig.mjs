// What the player and download tests in Chromium share: test media made by
// ffmpeg at test time, the init scripts that leave a page one way of
// saving, and the page's set-up (a page Server in local mode or signed in
// with a code, and every message toast's text as it appears).
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { driver } from './server_netns.mjs';

// Bytes per second of the media below: 2 Mbit/s.
export const MEDIA_RATE = 250_000;

// seconds of test pattern and tone, H.264 and AAC in MPEG-TS at a constant
// 2 Mbit/s.
export function makeMedia(seconds) {
  const dir = mkdtempSync(join(tmpdir(), 'luram-media-'));
  const out = join(dir, 'media.ts');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', String(seconds),
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '50', '-b:v', '1800k', '-minrate', '1800k', '-maxrate', '1800k',
    '-bufsize', '900k', '-x264-params', 'nal-hrd=cbr', '-c:a', 'aac', '-b:a', '128k',
    '-f', 'mpegts', '-muxrate', '2000k', out]);
  const bytes = readFileSync(out);
  rmSync(dir, { recursive: true, force: true });
  return bytes;
}

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// What each way's page lacks, and the stub pickers: the first one's handle
// writes a file of the page's private storage.
export const INIT = {
  worker: () => { delete window.showSaveFilePicker; },
  memory: () => {
    delete window.showSaveFilePicker;
    Object.defineProperty(Navigator.prototype, 'serviceWorker', { get: () => undefined });
  },
  picker: () => {
    window.pickerCalls = [];
    window.showSaveFilePicker = async (opts) => {
      window.pickerCalls.push(opts);
      const dir = await navigator.storage.getDirectory();
      return dir.getFileHandle('saved.ts', { create: true });
    };
  },
  pickerClosed: () => {
    window.pickerCalls = [];
    window.showSaveFilePicker = async (opts) => {
      window.pickerCalls.push(opts);
      throw new DOMException('closed', 'AbortError');
    };
  },
  // As inside a frame that may not open the picker.
  pickerRefused: () => {
    window.pickerCalls = [];
    window.showSaveFilePicker = async (opts) => {
      window.pickerCalls.push(opts);
      throw new DOMException('not here', 'SecurityError');
    };
  },
};

// Added to every page: window.setUp(url, code) gives the texts, a page
// Server (in local mode, or signed in with code), downloadRecording, and the
// toasts list; window.cutAfter(server, n) makes the page's socket close once
// n bytes of a media reply arrived, as a connection that drops.
function setUpScript() {
  window.setUp = async (url, code) => {
    const { initI18n } = await import('/web/i18n.js');
    const { Server } = await import('/web/server.js');
    const { downloadRecording } = await import('/web/download.js');
    await initI18n();
    const toasts = [];
    new MutationObserver((list) => {
      for (const m of list) {
        for (const n of m.addedNodes) {
          if (n.classList?.contains('toast') && !n.classList.contains('toast-dl')) toasts.push(n.querySelector('.toast-body').textContent);
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
    const server = new Server({ id: 'local', url, page: { local: !code } });
    if (code) server.auth.pending = code;
    await server.connect();
    if (!server.isOnline) throw new Error(`not online: ${server.error}`);
    return { server, downloadRecording, toasts };
  };
  window.cutAfter = (server, limit) => {
    const tunnel = server.tunnel;
    const request = tunnel.request.bind(tunnel);
    tunnel.request = async (method, path, opts) => {
      const res = await request(method, path, opts);
      if (!path.endsWith('/media')) return res;
      const stream = res.stream.bind(res);
      let seen = 0;
      res.stream = () => stream().pipeThrough(new TransformStream({
        transform(chunk, c) {
          c.enqueue(chunk);
          seen += chunk.byteLength;
          if (seen >= limit && tunnel._ws?.readyState === WebSocket.OPEN) tunnel._ws.close();
        },
      }));
      return res;
    };
  };
}

export const withSetUp = (fn) => `(${fn})(); (${setUpScript})();`;

// A page of browser at origin that accepts downloads, with init's way of
// saving and the set-up script; further context options as given.
export const openWithSetUp = (browser, origin, init, contextOptions = {}) => driver(browser, origin, {
  keepFrames: false, initScript: withSetUp(init), contextOptions: { acceptDownloads: true, ...contextOptions },
});

// The saved file of the picker way in the page's private storage: its size
// and SHA-256 in hex.
export function pickerFile(page) {
  return page.evaluate(async () => {
    const dir = await navigator.storage.getDirectory();
    const file = await (await dir.getFileHandle('saved.ts')).getFile();
    const hash = await crypto.subtle.digest('SHA-256', await file.arrayBuffer());
    return { size: file.size, sha256: Array.from(new Uint8Array(hash), (b) => b.toString(16).padStart(2, '0')).join('') };
  });
}
