// A browser's first step over the page WebSocket, on Node's ws: the
// local-mode hello.
//
//   node page_socket.mjs URL ORIGIN
//
// ORIGIN is sent unless it is "-". Prints one JSON object: the upgrade's
// status and, after a 101, the server's clear reply to the hello.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const WebSocket = require('../../../node_modules/ws');

const [url, origin] = process.argv.slice(2);
const ws = new WebSocket(url, origin === '-' ? {} : { origin });
let finished = false;
const done = (out) => {
  if (finished) return;
  finished = true;
  console.log(JSON.stringify(out));
  ws.terminate();
};
const timer = setTimeout(() => done({ status: 0, error: 'timeout' }), 10000);
ws.on('unexpected-response', (_req, res) => {
  clearTimeout(timer);
  done({ status: res.statusCode });
});
ws.on('error', (e) => {
  clearTimeout(timer);
  done({ status: 0, error: String(e) });
});
let buf = Buffer.alloc(0);
ws.on('open', () => {
  const hello = Buffer.from(JSON.stringify({ t: 'hello', v: 1, mode: 'local' }));
  const len = Buffer.alloc(4);
  len.writeUInt32BE(hello.length);
  ws.send(Buffer.concat([Buffer.from('LRMW\x01', 'latin1'), len, hello]), { binary: true });
});
ws.on('message', (data) => {
  buf = Buffer.concat([buf, data]);
  if (buf.length < 4 || buf.length < 4 + buf.readUInt32BE(0)) return;
  clearTimeout(timer);
  done({ status: 101, reply: JSON.parse(buf.subarray(4, 4 + buf.readUInt32BE(0)).toString()) });
});
