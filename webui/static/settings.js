// The settings sheet: who is signed in and the password of remote access,
// then every server with its figures, switches and actions.
import { fmtBytes, fmtNumber, fmtRelative, fmtTime, has, t } from './i18n.js';
import { busy, confirmDialog, h, openSheet, toast } from './ui.js';
import { REFRESH_MS, app, errText, render, serverName } from './state.js';
import { newPasswordForm, pushPassword, signOut } from './session.js';

// Servers' platforms, and the paired devices' as their apps report them.
const PLATFORMS = {
  homeassistant: 'Home Assistant', docker: 'Docker', linux: 'Linux', windows: 'Windows', macOS: 'macOS',
  synology: 'Synology', ios: 'iOS', ipados: 'iPadOS', macos: 'macOS', android: 'Android', tvos: 'tvOS',
  watchos: 'watchOS', visionos: 'visionOS',
};

export function platformLabel(platform) {
  return Object.hasOwn(PLATFORMS, platform) ? PLATFORMS[platform] : platform;
}

// Drops a server from the page until the relay's list stops naming it.
export function dropServer(server) {
  app.removedIds.add(server.id);
  server.disconnect();
  server.state = null;
  server.status = 'idle';
  app.servers = app.servers.filter((s) => s !== server);
  if (app.selected === server.id) app.selected = 'all';
  for (const key of [...app.cards.keys()]) if (key.startsWith(`${server.id}:`)) app.cards.delete(key);
  render();
}

function settingsRow(label, ...value) {
  return h('div', { class: 'settings-row' }, h('span', { class: 'settings-label', text: label }),
    h('span', { class: 'settings-value' }, ...value));
}

function settingsAction(button, server, request, success, after) {
  return busy(button, async () => {
    try {
      const reply = await request();
      after?.(reply);
      toast(t(success));
    } catch (e) {
      toast(errText(e?.code, server), { error: true });
    }
    await server.refresh().catch(() => {});
  });
}

// Who is signed in and the password of remote access.
function accessSection(ctx) {
  const online = app.servers.filter((s) => s.isOnline && s.kind !== 'setup');
  const kinds = new Set(online.map((s) => s.kind));
  const signedIn = kinds.has('password') ? 'settings.signed_in_password'
    : kinds.has('code') ? 'settings.signed_in_code' : 'settings.signed_in_trusted';
  const tagged = online.filter((s) => s.state?.web?.tag);
  const section = h('section', { class: 'settings-section' }, h('h3', { text: t('settings.account') }),
    h('p', { text: t(signedIn) }));
  if (tagged.some((s) => s.state.web.kind === 'password')) {
    const latest = tagged.reduce((best, s) => (Number(s.state.web.changedAt) > Number(best.state.web.changedAt) ? s : best));
    const at = Number(latest.state.web.changedAt) || 0;
    if (at) section.append(h('p', { class: 'field-hint', text: t('settings.password_changed_at', fmtRelative(at, latest.now())) }));
  }
  const buttons = h('div', { class: 'card-actions' });
  if (tagged.length) {
    buttons.append(h('button', { type: 'button', class: 'button', text: t('settings.change_password'),
      on: { click: () => {
        ctx.formOpen = true;
        const form = newPasswordForm({ submitText: t('settings.change_password'), onSubmit: async (password) => {
          const targets = app.servers.filter((s) => s.isOnline && s.kind !== 'setup' && s.state?.web?.tag);
          const result = await pushPassword(password, targets);
          if (result.ok === 0) return errText(result.failure?.code, targets[0]);
          if (result.ok < app.servers.length) {
            toast(t('settings.password_partial', fmtNumber(result.ok), fmtNumber(app.servers.length)), { timeout: 8000 });
          } else {
            toast(t('toast.password_changed'));
          }
          ctx.sheet.close();
          return '';
        } });
        buttons.replaceWith(h('p', { class: 'field-hint', text: t('settings.change_password_hint') }), form);
        form.querySelector('input')?.focus();
      } } }));
  } else if (online.length) {
    section.append(h('p', { class: 'field-hint', text: t('settings.password_needs_remote') }));
  }
  if (kinds.has('password') || kinds.has('code')) {
    buttons.append(h('button', { type: 'button', class: 'button', text: t('settings.sign_out'),
      on: { click: async () => {
        const ok = await confirmDialog({ title: t('confirm.signout.title'), body: t('confirm.signout.body'),
          ok: t('settings.sign_out'), danger: true });
        if (!ok) return;
        ctx.sheet.close();
        await signOut();
      } } }));
  }
  if (buttons.childElementCount) section.append(buttons);
  section.append(h('p', { class: 'notice', text: t('settings.privacy') }));
  return section;
}

function relayText(relay) {
  if (!relay || typeof relay !== 'object' || !relay.enabled) return t('relay.state.disabled');
  return has(`relay.state.${relay.state}`) ? t(`relay.state.${relay.state}`) : String(relay.state ?? '');
}

// A version other than the running one is on offer.
const updateThere = (update) => !!update.available && update.available !== update.current;

function updateText(update) {
  const key = `settings.update_state.${update.state}`;
  if (update.state && has(key)) return t(key, update.error || '');
  if (updateThere(update)) return t('settings.update_available', update.available);
  return t('settings.up_to_date');
}

// What one server is and what its owner may change on it.
function serverSection(server, ctx) {
  const name = serverName(server);
  const dot = server.isOnline ? 'dot-ok' : ['connecting', 'auth'].includes(server.status) ? 'dot-warn' : 'dot-bad';
  const section = h('section', { class: 'settings-section', dataset: { server: server.id } },
    h('h3', { class: 'settings-server' }, h('span', { class: `dot ${dot}` }), h('span', { text: name })));
  const state = server.state;
  if (!server.isOnline || !state) {
    section.append(h('p', { class: 'field-hint', text: t('conn.reconnecting', name) }));
    return section;
  }
  const info = state.server && typeof state.server === 'object' ? state.server : {};
  section.append(settingsRow(t('settings.version'), String(info.version ?? '')),
    settingsRow(t('settings.platform'), platformLabel(String(info.platform ?? ''))));
  if (Number(info.diskTotal) > 0) {
    section.append(settingsRow(t('settings.disk'), t('settings.disk_free', fmtBytes(info.diskFree), fmtBytes(info.diskTotal))));
  }
  section.append(settingsRow(t('settings.relay'), relayText(state.relay)));
  const manage = server.canManage;
  const update = info.update;
  if (manage && update && typeof update === 'object') {
    const block = h('div', { class: 'settings-block' }, h('h4', { text: t('settings.update') }),
      h('p', { text: updateText(update) }),
      update.how && updateThere(update) ? h('p', { class: 'field-hint', text: update.how }) : null);
    const running = ['downloading', 'installing'].includes(update.state);
    if (update.canApply && updateThere(update) && !running) {
      const b = h('button', { type: 'button', class: 'button button-primary', text: t('settings.update_now') });
      b.addEventListener('click', async () => {
        await settingsAction(b, server, () => server.api('POST', '/api/update', {}), 'toast.update_started');
        ctx.redraw();
      });
      block.append(b);
    }
    section.append(block);
  }
  const auto = state.autostart;
  if (manage && auto && typeof auto === 'object') {
    const id = `autostart-${ctx.serial++}`;
    const toggle = h('input', { type: 'checkbox', class: 'switch', id, checked: !!auto.on });
    toggle.disabled = !auto.known;
    toggle.addEventListener('change', async () => {
      const wanted = toggle.checked;
      toggle.disabled = true;
      try {
        const reply = await server.api('POST', '/api/autostart', { on: wanted });
        if (reply?.autostart && server.state) server.state.autostart = reply.autostart;
      } catch (e) {
        toggle.checked = !wanted;
        toast(errText(e?.code, server), { error: true });
      }
      toggle.disabled = !server.state?.autostart?.known;
    });
    section.append(h('label', { class: 'check', for: id }, toggle,
      h('span', null, h('span', { text: t('settings.autostart') }),
        h('span', { class: 'field-hint', text: auto.known ? String(auto.how ?? '') : t('settings.autostart_unknown') }))));
  }
  const pairing = state.pairing;
  if (manage && pairing && typeof pairing === 'object') {
    const block = h('div', { class: 'settings-block' }, h('h4', { text: t('settings.pairing') }));
    if (pairing.open) block.append(h('p', { text: t('settings.pairing_open', fmtTime(pairing.until)) }));
    if (pairing.howTo) block.append(h('p', { class: 'field-hint', text: String(pairing.howTo) }));
    if (pairing.canPair && !pairing.open) {
      const b = h('button', { type: 'button', class: 'button', text: t('settings.pairing_button') });
      b.addEventListener('click', async () => {
        await settingsAction(b, server, () => server.api('POST', '/api/pairing', {}), 'toast.pairing_open', (reply) => {
          if (reply?.pairing && server.state) server.state.pairing = reply.pairing;
        });
        ctx.redraw();
      });
      block.append(b);
    } else if (!pairing.canPair) {
      block.append(h('p', { class: 'notice', text: t('settings.pairing_lan_only') }));
    }
    if (pairing.fingerprint) {
      block.append(settingsRow(t('settings.fingerprint'), h('code', { class: 'fingerprint', text: String(pairing.fingerprint) })));
    }
    section.append(block);
  }
  if (manage && Array.isArray(state.devices)) {
    const block = h('div', { class: 'settings-block' }, h('h4', { text: t('settings.devices') }));
    const devices = state.devices.filter((d) => d && typeof d === 'object');
    if (!devices.length) block.append(h('p', { class: 'field-hint', text: t('settings.no_devices') }));
    for (const d of devices) {
      const label = d.name || d.id;
      const b = h('button', { type: 'button', class: 'button button-danger', text: t('settings.revoke') });
      b.addEventListener('click', async () => {
        const ok = await confirmDialog({ title: t('confirm.revoke.title', label), body: t('confirm.revoke.body'),
          ok: t('confirm.revoke.ok'), danger: true });
        if (!ok) return;
        await settingsAction(b, server, () => server.api('DELETE', `/api/devices/${encodeURIComponent(d.id)}`), 'toast.revoked');
        ctx.redraw();
      });
      block.append(h('div', { class: 'device-row', dataset: { device: String(d.id) } },
        h('div', { class: 'device-text' }, h('strong', { text: label }),
          h('span', { class: 'card-line', text: [platformLabel(String(d.platform ?? '')),
            Number(d.lastSeen) > 0 ? t('settings.last_seen', fmtRelative(d.lastSeen, server.now())) : '']
            .filter((x) => x).join(' · ') })), b));
    }
    section.append(block);
  }
  if (app.mode === 'remote' && manage && state.web?.tag && state.web.enabled) {
    const b = h('button', { type: 'button', class: 'button button-danger', text: t('settings.remove_server') });
    b.addEventListener('click', async () => {
      const ok = await confirmDialog({ title: t('confirm.remove_server.title', name), body: t('confirm.remove_server.body'),
        ok: t('confirm.remove_server.ok'), danger: true });
      if (!ok) return;
      try {
        await busy(b, () => server.api('POST', '/api/web/leave', {}));
      } catch (e) {
        toast(errText(e?.code, server), { error: true });
        return;
      }
      dropServer(server);
      toast(t('toast.server_removed'));
      if (!app.servers.length) ctx.sheet.close();
      else ctx.redraw();
    });
    section.append(h('div', { class: 'card-actions' }, b));
  }
  return section;
}

// The settings: access, then every server. Redrawn every 5 s so figures
// move, but never under the user's hands: not while a form is open or the
// focus is inside the content.
export function openSettings() {
  const ctx = { formOpen: false, serial: 0, sheet: null, timer: null };
  ctx.sheet = openSheet({ title: t('settings.title'), size: 'large', className: 'settings-sheet',
    onClose: () => clearInterval(ctx.timer) });
  ctx.redraw = () => {
    if (!ctx.sheet.dialog.isConnected) return;
    ctx.formOpen = false;
    ctx.sheet.body.replaceChildren(accessSection(ctx), ...app.servers.map((s) => serverSection(s, ctx)));
  };
  ctx.redraw();
  ctx.timer = setInterval(() => {
    const focus = document.activeElement;
    if (ctx.formOpen || (focus && ctx.sheet.body.contains(focus))) return;
    ctx.redraw();
  }, REFRESH_MS);
  return ctx.sheet;
}
