// The page's tunnel in Chromium against the built server: the time of a
// sign-in with the access code and the rate of a sealed 64 MiB recording
// body read through the tunnel, with Web Crypto (https on the API port) and
// through the vendored fallback (plain http on the LAN web port), from a
// home-network namespace. Medians of a few rounds; needs root.
//
//   node bench/page/tunnel_stream.mjs [rounds]   (from the repository root;
//   LURAM_SERVER names the program, build/release/luram-server by default)
import { fileURLToPath } from 'node:url';

import { API_PORT, HomeRig, SERVER_IP, WEB_PORT, canRun, driver, wsOf } from '../../tests/server_netns.mjs';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const rounds = Number(process.argv[2] || 3);
const SIZE = 64 << 20;

if (!canRun) {
  console.error('tunnel_stream: needs root and iproute2');
  process.exit(1);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const rig = new HomeRig(process.env.LURAM_SERVER || `${ROOT}build/release/luram-server`);
try {
  await rig.start();
  const browser = await rig.browser('home', ['--ignore-certificate-errors']);
  const rec = rig.addRecording('bench64', SIZE);
  const { code } = rig.accessCode();
  for (const [name, origin] of [['web crypto', `https://${SERVER_IP}:${API_PORT}`],
    ['fallback', `http://${SERVER_IP}:${WEB_PORT}`]]) {
    const { context, page } = await driver(browser, origin);
    const signIns = [];
    const rates = [];
    for (let i = 0; i < rounds; i++) {
      const got = await page.evaluate(async ({ url, code, path }) => {
        const { Tunnel } = await import('/web/tunnel.js');
        const srp = await import('/web/srp.js');
        const t = new Tunnel(url);
        const started = performance.now();
        await t.open({ mode: 'srp', credential: (c) => srp.passwordKey(code, c.salt, c.iter) });
        const signIn = performance.now() - started;
        const from = performance.now();
        const r = await t.request('GET', path);
        const reader = r.stream().getReader();
        let n = 0;
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          n += value.length;
        }
        const ms = performance.now() - from;
        t.close();
        return { signIn, n, ms, subtle: !!crypto.subtle };
      }, { url: wsOf(origin), code, path: `/api/recordings/${rec.id}/media` });
      if (got.n !== SIZE) throw new Error(`read ${got.n} bytes`);
      signIns.push(got.signIn);
      rates.push(SIZE / 1e6 / (got.ms / 1000));
    }
    console.log(`${name.padEnd(10)}  sign-in ${median(signIns).toFixed(0)} ms (first ${signIns[0].toFixed(0)} ms)` +
      `  64 MiB sealed body ${median(rates).toFixed(1)} MB/s (${rates.map((r) => r.toFixed(1)).join(', ')})`);
    await context.close();
  }
} finally {
  await rig.stop();
}
