// Download file names in Node, from the staged page tree.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE_STAGE } from './page_stage.mjs';

// Local times below are the test's own zone, whatever the machine's.
process.env.TZ = 'Europe/Berlin';
const { fileNameFor, safeName, NAME_MAX } = await import(`${PAGE_STAGE}/download.js`);

const at = (y, mo, d, hh, mm) => new Date(y, mo - 1, d, hh, mm).getTime() / 1000;

test('titles become names every file system takes', () => {
  const long = 'x'.repeat(300);
  const cases = [
    ['News: 20/20', 'News 20 20'],
    ['a\tb\x00\x1f\x7fc', 'a b c'],
    ['say "hi" <now>?', 'say hi now'],
    ['back\\slash|pipe*star', 'back slash pipe star'],
    ['  spaced   out  ', 'spaced out'],
    ['::://', ''],
    ['?', ''],
    [null, ''],
    [long, 'x'.repeat(NAME_MAX)],
    [`${'y'.repeat(119)} z`, 'y'.repeat(119)],
    [`${'é'.repeat(119)}😀😀`, `${'é'.repeat(119)}😀`],
    ['Café – Ünïcode', 'Café – Ünïcode'],
  ];
  for (const [title, want] of cases) assert.equal(safeName(title), want, JSON.stringify(title));
});

test('a recording is saved under its title, channel and local start', () => {
  const start = at(2026, 3, 5, 20, 0);
  const cases = [
    [{ title: 'News: 20/20', channelName: 'News', startAt: start }, 'News 20 20 – News – 2026-03-05 20h00.ts'],
    [{ title: 'News', channelName: 'News', startAt: at(2026, 12, 1, 7, 5) }, 'News – 2026-12-01 07h05.ts'],
    [{ title: '"\\/', channelName: '', startAt: start }, '2026-03-05 20h00.ts'],
    [{ title: 'Film', startAt: 0 }, 'Film – 2026-07-09 09h30.ts'],
    [{ title: `${'t'.repeat(300)}`, channelName: 'C\r\nD', startAt: start }, `${'t'.repeat(120)} – C D – 2026-03-05 20h00.ts`],
  ];
  const now = at(2026, 7, 9, 9, 30);
  for (const [rec, want] of cases) assert.equal(fileNameFor(rec, now), want, JSON.stringify(rec));
});
