// Recording downloads in Debian's Chromium against the built server in
// local mode on 127.0.0.1 (a secure context, so the download worker runs):
// each of the three ways saves the recording's part file byte for byte
// under its name, and closing the save-file picker starts no other way.
// Needs root for the server's network namespace (CI runs as root).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { INIT, openWithSetUp, pickerFile, sha256 } from './page_media_rig.mjs';
import { HomeRig, SERVER_IP, WEB_PORT, canRun, wsOf } from './server_netns.mjs';

const rig = new HomeRig();
const ORIGIN = `http://127.0.0.1:${WEB_PORT}`;
// 20:00 on 5 March 2026 in the browser's zone below.
const START = Date.UTC(2026, 2, 5, 19, 0) / 1000;
const NAME = 'News 20 20 – News – 2026-03-05 20h00.ts';
let browser;
let rec;
let short;
let big;

before(async () => {
  if (!canRun) return;
  await rig.start();
  browser = await rig.browser('server');
  rec = rig.addRecording('dl3mib', (3 << 20) + 1234);
  // The server announces the whole size and cannot read past 1 MiB.
  short = rig.addRecording('dlshort', 3 << 20);
  rig.cutShort(short, (1 << 20) + 100);
  big = rig.addRecording('dlbig', 420_000_000, { sparse: true });
});

after(async () => {
  if (!canRun) return;
  if (process.env.DOWNLOAD_TEST_LOG) process.stderr.write(rig.log);
  await rig.stop();
});

// Runs the download in the page with a page Server in local mode, or
// signed in with code when given (its socket closed after cut bytes of the
// media when given); resolves with the toasts shown once the download ended.
function download(page, way, { over = {}, cut = 0, url = wsOf(ORIGIN), code } = {}) {
  return page.evaluate(async ({ url, id, start, over, cut, code }) => {
    const { server, downloadRecording, toasts } = await window.setUp(url, code);
    if (cut) window.cutAfter(server, cut);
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
      progressLeft: document.querySelectorAll('.toast-dl:not(.leaving)').length,
    };
  }, { url, id: rec.id, start: START, over, cut, code });
}

describe('downloads against the server', { skip: !canRun && 'needs root and iproute2' }, () => {
  for (const way of ['worker', 'memory', 'picker']) {
    test(`the ${way} way saves the recording byte for byte under its name`, async () => {
      const { context, page, violations } = await openWithSetUp(browser, ORIGIN, INIT[way], { timezoneId: 'Europe/Berlin' });
      try {
        if (way === 'picker') {
          const got = await download(page, way);
          assert.deepEqual([got.pickerCalls, got.pickerName, got.frames], [1, NAME, 0]);
          assert.ok(got.toasts.includes('Download finished.'), JSON.stringify(got.toasts));
          assert.equal((await pickerFile(page)).sha256, rec.sha256);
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
    const { context, page, violations } = await openWithSetUp(browser, ORIGIN, INIT.pickerClosed);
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
      const { context, page, violations } = await openWithSetUp(browser, ORIGIN, INIT[way]);
      try {
        let downloads = 0;
        page.on('download', () => { downloads++; });
        const got = await download(page, way, { over });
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

  test('a reply cut short or a tunnel that closes fails the download and saves nothing as if whole', async () => {
    const cases = [
      ['a reply short of its length', { id: short.id }, 0, 'The download failed (early EOF).'],
      ['the tunnel closing', {}, 1 << 20, 'The download failed (closed).'],
    ];
    for (const [what, over, cut, text] of cases) {
      for (const way of ['worker', 'memory', 'picker']) {
        const { context, page, violations } = await openWithSetUp(browser, ORIGIN, INIT[way]);
        try {
          const downloads = [];
          page.on('download', (d) => downloads.push(d));
          const got = await download(page, way, { over, cut });
          const label = `${what}, ${way} way`;
          assert.deepEqual(got.toasts, [text], label);
          assert.equal(got.progressLeft, 0, label);
          if (way === 'worker') {
            // The browser had begun the attachment: it ends as failed, not saved.
            assert.equal(downloads.length, 1, label);
            assert.notEqual(await downloads[0].failure(), null, label);
          } else {
            await page.waitForTimeout(200);
            assert.equal(downloads.length, 0, label);
          }
          if (way === 'picker') assert.equal((await pickerFile(page)).size, 0, label);
          assert.deepEqual(violations, [], label);
        } finally {
          await context.close();
        }
      }
    }
  });

  test('a worker download whose frame never reaches the worker gives its reply back after a time-out', async () => {
    // The frame goes elsewhere, as one the browser never lets through.
    const lost = () => {
      delete window.showSaveFilePicker;
      const set = Element.prototype.setAttribute;
      Element.prototype.setAttribute = function setAttribute(name, value) {
        const away = this.tagName === 'IFRAME' && name === 'src' && /\/dl\/[0-9a-f]+$/.test(value);
        return set.call(this, name, away ? 'about:blank' : value);
      };
    };
    const { context, page, violations } = await openWithSetUp(browser, ORIGIN, lost);
    try {
      await page.clock.install();
      await page.evaluate(async ({ url, id }) => {
        const { server, downloadRecording, toasts } = await window.setUp(url);
        window.dl = { server, toasts };
        await downloadRecording({ server, rec: { id, title: 'Lost', state: 'done' }, base: '/dl/' });
      }, { url: wsOf(ORIGIN), id: rec.id });
      const open = () => page.evaluate(() => [window.dl.server.tunnel._requests.size, document.querySelectorAll('iframe').length]);
      assert.deepEqual(await open(), [1, 1], 'the media reply waits for the worker');
      const { FIRST_PULL_MS } = await page.evaluate(() => import('/web/download.js').then((m) => ({ FIRST_PULL_MS: m.FIRST_PULL_MS })));
      await page.clock.fastForward(FIRST_PULL_MS + 1000);
      await page.waitForFunction(() => window.dl.toasts.length > 0, null, { timeout: 10000 });
      assert.deepEqual(await page.evaluate(() => window.dl.toasts), ['The download failed (timeout).']);
      await page.waitForFunction(() => window.dl.server.tunnel._requests.size === 0, null, { timeout: 10000 });
      assert.deepEqual(await open(), [0, 0]);
      assert.deepEqual(violations, []);
    } finally {
      await context.close();
    }
  });

  test('a picker refused for another reason than its closing leaves the download to the worker', async () => {
    const { context, page, violations } = await openWithSetUp(browser, ORIGIN, INIT.pickerRefused, { timezoneId: 'Europe/Berlin' });
    try {
      const [dl, got] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), download(page, 'picker')]);
      assert.deepEqual([got.pickerCalls, got.frames, got.toasts], [1, 1, ['Download finished.']]);
      assert.equal(dl.suggestedFilename(), NAME);
      assert.equal(sha256(readFileSync(await dl.path())), rec.sha256);
      assert.deepEqual(violations, []);
    } finally {
      await context.close();
    }
  });

  test('from the plain-http page of the home network a download takes the memory way and saves every byte', async () => {
    const origin = `http://${SERVER_IP}:${WEB_PORT}`;
    const home = await rig.browser('home');
    const { context, page, violations } = await openWithSetUp(home, origin, () => {}, { timezoneId: 'Europe/Berlin' });
    try {
      const offered = await page.evaluate(() => [isSecureContext, typeof window.showSaveFilePicker,
        typeof navigator.serviceWorker, !!crypto.subtle]);
      assert.deepEqual(offered, [false, 'undefined', 'undefined', false]);
      const { code } = rig.accessCode();
      const [dl, got] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }),
        download(page, 'memory', { url: wsOf(origin), code })]);
      assert.deepEqual([got.frames, got.toasts], [0, ['Download finished.']]);
      assert.equal(dl.suggestedFilename(), NAME);
      assert.equal(sha256(readFileSync(await dl.path())), rec.sha256);
      assert.deepEqual(violations, []);
    } finally {
      await context.close();
    }
  });

  test('the memory way warns above 400 MB, its toast shows the progress, and its cancel ends it', async () => {
    const { context, page, violations } = await openWithSetUp(browser, ORIGIN, INIT.memory);
    try {
      let downloads = 0;
      page.on('download', () => { downloads++; });
      await page.evaluate(async ({ url, id }) => {
        const { server, downloadRecording, toasts } = await window.setUp(url);
        window.toasts = toasts;
        window.download = downloadRecording({ server, rec: { id, title: 'Big', channelName: 'One', startAt: 1 }, base: '/dl/' });
      }, { url: wsOf(ORIGIN), id: big.id });
      await page.waitForFunction(() => window.toasts.length > 0 && /[1-9]/.test(document.querySelector('.dl-line').textContent));
      const shown = await page.evaluate(() => {
        const el = document.querySelector('.toast-dl');
        return {
          toasts: window.toasts,
          name: el.querySelector('.dl-name').textContent,
          line: el.querySelector('.dl-line').textContent,
          open: el.querySelector('.dl-bar').classList.contains('open'),
          pct: el.querySelector('.dl-fill').style.getPropertyValue('--pct'),
          cancel: el.querySelector('.dl-cancel').textContent,
        };
      });
      assert.deepEqual(shown.toasts, ['This browser keeps the whole file in memory until the download ends. '
        + 'Large recordings may not fit.']);
      assert.match(shown.name, /^Big – One – 1970-01-01 \d\dh\d\d\.ts$/);
      assert.match(shown.line, /^[\d.]+ (kB|MB) of 420 MB$/);
      assert.equal(shown.open, false);
      assert.match(shown.pct, /^\d{1,2}\.\d\d%$/);
      assert.equal(shown.cancel, 'Cancel download');
      await page.click('.toast-dl .dl-cancel');
      await page.evaluate(() => window.download);
      assert.deepEqual(await page.evaluate(() => window.toasts.slice(1)), ['Download cancelled.']);
      await page.waitForTimeout(300);
      assert.equal(await page.evaluate(() => document.querySelectorAll('.toast-dl').length), 0);
      assert.equal(downloads, 0);
      assert.deepEqual(violations, []);
    } finally {
      await context.close();
    }
  });
});
