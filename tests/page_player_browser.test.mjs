// The player in Debian's Chromium against the built server in local mode
// on 127.0.0.1: a finished recording made by ffmpeg at test time (test
// pattern and tone, H.264 and AAC in MPEG-TS at a constant 2 Mbit/s) plays
// through the tunnel loader, and a browser without media source extensions
// is told it cannot play. Needs root for the server's network namespace
// (CI runs as root).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { HomeRig, WEB_PORT, canRun, driver, wsOf } from './server_netns.mjs';

const rig = new HomeRig();
const ORIGIN = `http://127.0.0.1:${WEB_PORT}`;
const SECONDS = 40;
let browser;
let rec;

function makeMedia() {
  const dir = mkdtempSync(join(tmpdir(), 'luram-media-'));
  const out = join(dir, 'media.ts');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', String(SECONDS),
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '50', '-b:v', '1800k', '-minrate', '1800k', '-maxrate', '1800k',
    '-bufsize', '900k', '-x264-params', 'nal-hrd=cbr', '-c:a', 'aac', '-b:a', '128k',
    '-f', 'mpegts', '-muxrate', '2000k', out]);
  const bytes = readFileSync(out);
  rmSync(dir, { recursive: true, force: true });
  return bytes;
}

before(async () => {
  if (!canRun) return;
  await rig.start();
  browser = await rig.browser('server');
  rec = rig.addRecording('play40', makeMedia());
});

after(async () => {
  if (!canRun) return;
  if (process.env.PLAYER_TEST_LOG) process.stderr.write(rig.log);
  await rig.stop();
});

// Opens the player in the page with a page Server in local mode.
async function openIn(page, id) {
  await page.evaluate(async ({ url, id, seconds }) => {
    const { initI18n } = await import('/web/i18n.js');
    const { Server } = await import('/web/app.js');
    const { openPlayer } = await import('/web/player.js');
    await initI18n();
    const server = new Server({ id: 'local', url, page: { local: true } });
    await server.connect();
    const rec = { id, title: 'Test card', channelName: 'One', state: 'done', durationS: seconds };
    window.player = openPlayer({ server, rec, getRec: () => rec });
  }, { url: wsOf(ORIGIN), id, seconds: SECONDS });
}

describe('the player against the server', { skip: !canRun && 'needs root and iproute2' }, () => {
  test('a finished recording plays through the tunnel', async () => {
    const { context, page, violations } = await driver(browser, ORIGIN, { keepFrames: false });
    try {
      const mse = await page.evaluate(() => typeof MediaSource !== 'undefined'
        && MediaSource.isTypeSupported('video/mp4; codecs="avc1.42E01E,mp4a.40.2"'));
      assert.equal(mse, true, 'this Chromium plays H.264 and AAC through media source extensions');
      await openIn(page, rec.id);
      await page.waitForFunction(() => document.querySelector('.player-video')?.readyState >= 2, null, { timeout: 20000 });
      const t0 = await page.evaluate(() => document.querySelector('.player-video').currentTime);
      await page.waitForFunction((t) => document.querySelector('.player-video').currentTime > t + 0.5, t0,
        { timeout: 10000 });
      const clock = await page.evaluate(() => document.querySelector('.player-clock').textContent);
      assert.match(clock, /\/ 0:40$/);
      await page.evaluate(() => window.player.close());
      assert.equal(await page.evaluate(() => document.querySelector('.player')), null);
      assert.deepEqual(violations, []);
    } finally {
      await context.close();
    }
  });

  test('a browser without media source extensions is told it cannot play', async () => {
    const { context, page, violations } = await driver(browser, ORIGIN, {
      keepFrames: false,
      initScript: () => { delete window.MediaSource; delete window.ManagedMediaSource; delete window.WebKitMediaSource; },
    });
    try {
      await openIn(page, rec.id);
      await page.waitForFunction(() => /cannot play/.test(document.querySelector('.player-overlay')?.textContent || ''),
        null, { timeout: 10000 });
      assert.deepEqual(violations, []);
    } finally {
      await context.close();
    }
  });
});
