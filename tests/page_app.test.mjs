// The page application's pure rules under Node: access codes, password
// strength, the setup secret of the fragment, the mode from the address,
// the screen choice, and the small helpers the dashboard draws with.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import test from 'node:test';

const i18n = await import('../webui/static/i18n.js');
const app = await import('../webui/static/app.js');
const server = await import('../webui/static/server.js');
const dash = await import('../webui/static/dashboard.js');
const schedule = await import('../webui/static/schedule.js');
const session = await import('../webui/static/session.js');
const settings = await import('../webui/static/settings.js');
const state = await import('../webui/static/state.js');
const ui = await import('../webui/static/ui.js');

const english = JSON.parse(readFileSync(new URL('../webui/static/i18n/en.json', import.meta.url), 'utf8'));

test('normalizeCode groups eight letters and digits and leaves the rest to the server', () => {
  const cases = [
    ['abcd efgh', 'ABCD-EFGH'],
    ['abcd-efgh', 'ABCD-EFGH'],
    [' ab12cd34 ', 'AB12-CD34'],
    ['AB-CD-EF-GH', 'ABCD-EFGH'],
    ['abc', 'ABC'],
    ['  abcdefghi ', 'ABCDEFGHI'],
    ['éabcdefgh', 'ABCD-EFGH'],
    ['', ''],
  ];
  for (const [input, want] of cases) assert.equal(session.normalizeCode(input), want, JSON.stringify(input));
});

test('passwordScore rates length, variety, runs and common words', () => {
  const cases = [
    ['', 0],
    ['abcdefghi', 0],
    ['😀'.repeat(9), 0],
    ['aaaaaaaaaa', 1],
    ['Correct-Horse7!Battery', 4],
    ['xkcdwzqmvb', 2],
    ['mypassword123', 1],
    ['😀🎉🐱🌍🚀🍕🎸📚🌈🔥', 3],
  ];
  for (const [password, want] of cases) assert.equal(session.passwordScore(password), want, password);
});

test('readSetupSecret takes "s" only when it is 16 to 128 safe characters', () => {
  const ok16 = 'A'.repeat(16);
  const cases = [
    [`#s=${ok16}`, ok16],
    [`#x=1&s=${'b_-9'.repeat(32)}`, 'b_-9'.repeat(32)],
    [`#s=${'A'.repeat(15)}`, ''],
    [`#s=${'A'.repeat(129)}`, ''],
    [`#s=${'A'.repeat(15)}+`, ''],
    [`#s=${'A'.repeat(15)}%20`, ''],
    [`#s=${'A'.repeat(8)} ${'A'.repeat(8)}`, ''],
    [`#s=${'A'.repeat(15)}%41`, ok16],
    [`#s=${'A'.repeat(15)}%2F`, ''],
    [`#s=${'A'.repeat(15)}%ZZ`, ''],
    ['#s=', ''],
    ['', ''],
  ];
  for (const [hash, want] of cases) assert.equal(app.readSetupSecret(hash), want, hash);
});

test('pageMode reads the tag from the last path segment', () => {
  const tag = 'abcdefghijklmnop';
  const relay = 'relay.invalid';
  const cases = [
    [`https://${relay}/${tag}`, 'remote', tag, `/${tag}/dl/`],
    [`https://${relay}/${tag}/`, 'remote', tag, `/${tag}/dl/`],
    [`https://${relay}/x/${tag}`, 'remote', tag, `/${tag}/dl/`],
    [`https://${relay}/%61bcdefghijklmnop`, 'remote', tag, `/${tag}/dl/`],
    [`https://${relay}/ABCDEFGHIJKLMNOP`, 'bad-link', '', ''],
    [`https://${relay}/abcdefghijklmno1`, 'bad-link', '', ''],
    [`https://${relay}/%E0%A4%A`, 'bad-link', '', ''],
    [`https://${relay}/`, 'landing', '', ''],
    [`https://RELAY.INVALID/`, 'landing', '', ''],
    ['http://192.168.1.5:47830/', 'local', '', '/dl/'],
    ['https://ha.local/api/hassio_ingress/x1/index.html', 'local', '', '/api/hassio_ingress/x1/dl/'],
    ['http://127.0.0.1:47830/ABCDEFGHIJKLMNOP', 'local', '', '/dl/'],
  ];
  for (const [href, mode, wantTag, base] of cases) {
    assert.deepEqual(app.pageMode(new URL(href)), { mode, tag: wantTag, downloadBase: base }, href);
  }
});

// A stand-in for a page Server: only what the screen choice reads.
function srv(status, { error = '', kind = 'srp', state = null } = {}) {
  const online = status === 'online';
  return { status, error, kind, state, isOnline: online, canManage: online && kind !== 'setup' };
}

test('decideScreen takes the first rule that holds', () => {
  const base = { mode: 'remote', servers: [], screen: '', setupSecret: '', setupDone: false, loginBusy: false,
    roomsLoaded: true };
  const cases = [
    ['landing', { mode: 'landing', servers: [srv('online')] }, 'landing'],
    ['bad link', { mode: 'bad-link' }, 'bad-link'],
    ['setup session with a secret', { setupSecret: 's', servers: [srv('online', { kind: 'setup' }), srv('online')] },
      'setup'],
    ['setup already chosen', { setupSecret: 's', setupDone: true, servers: [srv('online', { kind: 'setup' })] },
      'none'],
    ['a managed server', { servers: [srv('auth'), srv('online')] }, 'main'],
    ['reconnecting under the dashboard', { screen: 'main', servers: [srv('offline', { state: {} })] }, 'main'],
    ['reconnecting without a state', { screen: 'main', servers: [srv('offline')] }, 'none'],
    ['reconnecting on another screen', { screen: 'connecting', servers: [srv('connecting', { state: {} })] },
      'connecting'],
    ['waiting for the user', { servers: [srv('auth'), srv('connecting')] }, 'login'],
    ['wrong password', { servers: [srv('error', { error: 'bad_password' })] }, 'login'],
    ['locked', { servers: [srv('error', { error: 'locked' }), srv('connecting')] }, 'login'],
    ['attempt running', { loginBusy: true, servers: [srv('connecting')] }, 'login'],
    ['connecting', { servers: [srv('connecting'), srv('offline')] }, 'connecting'],
    ['idle', { servers: [srv('idle')] }, 'connecting'],
    ['all blocked', { servers: [srv('error', { error: 'no_password' }), srv('error', { error: 'bad_version' })] },
      'blocked'],
    ['one blocked, one offline', { servers: [srv('error', { error: 'no_password' }), srv('offline')] }, 'none'],
    ['rooms not loaded yet', { roomsLoaded: false }, 'connecting'],
    ['no rooms', {}, 'none'],
    ['no rooms, an announce turned away', { roomsRefused: true }, 'refused'],
    ['a server listed, another turned away', { roomsRefused: true, servers: [srv('offline')] }, 'none'],
    ['turned away, rooms not loaded yet', { roomsRefused: true, roomsLoaded: false }, 'connecting'],
    ['local, whatever a list said', { mode: 'local', roomsRefused: true }, 'none'],
    ['local and offline', { mode: 'local', roomsLoaded: false, servers: [srv('offline')] }, 'none'],
  ];
  for (const [name, fields, want] of cases) assert.equal(app.decideScreen({ ...base, ...fields }), want, name);
});

test('the screen without a server says why, and names this computer only when it is', async () => {
  globalThis.fetch = async (url) => new Response(
    readFileSync(new URL(`../webui/static/${String(url).match(/i18n\/[^/]+\.json$/)[0]}`, import.meta.url)),
    { status: 200, headers: { 'content-type': 'application/json' } });
  Object.defineProperty(globalThis, 'navigator', { value: { languages: ['en'], language: 'en' }, configurable: true });
  await i18n.initI18n();
  const at = (href) => ({ mode: 'local', location: new URL(href) });
  const lan = (host) => [english['conn.local_failed_title'], english['conn.lan_failed_body'].replace('%@', host)];
  const here = [english['conn.local_failed_title'], english['conn.local_failed_body']];
  const busyTexts = [english['conn.busy_title'], english['err.busy']];
  const cases = [
    ['loopback', { ...at('http://127.0.0.1:47830/'), servers: [srv('offline', { error: 'closed' })] }, here],
    ['localhost', { ...at('http://localhost:47830/'), servers: [srv('offline', { error: 'offline' })] }, here],
    ['IPv6 loopback', { ...at('http://[::1]:47830/'), servers: [srv('offline', { error: 'offline' })] }, here],
    ['a router name', { ...at('http://nas.fritz.box:47830/'), servers: [srv('offline', { error: 'offline' })] },
      lan('nas.fritz.box')],
    ['a home address', { ...at('https://192.168.1.5:47820/'), servers: [srv('offline', { error: 'timeout' })] },
      lan('192.168.1.5')],
    ['busy at home', { ...at('http://nas.fritz.box:47830/'), servers: [srv('offline', { error: 'busy' })] },
      busyTexts],
    ['busy on this computer', { ...at('http://localhost:47830/'), servers: [srv('offline', { error: 'busy' })] },
      busyTexts],
    ['busy through the relay', { mode: 'remote', servers: [srv('offline', { error: 'busy' })] }, busyTexts],
    ['one busy, one gone', { mode: 'remote', servers: [srv('offline', { error: 'busy' }), srv('offline')] },
      [english['conn.none_title'], english['conn.none_body']]],
    ['no server through the relay', { mode: 'remote', screen: 'none', servers: [] },
      [english['conn.none_title'], english['conn.none_body']]],
    ['an announce the relay turned away', { mode: 'remote', screen: 'refused', servers: [] },
      [english['conn.refused_title'], english['conn.refused_body']]],
  ];
  for (const [name, state, want] of cases) assert.deepEqual(app.noneTexts(state), want, name);
  for (const lang of readdirSync(new URL('../webui/static/i18n/', import.meta.url))) {
    const texts = JSON.parse(readFileSync(new URL(`../webui/static/i18n/${lang}`, import.meta.url), 'utf8'));
    assert.ok(texts['conn.busy_title'] && texts['err.busy'], lang);
    assert.ok(texts['conn.lan_failed_body']?.includes('%@'), lang);
  }
});

test('initials and platformLabel', () => {
  const initialCases = [
    ['', 'TV'], ['  --  ', 'TV'], ['arte', 'ART'], ['tf1', 'TF1'], ['BBC One HD', 'BO'], ['ça va', 'ÇV'],
    ['<b>x</b>', 'BX'], ['日本テレビ', '日本テ'], ['TV', 'TV'],
  ];
  for (const [name, want] of initialCases) assert.equal(ui.initials(name), want, name);
  const platforms = [
    ['homeassistant', 'Home Assistant'], ['docker', 'Docker'], ['linux', 'Linux'], ['windows', 'Windows'],
    ['macOS', 'macOS'], ['synology', 'Synology'], ['freebsd', 'freebsd'], ['Linux', 'Linux'], ['', ''],
  ];
  for (const [name, want] of platforms) assert.equal(settings.platformLabel(name), want, name);
});

test('failureText names the reason, else the key, else a generic text', async () => {
  globalThis.fetch = async (url) => new Response(
    readFileSync(new URL(`../webui/static/${String(url).match(/i18n\/[^/]+\.json$/)[0]}`, import.meta.url)),
    { status: 200, headers: { 'content-type': 'application/json' } });
  Object.defineProperty(globalThis, 'navigator', { value: { languages: ['en'], language: 'en' }, configurable: true });
  await i18n.initI18n();
  const withStatus = (text, status) => english['failure.with_status'].replace('%1$@', text).replace('%2$@', status);
  const cases = [
    [{ state: 'failed' }, ''],
    [{ state: 'cancelled', failure: { reason: 'disk_full' } }, ''],
    [{ state: 'failed', failure: { reason: 'disk_full' } }, english['failure.disk_full']],
    [{ state: 'partial', failure: { code: 'provider_refused' } }, english['failure.provider_refused']],
    [{ state: 'failed', failure: { reason: 'provider_error', status: 503 } },
      withStatus(english['failure.provider_error'], '503')],
    [{ state: 'failed', failure: { reason: 'weird', key: 'recording.state.failed' } }, english['state.failed']],
    [{ state: 'failed', failure: { reason: 'weird', key: 'recording.nothing' } }, english['failure.generic']],
    [{ state: 'done', failure: { status: 404 } }, withStatus(english['failure.generic'], '404')],
  ];
  for (const [recording, want] of cases) assert.equal(dash.failureText(recording), want, JSON.stringify(recording));
});

test('the manual schedule starts at the next five minutes a minute ahead and keeps its duration', () => {
  const starts = [[0, 300], [239, 300], [240, 300], [241, 600], [1000, 1200], [1740, 1800], [1741, 2100]];
  for (const [now, start] of starts) assert.deepEqual(schedule.manualDefaults(now), { start, end: start + 3600 }, `${now}`);
  const moves = [
    [1000, 4600, 2000, 5600],
    [1000, 1600, 500, 1100],
    [1000, 1000, 2000, 1000],
    [1000, 900, 2000, 900],
  ];
  for (const [prev, end, start, want] of moves) assert.equal(schedule.endAfterStartMoved(prev, end, start), want);
});

test('a manual window is refused when unreadable, backwards, past or longer than a day', () => {
  const now = 10000;
  const cases = [
    [now + 60, now + 60 + 86400, ''],
    [now + 60, now + 60 + 86460, 'schedule.err_times'],
    [now - 600, now + 60, ''],
    [now - 600, now, 'schedule.err_times'],
    [now + 600, now + 600, 'schedule.err_times'],
    [now + 600, now + 300, 'schedule.err_times'],
    [NaN, now + 600, 'schedule.err_times'],
  ];
  for (const [start, end, want] of cases) assert.equal(schedule.manualWindowError(start, end, now), want, `${start}-${end}`);
});

test('the date-and-time fields read and write local minutes', () => {
  const at = new Date(2026, 2, 29, 1, 30).getTime() / 1000;
  assert.equal(schedule.toLocalInput(at + 59), '2026-03-29T01:30');
  assert.equal(schedule.fromLocalInput('2026-03-29T01:30'), at);
  for (const bad of ['', '2026-03-29', '2026-03-29T1:30', '2026-03-29T01:30:00', 'x']) {
    assert.ok(Number.isNaN(schedule.fromLocalInput(bad)), bad);
  }
});

test('Watch and Download need bytes and a recording that runs or kept its files', () => {
  const cases = [
    [{ state: 'recording' }, true],
    [{ state: 'recording', bytes: 0, live: { bytes: 0 } }, true],
    [{ state: 'failed', bytes: 4096 }, true],
    [{ state: 'partial', live: { bytes: 1 } }, true],
    [{ state: 'done', bytes: 0 }, false],
    [{ state: 'failed', bytes: 0 }, false],
    [{ state: 'cancelled', bytes: 4096 }, false],
    [{ state: 'scheduled', bytes: 4096 }, false],
  ];
  for (const [recording, want] of cases) assert.equal(dash.canPlay(recording), want, JSON.stringify(recording));
});

test('the relay room list adds a server per new text room and survives bad replies', async () => {
  // Connections are not the subject here: each new server only counts its
  // connection requests.
  const connects = new Map();
  server.Server.prototype.connect = function connect() {
    connects.set(this.id, (connects.get(this.id) || 0) + 1);
    return Promise.resolve();
  };
  globalThis.requestAnimationFrame = () => 0;
  globalThis.location = new URL('https://relay.invalid/abcdefghijklmnop');
  Object.assign(state.app, { mode: 'remote', tag: 'abcdefghijklmnop', servers: [], removedIds: new Set(),
    roomsLoaded: false, auth: new server.Auth('abcdefghijklmnop', { local: null, session: null }) });
  let reply;
  const asked = [];
  globalThis.fetch = async (url, options) => {
    asked.push({ url: String(url), options });
    if (reply === 'throw') throw new TypeError('Failed to fetch');
    return new Response(reply.body, { status: reply.status });
  };
  const ids = () => state.app.servers.map((s) => s.id);
  const steps = [
    ['not JSON', { status: 200, body: '<html>' }, []],
    ['a server error', { status: 500, body: '{"rooms":["r1"]}' }, []],
    ['no network', 'throw', []],
    ['no list', { status: 200, body: '{"rooms":"r1"}' }, []],
    ['non-text entries', { status: 200, body: '{"rooms":[1,null,{},"",["r0"],"r1"]}' }, ['r1']],
    ['a second room, the first again', { status: 200, body: '{"rooms":["r1","r2","r1"]}' }, ['r1', 'r2']],
    ['a room gone from the list stays', { status: 200, body: '{"rooms":["r2"]}' }, ['r1', 'r2']],
    ['a failed list keeps them', { status: 500, body: '' }, ['r1', 'r2']],
  ];
  for (const [name, r, want] of steps) {
    reply = r;
    await app.loadRooms();
    assert.deepEqual(ids(), want, name);
  }
  // Whether the relay turned an announce away follows each list; a failed
  // list leaves what the last one said.
  for (const [body, status, want] of [['{"rooms":[],"refused":true}', 200, true], ['', 500, true],
    ['{"rooms":[],"refused":"yes"}', 200, false], ['{"rooms":[],"refused":true}', 200, true],
    ['{"rooms":[]}', 200, false]]) {
    reply = { status, body };
    await app.loadRooms();
    assert.equal(state.app.roomsRefused, want, body);
  }
  assert.equal(state.app.roomsLoaded, true);
  assert.deepEqual([...connects], [['r1', 1], ['r2', 1]]);
  assert.deepEqual(asked[0], { url: '/v1/web/rooms?tag=abcdefghijklmnop', options: { cache: 'no-store', credentials: 'omit' } });
  const r2 = state.app.servers[1];
  assert.equal(r2.url, 'wss://relay.invalid/v1/client?room=r2');
  assert.equal(r2.index, 1);

  // A server the user removed stays away while the list names it, and comes
  // back once a list has left it out.
  state.app.servers = state.app.servers.filter((s) => s.id !== 'r2');
  state.app.removedIds.add('r2');
  for (const [body, want] of [['{"rooms":["r1","r2"]}', ['r1']], ['{"rooms":["r1"]}', ['r1']],
    ['{"rooms":["r1","r2"]}', ['r1', 'r2']]]) {
    reply = { status: 200, body };
    await app.loadRooms();
    assert.deepEqual(ids(), want, body);
  }

  // A list of 10,000 rooms: the first ones become servers, each once, up to
  // what the page shows; no socket opens for the others.
  reply = { status: 200, body: JSON.stringify({ rooms: Array.from({ length: 10000 }, (_, i) => `room ${i}/x`) }) };
  await app.loadRooms();
  await app.loadRooms();
  assert.equal(state.app.servers.length, 16);
  assert.equal(state.app.servers.at(-1).url, `wss://relay.invalid/v1/client?room=${encodeURIComponent('room 13/x')}`);
  assert.equal(connects.size, 16);
});

// A stand-in for a page Server whose next connection ends as told.
function fakeServer(id, { status = 'auth', authKind = 'password', outcome }) {
  return {
    id, status, authKind, error: '', isOnline: false, canManage: false, connects: 0,
    connect() {
      this.connects++;
      Object.assign(this, outcome);
      this.canManage = this.isOnline = this.status === 'online';
      return Promise.resolve();
    },
  };
}

test('signIn judges every attempt it started and tells the first failure', async () => {
  globalThis.requestAnimationFrame = () => 0;
  const wrong = { status: 'error', error: 'bad_password' };
  const cases = [
    ['both wrong', [['password', wrong], ['password', wrong]], false, english['err.bad_password'], ['auth', 'auth']],
    ['the first asked for a code', [['code', wrong], ['password', wrong]], false, english['err.bad_code'],
      ['auth', 'auth']],
    ['one right', [['password', wrong], ['password', { status: 'online' }]], true, '', ['error', 'online']],
    ['locked', [['password', { status: 'error', error: 'locked' }]], false, english['err.locked'], ['error']],
    ['gone offline', [['password', { status: 'offline', error: '' }]], false, english['err.offline'], ['offline']],
  ];
  for (const [name, specs, wantOk, wantMessage, wantStatus] of cases) {
    const servers = specs.map(([authKind, outcome], i) => fakeServer(`s${i}`, { authKind, outcome }));
    Object.assign(state.app, { servers, auth: new server.Auth('', { local: null, session: null }), loginError: '' });
    const released = [];
    state.app.auth.release = (p) => released.push(p);
    assert.equal(await session.signIn('ABCD-EFGH'), wantOk, name);
    assert.equal(state.app.loginError, wantMessage, name);
    assert.deepEqual(servers.map((s) => s.status), wantStatus, name);
    assert.deepEqual(servers.map((s) => s.connects), servers.map(() => 1), name);
    assert.deepEqual([released, state.app.auth.pending, state.app.loginBusy], [['ABCD-EFGH'], null, false], name);
  }
  // Servers online or connecting are left alone.
  const busyOne = fakeServer('c', { status: 'connecting', outcome: {} });
  const online = { ...fakeServer('o', { status: 'online', outcome: {} }), isOnline: true, canManage: true };
  state.app.servers = [busyOne, online];
  assert.equal(await session.signIn('x'), true);
  assert.deepEqual([busyOne.connects, online.connects], [0, 0]);
});

test('the sign-in asks for the access code only when every waiting server wants one', () => {
  const s = (status, authKind) => ({ status, authKind });
  const cases = [
    [[s('auth', 'code'), s('error', 'code')], true],
    [[s('auth', 'code'), s('auth', 'password')], false],
    [[s('auth', 'code'), s('online', 'password')], true],
    [[s('connecting', 'code')], false],
    [[], false],
  ];
  for (const [servers, want] of cases) {
    state.app.servers = servers;
    assert.equal(session.asksForCode(), want, JSON.stringify(servers));
  }
});

test('the sign-in asks for what the waiting servers named, and for nothing while all are locked', () => {
  const s = (status, authKind, error = '') => ({ status, authKind, error });
  const cases = [
    // Locked before any challenge: nothing named, nothing to type.
    [[s('error', '', 'locked')], 'locked'],
    [[s('error', 'code', 'locked'), s('error', 'password', 'locked')], 'locked'],
    // The lock ended and the challenge named the code.
    [[s('auth', 'code')], 'code'],
    [[s('auth', 'code'), s('error', '', 'locked')], 'code'],
    [[s('auth', 'password'), s('error', 'code', 'locked')], 'password'],
    [[s('error', 'code', 'bad_password')], 'code'],
    // Nobody waits while an attempt runs: the form stays as it is.
    [[s('connecting', '')], null],
    [[], null],
  ];
  for (const [servers, want] of cases) {
    state.app.servers = servers;
    assert.equal(session.loginKind(), want, JSON.stringify(servers));
  }
});

test('pushPassword sends one verifier, retries a bad version once after a refresh, and caches the key', async () => {
  const { TunnelError } = await import('../webui/static/tunnel.js');
  const badVersion = () => new TunnelError('bad_version', 'stale', 409);
  // answers: what each POST does in turn; refreshed: the state a refresh gives.
  const fake = (id, state, answers, refreshed = state) => ({
    id, state, sent: [], refreshes: 0,
    async api(method, path, body) {
      this.sent.push({ method, path, ...body });
      const a = answers[this.sent.length - 1];
      if (a instanceof Error) throw a;
      return {};
    },
    async refresh() {
      this.refreshes++;
      this.state = refreshed;
      return refreshed;
    },
  });
  const servers = [
    fake('fresh', { web: { version: 3 } }, [null]),
    fake('stale', {}, [badVersion(), null], { web: { version: 7 } }),
    fake('still stale', { web: { version: 1 } }, [badVersion(), badVersion(), null], { web: { version: 1 } }),
    fake('no version after refresh', { web: { version: 4 } }, [badVersion(), null], {}),
    fake('broken', { web: { version: 2 } }, [new TunnelError('server_error', 'boom', 500)]),
  ];
  state.app.auth = new server.Auth('', { local: null, session: null });
  const result = await session.pushPassword('correct horse battery', servers);
  assert.equal(result.ok, 3);
  assert.equal(result.total, 5);
  assert.equal(result.failure.code, 'bad_version');
  assert.deepEqual(servers.map((s) => s.sent.map((b) => b.version)), [[4], [1, 8], [2, 2], [5, 6], [3]]);
  assert.deepEqual(servers.map((s) => s.refreshes), [0, 1, 1, 1, 0]);
  const bodies = servers.flatMap((s) => s.sent);
  assert.ok(bodies.every((b) => b.method === 'POST' && b.path === '/api/password' && b.iter === 210000));
  assert.equal(new Set(bodies.map((b) => `${b.salt}/${b.verifier}`)).size, 1, 'one verifier for all');
  assert.match(bodies[0].salt, /^[0-9a-f]{32}$/);
  assert.equal(state.app.auth.pCache.get(state.app.auth.key(bodies[0].salt, 210000))?.length, 32);
});
