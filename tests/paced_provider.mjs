// A provider's live channel on loopback: GET /live/<name>.ts streams one
// MPEG-TS file at the rate given (bytes per second), after a first second's
// worth at once as a provider's buffer would send it, and ends with the
// file. Anything else is 404. Prints "ready" once it listens.
//
//   node tests/paced_provider.mjs <file> <port> <bytes per second>
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';

const [file, port, rate] = process.argv.slice(2);
const media = readFileSync(file);
const perSecond = Number(rate);
const TICK_MS = 100;

const server = createServer((req, res) => {
  if (req.method !== 'GET' || !/^\/live\/[a-z0-9]+\.ts$/.test(req.url)) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': 'video/mp2t', 'cache-control': 'no-cache' });
  let at = Math.min(media.length, perSecond);
  res.write(media.subarray(0, at));
  const started = Date.now();
  // The rate holds against the clock, not the ticks: a late tick sends more.
  const timer = setInterval(() => {
    const due = Math.min(media.length, perSecond + Math.floor(((Date.now() - started) / 1000) * perSecond));
    if (due > at) {
      res.write(media.subarray(at, due));
      at = due;
    }
    if (at >= media.length) {
      clearInterval(timer);
      res.end();
    }
  }, TICK_MS);
  res.on('close', () => clearInterval(timer));
});
server.listen(Number(port), '127.0.0.1', () => process.stdout.write('ready\n'));
