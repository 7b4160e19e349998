// The dashboard's Finished tab with a month of recordings (150 cards) in
// Chromium against the page test server, its tunnel answered by a scripted
// server: how long the frame that draws the tab takes, and the long tasks
// (over 50 ms, as the browser's PerformanceObserver reports them) while it
// is drawn. The tab is drawn a few times; a loaded machine stretches some
// frames, so the median frame and the number of rounds with a long task
// are what to read.
//
//   make bench-page, or node bench/page/finished_tab.mjs [rounds] (from the
//   repository root; PAGE_SERVER names the page test server,
//   build/release/tests/page_server by default)
import { fileURLToPath } from 'node:url';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
process.env.PAGE_SERVER ||= `${ROOT}build/release/tests/page_server`;
process.env.PAGE_SHOTS ||= `${ROOT}build/release/page-shots`;
const { ScriptedTunnel, drawn, finishedMonth, scriptedPage, screenIs, serverState, startPageServer } =
  await import('../../tests/page_scripted_rig.mjs');

const rounds = Number(process.argv[2] || 9);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const now = Math.floor(Date.now() / 1000);
const month = finishedMonth(now);

const rig = await startPageServer();
try {
  const { context, page } = await scriptedPage(rig.browser, rig.base, new ScriptedTunnel(serverState(month, now)), {
    init: () => {
      window.longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.longTasks.push(Math.round(e.duration));
      }).observe({ type: 'longtask', buffered: true });
    },
  });
  await screenIs(page, 'main');
  await drawn(page);
  const frames = [];
  let withLong = 0;
  let longest = 0;
  for (let r = 0; r < rounds; r++) {
    await page.evaluate(() => document.querySelector('.tabs [data-tab="upcoming"]').click());
    await drawn(page);
    // The frame's callbacks and its style and layout, timed from its start.
    frames.push(await page.evaluate(() => new Promise((resolve) => {
      window.longTasks = [];
      document.querySelector('.tabs [data-tab="finished"]').click();
      requestAnimationFrame((start) => {
        void document.body.getBoundingClientRect().height;
        resolve(performance.now() - start);
      });
    })));
    await page.waitForFunction(() => document.querySelectorAll('.recording-card').length === 150);
    await drawn(page);
    const long = await page.evaluate(() => window.longTasks);
    if (long.length) withLong++;
    longest = Math.max(longest, ...long, 0);
  }
  console.log(`finished tab, 150 cards: frame median ${median(frames).toFixed(1)} ms (min ${Math.min(...frames).toFixed(1)}, ` +
    `max ${Math.max(...frames).toFixed(1)}) over ${rounds} rounds; rounds with a task over 50 ms: ${withLong}, ` +
    `longest ${longest} ms`);
  await context.close();
} finally {
  await rig.stop();
}
