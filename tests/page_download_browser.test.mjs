// Recording downloads in Debian's Chromium against the built server in
// local mode on 127.0.0.1 (a secure context, so the download worker runs):
// each of the three ways saves the recording's part file byte for byte
// under its name, and closing the save-file picker starts no other way.
// Needs root for the server's network namespace (CI runs as root).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { HomeRig, WEB_PORT, canRun, driver, wsOf } from './server_netns.mjs';

const rig = new HomeRig();
const ORIGIN = `http://127.0.0.1:${WEB_PORT}`;
// 20:00 on 5 March 2026 in the browser's zone below.
const START = Date.UTC(2026, 2, 5, 19, 0) / 1000;
const NAME = 'News 20 20 – News – 2026-03-05 20h00.ts';
let browser;
let rec;

before(async () => {
  if (!canRun) return;
  await rig.start();
  browser = await rig.browser('server');
  rec = rig.addRecording('dl3mib', (3 << 20) + 1234);
});

after(async () => {
  if (!canRun) return;
  if (process.env.DOWNLOAD_TEST_LOG) process.stderr.write(rig.log);
  await rig.stop();
});

// What each way's page lacks, and the stub picker of the picker ways: its
// handle writes a file of the page's private storage.
const INIT = {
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
};

// Runs the download in the page with a page Server in local mode; resolves
// with the toasts shown once the download ended.
function download(page, way, over = {}) {
  return page.evaluate(async ({ url, id, start, over }) => {
    const { server, downloadRecording, toasts } = await window.setUp(url);
    const rec = { id, title: 'News: 20/20', channelName: 'News', startAt: start, state: 'done', ...over };
    await downloadRecording({ server, rec, base: '/dl/' });
    for (let i = 0; i < 200 && !toasts.some((s) => /finished|failed|cancelled/.test(s)); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    return {
      toasts,
      pickerCalls: window.pickerCalls?.length ?? 0,
      pickerName: window.pickerCalls?.[0]?.suggestedName,
      frames: document.querySelectorAll('iframe').length,
    };
  }, { url: wsOf(ORIGIN), id: rec.id, start: START, over });
}

// Added to every page: the texts, a page Server in local mode, and every
// message toast's text as it appears (toasts leave by themselves; the
// progress toast is left out).
function setUpScript() {
  window.setUp = async (url) => {
    const { initI18n } = await import('/web/i18n.js');
    const { Server } = await import('/web/app.js');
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
    const server = new Server({ id: 'local', url, page: { local: true } });
    await server.connect();
    return { server, downloadRecording, toasts };
  };
}

const withSetUp = (fn) => `(${fn})(); (${setUpScript})();`;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

describe('downloads against the server', { skip: !canRun && 'needs root and iproute2' }, () => {
  for (const way of ['worker', 'memory', 'picker']) {
    test(`the ${way} way saves the recording byte for byte under its name`, async () => {
      const { context, page, violations } = await driver(browser, ORIGIN, {
        keepFrames: false, initScript: withSetUp(INIT[way]),
        contextOptions: { acceptDownloads: true, timezoneId: 'Europe/Berlin' },
      });
      try {
        if (way === 'picker') {
          const got = await download(page, way);
          assert.deepEqual([got.pickerCalls, got.pickerName, got.frames], [1, NAME, 0]);
          assert.ok(got.toasts.includes('Download finished.'), JSON.stringify(got.toasts));
          const saved = await page.evaluate(async () => {
            const dir = await navigator.storage.getDirectory();
            const file = await (await dir.getFileHandle('saved.ts')).getFile();
            const hash = await crypto.subtle.digest('SHA-256', await file.arrayBuffer());
            return Array.from(new Uint8Array(hash), (b) => b.toString(16).padStart(2, '0')).join('');
          });
          assert.equal(saved, rec.sha256);
        } else {
          const [dl, got] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), download(page, way)]);
          assert.equal(dl.suggestedFilename(), NAME);
          // The worker's frame shows which way took the download.
          assert.equal(got.frames, way === 'worker' ? 1 : 0);
          assert.equal(sha256(readFileSync(await dl.path())), rec.sha256);
          assert.ok(got.toasts.includes('Download finished.'), JSON.stringify(got.toasts));
          // A known size under the memory limit needs no warning.
          assert.equal(got.toasts.some((s) => s.includes('in memory')), false);
        }
        assert.deepEqual(violations, []);
      } finally {
        await context.close();
      }
    });
  }

  test('closing the save-file picker starts no other way', async () => {
    const { context, page, violations } = await driver(browser, ORIGIN, {
      keepFrames: false, initScript: withSetUp(INIT.pickerClosed), contextOptions: { acceptDownloads: true },
    });
    try {
      let downloads = 0;
      page.on('download', () => { downloads++; });
      const got = await page.evaluate(async ({ url, id }) => {
        const { server, downloadRecording, toasts } = await window.setUp(url);
        await downloadRecording({ server, rec: { id, title: 'x' }, base: '/dl/' });
        await new Promise((r) => setTimeout(r, 500));
        return {
          calls: window.pickerCalls.length,
          toasts,
          frames: document.querySelectorAll('iframe').length,
          workers: (await navigator.serviceWorker.getRegistrations()).length,
        };
      }, { url: wsOf(ORIGIN), id: rec.id });
      assert.deepEqual(got, { calls: 1, toasts: [], frames: 0, workers: 0 });
      assert.equal(downloads, 0);
      assert.deepEqual(violations, []);
    } finally {
      await context.close();
    }
  });

  test('a refused download and a growing one show their texts', async () => {
    const cases = [
      ['memory', { id: 'nope' }, ['The download failed (not_found).'], false],
      ['worker', { id: 'nope' }, ['The download failed (not_found).'], false],
      ['memory', { state: 'recording' }, ['This recording is still in progress: the download follows it until it ends.',
        'Download finished.'], true],
    ];
    for (const [way, over, want, saved] of cases) {
      const { context, page, violations } = await driver(browser, ORIGIN, {
        keepFrames: false, initScript: withSetUp(INIT[way]), contextOptions: { acceptDownloads: true },
      });
      try {
        let downloads = 0;
        page.on('download', () => { downloads++; });
        const got = await download(page, way, over);
        assert.deepEqual(got.toasts, want, `${way} ${JSON.stringify(over)}`);
        // A saved file's event can trail the last toast on a loaded machine.
        if (saved && downloads === 0) await page.waitForEvent('download', { timeout: 10000 }).catch(() => {});
        else await page.waitForTimeout(200);
        assert.equal(downloads, saved ? 1 : 0);
        assert.deepEqual(violations, []);
      } finally {
        await context.close();
      }
    }
  });
});
