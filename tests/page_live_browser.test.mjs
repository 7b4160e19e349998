// A recording that the built server makes while the test watches: a
// provider in the server's namespace paces ffmpeg's media at its bit rate,
// the page schedules the recording, and in Debian's Chromium the player
// plays it with the recording chip while the worker and memory ways
// download it; the stop ends both downloads with every byte of the part
// files, and the chip goes with the next state refresh. Needs root for the
// server's network namespace (CI runs as root).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { INIT, MEDIA_RATE, makeMedia, openWithSetUp, sha256 } from './page_media_rig.mjs';
import { HomeRig, WEB_PORT, canRun, wsOf } from './server_netns.mjs';

const rig = new HomeRig();
const ORIGIN = `http://127.0.0.1:${WEB_PORT}`;
const URL_WS = wsOf(ORIGIN);
const GROWING = 'This recording is still in progress: the download follows it until it ends.';
const WARNING = 'This browser keeps the whole file in memory until the download ends. Large recordings may not fit.';
let browser;
let channel;

before(async () => {
  if (!canRun) return;
  await rig.start();
  browser = await rig.browser('server');
  channel = await rig.liveChannel(makeMedia(60), MEDIA_RATE);
});

after(async () => {
  if (!canRun) return;
  if (process.env.LIVE_TEST_LOG) process.stderr.write(rig.log);
  await rig.stop();
});

const open = (initScript) => openWithSetUp(browser, ORIGIN, initScript);

// Starts a download of the state's copy of recording id in the page; the
// toasts and the progress toast's lines are kept on window.
function startDownload(page, id) {
  return page.evaluate(async ({ url, id }) => {
    const { server, downloadRecording, toasts } = await window.setUp(url);
    await server.refresh();
    const rec = server.state.recordings.find((r) => r.id === id);
    window.toasts = toasts;
    window.progress = new Set();
    new MutationObserver(() => {
      const line = document.querySelector('.toast-dl .dl-line');
      if (line) window.progress.add(`${line.textContent}|${document.querySelector('.toast-dl .dl-bar').className}`);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
    window.download = downloadRecording({ server, rec, base: '/dl/' });
    return rec.state;
  }, { url: URL_WS, id });
}

const ended = (page) => page.waitForFunction(() => window.toasts.some((s) => /finished|failed|cancelled/.test(s)),
  null, { timeout: 30000 });

describe('a recording made while the page watches', { skip: !canRun && 'needs root and iproute2' }, () => {
  test('plays with the chip and downloads whole in two ways until its stop', async () => {
    const player = await open(() => {});
    const worker = await open(INIT.worker);
    const memory = await open(INIT.memory);
    try {
      // Scheduled from the page to start now; the page refreshes the state
      // every 5 s as the page application does.
      const id = await player.page.evaluate(async ({ url, channel }) => {
        const { server } = await window.setUp(url);
        const { REFRESH_MS } = await import('/web/state.js');
        const { openPlayer } = await import('/web/player.js');
        window.server = server;
        const now = Math.floor(server.now());
        const rec = await server.api('POST', '/api/recordings',
          { channelKey: channel, startAt: now, endAt: now + 600, title: 'Live show' });
        for (let i = 0; i < 150; i++) {
          await server.refresh();
          const r = server.state.recordings.find((x) => x.id === rec.id);
          if (r?.state === 'recording' && r.live?.bytes > 500_000) break;
          await new Promise((res) => setTimeout(res, 200));
        }
        setInterval(() => server.refresh().catch(() => {}), REFRESH_MS);
        const latest = () => server.state.recordings.find((x) => x.id === rec.id);
        window.player = openPlayer({ server, rec: latest(), getRec: latest });
        return rec.id;
      }, { url: URL_WS, channel });
      const { page } = player;
      await page.waitForFunction(() => document.querySelector('.player-video')?.readyState >= 2, null, { timeout: 20000 });
      const t0 = await page.evaluate(() => document.querySelector('.player-video').currentTime);
      await page.waitForFunction((t) => document.querySelector('.player-video').currentTime > t + 0.5, t0,
        { timeout: 10000 });
      assert.equal(await page.evaluate(() => document.querySelector('.player-chip').hidden), false);

      const saved = {
        worker: worker.page.waitForEvent('download', { timeout: 40000 }),
        memory: memory.page.waitForEvent('download', { timeout: 40000 }),
      };
      assert.equal(await startDownload(worker.page, id), 'recording');
      assert.equal(await startDownload(memory.page, id), 'recording');
      // Both follow the recording for a while before it stops.
      await memory.page.waitForFunction(() => [...window.progress].some((p) => /^[1-9][\d.,]* MB received\|/.test(p)),
        null, { timeout: 15000 });

      const stopped = await page.evaluate(async (id) => {
        const out = await window.server.api('POST', `/api/recordings/${id}/stop`);
        window.stoppedAt = performance.now();
        return out.result;
      }, id);
      assert.equal(stopped, 'stopped');
      // The next refresh sees the state change; a tick later the chip goes.
      await page.waitForFunction(() => document.querySelector('.player-chip').hidden, null, { timeout: 8000 });
      const hidAfter = await page.evaluate(() => performance.now() - window.stoppedAt);

      await Promise.all([ended(worker.page), ended(memory.page)]);
      const whole = sha256(rig.partBytes(id));
      for (const way of ['worker', 'memory']) {
        const dl = await saved[way];
        assert.match(dl.suggestedFilename(), /^Live show – Live One – \d{4}-\d\d-\d\d \d\dh\d\d\.ts$/);
        assert.equal(sha256(readFileSync(await dl.path())), whole, `the ${way} way saved every byte`);
      }
      assert.deepEqual(await worker.page.evaluate(() => window.toasts), [GROWING, 'Download finished.']);
      assert.deepEqual(await memory.page.evaluate(() => window.toasts), [GROWING, WARNING, 'Download finished.']);
      // Without a size the toast counts bytes over a full bar.
      const lines = await memory.page.evaluate(() => [...window.progress]);
      assert.ok(lines.every((p) => /^[\d.,]+ \S+ received\|dl-bar open$/.test(p)), JSON.stringify(lines));
      assert.equal(await memory.page.evaluate(() => document.querySelector('.toast-dl:not(.leaving)')), null);
      for (const c of [player, worker, memory]) assert.deepEqual(c.violations, []);
      process.stderr.write(`# the chip went ${Math.round(hidAfter)} ms after the stop\n`);
    } finally {
      for (const c of [player, worker, memory]) await c.context.close();
    }
  });
});
