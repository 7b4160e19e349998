// The page as a person meets it, in Debian's Chromium against the page
// test server with the tunnel answered by the test: the sign-in of a
// locked server, the boxes of the phone layout at 375 px, what the cards
// and the settings say, the finished tab of a month of recordings and its
// quiet polls, and screenshots at 375 and 1280 px under the build
// tree for people to look at.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { SHOTS, ScriptedTunnel, drawn, finishedMonth, recording, scriptedPage, screenIs, serverState, startPageServer }
  from './page_scripted_rig.mjs';

const english = JSON.parse(readFileSync(new URL('../webui/static/i18n/en.json', import.meta.url), 'utf8'));
const HOUR = 3600;
let rig;

before(async () => {
  rig = await startPageServer();
  mkdirSync(SHOTS, { recursive: true });
});

after(async () => {
  await rig?.stop();
});

// A challenge for the access code, which the page answers only once the
// user typed one; the lock refuses before any challenge.
const codeChallenge = { t: 'srp', s: '00112233445566778899aabbccddeeff', B: '02', iter: 1000, kind: 'code' };

// Some of everything the dashboard shows, now being the server's now.
function household(now, finished = 4) {
  const list = [];
  for (let i = 0; i < finished; i++) {
    const startAt = now - (i + 1) * 4 * HOUR;
    list.push(recording(`f${i}`, { startAt, endAt: startAt + HOUR, bytes: 1.2e9 + i, durationS: HOUR,
      title: `Evening film ${i}` }));
  }
  list.push(recording('late', { state: 'conflict', startAt: now - 180, endAt: now + HOUR, title: 'Missed the slot' }));
  list.push(recording('soon', { state: 'scheduled', startAt: now + 2 * HOUR, endAt: now + 3 * HOUR, title: 'Later on' }));
  return list;
}

const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png`, animations: 'disabled' });

describe('the page with a scripted server', () => {
  test('a server locked before any challenge shows the lock without a field, then the form the challenge names', async () => {
    const tunnel = new ScriptedTunnel();
    let lockEnded = false;
    tunnel.onHello = (hello) => {
      if (hello.mode === 'local') return { t: 'err', code: 'auth_required' };
      return lockEnded ? codeChallenge : { t: 'err', code: 'locked' };
    };
    const { context, page, violations } = await scriptedPage(rig.browser, rig.base, tunnel, { clock: Date.now() });
    await screenIs(page, 'login');
    await page.waitForSelector('#app .notice-error:not([hidden])');
    assert.equal(await page.locator('#app input').count(), 0, 'a field for a server that takes nothing now');
    assert.equal(await page.textContent('#app .notice-error'), english['err.locked']);
    assert.equal(await page.locator(`#app >> text=${english['login.forgot']}`).count(), 0);
    // The lock ends; the next challenge names the access code.
    lockEnded = true;
    await page.clock.fastForward(15 * 60 * 1000 + 1000);
    await page.waitForSelector('#app form .field-label', { timeout: 20000 });
    assert.equal(await page.textContent('#app form .field-label'), english['login.code']);
    assert.equal(await page.locator(`#app >> text=${english['login.forgot']}`).count(), 0);
    assert.deepEqual(violations, []);
    await context.close();
  });

  for (const width of [375, 1280]) {
    test(`the sign-in, dashboard, a sheet and the player keep their boxes at ${width} px`, async () => {
      const phone = width <= 600;
      // The sign-in first: a server that asks for its access code.
      const asking = new ScriptedTunnel();
      asking.onHello = (hello) => (hello.mode === 'local' ? { t: 'err', code: 'auth_required' } : codeChallenge);
      const signIn = await scriptedPage(rig.browser, rig.base, asking, { width });
      await screenIs(signIn.page, 'login');
      const stay = await signIn.page.locator('#login-stay').boundingBox();
      assert.deepEqual([stay.width, stay.height], [44, 26], 'the stay-signed-in switch');
      await signIn.page.evaluate(() => document.fonts.ready);
      await shot(signIn.page, `signin-${width}`);
      assert.deepEqual(signIn.violations, []);
      await signIn.context.close();

      const now = Math.floor(Date.now() / 1000);
      const tunnel = new ScriptedTunnel(serverState(household(now), now));
      const { context, page, violations } = await scriptedPage(rig.browser, rig.base, tunnel, { width });
      await screenIs(page, 'main');
      await page.click('.tabs [data-tab="finished"]');
      await page.locator('[data-key="local:f0"]').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await shot(page, `dashboard-${width}`);

      // The settings sheet: its switch keeps its size beside a long line.
      await page.click('.header-settings');
      const sheet = page.locator('dialog.settings-sheet');
      await sheet.locator('[data-server="local"]').waitFor();
      await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
      const auto = await sheet.locator('input.switch').boundingBox();
      assert.deepEqual([auto.width, auto.height], [44, 26], 'the start-with-the-computer switch');
      await shot(page, `settings-${width}`);
      await sheet.locator('.sheet-close').click();

      // The player: the whole screen on a phone, a dialog inside it on a
      // wide screen.
      await page.locator('[data-key="local:f0"]').locator(`text=${english['action.watch']}`).click();
      await page.waitForSelector('dialog.player[open]');
      await page.waitForFunction(() => document.querySelector('.player-overlay .player-msg'));
      const box = await page.locator('dialog.player').boundingBox();
      if (phone) {
        assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, width, 800], 'the player fills the screen');
      } else {
        assert.ok(box.width < width && box.height < 800 && box.x > 0, JSON.stringify(box));
      }
      await shot(page, `player-${width}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('dialog.player', { state: 'detached' });

      // The server goes away and does not answer again: the schedule
      // buttons are off, and look it.
      tunnel.onHello = () => null;
      tunnel.dropAll();
      const button = phone ? '.fab' : '.toolbar-schedule';
      await page.waitForSelector(`${button}:disabled`, { timeout: 15000 });
      await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
      const look = await page.evaluate((sel) => {
        const el = document.querySelector(sel);
        return { opacity: Number(getComputedStyle(el).opacity), cursor: getComputedStyle(el).cursor };
      }, button);
      assert.ok(look.opacity <= 0.6, `a disabled schedule button at opacity ${look.opacity}`);
      assert.equal(look.cursor, 'default');
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), 0);
      assert.deepEqual(violations, []);
      await context.close();
    });
  }

  test('cards and settings say what a person needs: past starts, updates, platforms, digits', async () => {
    const now = Math.floor(Date.now() / 1000);
    const tunnel = new ScriptedTunnel(serverState(household(now, 3), now));
    const { context, page, violations } = await scriptedPage(rig.browser, rig.base, tunnel);
    await screenIs(page, 'main');
    await page.click('.tabs [data-tab="upcoming"]');
    const late = page.locator('[data-key="local:late"]');
    await late.waitFor();
    // A conflict whose start has passed says it is in conflict, not when it
    // should have started.
    const starts = english['card.starts'].replace(' %@', '');
    assert.equal(await late.locator(`.card-live >> text=${starts}`).count(), 0, await late.textContent());
    assert.equal(await late.locator('.card-live .notice').textContent(), english['card.conflict_hint']);
    assert.equal(await page.locator(`[data-key="local:soon"] .card-live >> text=${starts}`).count(), 1);

    // Up to date: no word on how to get an update that is not there.
    await page.click('.header-settings');
    const section = page.locator('dialog.settings-sheet [data-server="local"]');
    await section.waitFor();
    const how = tunnel.state.server.update.how;
    assert.equal(await section.locator(`text=${english['settings.up_to_date']}`).count(), 1);
    assert.equal(await section.locator(`text=${how}`).count(), 0);
    assert.equal(await section.locator('[data-device="phone"] .card-line').textContent().then((s) => s.split(' · ')[0]),
      'iOS');
    await page.click('dialog.settings-sheet .sheet-close');
    tunnel.state = { ...tunnel.state, server: { ...tunnel.state.server,
      update: { ...tunnel.state.server.update, available: '1.0.34' } } };
    const asked = tunnel.requests.length;
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    for (let i = 0; i < 50 && tunnel.requests.length === asked; i++) await new Promise((r) => setTimeout(r, 50));
    await drawn(page);
    await page.click('.header-settings');
    await section.locator(`text=${how}`).waitFor();
    assert.equal(await section.locator(`text=${english['settings.update_available'].replace('%@', '1.0.34')}`).count(), 1);
    assert.deepEqual(violations, []);
    await context.close();

    // In Arabic every count is in the page's digits, as the sizes are.
    const ar = await scriptedPage(rig.browser, rig.base, new ScriptedTunnel(serverState(household(now, 3), now)),
      { locale: 'ar-EG' });
    await screenIs(ar.page, 'main');
    const got = await ar.page.evaluate(() => ({
      counts: [...document.querySelectorAll('.tabs .count')].map((e) => e.textContent),
      digits: [0, 2, 3].map((n) => new Intl.NumberFormat('ar-EG').format(n)),
    }));
    assert.notDeepEqual(got.digits, ['0', '2', '3'], 'this browser writes Arabic with its own digits');
    assert.deepEqual(got.counts, got.digits);
    assert.deepEqual(ar.violations, []);
    await ar.context.close();
  });

  test('a month of finished recordings is drawn, and a poll that changes nothing touches no card', async () => {
    const now = Math.floor(Date.now() / 1000);
    const tunnel = new ScriptedTunnel(serverState(finishedMonth(now), now));
    const { context, page, violations } = await scriptedPage(rig.browser, rig.base, tunnel);
    await screenIs(page, 'main');
    await drawn(page);
    // How long the drawing takes is bench/page/finished_tab.mjs's to say.
    await page.evaluate(() => document.querySelector('.tabs [data-tab="finished"]').click());
    await page.waitForFunction(() => document.querySelectorAll('.recording-card').length === 150);
    await drawn(page);

    // The next poll brings the same recordings: nothing in the list moves.
    await page.evaluate(() => {
      window.kept = [...document.querySelectorAll('.recording-card')];
      window.touched = 0;
      new MutationObserver((list) => { window.touched += list.length; })
        .observe(document.querySelector('.recording-list'), { childList: true, subtree: true, characterData: true, attributes: true });
    });
    const polled = tunnel.requests.filter((r) => r === 'GET /api/state').length;
    for (let i = 0; i < 150 && tunnel.requests.filter((r) => r === 'GET /api/state').length === polled; i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(tunnel.requests.filter((r) => r === 'GET /api/state').length > polled, 'the page polled');
    await drawn(page);
    const after = await page.evaluate(() => ({
      touched: window.touched,
      same: [...document.querySelectorAll('.recording-card')].every((el, i) => el === window.kept[i]),
    }));
    assert.deepEqual(after, { touched: 0, same: true });
    assert.deepEqual(violations, []);
    await context.close();
  });
});
