// The session: the access code and password rules, the sign-in on every
// server that waits for it, the second sign-in from the dashboard, the new
// password's form and its push, and the sign-out.
import { DEFAULT_ITER, makeVerifier } from './srp.js';
import { t } from './i18n.js';
import { busy, h, openSheet, passwordField } from './ui.js';
import { app, errText, render } from './state.js';

export const MIN_PASSWORD = 10;

// An access code as the server shows it: eight letters and digits in two
// groups; anything else is left for the server to refuse.
export function normalizeCode(input) {
  const text = String(input ?? '');
  const bare = text.toUpperCase().replace(/[^A-Z0-9]/g, '');
  if (bare.length === 8) return `${bare.slice(0, 4)}-${bare.slice(4)}`;
  return text.trim().toUpperCase();
}

const WEAK_WORDS = ['password', 'motdepasse', 'azerty', 'qwerty', '123456', 'abcdef', 'luram', 'iptv',
  'letmein', 'admin'];

// 0 (too short) to 4; it only informs the user, any long enough password
// is taken.
export function passwordScore(password) {
  const chars = Array.from(String(password ?? ''));
  const n = chars.length;
  if (n < MIN_PASSWORD) return 0;
  let pool = 0;
  if (chars.some((c) => c >= 'a' && c <= 'z')) pool += 26;
  if (chars.some((c) => c >= 'A' && c <= 'Z')) pool += 26;
  if (chars.some((c) => c >= '0' && c <= '9')) pool += 10;
  if (chars.some((c) => !/^[A-Za-z0-9]$/.test(c))) pool += 33;
  if (chars.some((c) => c.codePointAt(0) > 0x7f)) pool += 40;
  let bits = n * Math.log2(Math.max(pool, 10));
  const lower = String(password).toLowerCase();
  if (new Set(Array.from(lower)).size < n / 2) bits *= 0.6;
  if (/(.)\1\1/su.test(password)) bits *= 0.8;
  if (WEAK_WORDS.some((w) => lower.includes(w))) bits *= 0.5;
  if (bits < 45) return 1;
  if (bits < 60) return 2;
  if (bits < 80) return 3;
  return 4;
}

const waiting = (s) => s.status === 'auth' || s.status === 'error';
const locked = (s) => s.status === 'error' && s.error === 'locked';

// Every waiting server asks for the access code: the field takes a code.
export function asksForCode() {
  const w = app.servers.filter(waiting);
  return w.length > 0 && w.every((s) => s.authKind === 'code');
}

// What the sign-in screen asks for: "code" or "password" after the
// credential the waiting servers named, or "locked" while every one of
// them is locked, when nothing typed could be tried; null while none waits
// (an attempt runs), which keeps the form as it is.
export function loginKind() {
  const w = app.servers.filter(waiting);
  if (!w.length) return null;
  if (w.every(locked)) return 'locked';
  const open = w.filter((s) => !locked(s));
  return open.every((s) => s.authKind === 'code') ? 'code' : 'password';
}

// One attempt with the typed password or code on every server that waits
// for it; true when a server can be managed afterwards.
export async function signIn(password) {
  app.loginBusy = true;
  app.loginError = '';
  app.auth.stay = app.stay;
  app.auth.release(password);
  render();
  const eligible = (s) => s.status !== 'connecting' && !s.isOnline
    && (s.status === 'auth' || s.status === 'offline' || (s.status === 'error' && s.error === 'bad_password'));
  const attempts = app.servers.filter(eligible).map((s) => s.connect());
  await Promise.all(attempts);
  app.auth.pending = null;
  app.loginBusy = false;
  app.auth.persist();
  const ok = app.servers.some((s) => s.canManage);
  if (!ok) {
    const failed = app.servers.find((s) => s.status === 'error') || app.servers.find((s) => s.error);
    app.loginError = errText(failed ? failed.error : 'offline', failed);
    for (const s of app.servers) {
      if (s.status === 'error' && s.error === 'bad_password') s.status = 'auth';
    }
  }
  render();
  return ok;
}

// The second sign-in, from the dashboard's banner: the same field, one
// attempt per submission, closed once no server waits any more.
export function openLoginSheet() {
  const code = asksForCode();
  const sheet = openSheet({ title: t('login.title'), size: 'small' });
  const { field, input } = passwordField({ label: t(code ? 'login.code' : 'login.password'), code,
    autocomplete: code ? 'one-time-code' : 'current-password' });
  const hint = h('p', { class: 'notice notice-error', role: 'alert', hidden: true });
  const submit = h('button', { type: 'submit', class: 'button button-primary', text: t('login.submit') });
  const form = h('form', { class: 'form', novalidate: true },
    h('p', { text: t(code ? 'login.subtitle_code' : 'login.subtitle') }), field, hint, submit);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const value = code ? normalizeCode(input.value) : input.value;
    if (!value) {
      input.focus();
      return;
    }
    await busy(submit, () => signIn(value));
    if (!app.servers.some((s) => s.status === 'auth' || (s.status === 'error' && s.error === 'bad_password'))) {
      sheet.close();
      return;
    }
    hint.textContent = app.loginError || t('err.bad_password');
    hint.hidden = false;
    input.setAttribute('aria-invalid', 'true');
    input.select();
  });
  sheet.body.append(form);
  setTimeout(() => input.focus(), 50);
  return sheet;
}

// A new password: the form shared by the first choice and the change.
export function newPasswordForm({ submitText, withStay = false, onSubmit }) {
  const first = passwordField({ label: t('setup.new'), autocomplete: 'new-password', hint: t('setup.rule'),
    minlength: MIN_PASSWORD });
  const second = passwordField({ label: t('setup.confirm'), autocomplete: 'new-password' });
  first.input.dataset.autofocus = '';
  const bars = [0, 1, 2, 3].map(() => h('span'));
  const meter = h('div', { class: 'strength', dataset: { score: '0' } }, ...bars);
  const meterText = h('p', { class: 'field-hint' });
  const stay = withStay ? h('input', { type: 'checkbox', class: 'switch', id: 'setup-stay', checked: app.stay }) : null;
  const error = h('p', { class: 'notice notice-error', role: 'alert', hidden: true });
  const submit = h('button', { type: 'submit', class: 'button button-primary', text: submitText });
  first.input.addEventListener('input', () => {
    const score = passwordScore(first.input.value);
    meter.dataset.score = String(score);
    meterText.textContent = first.input.value ? t('strength.label', t(`strength.${score}`)) : '';
  });
  const showError = (text, input) => {
    error.textContent = text;
    error.hidden = !text;
    if (input) {
      input.setAttribute('aria-invalid', 'true');
      input.focus();
    }
  };
  const form = h('form', { class: 'form', novalidate: true }, first.field, meter, meterText, second.field,
    stay ? h('label', { class: 'check', for: 'setup-stay' }, stay, h('span', { text: t('login.stay') })) : null,
    error, submit);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    first.input.removeAttribute('aria-invalid');
    second.input.removeAttribute('aria-invalid');
    const password = first.input.value;
    if (Array.from(password).length < MIN_PASSWORD) return showError(t('setup.too_short'), first.input);
    if (password !== second.input.value) return showError(t('setup.mismatch'), second.input);
    showError('');
    if (stay) app.stay = stay.checked;
    const message = await busy(submit, () => onSubmit(password));
    if (message) showError(message);
  });
  return form;
}

// The new password to every given server, one verifier for all; a server
// that saw another change first gets the version after its refreshed one.
export async function pushPassword(password, servers) {
  const made = await makeVerifier(password, DEFAULT_ITER);
  const send = (server, version) => server.api('POST', '/api/password', {
    version, salt: made.salt, verifier: made.verifier, iter: made.iter,
  });
  const versionOf = (server) => {
    const v = server.state?.web?.version;
    return typeof v === 'number' ? v : 0;
  };
  const results = await Promise.all(servers.map(async (server) => {
    const tried = versionOf(server) + 1;
    try {
      await send(server, tried);
      return null;
    } catch (e) {
      if (e?.status !== 409 || e?.code !== 'bad_version') return e;
    }
    try {
      await server.refresh();
    } catch { /* the version just tried is the floor */ }
    const v = server.state?.web?.version;
    try {
      await send(server, (typeof v === 'number' ? v : tried) + 1);
      return null;
    } catch (e) {
      return e;
    }
  }));
  const ok = results.filter((r) => r === null).length;
  if (ok > 0) {
    app.auth.pCache.set(app.auth.key(made.salt, made.iter), made.p);
    app.auth.stay = app.stay;
    app.auth.persist();
  }
  return { ok, total: servers.length, failure: results.find((r) => r !== null) || null };
}

// Forgets every key and reconnects: a page on the server's own computer
// comes back without a prompt, any other asks again.
export async function signOut() {
  app.signingOut = true;
  app.auth.clear();
  app.stay = false;
  app.auth.stay = false;
  app.auth.persist();
  for (const s of app.servers) {
    s.disconnect();
    s.state = null;
    s.kind = '';
    s.status = 'idle';
  }
  app.signingOut = false;
  app.loginError = '';
  render();
  await Promise.all(app.servers.map((s) => s.connect()));
}
