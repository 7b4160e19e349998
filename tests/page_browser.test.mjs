// The page's texts and toolkit in a real browser: Debian's Chromium driven
// by playwright-core, against the page test server on 127.0.0.1. Every page
// records the security-policy violations it meets; none is allowed.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { SHOTS, startPageServer } from './page_scripted_rig.mjs';

let rig;
let base;
let browser;

before(async () => {
  rig = await startPageServer();
  ({ base, browser } = rig);
});

after(async () => {
  await rig?.stop();
});

// A page of its own context, kept on loopback, recording every policy
// violation and "Refused" console line.
async function newPage(options = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 760 }, ...options });
  await context.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    return host === '127.0.0.1' ? route.continue() : route.abort();
  });
  // The toolkit is looked at on its own: the page application would draw
  // its screens over the samples and load the texts a second time.
  await context.route('**/web/app.js', (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
  const page = await context.newPage();
  const refused = [];
  page.on('console', (msg) => {
    if (msg.text().includes('Refused')) refused.push(msg.text());
  });
  // Every file the page asks for is there.
  const missing = [];
  page.on('response', (res) => {
    if (res.status() >= 400) missing.push(`${res.status()} ${res.url()}`);
  });
  await page.addInitScript(() => {
    window.violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return { context, page, refused, missing };
}

// Opens the page anew with the text module started; with a clock start, the
// page's time is then moved only by the test.
async function load({ page }, clockStart = 0) {
  if (clockStart) await page.clock.install({ time: clockStart });
  await page.goto(base);
  await page.evaluate(async () => {
    window.i18n = await import('/web/i18n.js');
    window.ui = await import('/web/ui.js');
    await window.i18n.initI18n();
  });
  if (clockStart) await page.clock.pauseAt(clockStart + 3_600_000);
}

async function assertClean({ page, refused, missing }, expectedMissing = []) {
  const violations = await page.evaluate(() => window.violations);
  assert.deepEqual(violations, [], 'security policy violations');
  assert.deepEqual(refused.splice(0), [], 'refused by the browser');
  assert.deepEqual(missing.splice(0), expectedMissing, 'files the page did not get');
}

async function openPage(options = {}, { clock = false } = {}) {
  const opened = await newPage(options);
  await load(opened, clock ? Date.UTC(2026, 5, 15, 12) : 0);
  const done = async () => {
    try {
      await assertClean(opened);
    } finally {
      await opened.context.close();
    }
  };
  return { page: opened.page, done };
}

// Pages of separate contexts run side by side: each costs the browser a
// process start, which on a busy machine is most of a test's time.
const SIDE_BY_SIDE = { concurrency: 4 };

describe('languages', SIDE_BY_SIDE, () => {
  const cases = [
    ['pt-BR', 'pt', 'ltr'], ['nb-NO', 'no', 'ltr'], ['zh-TW', 'zh-Hant', 'ltr'],
    ['zh-Hant-HK', 'zh-Hant', 'ltr'], ['zh-CN', 'zh-Hans', 'ltr'], ['eo', 'en', 'ltr'],
    ['ar', 'ar', 'rtl'],
  ];
  for (const [locale, lang, dir] of cases) {
    test(`a browser preferring ${locale} gets ${lang}`, async () => {
      const { page, done } = await openPage({ locale });
      const got = await page.evaluate(() => ({
        lang: window.i18n.lang,
        htmlLang: document.documentElement.lang,
        dir: document.documentElement.dir,
        close: window.i18n.t('common.close'),
      }));
      const catalogue = await (await fetch(`${base}web/i18n/${lang}.json`)).json();
      assert.deepEqual(got, { lang, htmlLang: lang, dir, close: catalogue['common.close'] });
      await done();
    });
  }

  test('the first of several preferred languages that maps wins', async () => {
    const opened = await newPage();
    await opened.context.addInitScript(() => {
      Object.defineProperty(Navigator.prototype, 'languages', { get: () => ['eo', 'iw', 'de'] });
    });
    await load(opened);
    const got = await opened.page.evaluate(() => [window.i18n.lang, window.i18n.locale, document.documentElement.dir]);
    assert.deepEqual(got, ['he', 'he', 'rtl']);
    await assertClean(opened);
    await opened.context.close();
  });

  for (const reply of [{ status: 404, body: 'gone' }, { status: 200, body: '{"common.close": ' }]) {
    test(`a catalogue answered ${reply.status} "${reply.body}" leaves the page in English`, async () => {
      const opened = await newPage({ locale: 'de-DE' });
      await opened.context.route('**/i18n/de.json', (route) => route.fulfill(reply));
      await load(opened);
      const got = await opened.page.evaluate(() =>
        [window.i18n.lang, window.i18n.t('common.close'), document.documentElement.lang]);
      assert.deepEqual(got, ['en', 'Close', 'en']);
      await assertClean(opened, reply.status === 404 ? [`404 ${base}web/i18n/de.json`] : []);
      await opened.context.close();
    });
  }
});

describe('toolkit', () => {
  let shared;
  before(async () => { shared = await newPage({ locale: 'en-US' }); });
  after(() => shared?.context.close());
  async function fresh() {
    await load(shared);
    return { page: shared.page, done: () => assertClean(shared) };
  }

  test('formatting in the browser, its duration formatter included', async () => {
    const { page, done } = await fresh();
    const got = await page.evaluate(() => {
      const { fmtBytes, fmtDuration, fmtBitrate, fmtRelative } = window.i18n;
      return {
        hasDuration: typeof Intl.DurationFormat === 'function',
        bytes: [999, 1_500_000, 734_000_000].map(fmtBytes),
        duration: [3909, 724, 12].map(fmtDuration),
        rate: fmtBitrate(4560),
        relative: [fmtRelative(1000 + 44, 1000), fmtRelative(1000 + 45, 1000)],
      };
    });
    assert.deepEqual(got, {
      hasDuration: true,
      bytes: ['999 byte', '1.5 MB', '734 MB'],
      duration: ['1h 5m', '12m', '12s'],
      rate: '4.6 Mb/s',
      relative: ['now', 'in 1 minute'],
    });
    await done();
  });

  test('after the fonts are ready, Inter and Sora are loaded', async () => {
    const { page, done } = await fresh();
    const families = await page.evaluate(async () => {
      // A face loads once text uses it, which may come after the first
      // "ready": ask for both, then read what actually loaded.
      await Promise.all([document.fonts.load('16px Inter'), document.fonts.load('16px Sora')]);
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''));
    });
    assert.ok(families.includes('Inter'), families.join());
    assert.ok(families.includes('Sora'), families.join());
    await done();
  });

  test('texts holding markup reach the page as text through every toolkit call', async () => {
    const { page, done } = await fresh();
    const bad = '<img src=x onerror="window.hit=1"><b>bold</b>';
    const got = await page.evaluate(async (bad) => {
      const { h, toast, stickyToast, openSheet, confirmDialog, passwordField, append } = window.ui;
      const app = document.getElementById('app');
      app.replaceChildren(h('p', { class: 'x', text: bad }), h('p', null, bad, [bad]));
      append(app, [bad]);
      const { field } = passwordField({ label: bad, hint: bad });
      app.append(field);
      toast(bad);
      toast(bad, { error: true });
      stickyToast(bad);
      const sheet = openSheet({ title: bad });
      append(sheet.body, bad);
      sheet.close();
      await sheet.closed;
      const asked = confirmDialog({ title: bad, body: bad, ok: bad, cancel: bad });
      const dialog = document.querySelector('dialog');
      const texts = [...dialog.querySelectorAll('h2, p, button:not(.sheet-close)')].map((e) => e.textContent);
      document.querySelector('dialog .button-primary').click();
      const ok = await asked;
      return {
        markup: document.querySelectorAll('#app b, #app img, #toasts b, #toasts img').length,
        texts,
        ok,
        appText: app.textContent.split(bad).length - 1,
        toastText: document.getElementById('toasts').textContent.split(bad).length - 1,
        hit: window.hit ?? 0,
      };
    }, bad);
    assert.deepEqual(got, { markup: 0, texts: [bad, bad, bad, bad], ok: true, appText: 6, toastText: 3, hit: 0 });
    await done();
  });

  test('h sets classes, texts, listeners, data, aria, custom properties, properties and attributes', async () => {
    const { page, done } = await fresh();
    const got = await page.evaluate(() => {
      const { h, icon, clear } = window.ui;
      let clicks = 0;
      const el = h('button', {
        class: 'button primary', on: { click: () => clicks++ }, dataset: { id: 'r1', gone: null },
        aria: { label: 'Play', pressed: false }, vars: { pct: 42, '--buf': '10' }, disabled: false,
        'data-flag': true, title: 'T', skipped: null, type: 'button',
      }, 'a', [null, ['b', false, 3]], undefined);
      el.click();
      const input = h('input', { value: 7, maxLength: 3 });
      const list = h('ul', null, h('li', { text: 'x' }), h('li', { text: 'y' }));
      clear(list);
      const known = icon('play', 'big');
      const unknown = icon('no-such-icon');
      return {
        className: el.className, clicks, id: el.dataset.id, gone: 'gone' in el.dataset,
        label: el.getAttribute('aria-label'), pressed: el.getAttribute('aria-pressed'),
        pct: el.style.getPropertyValue('--pct'), buf: el.style.getPropertyValue('--buf'),
        disabled: el.hasAttribute('disabled'),
        flag: el.getAttribute('data-flag'), title: el.title, skipped: el.hasAttribute('skipped'),
        text: el.textContent, value: input.value, maxLength: input.maxLength, cleared: list.childNodes.length,
        icon: [known.getAttribute('viewBox'), known.getAttribute('aria-hidden'), known.getAttribute('class'),
          known.childNodes.length > 0, unknown.childNodes.length, unknown.getAttribute('width')],
      };
    });
    assert.deepEqual(got, {
      className: 'button primary', clicks: 1, id: 'r1', gone: false, label: 'Play', pressed: null,
      pct: '42', buf: '10', disabled: false, flag: '', title: 'T', skipped: false,
      text: 'ab3', value: '7', maxLength: 3, cleared: 0,
      icon: ['0 0 24 24', 'true', 'icon big', true, 0, '24'],
    });
    await done();
  });

  test('toasts: roles, icons, the default timeout, and one that stays until dismissed', async () => {
    const { page, done } = await openPage({}, { clock: true });
    const roles = await page.evaluate(() => {
      const { toast } = window.ui;
      window.kept = toast('kept', { timeout: 0 });
      window.quick = toast('quick');
      window.failed = toast('failed', { error: true, timeout: 1000 });
      return [window.quick.getAttribute('role'), window.failed.getAttribute('role'),
        window.failed.classList.contains('toast-error')];
    });
    assert.deepEqual(roles, ['status', 'alert', true]);
    const present = () => page.evaluate(() => [window.kept, window.quick, window.failed].map((e) => e.isConnected));
    await page.clock.runFor(1000 + 259);
    assert.deepEqual(await present(), [true, true, true]);
    await page.clock.runFor(2);
    assert.deepEqual(await present(), [true, true, false]);
    await page.clock.runFor(4200 + 260);
    assert.deepEqual(await present(), [true, false, false]);
    await page.clock.runFor(600_000);
    assert.deepEqual(await present(), [true, false, false]);
    await page.evaluate(() => window.ui.dismissToast(window.kept));
    assert.equal(await page.evaluate(() => window.kept.classList.contains('leaving')), true);
    await page.clock.runFor(261);
    assert.deepEqual(await present(), [false, false, false]);
    await done();
  });

  test('sheets close by Escape, the close button and the backdrop, after onClose', async () => {
    const { page, done } = await fresh();
    for (const how of ['escape', 'button', 'backdrop']) {
      await page.evaluate(() => {
        window.events = [];
        window.sheet = window.ui.openSheet({ title: 'Sheet', size: 'small', className: 'extra', onClose: () => window.events.push('onClose') });
        window.sheet.closed.then(() => window.events.push(`closed ${window.sheet.dialog.isConnected}`));
        window.ui.append(window.sheet.body, 'Body');
      });
      const label = await page.evaluate(() => {
        const d = window.sheet.dialog;
        return [d.open, d.className, document.getElementById(d.getAttribute('aria-labelledby')).textContent];
      });
      assert.deepEqual(label, [true, 'sheet sheet-small extra', 'Sheet']);
      if (how === 'escape') await page.keyboard.press('Escape');
      if (how === 'button') await page.click('.sheet-close');
      if (how === 'backdrop') await page.mouse.click(4, 4);
      await page.waitForFunction(() => window.events.length === 2);
      assert.deepEqual(await page.evaluate(() => window.events), ['onClose', 'closed false'], how);
      assert.equal(await page.locator('dialog').count(), 0, how);
    }
    await done();
  });

  test('a confirmation starts on cancel and is true only when confirmed', async () => {
    const { page, done } = await fresh();
    const ask = (options) => page.evaluate((o) => { window.answer = window.ui.confirmDialog(o); }, options);
    const answer = () => page.evaluate(() => window.answer);
    await ask({ title: 'Delete?', body: 'Gone for good.', ok: 'Delete', danger: true });
    const shape = await page.evaluate(() => {
      const d = document.querySelector('dialog');
      return [d.getAttribute('role'), document.activeElement.textContent, d.querySelector('.button-danger')?.textContent,
        document.getElementById(d.getAttribute('aria-describedby')).textContent];
    });
    assert.deepEqual(shape, ['alertdialog', 'Keep', 'Delete', 'Gone for good.']);
    await page.keyboard.press('Escape');
    assert.equal(await answer(), false);
    await ask({ title: 'Stop?', ok: 'Stop' });
    await page.click('text=Keep');
    assert.equal(await answer(), false);
    await ask({ title: 'Stop?', ok: 'Stop', cancel: 'No' });
    assert.equal(await page.evaluate(() => document.querySelector('dialog .button-primary').textContent), 'Stop');
    await page.click('dialog .button-primary');
    assert.equal(await answer(), true);
    await ask({ title: 'Stop?', ok: 'Stop' });
    await page.mouse.click(4, 4);
    assert.equal(await answer(), false);
    await done();
  });

  test('the password toggle shows the input and reports its pressed state', async () => {
    const { page, done } = await fresh();
    await page.evaluate(() => {
      const app = document.getElementById('app');
      const pw = window.ui.passwordField({ id: 'pw', label: 'Password', hint: 'At least 10', minlength: 10 });
      const code = window.ui.passwordField({ label: 'Access code', code: true, autocomplete: 'one-time-code' });
      code.input.id = code.input.id || 'code';
      app.replaceChildren(pw.field, code.field);
      window.codeInput = code.input;
    });
    const state = () => page.evaluate(() => {
      const input = document.getElementById('pw');
      const toggle = input.parentElement.querySelector('.password-toggle');
      return [input.type, toggle.getAttribute('aria-pressed'), toggle.textContent];
    });
    assert.deepEqual(await state(), ['password', 'false', 'Show']);
    await page.click('#pw + .password-toggle');
    assert.deepEqual(await state(), ['text', 'true', 'Hide']);
    await page.click('#pw + .password-toggle');
    assert.deepEqual(await state(), ['password', 'false', 'Show']);
    const attrs = await page.evaluate(() => {
      const input = document.getElementById('pw');
      const c = window.codeInput;
      return {
        label: document.querySelector('label[for="pw"]').textContent,
        hint: document.getElementById(input.getAttribute('aria-describedby')).textContent,
        autocomplete: input.autocomplete, minLength: input.minLength, spellcheck: input.spellcheck,
        code: [c.autocomplete, c.getAttribute('autocapitalize'), c.classList.contains('input-code'), c.hasAttribute('minlength'),
          document.querySelector(`label[for="${c.id}"]`).textContent],
      };
    });
    assert.deepEqual(attrs, {
      label: 'Password', hint: 'At least 10', autocomplete: 'current-password', minLength: 10, spellcheck: false,
      code: ['one-time-code', 'characters', true, false, 'Access code'],
    });
    await done();
  });

  test('busy keeps the width, shows a spinner, and restores the button after a failure', async () => {
    const { page, done } = await fresh();
    const got = await page.evaluate(async () => {
      const { h, busy, icon } = window.ui;
      const button = h('button', { class: 'button', type: 'button' }, icon('play'), 'Record now');
      document.getElementById('app').replaceChildren(button);
      const width = button.getBoundingClientRect().width;
      const markup = button.innerHTML;
      let during;
      const failure = await busy(button, async () => {
        during = [button.disabled, button.getBoundingClientRect().width, !!button.querySelector('.spinner'),
          getComputedStyle(button.querySelector('.busy-kept')).visibility,
          button.querySelector('.spinner').getAttribute('aria-label') === window.i18n.t('common.loading')];
        throw new Error('refused');
      }).catch((e) => e.message);
      const after = [button.disabled, button.innerHTML === markup, !!button.querySelector('.spinner'), button.getAttribute('aria-busy')];
      const value = await busy(button, () => Promise.resolve(42));
      button.disabled = true;
      await busy(button, async () => {});
      return { width, during, failure, after, value, stillDisabled: button.disabled };
    });
    assert.deepEqual(got.during, [true, got.width, true, 'hidden', true]);
    assert.equal(got.failure, 'refused');
    assert.deepEqual(got.after, [false, true, false, null]);
    assert.equal(got.value, 42);
    assert.equal(got.stillDisabled, true);
    await done();
  });
});

describe('appearance', SIDE_BY_SIDE, () => {
  // A sample of the toolkit's parts, drawn for screenshots.
  async function drawSample(page) {
    await page.evaluate(async () => {
      const { h, icon, passwordField, toast, busy } = window.ui;
      const { t, fmtBytes, fmtDuration } = window.i18n;
      const pw = passwordField({ label: t('login.password'), hint: t('setup.rule'), minlength: 10 });
      const pending = h('button', { class: 'button button-primary', type: 'button' }, t('login.submit'));
      document.getElementById('app').replaceChildren(h('main', { class: 'layout' },
        h('h1', { text: t('app.name') }),
        h('div', { class: 'recording-list' },
          h('div', { class: 'card' },
            h('span', { class: 'badge badge-recording' }, h('span', { class: 'dot dot-live' }), t('state.recording')),
            h('h2', { text: 'Späte Nachrichten — Ærø' }),
            h('p', { text: `${t('card.size')}: ${fmtBytes(734_000_000)} · ${fmtDuration(3909)}` }),
            h('div', { class: 'progress' }, h('span', { vars: { pct: 64 } })),
            h('div', { class: 'card-actions' },
              h('button', { class: 'button', type: 'button' }, icon('play'), t('action.watch')),
              h('button', { class: 'button', type: 'button' }, icon('stop'), t('action.stop')))),
          h('div', { class: 'card' }, pw.field,
            h('div', { class: 'strength', dataset: { score: 3 } }, h('span'), h('span'), h('span'), h('span')),
            pending,
            h('input', { type: 'checkbox', class: 'switch', checked: true, aria: { label: t('settings.autostart') } })))));
      toast(t('toast.scheduled'), { timeout: 0 });
      toast(t('err.offline'), { error: true, timeout: 0 });
      busy(pending, () => new Promise(() => {}));
    });
  }

  // Each colour scheme and motion choice once, at both widths, one of them
  // right to left; the screenshots are for looking at.
  const choices = [
    { colorScheme: 'dark', reducedMotion: 'no-preference', locale: 'en-GB', width: 1000 },
    { colorScheme: 'dark', reducedMotion: 'reduce', locale: 'ar', width: 375 },
    { colorScheme: 'light', reducedMotion: 'no-preference', locale: 'de-DE', width: 375 },
    { colorScheme: 'light', reducedMotion: 'reduce', locale: 'en-GB', width: 1000 },
  ];
  for (const { colorScheme, reducedMotion, locale, width } of choices) {
    test(`${colorScheme}, motion ${reducedMotion}, ${locale} at ${width} px`, async () => {
      const { page, done } = await openPage({ colorScheme, reducedMotion, locale, viewport: { width, height: 800 } });
      await drawSample(page);
      const got = await page.evaluate(() => ({
        bg: getComputedStyle(document.body).backgroundColor,
        toast: getComputedStyle(document.querySelector('.toast')).transitionDuration,
        spinner: getComputedStyle(document.querySelector('.spinner')).animationDuration,
        overflow: document.documentElement.scrollWidth - window.innerWidth,
      }));
      assert.equal(got.bg, colorScheme === 'dark' ? 'rgb(3, 3, 8)' : 'rgb(245, 246, 248)');
      const instant = reducedMotion === 'reduce';
      assert.equal(got.toast === '0s', instant, got.toast);
      assert.equal(got.spinner === '0s', instant, got.spinner);
      assert.ok(got.overflow <= 0, `the page is ${got.overflow} px wider than the screen`);
      await page.evaluate(() => document.fonts.ready);
      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: `${SHOTS}/toolkit-${colorScheme}-${locale}-${width}.png`, fullPage: true });
      await done();
    });
  }
});
