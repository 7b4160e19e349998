// Texts and formatting: the page's language, its text catalogue with English
// behind it, placeholder filling, and locale-aware sizes, bit rates,
// durations, times and relative times. Nothing here throws at the page: a
// catalogue that does not load leaves its texts to English, a formatter the
// browser refuses leaves its numbers to English or to plain text.

export const LANGS = [
  'en', 'fr', 'ar', 'bn', 'cs', 'da', 'de', 'el', 'es', 'fi', 'he', 'hi', 'hu', 'id', 'it',
  'ja', 'ko', 'ms', 'nl', 'no', 'pl', 'pt', 'ro', 'ru', 'sv', 'th', 'tr', 'vi', 'zh-Hans', 'zh-Hant',
];

const RIGHT_TO_LEFT = new Set(['ar', 'he']);

export let lang = 'en';
export let locale = 'en';

let texts = {};
let english = {};
const formatters = new Map();

// The language code that a browser's tag maps to, or null.
export function matchLang(tag) {
  if (typeof tag !== 'string') return null;
  const t = tag.trim().toLowerCase();
  if (!t) return null;
  if (t.startsWith('zh')) {
    return /hant|-tw|-hk|-mo/.test(t) ? 'zh-Hant' : 'zh-Hans';
  }
  let base = t.split('-')[0];
  if (base === 'nb' || base === 'nn') base = 'no';
  else if (base === 'iw') base = 'he';
  else if (base === 'in') base = 'id';
  return LANGS.includes(base) ? base : null;
}

// The browser's preferred tags, most wanted first.
function preferredTags() {
  const nav = globalThis.navigator;
  if (!nav) return [];
  if (Array.isArray(nav.languages) && nav.languages.length) return nav.languages;
  return nav.language ? [nav.language] : [];
}

// A catalogue, or null when it cannot be had: no reply, a status outside
// 200 to 299, or anything but a JSON object.
async function loadCatalogue(code) {
  try {
    const res = await fetch(new URL(`i18n/${code}.json`, import.meta.url), { cache: 'no-cache' });
    if (!res.ok) return null;
    const data = await res.json();
    if (!data || typeof data !== 'object' || Array.isArray(data)) return null;
    return data;
  } catch {
    return null;
  }
}

function canonicalTag(tag, code) {
  try {
    return Intl.getCanonicalLocales(tag)[0] || code;
  } catch {
    return code;
  }
}

// Picks the language and loads its texts; call once, before anything is
// drawn. A language whose catalogue fails falls back to English whole, so
// that the page's texts, language and direction agree.
export async function initI18n() {
  let code = 'en';
  let tag = 'en';
  for (const candidate of preferredTags()) {
    const m = matchLang(candidate);
    if (m) {
      code = m;
      tag = candidate.trim();
      break;
    }
  }
  english = (await loadCatalogue('en')) || {};
  texts = english;
  if (code !== 'en') {
    const chosen = await loadCatalogue(code);
    if (chosen) {
      texts = chosen;
    } else {
      code = 'en';
      tag = 'en';
    }
  }
  lang = code;
  locale = canonicalTag(tag, code);
  formatters.clear();
  if (globalThis.document) {
    document.documentElement.lang = code;
    document.documentElement.dir = RIGHT_TO_LEFT.has(code) ? 'rtl' : 'ltr';
  }
}

function lookup(key) {
  if (Object.hasOwn(texts, key) && typeof texts[key] === 'string') return texts[key];
  if (Object.hasOwn(english, key) && typeof english[key] === 'string') return english[key];
  return null;
}

// Whether either catalogue has the key.
export function has(key) {
  return lookup(key) !== null;
}

const PLACEHOLDER = /%(?:(\d+)\$)?(?:@|lld|d|s)/g;

// The text of key, its placeholders filled: "%1$@" by the first argument,
// "%@" (and %d, %lld, %s) by the next one in order; a missing argument
// leaves nothing. A key no catalogue has is shown as itself.
export function t(key, ...args) {
  const text = lookup(key) ?? String(key);
  if (!args.length) return text;
  let next = 0;
  return text.replace(PLACEHOLDER, (_, num) => {
    const v = num ? args[Number(num) - 1] : args[next++];
    return v === undefined || v === null ? '' : String(v);
  });
}

// A cached formatter of kind for the options; the page's locale first, then
// English; null when the browser has none.
function formatter(kind, options) {
  const key = `${kind}|${JSON.stringify(options)}`;
  if (formatters.has(key)) return formatters.get(key);
  const Ctor = Intl[kind];
  let f = null;
  if (Ctor) {
    for (const loc of [locale, 'en']) {
      try {
        const supported = Ctor.supportedLocalesOf ? Ctor.supportedLocalesOf([loc]) : [loc];
        if (!supported.length && loc !== 'en') continue;
        f = new Ctor(loc, options);
        break;
      } catch {
        f = null;
      }
    }
  }
  formatters.set(key, f);
  return f;
}

function plainNumber(value, digits) {
  const nf = formatter('NumberFormat', { maximumFractionDigits: digits });
  if (nf) return nf.format(value);
  return String(Number(value.toFixed(digits)));
}

// A count in the page's digits, as the sizes and times beside it are.
export function fmtNumber(n) {
  return plainNumber(Number(n) || 0, 0);
}

function withUnit(value, unit, digits, short, display = 'short') {
  const f = formatter('NumberFormat', {
    style: 'unit', unit, unitDisplay: display, maximumFractionDigits: digits,
  });
  if (f) return f.format(value);
  return `${plainNumber(value, digits)} ${short}`;
}

const BYTE_UNITS = [
  ['byte', 'B'], ['kilobyte', 'kB'], ['megabyte', 'MB'], ['gigabyte', 'GB'], ['terabyte', 'TB'],
];

function roundTo(v, digits) {
  const p = 10 ** digits;
  return Math.round(v * p) / p;
}

// A size in decimal units, the largest that keeps it below 1000.
export function fmtBytes(n) {
  let v = Math.max(0, Number(n) || 0);
  let i = 0;
  while (v >= 1000 && i < BYTE_UNITS.length - 1) {
    v /= 1000;
    i++;
  }
  let digits = i === 0 || v >= 100 ? 0 : 1;
  // 999.96 kB would read "1,000 kB": the next unit says it better.
  if (roundTo(v, digits) >= 1000 && i < BYTE_UNITS.length - 1) {
    v /= 1000;
    i++;
    digits = 1;
  }
  const [unit, short] = BYTE_UNITS[i];
  return withUnit(roundTo(v, digits), unit, digits, short);
}

export function fmtBitrate(kbps) {
  const v = Math.max(0, Number(kbps) || 0);
  if (Math.round(v) >= 1000) {
    return withUnit(roundTo(v / 1000, 1), 'megabit-per-second', 1, 'Mb/s');
  }
  return withUnit(Math.round(v), 'kilobit-per-second', 0, 'kb/s');
}

// Two digits at least, as clocks and dates in file names write them.
export const pad2 = (n) => String(n).padStart(2, '0');

// "1:05:09" with hours, "12:04" without.
export function fmtClock(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(sec)}` : `${m}:${pad2(sec)}`;
}

function durationParts(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return { hours: h, minutes: m };
  if (m > 0) return { minutes: m };
  return { seconds: s % 60 };
}

const DURATION_UNITS = [['hours', 'hour'], ['minutes', 'minute'], ['seconds', 'second']];

// Hours and minutes, or minutes, or seconds, in the narrow style.
export function fmtDuration(seconds) {
  const parts = durationParts(seconds);
  const df = formatter('DurationFormat', { style: 'narrow' });
  if (df) {
    try {
      return df.format(parts);
    } catch {
      // Left to the unit texts below.
    }
  }
  let present = DURATION_UNITS.filter(([field]) => parts[field]);
  if (!present.length) present = [['seconds', 'second']];
  const out = [];
  for (const [field, unit] of present) {
    const f = formatter('NumberFormat', { style: 'unit', unit, unitDisplay: 'narrow' });
    if (!f) return fmtClock(Math.round(Number(seconds) || 0));
    out.push(f.format(parts[field] || 0));
  }
  return out.join(' ');
}

function dateOf(unix) {
  return new Date(Number(unix) * 1000);
}

function dateText(unix, options, fallback) {
  const f = formatter('DateTimeFormat', options);
  return f ? f.format(dateOf(unix)) : fallback(dateOf(unix));
}

const nowSeconds = () => Date.now() / 1000;

export function fmtTime(unix) {
  return dateText(unix, { hour: 'numeric', minute: '2-digit' },
    (d) => `${d.getHours()}:${pad2(d.getMinutes())}`);
}

export function fmtDay(unix, now = nowSeconds()) {
  const d = dateOf(unix);
  if (d.getFullYear() === dateOf(now).getFullYear()) {
    return dateText(unix, { weekday: 'short', day: 'numeric', month: 'short' },
      (x) => x.toDateString().slice(0, 10));
  }
  return dateText(unix, { day: 'numeric', month: 'short', year: 'numeric' },
    (x) => x.toDateString().slice(4));
}

function sameLocalDay(a, b) {
  const x = dateOf(a);
  const y = dateOf(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() &&
    x.getDate() === y.getDate();
}

export function fmtSlot(start, end, now = nowSeconds()) {
  if (sameLocalDay(start, end)) {
    return `${fmtDay(start, now)} · ${fmtTime(start)} – ${fmtTime(end)}`;
  }
  return `${fmtDay(start, now)} ${fmtTime(start)} – ${fmtDay(end, now)} ${fmtTime(end)}`;
}

const RELATIVE_STEPS = [[3600, 60, 'minute'], [86400, 3600, 'hour'], [30 * 86400, 86400, 'day']];

// "now" within 45 s, then minutes, hours and days up to 30 days away, then
// the day itself.
export function fmtRelative(unix, now = nowSeconds()) {
  const diff = Number(unix) - Number(now);
  const abs = Math.abs(diff);
  if (abs < 45) return t('time.now');
  for (const [limit, size, unit] of RELATIVE_STEPS) {
    if (abs >= limit) continue;
    const n = Math.round(diff / size);
    const rtf = formatter('RelativeTimeFormat', { numeric: 'auto' });
    if (rtf) return rtf.format(n, unit);
    return `${n > 0 ? '+' : '−'}${withUnit(Math.abs(n), unit, 0, unit[0], 'long')}`;
  }
  return fmtDay(unix, now);
}

// A formatter costs its first use several milliseconds: the dashboard's
// are made ahead, one per idle moment, so that a first drawing of many
// cards does not pay for them all in one task.
export function warmFormatters(now = nowSeconds()) {
  const steps = [
    () => fmtBytes(1.5e9), () => fmtBytes(2e6), () => fmtBitrate(2500), () => fmtBitrate(800),
    () => fmtDuration(3660), () => fmtNumber(1), () => fmtRelative(now + 7200, now),
    () => fmtSlot(now - 86400, now - 82800, now), () => fmtSlot(now - 400 * 86400, now - 399 * 86400, now),
  ];
  const idle = globalThis.requestIdleCallback || ((fn) => setTimeout(fn, 0));
  const next = () => {
    const step = steps.shift();
    if (!step) return;
    step();
    idle(next);
  };
  idle(next);
}
