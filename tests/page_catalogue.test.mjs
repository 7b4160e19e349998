// Every page catalogue against the key list: the same keys, no empty text,
// the English placeholders, marks and product names kept.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import test from 'node:test';

import { LANGS } from '../webui/static/i18n.js';
import { FIXED_ENGLISH, KEYS } from './page_texts.mjs';

const catalogue = (code) =>
  JSON.parse(readFileSync(new URL(`../webui/static/i18n/${code}.json`, import.meta.url), 'utf8'));
const english = catalogue('en');
const placeholders = (text) => (text.match(/%(?:\d+\$)?(?:@|lld|d|s)/g) || []).sort();
const KEPT_MARKS = ['›', '—', 'Luram Connect', 'Luram Server', 'Luram', 'IPTV'];

test('the key list has 236 distinct keys', () => {
  assert.equal(KEYS.length, 236);
  assert.equal(new Set(KEYS).size, 236);
});

test('English holds the fixed texts word for word', () => {
  for (const [key, text] of Object.entries(FIXED_ENGLISH)) assert.equal(english[key], text, key);
});

test('the keys that states and reasons name are there', () => {
  const reasons = ['provider_error', 'provider_unreachable', 'channel_unavailable', 'provider_refused',
    'connection_limit', 'account_rejected', 'server_error', 'disk_full', 'server_restarted'];
  const wanted = [
    ...reasons.map((r) => `failure.${r}`),
    ...['online', 'connecting', 'offline', 'disabled'].map((s) => `relay.state.${s}`),
    ...['checking', 'downloading', 'installing', 'failed'].map((s) => `settings.update_state.${s}`),
  ];
  for (const key of wanted) assert.ok(KEYS.includes(key), key);
  // These states are shown another way, so a catalogue must not name them.
  for (const key of ['settings.update_state.idle', 'settings.update_state.unsupported']) {
    assert.ok(!KEYS.includes(key), key);
  }
});

for (const code of LANGS) {
  test(`catalogue ${code}`, () => {
    const texts = catalogue(code);
    assert.deepEqual(Object.keys(texts).sort(), [...KEYS].sort());
    for (const key of KEYS) {
      const text = texts[key];
      assert.equal(typeof text, 'string', key);
      assert.ok(text.trim().length > 0, `${key} is empty`);
      assert.deepEqual(placeholders(text), placeholders(english[key]), `${key}: ${text}`);
      for (const mark of KEPT_MARKS) {
        if (english[key].includes(mark)) assert.ok(text.includes(mark), `${key} lost "${mark}": ${text}`);
      }
      if (english[key].includes('…')) assert.ok(text.includes('…'), `${key} lost "…": ${text}`);
      assert.doesNotMatch(text, /<[a-z]/i, key);
    }
    if (code !== 'en') {
      const same = KEYS.filter((k) => texts[k] === english[k] && /[a-z]{4}/.test(english[k]) &&
        !/^(Luram|%)/.test(english[k]));
      assert.ok(same.length <= 12, `untranslated: ${same.join(', ')}`);
    }
  });
}
