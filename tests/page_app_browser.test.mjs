// The page application in Debian's Chromium against the built server: a
// browser on the server's own computer reaches the dashboard without a
// prompt and comes back to it after signing out; one on the home network
// signs in with the access code as people type it, and a wrong code is
// marked in the field. Needs root for the namespaces (CI runs as root).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { API_PORT, HomeRig, RELAY_HOST, RELAY_PORT, RelayRig, SERVER_IP, WEB_PORT, canRun, driver, gotoSteady } from './server_netns.mjs';

const english = JSON.parse(readFileSync(new URL('../webui/static/i18n/en.json', import.meta.url), 'utf8'));
const rig = new HomeRig();
let browserLocal;
let browserHome;

before(async () => {
  if (!canRun) return;
  await rig.start();
  [browserLocal, browserHome] = await Promise.all([rig.browser('server'), rig.browser('home')]);
});

after(async () => {
  if (!canRun) return;
  if (process.env.TUNNEL_TEST_LOG) process.stderr.write(rig.log);
  await rig.stop();
});

// The page itself, in a context with its language and time zone pinned;
// policy violations are collected as the browser reports them, and the
// tunnel's frames from the server are counted.
async function openPage(browser, url, { clock = false } = {}) {
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'Europe/Paris' });
  const page = await context.newPage();
  // Timers under the test's hand: time runs on until the test jumps it.
  if (clock) await page.clock.install();
  const violations = [];
  const frames = { count: 0 };
  page.on('websocket', (ws) => ws.on('framereceived', () => { frames.count++; }));
  page.on('console', (msg) => { if (msg.text().includes('Refused')) violations.push(msg.text()); });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => console.error(`Refused ${e.violatedDirective}`));
  });
  await gotoSteady(page, url);
  return { context, page, frames, violations };
}

// A loaded test machine can take many seconds to load the page and its modules.
const screenIs = (page, screen) => page.waitForSelector(`#app[data-screen="${screen}"]`, { timeout: 30000 });

describe('the page application against the server', { skip: !canRun && 'needs root and iproute2' }, () => {
  test('local mode opens the dashboard without a prompt, and again after signing out', async () => {
    const { context, page, violations } = await openPage(browserLocal, `http://127.0.0.1:${WEB_PORT}/`);
    await screenIs(page, 'main');
    assert.equal(await page.textContent('.pill'), english['relay.local']);
    const tabs = await page.$$eval('.tabs [role=tab]', (els) => els.map((e) => e.firstChild.textContent));
    assert.deepEqual(tabs, ['tab.recording', 'tab.upcoming', 'tab.finished'].map((k) => english[k]));
    const seen = [];
    await page.exposeFunction('seenScreen', (s) => seen.push(s));
    await page.evaluate(() => new MutationObserver(() => window.seenScreen(document.getElementById('app').dataset.screen))
      .observe(document.getElementById('app'), { attributes: true }));
    // A page on the server's own computer offers no sign-out (nothing to
    // forget); the page's own sign-out still has to come back unasked.
    await page.evaluate(async () => (await import('/web/session.js')).signOut());
    for (let i = 0; i < 150 && seen.at(-1) !== 'main'; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(seen.at(-1), 'main', `screens after signing out: ${seen}`);
    assert.ok(!seen.includes('login'), `screens after signing out: ${seen}`);
    assert.deepEqual(violations, []);
    await context.close();
  });

  test('a finished recording keeps its card across refreshes and goes once its deletion is confirmed', async () => {
    const { id } = rig.addRecording('rec-card-1', 4096);
    const { context, page, frames, violations } = await openPage(browserLocal, `http://127.0.0.1:${WEB_PORT}/`);
    await screenIs(page, 'main');
    await page.click('.tabs [data-tab="finished"]');
    const card = page.locator(`[data-key="local:${id}"]`);
    await card.waitFor();
    assert.equal(await card.locator('.card-title').textContent(), `Test ${id}`);
    await page.evaluate((key) => { window.kept = document.querySelector(`[data-key="${key}"]`); }, `local:${id}`);
    // Two state refreshes later (the page refreshes when it becomes visible
    // again) the same element still shows the recording.
    for (let i = 0; i < 2; i++) {
      const before = frames.count;
      await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      for (let n = 0; n < 50 && frames.count === before; n++) await new Promise((r) => setTimeout(r, 50));
      assert.ok(frames.count > before, 'the state was fetched again');
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }
    assert.equal(await page.evaluate((key) => window.kept === document.querySelector(`[data-key="${key}"]`),
      `local:${id}`), true);
    await card.locator(`text=${english['action.delete']}`).click();
    await page.waitForSelector('dialog');
    await page.click(`dialog >> text=${english['common.keep']}`);
    assert.equal(await card.count(), 1);
    await card.locator(`text=${english['action.delete']}`).click();
    await page.click('dialog .button-danger');
    await card.waitFor({ state: 'detached', timeout: 15000 });
    assert.equal(await page.textContent('.empty p'), english['empty.finished']);
    assert.deepEqual(violations, []);
    await context.close();
  });

  test('the home network signs in with the access code typed in lower case with a space', async () => {
    const { code } = rig.accessCode();
    const { context, page, violations } = await openPage(browserHome, `http://${SERVER_IP}:${WEB_PORT}/`);
    await screenIs(page, 'login');
    assert.equal(await page.textContent('.field-label'), english['login.code']);
    const input = page.locator('#app form input.input');
    const wrong = code.startsWith('AAAA') ? 'bbbb bbbb' : 'aaaa aaaa';
    await input.fill(wrong);
    await page.click(`button[type=submit]`);
    await page.waitForSelector('#app input[aria-invalid="true"]', { timeout: 20000 });
    assert.equal(await page.textContent('.notice-error'), english['err.bad_code']);
    const selected = await page.evaluate(() => {
      const el = document.querySelector('#app form input.input');
      return [document.activeElement === el, el.selectionStart, el.selectionEnd, el.value.length];
    });
    assert.deepEqual(selected.slice(0, 3), [true, 0, selected[3]]);
    const typed = `${code.slice(0, 4).toLowerCase()} ${code.slice(5).toLowerCase()}`;
    await input.fill(typed);
    await page.click(`button[type=submit]`);
    await screenIs(page, 'main');
    assert.equal(await page.textContent('.pill'), english['relay.local']);
    assert.deepEqual(violations, []);
    await context.close();
  });
});

// The phone that pushes the catalogue: one account and one channel on a
// live stream inside the server's namespace, pushed once for the tests
// below.
let phone = null;
function catalogue() {
  if (phone) return phone;
  const token = rig.pair();
  const stream = rig.serveLive(60);
  const sources = rig.call('PUT', '/v1/sources',
    [{ id: 'home', kind: 'm3u', name: 'Home', credentials: { url: stream.replace('ch.ts', 'list.m3u') } }], token);
  assert.equal(sources.status, 200, JSON.stringify(sources.body));
  const channels = rig.call('PUT', '/v1/channels?generation=g1',
    [{ stableKey: 'one', accountId: 'home', streamRef: stream, name: 'Channel One', category: 'News' }], token);
  assert.equal(channels.status, 204, JSON.stringify(channels.body));
  phone = { token };
  return phone;
}

// Every request the page's first server sends from now on, as
// "METHOD path".
async function watchCalls(page) {
  await page.evaluate(async () => {
    const { app } = await import('/web/state.js');
    const server = app.servers[0];
    const api = server.api.bind(server);
    window.calls = [];
    server.api = (method, path, body) => {
      window.calls.push(`${method} ${path}`);
      return api(method, path, body);
    };
  });
}

const calls = (page) => page.evaluate(() => window.calls);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Refreshes the state (as the page does when it becomes visible again)
// until fn, run in the page, gives a true value.
async function refreshUntil(page, fn, arg) {
  for (let i = 0; i < 100; i++) {
    if (await page.evaluate(fn, arg)) return;
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await pause(300);
  }
  assert.fail(`never held: ${fn}`);
}

const recordingOf = (page, id) => page.evaluate(async (id) => {
  const { app } = await import('/web/state.js');
  return app.servers[0].state.recordings.find((r) => r.id === id) || null;
}, id);

describe('the dashboard against the server', { skip: !canRun && 'needs root and iproute2' }, () => {
  test('a recording scheduled from the phone is drawn as soon as the poll brings it, with no visibility event', async () => {
    const { token } = catalogue();
    const { context, page, violations } = await openPage(browserLocal, `http://127.0.0.1:${WEB_PORT}/`);
    await screenIs(page, 'main');
    // When a state holding the recording as recording (the tab shown)
    // arrived, and when its card was drawn, both on the page's clock.
    await page.evaluate(async () => {
      const { app } = await import('/web/state.js');
      const server = app.servers[0];
      const refresh = server.refresh.bind(server);
      window.seen = { arrived: null, drawn: null, id: null };
      server.refresh = () => refresh().then((state) => {
        if (window.seen.id && window.seen.arrived === null
            && state?.recordings?.some((r) => r.id === window.seen.id && r.state === 'recording')) {
          window.seen.arrived = performance.now();
        }
        return state;
      });
      new MutationObserver(() => {
        if (window.seen.id && window.seen.drawn === null
            && document.querySelector(`[data-key="local:${CSS.escape(window.seen.id)}"]`)) window.seen.drawn = performance.now();
      }).observe(document.getElementById('app'), { childList: true, subtree: true });
    });
    const now = Math.floor(Date.now() / 1000);
    const made = rig.call('POST', '/v1/recordings', { channelKey: 'one', durationS: 600 }, token, API_PORT,
      { 'idempotency-key': `poll-${now}` });
    assert.ok(made.status === 201 || made.status === 200, JSON.stringify(made.body));
    const { id } = made.body;
    await page.evaluate((id) => { window.seen.id = id; }, id);
    // Two polls at most bring it; its card follows within a frame or two.
    await page.waitForFunction(() => window.seen.arrived !== null && window.seen.drawn !== null, null, { timeout: 20000 });
    const { arrived, drawn } = await page.evaluate(() => window.seen);
    assert.ok(drawn - arrived < 1000, `the card was drawn ${Math.round(drawn - arrived)} ms after its state arrived`);
    assert.equal(rig.call('POST', `/v1/recordings/${id}/stop`, {}, token).status, 200);
    assert.deepEqual(violations, []);
    await context.close();
  });

  test('a manual schedule from the sheet records with growing figures, and its card extends and stops', async () => {
    catalogue();
    const { context, page, violations } = await openPage(browserLocal, `http://127.0.0.1:${WEB_PORT}/`);
    await screenIs(page, 'main');
    await watchCalls(page);
    await page.click('.toolbar-schedule');
    const sheet = page.locator('dialog.schedule-sheet');
    await sheet.waitFor();
    const query = sheet.locator('#schedule-query');
    await query.pressSequentially('C');
    await pause(400);
    assert.deepEqual(await calls(page), [], 'one letter searches nothing');
    assert.equal(await sheet.locator('.search-hint').textContent(), english['schedule.search_hint']);
    await query.pressSequentially('han');
    await sheet.locator('.result').first().waitFor();
    assert.deepEqual(await calls(page), ['GET /api/programmes?q=Chan', 'GET /api/channels?q=Chan']);
    await sheet.locator('.result', { hasText: 'Channel One' }).click();
    assert.equal(await sheet.locator('#schedule-name').getAttribute('placeholder'), 'Channel One');
    assert.equal(await query.isVisible(), false);

    // The start moves the end along; then a day and a minute is refused
    // on the page.
    const at = (value, seconds) => page.evaluate(async ([v, s]) => {
      const { fromLocalInput, toLocalInput } = await import('/web/schedule.js');
      return toLocalInput(fromLocalInput(v) + s);
    }, [value, seconds]);
    const start = await sheet.locator('#schedule-start').inputValue();
    assert.equal(await sheet.locator('#schedule-end').inputValue(), await at(start, 3600));
    await sheet.locator('#schedule-start').fill(await at(start, 600));
    assert.equal(await sheet.locator('#schedule-end').inputValue(), await at(start, 4200));
    await sheet.locator('#schedule-end').fill(await at(start, 600 + 86460));
    await sheet.locator('button[type=submit]').click();
    assert.equal(await sheet.locator('.notice-error').textContent(), english['schedule.err_times']);
    assert.ok(!(await calls(page)).some((c) => c.startsWith('POST')), 'nothing was sent');

    // This minute to ten minutes on: it records at once.
    const now = await page.evaluate(async () => {
      const { app } = await import('/web/state.js');
      const { toLocalInput } = await import('/web/schedule.js');
      return toLocalInput(app.servers[0].now());
    });
    await sheet.locator('#schedule-start').fill(now);
    await sheet.locator('#schedule-end').fill(await at(now, 600));
    await sheet.locator('#schedule-name').fill('<b>Evening</b> news');
    await sheet.locator('button[type=submit]').click();
    await sheet.waitFor({ state: 'detached' });
    assert.ok((await calls(page)).includes('POST /api/recordings'));
    assert.equal(await page.getAttribute('.tabs [data-tab="recording"]', 'aria-selected'), 'true');
    const card = page.locator('.recording-card', { hasText: '<b>Evening</b> news' });
    await card.waitFor();
    const key = await card.getAttribute('data-key');
    const id = key.slice('local:'.length);
    assert.deepEqual(await card.locator('.card-actions button').allTextContents(),
      ['action.watch', 'action.download', 'action.extend', 'action.stop'].map((k) => english[k]));

    // The figures grow in the same card element.
    await page.evaluate((k) => { window.kept = document.querySelector(`[data-key="${k}"]`); }, key);
    await refreshUntil(page, async (id) => {
      const { app } = await import('/web/state.js');
      return app.servers[0].state.recordings.find((r) => r.id === id)?.live?.bytes > 0;
    }, id);
    const first = await card.locator('.card-figures').textContent();
    await refreshUntil(page, (was) => document.querySelector('.recording-card .card-figures')?.textContent !== was, first);
    assert.equal(await page.evaluate((k) => window.kept === document.querySelector(`[data-key="${k}"]`), key), true);

    const before = (await recordingOf(page, id)).endAt;
    await card.locator(`text=${english['action.extend']}`).click();
    await refreshUntil(page, async ([id, end]) => {
      const { app } = await import('/web/state.js');
      return app.servers[0].state.recordings.find((r) => r.id === id)?.endAt === end;
    }, [id, before + 1800]);

    await card.locator(`text=${english['action.stop']}`).click();
    await page.click(`dialog >> text=${english['common.keep']}`);
    assert.equal((await recordingOf(page, id)).state, 'recording');
    await card.locator(`text=${english['action.stop']}`).click();
    await page.click('dialog .button-danger');
    await card.waitFor({ state: 'detached', timeout: 15000 });
    await page.click('.tabs [data-tab="finished"]');
    await page.locator(`[data-key="${key}"]`).waitFor();

    // One for later lands on "upcoming", and goes once cancelled.
    await page.click('.toolbar-schedule');
    await sheet.locator('#schedule-query').fill('Channel');
    await sheet.locator('.result', { hasText: 'Channel One' }).click();
    await sheet.locator('#schedule-name').fill('Later');
    await sheet.locator('button[type=submit]').click();
    await sheet.waitFor({ state: 'detached' });
    // The tab follows at the next frame, which a loaded machine can hold.
    await page.waitForSelector('.tabs [data-tab="upcoming"][aria-selected="true"]', { timeout: 5000 });
    const later = page.locator('.recording-card', { hasText: 'Later' });
    await later.waitFor();
    assert.deepEqual(await later.locator('.card-actions button').allTextContents(),
      ['action.extend', 'action.cancel'].map((k) => english[k]));
    await later.locator(`text=${english['action.cancel']}`).click();
    await page.click(`dialog >> text=${english['common.keep']}`);
    assert.equal(await later.count(), 1);
    await later.locator(`text=${english['action.cancel']}`).click();
    await page.click('dialog .button-danger');
    await later.waitFor({ state: 'detached', timeout: 15000 });
    assert.deepEqual(violations, []);
    await context.close();
  });

  test('the schedule search drops answers overtaken by a newer search and shows what half an answer gives', async () => {
    const { context, page, violations } = await driver(browserLocal, `http://127.0.0.1:${WEB_PORT}`, { keepFrames: false });
    const got = await page.evaluate(async (origin) => {
      const { initI18n } = await import('/web/i18n.js');
      await initI18n();
      const m = { ...(await import('/web/state.js')), ...(await import('/web/schedule.js')) };
      // A server whose answers the page script hands out itself.
      const asked = [];
      const server = { id: 'x', index: 0, canManage: true, isOnline: true, kind: 'trusted',
        state: { server: { name: 'X' } }, now: () => Date.now() / 1000,
        api: (method, path) => new Promise((resolve, reject) => asked.push({ path, resolve, reject })) };
      m.app.servers = [server];
      const sheet = m.openSchedule();
      const q = sheet.dialog.querySelector('#schedule-query');
      const settle = () => new Promise((r) => setTimeout(r, 20));
      const type = async (text) => {
        q.value = text;
        q.dispatchEvent(new Event('input'));
        await new Promise((r) => setTimeout(r, 300));
      };
      const channel = (name, logo) => ({ channels: [{ key: name, name, logo, group: '' }] });
      const shown = () => [sheet.dialog.querySelector('.search-hint').textContent,
        [...sheet.dialog.querySelectorAll('.result')].map((r) => [r.textContent, !!r.querySelector('img')])];
      const out = {};
      await type('old');
      await type('new');
      asked[2].resolve({ programmes: [] });
      asked[3].resolve(channel('New', `${origin}/web/img/logo.png`));
      await settle();
      asked[0].resolve({ programmes: [] });
      asked[1].resolve(channel('Old', ''));
      await settle();
      out.overtaken = shown();
      await type('half');
      asked[4].reject(Object.assign(new Error('no route'), { code: 'not_found' }));
      asked[5].resolve(channel('Half', 'javascript:alert(1)'));
      await settle();
      out.half = shown();
      await type('none');
      asked[6].reject(Object.assign(new Error('down'), { code: 'not_found' }));
      asked[7].reject(Object.assign(new Error('down'), { code: 'offline' }));
      await settle();
      out.failed = shown();
      out.asked = asked.map((a) => a.path);
      sheet.close();
      return out;
    }, `http://127.0.0.1:${WEB_PORT}`);
    assert.deepEqual(got.asked, ['old', 'new', 'half', 'none']
      .flatMap((q) => [`/api/programmes?q=${q}`, `/api/channels?q=${q}`]));
    assert.deepEqual(got.overtaken, ['', [['NEWNew', true]]]);
    assert.deepEqual(got.half, ['', [['HALHalf', false]]]);
    assert.deepEqual(got.failed, [english['err.offline'], []]);
    assert.deepEqual(violations, []);
    await context.close();
  });

  test('a setup link leads through the password choice to the dashboard and drops its fragment', async () => {
    const { token } = catalogue();
    const secret = 'correct-horse-battery-staple';
    const put = rig.call('PUT', '/v1/web-remote', { tag: 'abcdefghijklmnop', setup: secret, version: 1 }, token);
    assert.equal(put.status, 200, JSON.stringify(put.body));
    const { context, page, violations } = await openPage(browserHome, `http://${SERVER_IP}:${WEB_PORT}/?x=1#s=${secret}`);
    await screenIs(page, 'setup');
    const [first, second] = [page.locator('#app form input.input').nth(0), page.locator('#app form input.input').nth(1)];
    await first.fill('short one');
    await second.fill('short one');
    await page.click('#app button[type=submit]');
    assert.equal(await page.textContent('#app .notice-error'), english['setup.too_short']);
    await first.fill('a long enough pass phrase');
    await second.fill('a long enough pass phrase');
    await page.click('#app button[type=submit]');
    await screenIs(page, 'main');
    assert.equal(await page.evaluate(() => location.hash + location.search), '?x=1');
    const record = rig.call('GET', '/v1/web-remote', undefined, token).body;
    assert.deepEqual([record.kind, record.version], ['password', 2], JSON.stringify(record));
    assert.deepEqual(violations, []);
    await context.close();
  });

  test('the settings sheet waits for the user, opens pairing and revokes a device', async () => {
    const { token } = catalogue();
    assert.equal(rig.call('GET', '/v1/recordings', undefined, token).status, 200);
    const { context, page, violations } = await openPage(browserLocal, `http://127.0.0.1:${WEB_PORT}/`,
      { clock: true });
    await screenIs(page, 'main');
    await page.click('.header-settings');
    const sheet = page.locator('dialog.settings-sheet');
    await sheet.waitFor();
    const section = sheet.locator('[data-server="local"]');
    await section.waitFor();
    // The server has a tag and is enabled, but a page at home removes
    // nothing from the remote page.
    assert.equal(await section.locator(`text=${english['settings.remove_server']}`).count(), 0);
    // Untouched, the sheet redraws on its own.
    const mark = () => page.evaluate(() => { window.mark = document.querySelector('[data-server="local"]'); });
    const same = () => page.evaluate(() => window.mark === document.querySelector('[data-server="local"]'));
    await mark();
    await page.evaluate(() => document.activeElement?.blur());
    await page.clock.fastForward(5000);
    await page.waitForFunction(() => window.mark !== document.querySelector('[data-server="local"]'));
    // Not while the focus is inside it.
    await mark();
    await sheet.locator(`text=${english['settings.pairing_button']}`).focus();
    await page.clock.fastForward(5000);
    assert.equal(await same(), true);
    // Nor while the password form is open, even with the focus elsewhere.
    await sheet.locator(`text=${english['settings.change_password']}`).click();
    const field = sheet.locator('form input.input').first();
    await field.fill('half typed');
    await page.evaluate(() => { window.kept = document.querySelector('dialog form input'); document.activeElement?.blur(); });
    await mark();
    for (let i = 0; i < 3; i++) await page.clock.fastForward(5000);
    assert.equal(await same(), true);
    assert.equal(await page.evaluate(() => window.kept === document.querySelector('dialog form input')
      && window.kept.value), 'half typed');
    await sheet.locator('.sheet-close').click();

    await page.click('.header-settings');
    await sheet.locator(`text=${english['settings.pairing_button']}`).click();
    await sheet.locator(`text=${english['settings.pairing_open'].replace(' %@.', '')}`).waitFor();
    assert.equal(rig.call('GET', '/v1/info').body.pairingOpen, true);
    const row = sheet.locator('[data-device="phone"]');
    await row.locator(`text=${english['settings.revoke']}`).click();
    const confirm = page.locator('dialog.confirm');
    assert.equal(await confirm.locator('.sheet-title').textContent(), english['confirm.revoke.title'].replace('%@', 'Phone'));
    await confirm.locator('.button-danger').click();
    await row.waitFor({ state: 'detached', timeout: 15000 });
    assert.equal(rig.call('GET', '/v1/recordings', undefined, token).status, 401);
    assert.deepEqual(violations, []);
    await context.close();
  });

  // The shots land in build/test/page-shots for people to look at; the
  // test itself asks that nothing runs wider than the screen, whatever
  // the titles hold.
  test('the dashboard and its sheets hold their layout at 375 and 1000 px, dark and light, English and Arabic', async () => {
    catalogue();
    rig.addRecording('shot-markup', 2_000_000, { title: '<img src=x onerror=alert(1)> Late <b>Show</b>' });
    rig.addRecording('shot-long', 1000, { title: 'W'.repeat(2000) });
    const shots = process.env.PAGE_SHOTS || fileURLToPath(new URL('../build/test/page-shots', import.meta.url));
    mkdirSync(shots, { recursive: true });
    for (const locale of ['en-GB', 'ar']) {
      const context = await browserLocal.newContext({ locale, timezoneId: 'Europe/Paris' });
      const page = await context.newPage();
      const violations = [];
      page.on('console', (msg) => { if (msg.text().includes('Refused')) violations.push(msg.text()); });
      page.on('dialog', (d) => { violations.push(`dialog ${d.message()}`); d.dismiss(); });
      await page.addInitScript(() => {
        document.addEventListener('securitypolicyviolation', (e) => console.error(`Refused ${e.violatedDirective}`));
      });
      await gotoSteady(page, `http://127.0.0.1:${WEB_PORT}/`);
      await screenIs(page, 'main');
      // The arrow keys walk the tabs in reading order, round the ends.
      await page.focus('.tabs [data-tab="recording"]');
      const forward = locale === 'ar' ? 'ArrowLeft' : 'ArrowRight';
      const back = locale === 'ar' ? 'ArrowRight' : 'ArrowLeft';
      const walked = [];
      for (const key of [forward, forward, forward, back]) {
        await page.keyboard.press(key);
        walked.push(await page.evaluate(async () => {
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const el = document.activeElement;
          return el.dataset.tab + (el.getAttribute('aria-selected') === 'true' ? '' : ' (not selected)');
        }));
      }
      assert.deepEqual(walked, ['upcoming', 'finished', 'recording', 'finished'], locale);
      const wide = () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      const shot = (path, fullPage = false) => page.screenshot({ path, fullPage, animations: 'disabled' });
      for (const colorScheme of ['dark', 'light']) {
        for (const width of [375, 1000]) {
          await page.emulateMedia({ colorScheme });
          await page.setViewportSize({ width, height: 800 });
          const name = `${shots}/dashboard-${colorScheme}-${locale}-${width}`;
          await page.click('.tabs [data-tab="finished"]');
          await page.locator('[data-key="local:shot-long"]').waitFor();
          assert.equal(await wide(), 0, `${name}: the finished tab`);
          assert.equal(await page.locator('[data-key="local:shot-markup"] .card-title').textContent(),
            '<img src=x onerror=alert(1)> Late <b>Show</b>');
          await shot(`${name}-finished.png`, true);
          await page.click('.tabs [data-tab="upcoming"]');
          assert.equal(await page.locator('.fab').isVisible(), width < 600);
          await page.click('.header-settings');
          await page.locator('dialog.settings-sheet [data-server="local"]').waitFor();
          assert.equal(await wide(), 0, `${name}: settings`);
          await shot(`${name}-settings.png`);
          await page.click('dialog.settings-sheet .sheet-close');
          await page.click(width < 600 ? '.fab' : '.toolbar-schedule');
          const sheet = page.locator('dialog.schedule-sheet');
          await sheet.locator('#schedule-query').fill('Chan');
          await sheet.locator('.result').first().waitFor();
          assert.equal(await sheet.locator('.search-results').textContent(), 'COChannel OneNews');
          await sheet.locator('.result').first().click();
          assert.equal(await wide(), 0, `${name}: schedule`);
          await shot(`${name}-schedule.png`);
          await sheet.locator('.sheet-close').click();
        }
      }
      assert.deepEqual(violations, []);
      await context.close();
    }
  });
});

describe('remote mode through the relay', { skip: !canRun && 'needs root and iproute2' }, () => {
  const remote = new RelayRig();
  const tag = 'abcdefghijklmnop';
  const secret = 'remote-setup-secret-2';
  let browser;
  let second;

  before(async () => {
    await remote.start();
    second = await remote.startAnother(47822, 'Second <i>box</i>');
    browser = await remote.browser('server', remote.browserArgs());
  });

  after(async () => {
    if (process.env.TUNNEL_TEST_LOG) process.stderr.write(remote.log);
    await remote.stop();
  });

  test('two servers of one tag appear, each card names its server, and one removed stays away', async () => {
    const servers = [{ port: API_PORT }, { port: second.port, data: second.data }];
    for (const s of servers) {
      const token = remote.pair('phone', 'Phone', s.port);
      s.token = token;
      const put = remote.call('PUT', '/v1/web-remote', { tag, setup: secret, version: 1 }, token, s.port);
      assert.equal(put.status, 200, JSON.stringify(put.body));
    }
    remote.addRecording('first-1', 1000, { title: 'On the first' });
    remote.addRecording('second-1', 1000, { title: 'On the second', data: second.data });
    for (let i = 0; i < 100 && remote.rooms(tag).length < 2; i++) await pause(200);
    const rooms = remote.rooms(tag);
    assert.equal(rooms.length, 2, remote.log);

    // Without the setup link, servers that wait for their first password
    // block the page.
    const blocked = await openPage(browser, `https://${RELAY_HOST}:${RELAY_PORT}/${tag}`);
    await screenIs(blocked.page, 'blocked');
    assert.equal(await blocked.page.textContent('#app .notice-error'), english['err.need_setup']);
    assert.equal(await blocked.page.locator('.server-status li').count(), 2);
    assert.deepEqual(blocked.violations, []);
    await blocked.context.close();

    const { context, page, violations } = await openPage(browser, `https://${RELAY_HOST}:${RELAY_PORT}/${tag}#s=${secret}`);
    assert.equal(await page.evaluate(() => window.isSecureContext), true);
    await screenIs(page, 'setup');
    const fields = page.locator('#app form input.input');
    await fields.nth(0).fill('a long enough pass phrase');
    await fields.nth(1).fill('a long enough pass phrase');
    await page.click('#app button[type=submit]');
    await screenIs(page, 'main');
    await page.waitForFunction(async () => (await import('/web/state.js')).app.servers.filter((s) => s.canManage).length === 2,
      null, { timeout: 30000 });
    assert.equal(await page.textContent('.pill'), english['relay.via']);
    const names = await page.evaluate(async () => (await import('/web/state.js')).app.servers
      .map((s) => [s.id, s.state.server.name]));
    const secondRoom = names.find(([, n]) => n === 'Second <i>box</i>')[0];
    assert.deepEqual(await page.locator('.server-select option').allTextContents(),
      [english['header.all_servers'], ...names.map(([, n]) => n)]);

    await page.click('.tabs [data-tab="finished"]');
    const badge = (key) => page.locator(`[data-key="${key}"] .card-badges .badge`).nth(1).textContent();
    assert.equal(await badge(`${secondRoom}:second-1`), 'Second <i>box</i>');
    await page.locator('.server-select select').selectOption(secondRoom);
    await page.waitForFunction(() => document.querySelectorAll('.recording-card').length === 1);
    assert.equal(await page.locator('.recording-card').getAttribute('data-key'), `${secondRoom}:second-1`);

    // A new password goes to both servers at once.
    await page.click('.header-settings');
    await page.click(`dialog.settings-sheet >> text=${english['settings.change_password']}`);
    const form = page.locator('dialog.settings-sheet form');
    await form.locator('input.input').nth(0).fill('another long pass phrase');
    await form.locator('input.input').nth(1).fill('another long pass phrase');
    await form.locator('button[type=submit]').click();
    await page.locator('dialog.settings-sheet').waitFor({ state: 'detached', timeout: 20000 });
    await page.locator(`.toast >> text=${english['toast.password_changed']}`).waitFor();
    for (const s of servers) {
      const record = remote.call('GET', '/v1/web-remote', undefined, s.token, s.port).body;
      assert.deepEqual([record.kind, record.version], ['password', 3], JSON.stringify(record));
    }

    await page.click('.header-settings');
    const section = page.locator(`dialog.settings-sheet [data-server="${secondRoom}"]`);
    await section.locator(`text=${english['settings.pairing_lan_only']}`).waitFor();
    await section.locator(`text=${english['settings.remove_server']}`).click();
    await page.locator('dialog.confirm .button-danger').click();
    await section.waitFor({ state: 'detached', timeout: 15000 });
    const left = await page.evaluate(async () => {
      const { loadRooms } = await import('/web/app.js');
      const { app } = await import('/web/state.js');
      await loadRooms();
      return [app.servers.length, app.selected, [...app.removedIds]];
    });
    // The server withdraws its tag once it left; until the list stops
    // naming it, the page keeps it out.
    assert.deepEqual(left.slice(0, 2), [1, 'all']);
    assert.ok(left[2].includes(secondRoom) || !remote.rooms(tag).includes(secondRoom), JSON.stringify(left));
    await page.click('dialog.settings-sheet .sheet-close');
    await page.waitForFunction(() => document.querySelectorAll('.recording-card').length === 1);
    assert.equal(await page.locator('.server-select').isHidden(), true);
    assert.deepEqual(violations, []);
    await context.close();
  });
});
