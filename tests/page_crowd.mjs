// Strangers' and the household's page WebSockets, for the browser tests to
// run inside a network namespace of their rig:
//
//   node page_crowd.mjs guess URL HOST COUNT FROM
//     COUNT sign-ins in a row with a proof that cannot be right (no key
//     is derived); prints the refusal codes as a JSON list.
//   node page_crowd.mjs hello URL HOST COUNT FROM[,FROM...]
//     COUNT SRP hellos that never send their proof, spread over the
//     addresses and opened again as the server ends them; prints "ready"
//     once each was answered or ended, then holds them until killed.
//   node page_crowd.mjs silent URL HOST COUNT FROM[,FROM...]
//     COUNT page WebSockets that send nothing after the upgrade, spread
//     over the addresses; prints "ready" once each was opened or refused,
//     then holds those the server keeps until killed.
//   node page_crowd.mjs open URL HOST COUNT FROM[,FROM...] PASSWORD
//     COUNT tunnels signed in with PASSWORD, opened one after another;
//     prints "ready", then holds them until killed.
//
// URL is the page's ws:// or wss:// socket address (any certificate is
// taken); HOST goes in the Host and Origin headers; FROM is the local
// address each socket is bound to.
import { WebSocket } from 'ws';

const PAGE_STAGE = process.env.PAGE_STAGE || new URL('../build/test/webui/static', import.meta.url).pathname;
const srp = await import(`${PAGE_STAGE}/srp.js`);

const MAGIC = Buffer.from([0x4c, 0x52, 0x4d, 0x57, 0x01]);

function record(json) {
  const body = Buffer.from(JSON.stringify(json));
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  return Buffer.concat([head, body]);
}

// One page socket; records from the server, in order, as parsed JSON.
function connect(url, host, from) {
  const scheme = url.startsWith('wss:') ? 'https' : 'http';
  const ws = new WebSocket(url, {
    headers: { Host: host }, origin: `${scheme}://${host}`, localAddress: from, rejectUnauthorized: false,
    perMessageDeflate: false,
  });
  let buf = Buffer.alloc(0);
  const records = [];
  const waiters = [];
  let ended = false;
  const wake = () => { while (waiters.length) waiters.shift()(); };
  ws.on('message', (data) => {
    buf = Buffer.concat([buf, Buffer.from(data)]);
    while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) {
      const n = buf.readUInt32BE(0);
      records.push(buf.subarray(4, 4 + n));
      buf = buf.subarray(4 + n);
    }
    wake();
  });
  const end = () => { ended = true; wake(); };
  ws.on('close', end);
  ws.on('error', end);
  const opened = new Promise((resolve) => {
    ws.once('open', () => resolve(true));
    ws.once('close', () => resolve(false));
    ws.once('error', () => resolve(false));
  });
  // The next clear record as JSON; null when the socket ended first.
  const next = async () => {
    while (!records.length && !ended) await new Promise((r) => waiters.push(r));
    if (!records.length) return null;
    return JSON.parse(records.shift().toString());
  };
  return { ws, opened, next, ended: () => ended };
}

async function hello(s, A) {
  if (!(await s.opened)) return null;
  s.ws.send(Buffer.concat([MAGIC, record({ t: 'hello', v: 1, mode: 'srp', A: srp.bigToHex(A) })]));
  return s.next();
}

async function guess(url, host, count, from) {
  const codes = [];
  for (let i = 0; i < count; i++) {
    const s = connect(url, host, from);
    const challenge = await hello(s, 2n);
    if (challenge?.t !== 'srp') {
      codes.push(challenge?.code ?? 'closed');
    } else {
      s.ws.send(record({ t: 'proof', M1: '00' }));
      codes.push((await s.next())?.code ?? 'closed');
    }
    s.ws.terminate();
  }
  process.stdout.write(`${JSON.stringify(codes)}\n`);
}

// Keeps one unproven hello open from this address, again whenever it ends.
async function holdHello(url, host, from, firstDone) {
  let first = true;
  for (;;) {
    const s = connect(url, host, from);
    await hello(s, 2n);
    if (first) firstDone();
    first = false;
    while (!s.ended()) await new Promise((r) => s.ws.once('close', r));
    // As a client that tries again soon, not a loop that only burns the
    // server's processor.
    await new Promise((r) => setTimeout(r, 250));
  }
}

// One silent socket from this address, held while the server keeps it.
async function holdSilent(url, host, from, firstDone) {
  await connect(url, host, from).opened;
  firstDone();
}

async function signIn(url, host, from, password) {
  const s = connect(url, host, from);
  const client = new srp.SrpClient();
  const challenge = await hello(s, client.A);
  if (challenge?.t !== 'srp') throw new Error(`no challenge: ${JSON.stringify(challenge)}`);
  const salt = srp.hexToBytes(challenge.s);
  const p = await srp.passwordKey(password, salt, challenge.iter);
  const M1 = await client.processKey(salt, p, challenge.B);
  s.ws.send(record({ t: 'proof', M1: srp.bytesToHex(M1) }));
  const ok = await s.next();
  if (ok?.t !== 'ok') throw new Error(`not signed in: ${JSON.stringify(ok)}`);
  return s;
}

const [mode, url, host, count, fromList, password] = process.argv.slice(2);
const froms = String(fromList).split(',');
if (mode === 'guess') {
  await guess(url, host, Number(count), froms[0]);
  process.exit(0);
} else if (mode === 'hello' || mode === 'silent') {
  const hold = mode === 'hello' ? holdHello : holdSilent;
  let left = Number(count);
  const ready = new Promise((resolve) => {
    for (let i = 0; i < Number(count); i++) {
      hold(url, host, froms[i % froms.length], () => { if (--left === 0) resolve(); });
    }
  });
  await ready;
  process.stdout.write('ready\n');
} else if (mode === 'open') {
  const held = [];
  for (let i = 0; i < Number(count); i++) held.push(await signIn(url, host, froms[i % froms.length], password));
  process.stdout.write('ready\n');
} else {
  process.stderr.write(`unknown mode ${mode}\n`);
  process.exit(2);
}
