// A stand-in for Apple's push service on loopback, over HTTP/2 only, as the
// real one. It checks each provider token (ES256, r || s) with the team's
// public key and answers by the device token's first characters:
//   "410…" 410 Unregistered, "bad…" 400 BadDeviceToken, "500…" 500,
//   "dead…" no answer ever, anything else 200.
// Usage: node tests/fake_apns.mjs CERT KEY PUBLIC_KEY
// Prints "listening PORT", then one JSON line per request it answered.
import { createSecureServer } from 'node:http2';
import { createPublicKey, verify } from 'node:crypto';
import { readFileSync } from 'node:fs';

const [certFile, keyFile, publicKeyFile] = process.argv.slice(2);
const teamKey = createPublicKey(readFileSync(publicKeyFile));

function checkToken(header) {
  const m = /^bearer (.+)$/.exec(header || '');
  if (!m) return { ok: false };
  const parts = m[1].split('.');
  if (parts.length !== 3) return { ok: false };
  const sig = Buffer.from(parts[2], 'base64url');
  const ok = sig.length === 64 &&
    verify('sha256', Buffer.from(`${parts[0]}.${parts[1]}`), { key: teamKey, dsaEncoding: 'ieee-p1363' }, sig);
  return {
    ok,
    header: JSON.parse(Buffer.from(parts[0], 'base64url').toString()),
    claims: JSON.parse(Buffer.from(parts[1], 'base64url').toString()),
  };
}

const server = createSecureServer({ cert: readFileSync(certFile), key: readFileSync(keyFile), allowHTTP1: false });
server.on('stream', (stream, headers) => {
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', () => {
    const path = headers[':path'] || '';
    const token = path.replace(/^\/3\/device\//, '');
    // "dead…": a service that never answers.
    if (token.startsWith('dead')) return;
    const jwt = checkToken(headers.authorization);
    let status = 200;
    let reason = '';
    if (!jwt.ok) [status, reason] = [403, 'InvalidProviderToken'];
    else if (token.startsWith('410')) [status, reason] = [410, 'Unregistered'];
    else if (token.startsWith('bad')) [status, reason] = [400, 'BadDeviceToken'];
    else if (token.startsWith('500')) [status, reason] = [500, 'InternalServerError'];
    process.stdout.write(JSON.stringify({
      method: headers[':method'], token, status,
      jwtOk: jwt.ok, kid: jwt.header?.kid, iss: jwt.claims?.iss,
      topic: headers['apns-topic'], pushType: headers['apns-push-type'],
      collapseId: headers['apns-collapse-id'],
      payload: Buffer.concat(chunks).toString(),
    }) + '\n');
    const out = { ':status': status, 'apns-id': '00000000-0000-0000-0000-000000000001' };
    stream.respond(out);
    stream.end(reason ? JSON.stringify({ reason }) : '');
  });
});
// A stop by signal is the normal end of a run.
process.on('SIGTERM', () => process.exit(0));
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
