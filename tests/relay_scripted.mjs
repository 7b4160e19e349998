// A scripted relay on Node's ws for the server's side of the relay link:
// it checks each signature with Node's crypto and leaves the messages to
// the test.
import assert from 'node:assert/strict';
import { createHash, randomBytes, verify, X509Certificate } from 'node:crypto';
import { createServer } from 'node:http';

import { WebSocketServer } from 'ws';

// Checks the auth answer to nonce from a server of version: its JSON text,
// its certificate and its signature over the control text. Gives the room
// and the key.
function checkAuth(text, nonce, version) {
  const auth = JSON.parse(text);
  assert.equal(text, JSON.stringify({ t: 'auth', v: 1, cert: auth.cert, sig: auth.sig, version }));
  for (const b64 of [auth.cert, auth.sig]) assert.match(b64, /^[A-Za-z0-9+/]+={0,2}$/);
  assert.equal(auth.cert.length % 4, 0);
  assert.equal(auth.sig.length % 4, 0);
  const der = Buffer.from(auth.cert, 'base64');
  const room = createHash('sha256').update(der).digest('hex');
  const key = new X509Certificate(der).publicKey;
  const msg = Buffer.from(`luram-dvr/v1 control\n${room}\n${nonce}`);
  assert.ok(verify('sha256', msg, key, Buffer.from(auth.sig, 'base64')), 'control signature');
  return { room, key };
}

// A relay on loopback for a server of version: control links go to
// control(ws, relay, room), data links (their signatures checked first) to
// data(ws, id). relay.sigs keeps every signature the server sent.
export async function startRelay({ control, data = () => {}, refuse = 0, autoPong = true, version = '1.0-test' }) {
  const relay = { room: '', key: null, dataDials: [], sigs: [], pings: 0, closes: [], version };
  const wss = new WebSocketServer({ noServer: true, autoPong, perMessageDeflate: true });
  const server = createServer();
  server.on('upgrade', (req, socket, head) => {
    assert.equal(req.headers['user-agent'], `Luram-Server/${version}`);
    const url = new URL(req.url, 'http://relay');
    if (refuse) {
      socket.end(`HTTP/1.1 ${refuse} Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      return;
    }
    if (url.pathname === '/v1/server') {
      wss.handleUpgrade(req, socket, head, (ws) => {
        ws.on('ping', () => relay.pings++);
        ws.on('close', (code) => relay.closes.push(code));
        control(ws, relay, url.searchParams.get('room'));
      });
    } else if (url.pathname === '/v1/data') {
      const query = req.url.slice(req.url.indexOf('?') + 1);
      assert.match(query, /^id=[^&]+&room=[0-9a-f]{64}&sig=[A-Za-z0-9_-]+$/);
      const q = new URLSearchParams(query);
      assert.equal(q.get('room'), relay.room);
      const msg = Buffer.from(`luram-dvr/v1 data\n${relay.room}\n${q.get('id')}`);
      assert.ok(verify('sha256', msg, relay.key, Buffer.from(q.get('sig'), 'base64url')), 'data signature');
      relay.dataDials.push(q.get('id'));
      relay.sigs.push(q.get('sig'));
      wss.handleUpgrade(req, socket, head, (ws) => data(ws, q.get('id')));
    } else {
      socket.destroy();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  relay.url = `ws://127.0.0.1:${server.address().port}`;
  relay.close = () => {
    for (const c of wss.clients) c.terminate();
    server.close();
  };
  return relay;
}

// The handshake every accepting relay starts with.
export function handshake(ws, relay, room, then) {
  const nonce = randomBytes(12).toString('base64');
  ws.send(JSON.stringify({ t: 'challenge', nonce }));
  ws.once('message', (text) => {
    const got = checkAuth(text.toString(), nonce, relay.version);
    relay.sigs.push(JSON.parse(text.toString()).sig);
    assert.equal(got.room, room);
    relay.room = got.room;
    relay.key = got.key;
    then();
  });
}
