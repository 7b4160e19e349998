// What the player reads: a finished recording of 10 minutes of ffmpeg's
// test media at 2 Mbit/s plays in Chromium through the tunnel in local mode
// at a playback rate of 4 until 60 s of media have played; the bytes that
// arrived on the page's socket meanwhile (and of them the media bodies) are
// set against the bound of the bytes of 200 s of media plus 1 MiB per load.
// The player's buffering options hold it: it stops reading 120 s ahead.
// Needs root.
//
//   node bench/page/player_bytes.mjs [rounds]   (from the repository root;
//   LURAM_SERVER names the program, build/release/luram-server by default)
import { fileURLToPath } from 'node:url';

import { makeMedia } from '../../tests/page_media_rig.mjs';
import { HomeRig, WEB_PORT, canRun, wsOf } from '../../tests/server_netns.mjs';
import { bareBrowser, stopOnSignals } from './cdp.mjs';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const rounds = Number(process.argv[2] || 3);
const SECONDS = 600;
const PLAYED = 60;
const RATE = 4;

if (!canRun) {
  console.error('player_bytes: needs root and iproute2');
  process.exit(1);
}

const round = (url, id, bytes) => `(async () => {
  const { initI18n } = await import('/web/i18n.js');
  const { Server } = await import('/web/app.js');
  const { openPlayer } = await import('/web/player.js');
  await initI18n();
  const server = new Server({ id: 'local', url: ${JSON.stringify(url)}, page: { local: true } });
  await server.connect();
  const tunnel = server.tunnel;
  let socket = 0;
  let body = 0;
  let loads = 0;
  tunnel._ws.addEventListener('message', (ev) => { socket += ev.data.byteLength ?? ev.data.size ?? 0; });
  const request = tunnel.request.bind(tunnel);
  tunnel.request = async (method, path, opts) => {
    const res = await request(method, path, opts);
    if (!path.endsWith('/media')) return res;
    loads++;
    const stream = res.stream.bind(res);
    res.stream = () => stream().pipeThrough(new TransformStream({
      transform(chunk, c) { body += chunk.byteLength; c.enqueue(chunk); },
    }));
    return res;
  };
  const rec = { id: ${JSON.stringify(id)}, title: 'Bench', state: 'done', durationS: ${SECONDS}, bytes: ${bytes} };
  const player = openPlayer({ server, rec, getRec: () => rec });
  const video = document.querySelector('.player-video');
  video.muted = true;
  const until = async (ok, ms) => {
    for (const end = performance.now() + ms; !ok(); await new Promise((r) => setTimeout(r, 50))) {
      if (performance.now() > end) throw new Error('timed out at ' + video.currentTime + ' s');
    }
  };
  await until(() => video.readyState >= 2 && video.currentTime > 0, 30000);
  video.playbackRate = ${RATE};
  const from = video.currentTime;
  const started = performance.now();
  await until(() => video.currentTime >= from + ${PLAYED}, 120000);
  const b = video.buffered;
  const out = { socket, body, loads, ms: performance.now() - started, played: video.currentTime,
    ahead: b.length ? b.end(b.length - 1) - video.currentTime : 0 };
  player.close();
  server.disconnect();
  return out;
})()`;

const rig = new HomeRig(process.env.LURAM_SERVER || `${ROOT}build/release/luram-server`);
stopOnSignals(rig);
try {
  await rig.start();
  const rec = rig.addRecording('benchplay', makeMedia(SECONDS));
  const perSecond = rec.size / SECONDS;
  const url = `http://127.0.0.1:${WEB_PORT}/web/vendor/LICENSE-mpegts.txt`;
  const b = await bareBrowser(rig.nsServer, url, ['--autoplay-policy=no-user-gesture-required']);
  const mb = (n) => (n / 1e6).toFixed(2);
  try {
    for (let i = 0; i < rounds; i++) {
      const got = await b.evaluate(round(wsOf(`http://127.0.0.1:${WEB_PORT}`), rec.id, rec.size));
      const bound = 200 * perSecond + got.loads * (1 << 20);
      console.log(`round ${i + 1}: ${mb(got.socket)} MB on the socket (${mb(got.body)} MB of media bodies, `
        + `${(got.socket / perSecond).toFixed(0)} s of media) for ${PLAYED} s played at x${RATE} in `
        + `${(got.ms / 1000).toFixed(1)} s, ${got.loads} load(s), ${got.ahead.toFixed(0)} s buffered ahead; `
        + `bound ${mb(bound)} MB: ${got.socket < bound ? 'within' : 'OVER'}`);
    }
  } finally {
    await b.close();
  }
} finally {
  await rig.stop();
}
