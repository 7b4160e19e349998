// The page application: the page's mode from its address, the servers it
// talks to (the one that served it, or those the relay lists under its
// tag), the state poll, and the screens before and around the dashboard:
// landing, bad link, connecting, sign-in, password choice, none, blocked.
// Nothing imports this module: it boots the page, and its exports are for
// the tests.
import { fmtNumber, initI18n, t, warmFormatters } from './i18n.js';
import { busy, clear, h, passwordField, toast } from './ui.js';
import { Auth, Server } from './server.js';
import { REFRESH_MS, app, errText, render, serverName, setDrawer } from './state.js';
import { loginKind, newPasswordForm, normalizeCode, pushPassword, signIn } from './session.js';
import { buildMain, updateMain } from './dashboard.js';

export const TAG_RE = /^[a-z2-7]{16}$/;
export const ROOMS_POLL_MS = 30000;
const MAX_LISTED_SERVERS = 16;
// The relay's page host and the product's site: the build writes the
// configured ones into the staged copy.
export const RELAY_HOSTS = new Set(['relay.invalid']);
export const SITE_URL = 'https://example.invalid/luram-server';

const SECRET_RE = /^[A-Za-z0-9_-]{16,128}$/;

// The one-time setup secret of the address's fragment, or ''. The fragment
// is read as query parameters, so escapes decode before the check.
export function readSetupSecret(hash) {
  const text = String(hash ?? '').replace(/^#/, '');
  let value;
  try {
    value = new URLSearchParams(text).get('s');
  } catch {
    return '';
  }
  return value !== null && SECRET_RE.test(value) ? value : '';
}

// Mode, tag and download base from the page's address.
export function pageMode(location, relayHosts = RELAY_HOSTS) {
  const segments = String(location.pathname || '/').split('/').filter((s) => s);
  let candidate = '';
  if (segments.length) {
    try {
      candidate = decodeURIComponent(segments[segments.length - 1]);
    } catch {
      candidate = '';
    }
  }
  if (TAG_RE.test(candidate)) return { mode: 'remote', tag: candidate, downloadBase: `/${candidate}/dl/` };
  if (relayHosts.has(String(location.hostname || '').toLowerCase())) {
    return { mode: segments.length ? 'bad-link' : 'landing', tag: '', downloadBase: '' };
  }
  return { mode: 'local', tag: '', downloadBase: new URL('dl/', location.href).pathname };
}

const BLOCKING = new Set(['need_setup', 'no_password', 'server_auth', 'bad_version']);

// The screen for the page state: the first rule that holds wins.
export function decideScreen(app) {
  if (app.mode === 'landing' || app.mode === 'bad-link') return app.mode;
  const servers = app.servers || [];
  if (app.setupSecret && !app.setupDone && servers.some((s) => s.isOnline && s.kind === 'setup')) return 'setup';
  if (servers.some((s) => s.canManage)) return 'main';
  if (app.screen === 'main' && servers.some((s) => s.state && s.kind !== 'setup'
      && ['connecting', 'offline', 'idle'].includes(s.status))) return 'main';
  if (servers.some((s) => s.status === 'auth'
      || (s.status === 'error' && (s.error === 'bad_password' || s.error === 'locked')))) return 'login';
  if (app.loginBusy) return 'login';
  if (servers.some((s) => s.status === 'connecting' || s.status === 'idle')) return 'connecting';
  if (servers.length && servers.every((s) => s.status === 'error' && BLOCKING.has(s.error))) return 'blocked';
  if (app.mode === 'remote' && !servers.length && !app.roomsLoaded) return 'connecting';
  // A server that asked to be listed and was turned away is not a page
  // that knows no server: pairing again would not help.
  if (app.mode === 'remote' && !servers.length && app.roomsRefused) return 'refused';
  return 'none';
}

const BUILDERS = {
  landing: buildLanding, 'bad-link': buildBadLink, connecting: buildConnecting, none: buildNone,
  refused: buildNone, blocked: buildBlocked, login: buildLogin, setup: buildSetup, main: buildMain,
};
const UPDATERS = { login: updateLogin, main: updateMain, connecting: updateStatusList, none: updateNone,
  refused: updateNone, blocked: updateStatusList };

// A screen is built again when it changes, and the sign-in also when the
// credential it asks for does: a lock that ends names the kind at last.
function draw() {
  const screen = decideScreen(app);
  const kind = screen === 'login' ? loginKind() : null;
  if (screen !== app.screen || (kind && kind !== app.refs.loginKind)) {
    app.screen = screen;
    app.refs = {};
    app.cards = new Map();
    clear(app.root);
    app.root.append(BUILDERS[screen]());
    app.root.dataset.screen = screen;
    setTimeout(() => app.root.querySelector('[data-autofocus]')?.focus(), 50);
  }
  UPDATERS[screen]?.();
}
setDrawer(draw);

function brand() {
  return h('div', { class: 'brand' },
    h('img', { class: 'boot-logo', src: 'web/img/logo.png', alt: '', width: '72', height: '72' }),
    h('h1', { class: 'boot-name', text: t('app.name') }));
}

function panel(...children) {
  return h('main', { class: 'panel' }, h('div', { class: 'panel-card' }, ...children));
}

function buildLanding() {
  return panel(brand(), h('h2', { text: t('landing.title') }), h('p', { text: t('landing.body') }),
    h('p', { class: 'panel-note', text: t('landing.where') }), h('p', { class: 'panel-note', text: t('landing.privacy') }),
    h('footer', { class: 'panel-foot' }, h('a', { href: SITE_URL, rel: 'noopener noreferrer', text: SITE_URL })));
}

function buildBadLink() {
  return panel(brand(), h('h2', { text: t('conn.bad_link_title') }), h('p', { text: t('conn.bad_link_body') }),
    h('p', { class: 'panel-note', text: t('landing.where') }));
}

function statusList() {
  app.refs.status = h('ul', { class: 'server-status' });
  return app.refs.status;
}

function updateStatusList() {
  const list = app.refs.status;
  if (!list) return;
  const show = app.servers.length > 1 || (app.screen === 'none' && app.servers.length > 0);
  list.hidden = !show;
  if (!show) return;
  list.replaceChildren(...app.servers.map((s) => {
    let dot = 'dot-bad';
    let text = serverName(s);
    if (s.isOnline) dot = 'dot-ok';
    else if (s.status === 'connecting' || s.status === 'auth') dot = 'dot-warn';
    if (s.status === 'connecting') text = t('conn.connecting_one', serverName(s));
    else if (s.status === 'offline') text = `${serverName(s)} — ${s.error === 'busy' ? errText('busy', s) : t('err.offline')}`;
    else if (s.status === 'error') text = `${serverName(s)} — ${errText(s.error, s)}`;
    return h('li', null, h('span', { class: `dot ${dot}` }), h('span', { text }));
  }));
}

function buildConnecting() {
  return panel(brand(), h('p', { text: t('conn.connecting') }),
    h('div', { class: 'spinner', role: 'status', aria: { label: t('conn.connecting') } }), statusList());
}

// Names under which the page is open on the server's own computer.
export function onThisComputer(hostname) {
  const host = String(hostname || '').toLowerCase().replace(/\.$/, '');
  return host === 'localhost' || host.endsWith('.localhost') || host === '[::1]' || host === '::1'
    || /^127\.\d+\.\d+\.\d+$/.test(host);
}

// The title and text of the screen without a server: a server that refused
// for being busy is said to be busy; the page served by the server itself
// speaks of this computer only when it is open on it.
export function noneTexts(app) {
  const servers = app.servers || [];
  if (servers.length && servers.every((s) => s.error === 'busy')) return [t('conn.busy_title'), t('err.busy')];
  if (app.mode !== 'local') {
    return app.screen === 'refused' ? [t('conn.refused_title'), t('conn.refused_body')]
      : [t('conn.none_title'), t('conn.none_body')];
  }
  const host = String(app.location?.hostname || '');
  return [t('conn.local_failed_title'),
    onThisComputer(host) ? t('conn.local_failed_body') : t('conn.lan_failed_body', host)];
}

function buildNone() {
  const retry = h('button', { type: 'button', class: 'button button-primary', text: t('common.retry'),
    on: { click: () => busy(retry, retryEverything) } });
  const [title, body] = noneTexts(app);
  app.refs.noneTitle = h('h2', { text: title });
  app.refs.noneBody = h('p', { text: body });
  return panel(brand(), app.refs.noneTitle, app.refs.noneBody, retry,
    h('p', { class: 'panel-note', text: t('conn.retry_in') }), statusList());
}

// The reason may change while the screen stays (busy, then gone).
function updateNone() {
  const [title, body] = noneTexts(app);
  if (app.refs.noneTitle) app.refs.noneTitle.textContent = title;
  if (app.refs.noneBody) app.refs.noneBody.textContent = body;
  updateStatusList();
}

function buildBlocked() {
  const first = app.servers[0];
  return panel(brand(), h('p', { class: 'notice notice-error', text: errText(first?.error || 'no_password', first) }),
    h('p', { class: 'panel-note', text: t('landing.where') }), statusList());
}

async function retryEverything() {
  if (app.mode === 'remote') await loadRooms();
  await Promise.all(app.servers.filter((s) => !s.isOnline && s.status !== 'connecting').map((s) => s.connect()));
}

function buildLogin() {
  const kind = loginKind() || 'password';
  app.refs.loginKind = kind;
  if (kind === 'locked') {
    app.refs.loginError = h('p', { class: 'notice notice-error', role: 'alert', hidden: true });
    return panel(brand(), h('h2', { text: t('login.title') }), app.refs.loginError, statusList());
  }
  const code = kind === 'code';
  const { field, input } = passwordField({ label: t(code ? 'login.code' : 'login.password'), code,
    autocomplete: code ? 'one-time-code' : 'current-password' });
  input.dataset.autofocus = '';
  const stay = h('input', { type: 'checkbox', class: 'switch', id: 'login-stay', checked: app.stay });
  const error = h('p', { class: 'notice notice-error', role: 'alert', hidden: true });
  const submit = h('button', { type: 'submit', class: 'button button-primary', text: t('login.submit') });
  const usedLink = app.setupSecret && !app.setupDone;
  const form = h('form', { class: 'form', novalidate: true },
    h('h2', { text: t('login.title') }),
    h('p', { text: t(code ? 'login.subtitle_code' : 'login.subtitle') }),
    usedLink ? h('p', { class: 'notice', text: t('login.used_link') }) : null,
    field,
    h('label', { class: 'check', for: 'login-stay' }, stay,
      h('span', null, h('span', { text: t('login.stay') }), h('span', { class: 'field-hint', text: t('login.stay_hint') }))),
    error, submit,
    code ? null : h('p', { class: 'panel-note', text: t('login.forgot') }));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (app.loginBusy) return;
    const value = code ? normalizeCode(input.value) : input.value;
    if (!value) {
      input.focus();
      return;
    }
    app.stay = stay.checked;
    input.removeAttribute('aria-invalid');
    submit.textContent = t('login.checking');
    submit.disabled = true;
    let ok = false;
    try {
      ok = await signIn(value);
    } finally {
      submit.textContent = t('login.submit');
      submit.disabled = false;
    }
    if (!ok && app.screen === 'login' && input.isConnected) {
      input.setAttribute('aria-invalid', 'true');
      input.focus();
      input.select();
    }
  });
  app.refs.loginError = error;
  return panel(brand(), form, statusList());
}

function updateLogin() {
  const el = app.refs.loginError;
  if (el) {
    const text = app.loginError || (app.servers.some((s) => s.error === 'locked') ? t('err.locked') : '');
    el.textContent = text;
    el.hidden = !text;
  }
  updateStatusList();
}

function buildSetup() {
  const form = newPasswordForm({ submitText: t('setup.submit'), withStay: true, onSubmit: submitSetup });
  return panel(brand(), h('h2', { text: t('setup.title') }), h('p', { text: t('setup.body') }), form);
}

async function submitSetup(password) {
  const online = app.servers.filter((s) => s.isOnline);
  const result = await pushPassword(password, online);
  if (result.ok === 0) return t('setup.failed', result.failure?.code || 'error');
  app.setupDone = true;
  app.setupSecret = '';
  history.replaceState(null, '', location.pathname + location.search);
  for (const s of app.servers.filter((x) => x.kind === 'setup')) {
    s.disconnect();
    s.kind = '';
    s.connect();
  }
  if (result.ok < result.total) toast(t('setup.partial', fmtNumber(result.ok), fmtNumber(app.servers.length)), { timeout: 8000 });
  else toast(t('setup.done'));
  render();
  return '';
}

function addServer(id, url) {
  const server = new Server({
    id, url, index: app.servers.length,
    page: {
      auth: app.auth,
      local: app.mode === 'local',
      setupSecret: () => (app.setupDone ? '' : app.setupSecret),
      signingOut: () => app.signingOut,
      changed: () => render(),
    },
  });
  app.servers.push(server);
  return server;
}

// The relay's list of this tag's servers; a failed list changes nothing.
export async function loadRooms() {
  let rooms = null;
  try {
    const reply = await fetch(`/v1/web/rooms?tag=${encodeURIComponent(app.tag)}`,
      { cache: 'no-store', credentials: 'omit' });
    if (reply.ok) {
      const body = await reply.json();
      rooms = Array.isArray(body?.rooms) ? body.rooms.filter((r) => typeof r === 'string' && r) : [];
      app.roomsRefused = body?.refused === true;
    }
  } catch { /* not JSON or no network: the next poll tries again */ }
  app.roomsLoaded = true;
  if (rooms) {
    const listed = new Set(rooms);
    for (const id of [...app.removedIds]) if (!listed.has(id)) app.removedIds.delete(id);
    const known = new Set(app.servers.map((s) => s.id));
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    for (const room of listed) {
      if (known.has(room) || app.removedIds.has(room)) continue;
      // A household has a few servers: a list longer than a page shows is
      // not theirs, and each server listed costs a socket.
      if (app.servers.length >= MAX_LISTED_SERVERS) break;
      known.add(room);
      addServer(room, `${scheme}://${location.host}/v1/client?room=${encodeURIComponent(room)}`).connect();
    }
  }
  render();
}

const visible = () => document.visibilityState !== 'hidden';

function startLoops() {
  // Drawn once the replies are in (each refresh also asks for a drawing),
  // so that what changed on the server shows with this poll, not the next.
  app.refreshTimer = setInterval(() => {
    if (!visible()) return;
    Promise.allSettled(app.servers.filter((s) => s.isOnline).map((s) => s.refresh())).then(render);
  }, REFRESH_MS);
  if (app.mode === 'remote') {
    app.roomsTimer = setInterval(() => {
      if (visible()) loadRooms();
    }, ROOMS_POLL_MS);
  }
  document.addEventListener('visibilitychange', () => {
    if (!visible()) return;
    for (const s of app.servers) {
      if (s.isOnline) s.refresh().then(render, () => {});
      else if (s.status === 'offline' || s.status === 'idle') s.connect();
    }
  });
}

export async function boot() {
  try {
    app.root = document.getElementById('app');
    await initI18n();
    warmFormatters();
    app.location = new URL(location.href);
    Object.assign(app, pageMode(app.location));
    app.setupSecret = readSetupSecret(location.hash);
    app.auth = new Auth(app.tag);
    app.auth.load();
    app.stay = app.auth.stay;
    render();
    if (app.mode === 'remote') {
      await loadRooms();
      startLoops();
    } else if (app.mode === 'local') {
      const ws = new URL('web/ws', location.href);
      ws.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
      ws.search = '';
      ws.hash = '';
      addServer('local', ws.href).connect();
      startLoops();
    }
  } catch (e) {
    console.error(e);
    app.root?.replaceChildren(document.createTextNode(String(e?.message || e)));
  }
}

// The screens start only in the page document, the one with #app; other
// documents and tests import the pieces without starting the page.
if (globalThis.document?.getElementById('app')) boot();
