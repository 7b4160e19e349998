// The player in Debian's Chromium against the built server in local mode
// on 127.0.0.1: a finished recording made by ffmpeg at test time (test
// pattern and tone, H.264 and AAC in MPEG-TS at a constant 2 Mbit/s) plays
// through the tunnel loader, and a browser without media source extensions
// is told it cannot play. Needs root for the server's network namespace
// (CI runs as root).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { makeMedia, withSetUp } from './page_media_rig.mjs';
import { HomeRig, WEB_PORT, canRun, driver, wsOf } from './server_netns.mjs';

const rig = new HomeRig();
const ORIGIN = `http://127.0.0.1:${WEB_PORT}`;
const SECONDS = 600;
let browser;
let rec;
let short;

before(async () => {
  if (!canRun) return;
  await rig.start();
  browser = await rig.browser('server');
  const media = makeMedia(SECONDS);
  rec = rig.addRecording('play40', media);
  // Two seconds of the media are there; the server announces them all.
  short = rig.addRecording('play41', media);
  rig.cutShort(short, 2 * 250_000);
});

after(async () => {
  if (!canRun) return;
  if (process.env.PLAYER_TEST_LOG) process.stderr.write(rig.log);
  await rig.stop();
});

// Opens the player in the page with a page Server in local mode, whose
// socket closes after cut bytes of the media when given.
async function openIn(page, id, bytes, cut = 0) {
  await page.evaluate(async ({ url, id, seconds, bytes, cut }) => {
    const { initI18n } = await import('/web/i18n.js');
    const { Server } = await import('/web/server.js');
    const { openPlayer } = await import('/web/player.js');
    await initI18n();
    const server = new Server({ id: 'local', url, page: { local: true } });
    await server.connect();
    // Every media request's range, as the loader asks it, on this tunnel
    // and on any that replaces it.
    window.ranges = [];
    const { Tunnel } = await import('/web/tunnel.js');
    const request = Tunnel.prototype.request;
    Tunnel.prototype.request = function media(method, path, opts) {
      if (String(path).endsWith('/media')) window.ranges.push(opts?.headers?.range ?? null);
      return request.call(this, method, path, opts);
    };
    if (cut) window.cutAfter(server, cut);
    window.server = server;
    const rec = { id, title: 'Test card', channelName: 'One', state: 'done', durationS: seconds, bytes };
    window.rec = rec;
    window.player = openPlayer({ server, rec, getRec: () => window.rec });
  }, { url: wsOf(ORIGIN), id, seconds: SECONDS, bytes, cut });
}

describe('the player against the server', { skip: !canRun && 'needs root and iproute2' }, () => {
  test('a finished recording plays through the tunnel', async () => {
    const { context, page, violations } = await driver(browser, ORIGIN, { keepFrames: false });
    try {
      const mse = await page.evaluate(() => typeof MediaSource !== 'undefined'
        && MediaSource.isTypeSupported('video/mp4; codecs="avc1.42E01E,mp4a.40.2"'));
      assert.equal(mse, true, 'this Chromium plays H.264 and AAC through media source extensions');
      await openIn(page, rec.id, rec.size);
      await page.waitForFunction(() => document.querySelector('.player-video')?.readyState >= 2, null, { timeout: 20000 });
      const t0 = await page.evaluate(() => document.querySelector('.player-video').currentTime);
      await page.waitForFunction((t) => document.querySelector('.player-video').currentTime > t + 0.5, t0,
        { timeout: 10000 });
      const clock = await page.evaluate(() => document.querySelector('.player-clock').textContent);
      assert.match(clock, /\/ 10:00$/);

      // Back into what is buffered: the video moves, nothing is asked.
      // Paused for the step, so that a loaded machine's slow turn cannot
      // play it past the mark again before it is read.
      await page.waitForFunction(() => document.querySelector('.player-video').currentTime > 2, null, { timeout: 10000 });
      await page.evaluate(() => document.querySelector('.player-video').pause());
      const asked = await page.evaluate(() => window.ranges.length);
      await page.keyboard.press('j');
      await page.waitForFunction(() => document.querySelector('.player-video').currentTime < 2, null, { timeout: 5000 });
      await page.waitForTimeout(300);
      assert.equal(await page.evaluate(() => window.ranges.length), asked);
      await page.evaluate(() => document.querySelector('.player-video').play());

      // A drag to the middle of the slider: one open range at a packet
      // boundary near half the bytes, and the clock near half the duration.
      await page.evaluate(() => {
        const s = document.querySelector('.player-seek');
        s.value = '500';
        s.dispatchEvent(new Event('input'));
        s.dispatchEvent(new Event('change'));
      });
      await page.waitForFunction(() => document.querySelector('.player-video').readyState >= 2, null, { timeout: 20000 });
      const ranges = await page.evaluate(() => window.ranges.slice());
      assert.equal(ranges.length, asked + 1, JSON.stringify(ranges));
      const from = Number(/^bytes=(\d+)-$/.exec(ranges.at(-1))[1]);
      assert.equal(from % 188, 0);
      assert.ok(Math.abs(from - rec.size / 2) < 188 * 2, `${from} of ${rec.size}`);
      await page.waitForFunction(() => /^(4:5\d|5:0\d) \/ 10:00$/.test(document.querySelector('.player-clock').textContent),
        null, { timeout: 10000 });

      // Paused, the load stops once it holds two minutes ahead. A release
      // 0.4 s before the end of that range is too close to play from it:
      // a new load, which is a new library player, starts there.
      await page.evaluate(() => {
        window.created = 0;
        const real = window.mpegts.createPlayer;
        window.mpegts.createPlayer = (...args) => { window.created++; return real.apply(window.mpegts, args); };
        document.querySelector('.player-video').pause();
      });
      await page.waitForFunction(() => {
        const b = document.querySelector('.player-video').buffered;
        const end = b.length ? b.end(b.length - 1) : 0;
        const steady = end > 0 && end === window.lastEnd;
        window.lastEnd = end;
        return steady && end - b.start(0) > 60;
      }, null, { timeout: 20000, polling: 500 });
      const near = await page.evaluate(() => {
        const b = document.querySelector('.player-video').buffered;
        // The load began at 300 s (base), its first frame at the range's start.
        const target = 300 + b.end(b.length - 1) - 0.4 - b.start(0);
        const s = document.querySelector('.player-seek');
        s.step = 'any';
        s.value = String((target / 600) * 1000);
        s.dispatchEvent(new Event('change'));
        return { target, asked: window.ranges.length };
      });
      await page.waitForFunction((n) => window.ranges.length > n, near.asked, { timeout: 10000 });
      assert.equal(await page.evaluate(() => window.created), 1);
      const near0 = Number(/^bytes=(\d+)-$/.exec(await page.evaluate(() => window.ranges.at(-1)))[1]);
      assert.equal(near0, Math.floor((near.target / 600) * rec.size / 188) * 188);

      // The chip follows the state of the recording's latest copy.
      const chipShown = () => page.evaluate(() => !document.querySelector('.player-chip').hidden);
      assert.equal(await chipShown(), false);
      await page.evaluate(() => { window.rec = { ...window.rec, state: 'recording' }; });
      await page.waitForFunction(() => !document.querySelector('.player-chip').hidden, null, { timeout: 10000 });
      await page.evaluate(() => { window.rec = { ...window.rec, state: 'done' }; });
      await page.waitForFunction(() => document.querySelector('.player-chip').hidden, null, { timeout: 10000 });

      await page.evaluate(() => window.player.close());
      assert.equal(await page.evaluate(() => document.querySelector('.player')), null);
      assert.deepEqual(violations, []);
    } finally {
      await context.close();
    }
  });

  test('a tunnel lost during playback is said, and playback goes on where it stopped once it is back', async () => {
    const { context, page, violations } = await driver(browser, ORIGIN, {
      keepFrames: false, initScript: withSetUp(() => {}),
    });
    try {
      await openIn(page, rec.id, rec.size, 400_000);
      const overlay = () => page.evaluate(() => {
        const el = document.querySelector('.player-overlay');
        return el.hidden ? '' : el.textContent;
      });
      await page.waitForFunction(() => /^Reconnecting to .+…$/.test(document.querySelector('.player-overlay').textContent)
        && !document.querySelector('.player-overlay').hidden, null, { timeout: 15000 });
      assert.equal(await overlay(), `Reconnecting to ${await page.evaluate(() => window.server.state.server.name)}…`);
      // The page's server reconnects by itself; the player asks again from
      // where it was, through the new tunnel, and plays.
      await page.waitForFunction(() => window.ranges.length === 2 && window.server.isOnline, null, { timeout: 20000 });
      const resumed = Number(/^bytes=(\d+)-$/.exec(await page.evaluate(() => window.ranges[1]))[1]);
      assert.equal(resumed % 188, 0);
      await page.waitForFunction(() => {
        const v = document.querySelector('.player-video');
        return v.readyState >= 2 && !v.paused && document.querySelector('.player-overlay').hidden;
      }, null, { timeout: 20000 });
      const t0 = await page.evaluate(() => document.querySelector('.player-video').currentTime);
      await page.waitForFunction((t) => document.querySelector('.player-video').currentTime > t + 0.5, t0,
        { timeout: 10000 });
      await page.evaluate(() => window.player.close());
      assert.deepEqual(violations, []);
    } finally {
      await context.close();
    }
  });

  test('a refused or cut-short reply stops playback with its reason, once and for good', async () => {
    const cases = [
      ['a refused reply', () => ({ id: 'nope', size: 0 }), 0, 'Playback stopped: HTTP 404'],
      ['a reply short of its length', () => short, 0, 'Playback stopped: early EOF'],
    ];
    for (const [what, which, cut, text] of cases) {
      const { context, page, violations } = await driver(browser, ORIGIN, {
        keepFrames: false, initScript: withSetUp(() => {}),
      });
      try {
        await openIn(page, which().id, which().size, cut);
        await page.waitForFunction((text) => document.querySelector('.player-overlay').textContent === text, text,
          { timeout: 15000 });
        // What arrived still plays; once it runs out the video waits, and
        // the reason stays in place of a spinner.
        await page.waitForFunction(() => {
          const video = document.querySelector('.player-video');
          const b = video.buffered;
          return b.length === 0 || (video.currentTime >= b.end(b.length - 1) - 0.3 && video.readyState < 3);
        }, null, { timeout: 10000 });
        await page.waitForTimeout(300);
        const got = await page.evaluate(() => ({
          overlay: document.querySelector('.player-overlay').textContent,
          hidden: document.querySelector('.player-overlay').hidden,
          spinners: document.querySelectorAll('.player-overlay .spinner').length,
          ranges: window.ranges,
        }));
        assert.deepEqual(got, { overlay: text, hidden: false, spinners: 0, ranges: ['bytes=0-'] }, what);
        await page.evaluate(() => window.player.close());
        assert.deepEqual(violations, [], what);
      } finally {
        await context.close();
      }
    }
  });

  test('a browser without media source extensions is told it cannot play', async () => {
    const { context, page, violations } = await driver(browser, ORIGIN, {
      keepFrames: false,
      initScript: () => { delete window.MediaSource; delete window.ManagedMediaSource; delete window.WebKitMediaSource; },
    });
    try {
      await openIn(page, rec.id, rec.size);
      await page.waitForFunction(() => /cannot play/.test(document.querySelector('.player-overlay')?.textContent || ''),
        null, { timeout: 10000 });
      assert.deepEqual(violations, []);
    } finally {
      await context.close();
    }
  });
});
