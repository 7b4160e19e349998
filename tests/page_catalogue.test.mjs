// The page's catalogues against what the page's code asks for: every key
// the scripts name is in English, every English key is asked for (by name,
// or through a prefix the scripts complete with a code or state), every
// catalogue has English's keys, no empty text, the English placeholders,
// marks and product names kept.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import test from 'node:test';

import { LANGS } from '../webui/static/i18n.js';
import { FIXED_ENGLISH } from './page_texts.mjs';

const STATIC = new URL('../webui/static/', import.meta.url);
const catalogue = (code) => JSON.parse(readFileSync(new URL(`i18n/${code}.json`, STATIC), 'utf8'));
const english = catalogue('en');
const KEYS = Object.keys(english);
const GROUPS = new Set(KEYS.map((k) => k.split('.')[0]));
const placeholders = (text) => (text.match(/%(?:\d+\$)?(?:@|lld|d|s)/g) || []).sort();
const KEPT_MARKS = ['›', '—', 'Luram Connect', 'Luram Server', 'Luram', 'IPTV'];

// What the scripts ask for: quoted names of a catalogue's groups, and the
// templates that build a name from a code ("err." and the code).
function asked() {
  const named = new Set();
  const templates = [];
  for (const file of readdirSync(STATIC).filter((f) => f.endsWith('.js'))) {
    const source = readFileSync(new URL(file, STATIC), 'utf8');
    for (const [, name] of source.matchAll(/'([a-z][a-z0-9_]*(?:\.[a-z0-9_]+)+)'/g)) {
      // Host names and file names are not texts.
      if (GROUPS.has(name.split('.')[0]) && !/\.(invalid|js|json|png|ts)$/.test(name)) named.add(name);
    }
    for (const [, template] of source.matchAll(/`([a-z][a-z0-9_]*\.[^`\s]*\$\{[^`]*)`/g)) {
      if (!GROUPS.has(template.split('.')[0])) continue;
      const pattern = template.split(/\$\{[^}]*\}/).map((part) => part.replace(/[.*+?^$()|[\]\\]/g, '\\$&'))
        .join('[a-z0-9_]+(?:\\.[a-z0-9_]+)*');
      templates.push({ template, re: new RegExp(`^${pattern}$`) });
    }
  }
  return { named, templates };
}

test('every text the page names is in the English catalogue', () => {
  const { named } = asked();
  assert.ok(named.size > 150, `only ${named.size} names found: the scan lost its way`);
  const missing = [...named].filter((k) => !Object.hasOwn(english, k));
  assert.deepEqual(missing, []);
});

test('every English text is asked for by the page, by name or through a prefix it completes', () => {
  const { named, templates } = asked();
  const unused = KEYS.filter((k) => !named.has(k) && !templates.some(({ re }) => re.test(k)));
  assert.deepEqual(unused, []);
  for (const { template, re } of templates) assert.ok(KEYS.some((k) => re.test(k)), `no text for \`${template}\``);
});

test('English holds the fixed texts word for word', () => {
  for (const [key, text] of Object.entries(FIXED_ENGLISH)) assert.equal(english[key], text, key);
});

// The failure reasons the recorder gives, read from where it names them, so
// that a reason added there without a text fails here.
function recorderReasons() {
  const header = readFileSync(new URL('../internal/recorder/recording_json.h', import.meta.url), 'utf8');
  return [...header.matchAll(/kReason\w+ = "([a-z_]+)"/g)].map((m) => m[1]);
}

test('the keys that states and reasons name are there', () => {
  const reasons = ['provider_error', 'provider_unreachable', 'channel_unavailable', 'provider_refused',
    'connection_limit', 'account_rejected', 'server_error', 'disk_full', 'server_restarted'];
  const given = recorderReasons();
  assert.ok(given.length >= reasons.length, `only ${given.length} reasons found in the recorder`);
  reasons.push(...given.filter((r) => !reasons.includes(r)));
  const wanted = [
    ...reasons.map((r) => `failure.${r}`),
    ...['online', 'connecting', 'offline', 'disabled'].map((s) => `relay.state.${s}`),
    ...['checking', 'downloading', 'installing', 'failed'].map((s) => `settings.update_state.${s}`),
    ...['recording', 'scheduled', 'conflict', 'done', 'partial', 'failed', 'cancelled'].map((s) => `state.${s}`),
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
