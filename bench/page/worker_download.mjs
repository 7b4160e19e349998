// A 1 GiB recording (a sparse part file) downloaded through the download
// worker in Chromium, over the tunnel in local mode on loopback: the rate
// from the call to the browser's saved file, and the most the page's
// JavaScript heap held meanwhile (Performance.getMetrics, sampled every
// 200 ms), beside the rate and heap of the same browser reading the same
// media straight through the tunnel and dropping it. The worker's way
// keeps one chunk in flight, so the heap stays flat. Needs root.
//
//   node bench/page/worker_download.mjs [rounds]   (from the repository root;
//   LURAM_SERVER names the program, build/release/luram-server by default)
import { existsSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { HomeRig, WEB_PORT, canRun, wsOf } from '../../tests/server_netns.mjs';
import { bareBrowser, stopOnSignals } from './cdp.mjs';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const rounds = Number(process.argv[2] || 1);
const SIZE = 1 << 30;

if (!canRun) {
  console.error('worker_download: needs root and iproute2');
  process.exit(1);
}

const setUp = (url) => `(async () => {
  const { initI18n } = await import('/web/i18n.js');
  const { Server } = await import('/web/app.js');
  window.downloads = await import('/web/download.js');
  await initI18n();
  delete window.showSaveFilePicker;
  window.server = new Server({ id: 'local', url: ${JSON.stringify(url)}, page: { local: true } });
  await window.server.connect();
  return window.server.isOnline;
})()`;

const viaWorker = (id) => `(async () => {
  const rec = { id: ${JSON.stringify(id)}, title: 'Bench', state: 'done' };
  await window.downloads.downloadRecording({ server: window.server, rec, base: '/dl/' });
  return document.querySelectorAll('iframe').length;
})()`;

const straight = (id) => `(async () => {
  const res = await window.server.tunnel.request('GET', '/api/recordings/${id}/media');
  const reader = res.stream().getReader();
  let n = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    n += value.byteLength;
  }
  return n;
})()`;

// Runs work while sampling the page's heap; the time taken and the most used.
async function measured(b, work) {
  let most = 0;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const { metrics } = await b.call('Performance.getMetrics', {}, true);
      most = Math.max(most, metrics.find((m) => m.name === 'JSHeapUsedSize').value);
      await new Promise((r) => setTimeout(r, 200));
    }
  })();
  const started = performance.now();
  try {
    await work();
  } finally {
    sampling = false;
    await sampler;
  }
  return { ms: performance.now() - started, heap: most };
}

const rig = new HomeRig(process.env.LURAM_SERVER || `${ROOT}build/release/luram-server`);
// In memory where the machine offers it: the figure is the page's and the
// worker's, not that of a disk other jobs share.
const saved = mkdtempSync(join(existsSync('/dev/shm') ? '/dev/shm' : tmpdir(), 'luram-bench-saved-'));
stopOnSignals(rig);
try {
  await rig.start();
  const rec = rig.addRecording('bench1g', SIZE, { sparse: true });
  const url = `http://127.0.0.1:${WEB_PORT}/web/vendor/LICENSE-mpegts.txt`;
  const b = await bareBrowser(rig.nsServer, url);
  let finished = null;
  b.on('Browser.downloadProgress', (p) => {
    if (p.state !== 'inProgress') finished?.(p);
  });
  try {
    await b.call('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: saved, eventsEnabled: true });
    await b.call('Performance.enable', {}, true);
    if (!(await b.evaluate(setUp(wsOf(`http://127.0.0.1:${WEB_PORT}`))))) throw new Error('not online');
    const mbps = (ms) => (SIZE / 1e6 / (ms / 1000)).toFixed(1);
    const mib = (n) => (n / (1 << 20)).toFixed(1);
    for (let i = 0; i < rounds; i++) {
      await b.call('HeapProfiler.collectGarbage', {}, true);
      const base = await measured(b, async () => {});
      const ref = await measured(b, async () => {
        if ((await b.evaluate(straight(rec.id))) !== SIZE) throw new Error('short read');
      });
      await b.call('HeapProfiler.collectGarbage', {}, true);
      const got = await measured(b, async () => {
        const done = new Promise((r) => { finished = r; });
        if ((await b.evaluate(viaWorker(rec.id))) !== 1) throw new Error('the worker did not take the download');
        const p = await done;
        if (p.state !== 'completed') throw new Error(`download ${p.state}`);
      });
      const files = readdirSync(saved);
      const size = files.length === 1 ? statSync(join(saved, files[0])).size : -1;
      for (const f of files) rmSync(join(saved, f), { force: true });
      if (size !== SIZE) throw new Error(`saved ${size} bytes of ${SIZE}`);
      console.log(`round ${i + 1}: worker ${mbps(got.ms)} MB/s, page heap at most ${mib(got.heap)} MiB`
        + ` (idle ${mib(base.heap)} MiB); straight through the tunnel ${mbps(ref.ms)} MB/s, heap ${mib(ref.heap)} MiB`);
    }
  } finally {
    await b.close();
  }
} finally {
  await rig.stop();
  rmSync(saved, { recursive: true, force: true });
}
