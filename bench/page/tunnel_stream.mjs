// The page's tunnel in Chromium against the built server: the time of a
// sign-in with the access code and the rate of a sealed 64 MiB recording
// body read through the tunnel, with Web Crypto (https on the API port) and
// through the vendored fallback (plain http on the LAN web port), from a
// home-network namespace; beside them, as the references, the rate at which
// the same browser takes the same bytes from a bare WebSocket in the clear
// (local mode, no module, no decryption) and through the module in local
// mode (the module's own cost, without sealing). Medians of a few rounds;
// needs root.
//
// The browser is driven over its DevTools pipe (cdp.mjs) with nothing but
// targets and Runtime.evaluate: a driver that watches the network
// (Playwright does) has every WebSocket frame copied to it, which alone caps
// the rate.
//
//   make bench-page, or node bench/page/tunnel_stream.mjs [rounds] (from the
//   repository root; LURAM_SERVER names the program, build/release/luram-server
//   by default)
import { fileURLToPath } from 'node:url';

import { API_PORT, HomeRig, SERVER_IP, WEB_PORT, canRun, wsOf } from '../../tests/server_netns.mjs';
import { bareBrowser } from './cdp.mjs';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const rounds = Number(process.argv[2] || 3);
const SIZE = 64 << 20;

if (!canRun) {
  console.error('tunnel_stream: needs root and iproute2');
  process.exit(1);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const tunnelRound = (url, code, path, mode = 'srp') => `(async () => {
  const { Tunnel } = await import('/web/tunnel.js');
  const srp = await import('/web/srp.js');
  const t = new Tunnel(${JSON.stringify(url)});
  const started = performance.now();
  await t.open({ mode: ${JSON.stringify(mode)}, credential: (c) => srp.passwordKey(${JSON.stringify(code)}, c.salt, c.iter) });
  const signIn = performance.now() - started;
  const from = performance.now();
  const r = await t.request('GET', ${JSON.stringify(path)});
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
})()`;

// The same body over a bare socket: hello, one request, credit returned
// straight from the message handler, bytes counted and dropped.
const bareRound = (url, path) => `(async () => {
  const ws = new WebSocket(${JSON.stringify(url)});
  ws.binaryType = 'arraybuffer';
  await new Promise((r) => { ws.onopen = r; });
  const enc = new TextEncoder();
  const record = (bytes) => {
    const out = new Uint8Array(4 + bytes.length);
    new DataView(out.buffer).setUint32(0, bytes.length);
    out.set(bytes, 4);
    return out;
  };
  const control = (obj) => record(new Uint8Array([1, ...enc.encode(JSON.stringify(obj))]));
  const hello = record(enc.encode(JSON.stringify({ t: 'hello', v: 1, mode: 'local' })));
  ws.send(new Uint8Array([0x4c, 0x52, 0x4d, 0x57, 1, ...hello]));
  let first = true;
  let n = 0;
  let owed = 0;
  let from = 0;
  return new Promise((resolve) => {
    ws.onmessage = (ev) => {
      if (first) {
        first = false;
        from = performance.now();
        ws.send(control({ t: 'req', id: 1, m: 'GET', p: ${JSON.stringify(path)} }));
        return;
      }
      n += ev.data.byteLength;
      owed += ev.data.byteLength;
      if (owed >= 262144) {
        ws.send(control({ t: 'credit', id: 1, n: owed }));
        owed = 0;
      }
      if (n >= ${SIZE}) {
        const ms = performance.now() - from;
        ws.close();
        resolve({ n, ms });
      }
    };
  });
})()`;

const rig = new HomeRig(process.env.LURAM_SERVER || `${ROOT}build/release/luram-server`);
try {
  await rig.start();
  const rec = rig.addRecording('bench64', SIZE);
  const path = `/api/recordings/${rec.id}/media`;
  const { code } = rig.accessCode();
  const mbps = (n, ms) => n / 1e6 / (ms / 1000);

  const rates = (xs) => `${median(xs).toFixed(1)} MB/s (${xs.map((r) => r.toFixed(1)).join(', ')})`;

  const localWS = wsOf(`http://127.0.0.1:${WEB_PORT}`);
  const local = await bareBrowser(rig.nsServer, `http://127.0.0.1:${WEB_PORT}/web/vendor/LICENSE-mpegts.txt`);
  const bare = [];
  const clear = [];
  for (let i = 0; i < rounds; i++) {
    const got = await local.evaluate(bareRound(localWS, path));
    bare.push(mbps(got.n, got.ms));
    const mod = await local.evaluate(tunnelRound(localWS, code, path, 'local'));
    if (mod.n !== SIZE) throw new Error(JSON.stringify(mod));
    clear.push(mbps(mod.n, mod.ms));
  }
  await local.close();
  console.log(`bare socket, clear      ${rates(bare)}`);
  console.log(`tunnel, local clear     ${rates(clear)}`);

  for (const [name, origin] of [['web crypto', `https://${SERVER_IP}:${API_PORT}`],
    ['fallback', `http://${SERVER_IP}:${WEB_PORT}`]]) {
    const b = await bareBrowser(rig.nsHome, `${origin}/web/vendor/LICENSE-mpegts.txt`);
    const signIns = [];
    const sealed = [];
    for (let i = 0; i < rounds; i++) {
      const got = await b.evaluate(tunnelRound(wsOf(origin), code, path));
      if (got.n !== SIZE || got.subtle !== (name === 'web crypto')) throw new Error(JSON.stringify(got));
      signIns.push(got.signIn);
      sealed.push(mbps(got.n, got.ms));
    }
    await b.close();
    console.log(`tunnel, ${name.padEnd(10)}      ${rates(sealed)}` +
      `   sign-in ${median(signIns).toFixed(0)} ms (${signIns.map((s) => s.toFixed(0)).join(', ')})`);
  }
} finally {
  await rig.stop();
}
