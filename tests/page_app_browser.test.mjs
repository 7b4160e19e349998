// The page application in Debian's Chromium against the built server: a
// browser on the server's own computer reaches the dashboard without a
// prompt and comes back to it after signing out; one on the home network
// signs in with the access code as people type it, and a wrong code is
// marked in the field. Needs root for the namespaces (CI runs as root).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { HomeRig, SERVER_IP, WEB_PORT, canRun } from './server_netns.mjs';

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
async function openPage(browser, url) {
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'Europe/Paris' });
  const page = await context.newPage();
  const violations = [];
  const frames = { count: 0 };
  page.on('websocket', (ws) => ws.on('framereceived', () => { frames.count++; }));
  page.on('console', (msg) => { if (msg.text().includes('Refused')) violations.push(msg.text()); });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => console.error(`Refused ${e.violatedDirective}`));
  });
  await page.goto(url);
  return { context, page, frames, violations };
}

const screenIs = (page, screen) => page.waitForSelector(`#app[data-screen="${screen}"]`, { timeout: 15000 });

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
    await page.evaluate(async () => (await import('/web/app.js')).signOut());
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
