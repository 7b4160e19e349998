// The text module's pure functions and its fallbacks, in Node: catalogues
// come from a stand-in for fetch, the browser's languages from a stand-in
// navigator. Node has no duration formatter, so its fallback runs here.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import test from 'node:test';

// Days and slots are told in local time.
process.env.TZ = 'UTC';

const i18n = await import('../webui/static/i18n.js');

const catalogueFile = (code) =>
  readFileSync(new URL(`../webui/static/i18n/${code}.json`, import.meta.url), 'utf8');

// Answers catalogue requests from replies[code]: a text body, a status, or
// 'throw' for a network failure; other languages from the files.
function serveCatalogues(replies = {}) {
  const asked = [];
  globalThis.fetch = async (url, options) => {
    const code = String(url).match(/i18n\/([^/]+)\.json$/)[1];
    asked.push({ code, cache: options?.cache });
    const reply = Object.hasOwn(replies, code) ? replies[code] : catalogueFile(code);
    if (reply === 'throw') throw new TypeError('Failed to fetch');
    if (typeof reply === 'number') return new Response('not found', { status: reply });
    return new Response(reply, { status: 200, headers: { 'content-type': 'application/json' } });
  };
  return asked;
}

function prefer(languages, language = languages[0]) {
  Object.defineProperty(globalThis, 'navigator', {
    value: { languages, language }, configurable: true, writable: true,
  });
}

test('matchLang maps browser tags to the page languages', () => {
  const cases = [
    ['pt-BR', 'pt'], ['nb-NO', 'no'], ['nn', 'no'], ['zh-TW', 'zh-Hant'], ['zh-Hant-HK', 'zh-Hant'],
    ['zh-HK', 'zh-Hant'], ['zh-MO', 'zh-Hant'], ['zh-CN', 'zh-Hans'], ['zh', 'zh-Hans'],
    ['zh-Hans-SG', 'zh-Hans'], ['iw', 'he'], ['iw-IL', 'he'], ['in', 'id'], ['EN-gb', 'en'],
    ['  de-AT ', 'de'], ['fr', 'fr'], ['ar-EG', 'ar'], ['eo', null], ['', null], ['   ', null],
    ['-', null], ['x-klingon', null], ['en_US', null], [undefined, null], [null, null], [42, null],
  ];
  for (const [tag, want] of cases) assert.equal(i18n.matchLang(tag), want, String(tag));
  assert.equal(i18n.LANGS.length, 30);
});

test('the first preferred language that maps wins, with its tag', async () => {
  const cases = [
    [['eo', 'pt-BR', 'fr'], 'pt', 'pt-BR'],
    [['eo'], 'en', 'en'],
    [[], 'en', 'en'],
    [['', 'nb-NO'], 'no', 'nb-NO'],
    [['zh-hant-tw'], 'zh-Hant', 'zh-Hant-TW'],
    [['de-at'], 'de', 'de-AT'],
  ];
  for (const [languages, lang, locale] of cases) {
    serveCatalogues();
    prefer(languages);
    await i18n.initI18n();
    assert.equal(i18n.lang, lang, languages.join());
    assert.equal(i18n.locale, locale, languages.join());
  }
  // Without a list, the one language counts.
  serveCatalogues();
  prefer(undefined, 'sv-FI');
  await i18n.initI18n();
  assert.equal(i18n.lang, 'sv');
});

test('catalogues are asked for with revalidation, English first', async () => {
  const asked = serveCatalogues();
  prefer(['ja']);
  await i18n.initI18n();
  assert.deepEqual(asked, [{ code: 'en', cache: 'no-cache' }, { code: 'ja', cache: 'no-cache' }]);
  assert.equal(i18n.t('common.close'), JSON.parse(catalogueFile('ja'))['common.close']);
});

test('a catalogue that fails leaves its texts to English', async () => {
  for (const reply of [404, 500, 'throw', 'not json', '[1,2]', 'null', '"text"']) {
    serveCatalogues({ de: reply });
    prefer(['de-DE']);
    await i18n.initI18n();
    assert.equal(i18n.lang, 'en', String(reply));
    assert.equal(i18n.t('common.close'), 'Close', String(reply));
  }
  // A language that lacks a key takes the English text.
  serveCatalogues({ fr: JSON.stringify({ 'common.close': 'Fermer' }) });
  prefer(['fr']);
  await i18n.initI18n();
  assert.equal(i18n.lang, 'fr');
  assert.equal(i18n.t('common.close'), 'Fermer');
  assert.equal(i18n.t('common.keep'), 'Keep');
  assert.ok(i18n.has('common.keep'));
  // Without English the keys show as themselves.
  serveCatalogues({ en: 404 });
  prefer(['en']);
  await i18n.initI18n();
  assert.equal(i18n.t('common.close'), 'common.close');
  assert.equal(i18n.has('common.close'), false);
});

test('t fills numbered and ordered placeholders', async () => {
  serveCatalogues({
    en: JSON.stringify({
      'setup.partial': 'Saved on %1$@ of %2$@ servers.',
      swapped: '%2$@ before %1$@',
      ordered: '%@ then %d then %lld then %s',
      markup: 'Hello %@',
    }),
  });
  prefer(['en']);
  await i18n.initI18n();
  assert.equal(i18n.t('setup.partial', 1, 2), 'Saved on 1 of 2 servers.');
  assert.equal(i18n.t('swapped', 'a', 'b'), 'b before a');
  assert.equal(i18n.t('ordered', 'a', 2, 3, 'd'), 'a then 2 then 3 then d');
  assert.equal(i18n.t('ordered', 'a'), 'a then  then  then ');
  assert.equal(i18n.t('swapped', 'a'), ' before a');
  assert.equal(i18n.t('no.such.key'), 'no.such.key');
  assert.equal(i18n.t('no.such.key', 1), 'no.such.key');
  assert.equal(i18n.t('setup.partial'), 'Saved on %1$@ of %2$@ servers.');
  assert.equal(i18n.t('markup', '%1$@ <b>'), 'Hello %1$@ <b>');
  assert.equal(i18n.has('swapped'), true);
  assert.equal(i18n.has('toString'), false);
  assert.equal(i18n.t('toString'), 'toString');
});

async function english() {
  serveCatalogues();
  prefer(['en-US']);
  await i18n.initI18n();
}

test('sizes, bit rates and clocks', async () => {
  await english();
  const bytes = [
    [0, '0 byte'], [999, '999 byte'], [1000, '1 kB'], [1500, '1.5 kB'], [1_500_000, '1.5 MB'],
    [734_000_000, '734 MB'], [999_960, '1 MB'], [123_456_789_012, '123 GB'],
    [5_000_000_000_000_000, '5,000 TB'], [-5, '0 byte'], [NaN, '0 byte'],
  ];
  for (const [n, want] of bytes) assert.equal(i18n.fmtBytes(n), want, String(n));
  const rates = [[0, '0 kb/s'], [850, '850 kb/s'], [999.6, '1 Mb/s'], [1000, '1 Mb/s'], [4560, '4.6 Mb/s']];
  for (const [n, want] of rates) assert.equal(i18n.fmtBitrate(n), want, String(n));
  const clocks = [[3909, '1:05:09'], [724, '12:04'], [0, '0:00'], [59.9, '0:59'], [36000, '10:00:00'], [-3, '0:00']];
  for (const [n, want] of clocks) assert.equal(i18n.fmtClock(n), want, String(n));
});

test('durations fall back to narrow unit texts, then to the clock', async (t) => {
  await english();
  assert.equal(Intl.DurationFormat, undefined, 'this Node has a duration formatter: the fallback is not tested');
  const cases = [[3909, '1h 5m'], [3600, '1h'], [724, '12m'], [59.4, '59s'], [59.6, '1m'], [0, '0s']];
  for (const [n, want] of cases) assert.equal(i18n.fmtDuration(n), want, String(n));
  // A browser without unit formatting.
  const NumberFormat = Intl.NumberFormat;
  t.after(() => { Intl.NumberFormat = NumberFormat; });
  Intl.NumberFormat = function Refusing(locale, options) {
    if (options?.style === 'unit') throw new RangeError('unit style unsupported');
    return new NumberFormat(locale, options);
  };
  Intl.NumberFormat.supportedLocalesOf = NumberFormat.supportedLocalesOf;
  await english();
  assert.equal(i18n.fmtDuration(3909), '1:05:09');
  assert.equal(i18n.fmtBytes(1_500_000), '1.5 MB');
  assert.equal(i18n.fmtBitrate(4560), '4.6 Mb/s');
});

test('relative times: now within 45 s, then minutes, hours, days, then the day', async () => {
  await english();
  const now = Date.UTC(2026, 5, 15, 12, 0, 0) / 1000;
  const cases = [
    [44, 'now'], [-44, 'now'], [45, 'in 1 minute'], [-45, '1 minute ago'], [600, 'in 10 minutes'],
    [3600, 'in 1 hour'], [-7200, '2 hours ago'], [86400, 'tomorrow'], [-86400, 'yesterday'],
    [5 * 86400, 'in 5 days'],
  ];
  for (const [d, want] of cases) assert.equal(i18n.fmtRelative(now + d, now), want, String(d));
  assert.equal(i18n.fmtRelative(now + 31 * 86400, now), i18n.fmtDay(now + 31 * 86400, now));
});

test('days and slots', async () => {
  await english();
  const now = Date.UTC(2026, 5, 15, 12) / 1000;
  const start = Date.UTC(2026, 5, 16, 20, 15) / 1000;
  assert.match(i18n.fmtDay(start, now), /^Tue,? 16 Jun$|^Tue, Jun 16$/);
  assert.match(i18n.fmtDay(Date.UTC(2025, 11, 31) / 1000, now), /2025/);
  assert.match(i18n.fmtTime(start), /^8:15\s?PM$/);
  assert.equal(i18n.fmtSlot(start, start + 3600, now),
    `${i18n.fmtDay(start, now)} · ${i18n.fmtTime(start)} – ${i18n.fmtTime(start + 3600)}`);
  const late = Date.UTC(2026, 5, 16, 23, 30) / 1000;
  assert.equal(i18n.fmtSlot(late, late + 7200, now),
    `${i18n.fmtDay(late, now)} ${i18n.fmtTime(late)} – ${i18n.fmtDay(late + 7200, now)} ${i18n.fmtTime(late + 7200)}`);
});
