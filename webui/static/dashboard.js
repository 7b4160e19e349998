// The dashboard, the page's "main" screen: the recordings of the page's
// servers in three tabs with their live figures and actions, and the
// schedule and settings sheets. The page application draws it through
// buildMain and updateMain.
import { fmtBitrate, fmtBytes, fmtDuration, fmtNumber, fmtRelative, fmtSlot, fmtTime, has, pad2, t } from './i18n.js';
import { busy, confirmDialog, h, icon, openSheet, toast } from './ui.js';
import { openPlayer } from './player.js';
import { downloadRecording } from './download.js';
import { REFRESH_MS, app, errText, newPasswordForm, openLoginSheet, pushPassword, render, serverName, signOut }
  from './app.js';

// A channel's stand-in for a logo: "TV" without words, the first three
// characters of a single word, else the first letters of two words.
export function initials(name) {
  const words = String(name ?? '').match(/[\p{L}\p{N}]+/gu) || [];
  if (!words.length) return 'TV';
  if (words.length === 1) return Array.from(words[0]).slice(0, 3).join('').toUpperCase();
  return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
}

// Servers' platforms, and the paired devices' as their apps report them.
const PLATFORMS = {
  homeassistant: 'Home Assistant', docker: 'Docker', linux: 'Linux', windows: 'Windows', macOS: 'macOS',
  synology: 'Synology', ios: 'iOS', ipados: 'iPadOS', macos: 'macOS', android: 'Android', tvos: 'tvOS',
  watchos: 'watchOS', visionos: 'visionOS',
};

export function platformLabel(platform) {
  return Object.hasOwn(PLATFORMS, platform) ? PLATFORMS[platform] : platform;
}

// Why a recording failed, in the user's words; '' for none and for a
// recording the user cancelled.
export function failureText(recording) {
  const failure = recording?.failure;
  if (!failure || typeof failure !== 'object' || recording.state === 'cancelled') return '';
  const code = failure.reason || failure.code;
  const key = typeof failure.key === 'string' ? failure.key.replace(/^recording\./, '') : '';
  let text;
  if (code && has(`failure.${code}`)) text = t(`failure.${code}`);
  else if (key && has(key)) text = t(key);
  else text = t('failure.generic');
  return failure.status ? t('failure.with_status', text, failure.status) : text;
}

// Start and end of a new manual recording: the next five-minute mark at
// least a minute ahead on the server's clock, for an hour.
export function manualDefaults(now) {
  const start = Math.ceil((now + 60) / 300) * 300;
  return { start, end: start + 3600 };
}

// The end after the start moved: the duration stays when there was one.
export function endAfterStartMoved(prevStart, end, start) {
  const duration = end - prevStart;
  return duration > 0 ? start + duration : end;
}

export function tabOf(recording) {
  if (recording.state === 'recording') return 'recording';
  if (recording.state === 'scheduled' || recording.state === 'conflict') return 'upcoming';
  return 'finished';
}

const TABS = ['recording', 'upcoming', 'finished'];

function shownServers() {
  const managed = app.servers.filter((s) => s.state && s.kind !== 'setup');
  if (app.selected !== 'all') {
    const one = managed.filter((s) => s.id === app.selected);
    if (one.length) return one;
  }
  return managed;
}

// The recordings of the shown servers, each with its server.
function collectItems() {
  const items = [];
  for (const server of shownServers()) {
    const list = Array.isArray(server.state.recordings) ? server.state.recordings : [];
    for (const recording of list) {
      if (recording && typeof recording === 'object') items.push({ server, recording });
    }
  }
  return items;
}

// What a card shows apart from its live figures: a change rebuilds it.
// The recording's part, kept per copy of the state: the frames that build
// a long list one piece after another read it again and again.
const recordingSigs = new WeakMap();

function cardSignature({ server, recording }, several) {
  let own = recordingSigs.get(recording);
  if (own === undefined) {
    const { live, bytes, durationS, updatedAt, ...rest } = recording;
    own = JSON.stringify(tabOf(recording) === 'finished' ? [rest, bytes, durationS] : [rest]);
    recordingSigs.set(recording, own);
  }
  return JSON.stringify([own, server.kind, server.canManage, several ? serverName(server) : null]);
}

const hasBytes = (r) => r.bytes > 0 || r.live?.bytes > 0 || r.state === 'recording';

// Watch and Download: something recorded, and either still growing or
// ended in a state that keeps its files.
export function canPlay(recording) {
  return hasBytes(recording)
    && (tabOf(recording) === 'recording' || ['done', 'partial', 'failed'].includes(recording.state));
}

// The server's latest copy of a recording; the card's once it is gone.
function latestOf(server, recording) {
  const list = Array.isArray(server.state?.recordings) ? server.state.recordings : [];
  return list.find((r) => r && r.id === recording.id) || recording;
}
const webImage = (url) => typeof url === 'string' && /^https?:\/\//i.test(url);

async function act(button, server, request, success) {
  await busy(button, async () => {
    try {
      await request();
      toast(t(success));
    } catch (e) {
      toast(errText(e?.code, server), { error: true });
    }
    await server.refresh().catch(() => {});
  });
  render();
}

function actionButton(text, onClick, { label, danger = false, className, lead } = {}) {
  const b = h('button', { type: 'button', class: className || (danger ? 'button button-danger' : 'button'),
    aria: { label } }, lead, text);
  b.addEventListener('click', () => onClick(b));
  return b;
}

async function confirmed(kind) {
  return confirmDialog({ title: t(`confirm.${kind}.title`), body: t(`confirm.${kind}.body`),
    ok: t(`confirm.${kind}.ok`), danger: true });
}

function buildCard({ server, recording }, several) {
  const id = encodeURIComponent(recording.id);
  const tab = tabOf(recording);
  const channel = recording.channelName || recording.channelKey || '';
  const title = recording.title || channel;
  const thumb = h('div', { class: 'thumb', aria: { hidden: 'true' } }, h('span', { text: initials(channel) }));
  if (webImage(recording.iconURL)) {
    const img = h('img', { src: recording.iconURL, alt: '', loading: 'lazy', referrerpolicy: 'no-referrer' });
    img.addEventListener('error', () => img.remove());
    thumb.append(img);
  }
  const stateText = has(`state.${recording.state}`) ? t(`state.${recording.state}`) : String(recording.state ?? '');
  const badges = h('div', { class: 'card-badges' },
    h('span', { class: `badge badge-${recording.state}` },
      recording.state === 'recording' ? h('span', { class: 'dot dot-live' }) : null, stateText),
    several ? h('span', { class: 'badge', text: serverName(server) }) : null,
    recording.watched ? h('span', { class: 'badge', text: t('card.watched') }) : null);
  const extra = [recording.episodeNum, recording.subTitle].filter((x) => x).join(' · ');
  const live = h('div', { class: 'card-live' });
  const failure = failureText(recording);
  const soft = ['done', 'partial', 'recording'].includes(recording.state);
  const actions = h('div', { class: 'card-actions' });
  if (server.canManage) {
    const post = (path, body) => () => server.api('POST', `/api/recordings/${id}/${path}`, body);
    if (canPlay(recording)) {
      actions.append(actionButton(t('action.watch'), () => {
        openPlayer({ server, rec: latestOf(server, recording), getRec: () => latestOf(server, recording),
          name: serverName(server) });
      }, { className: 'button button-primary', lead: icon('play') }));
      // Synchronous inside the click: the save dialog needs the gesture.
      actions.append(actionButton(t('action.download'), () => {
        downloadRecording({ server, rec: latestOf(server, recording), base: app.downloadBase })
          .catch((e) => console.error(e));
      }, { lead: icon('download') }));
    }
    if (tab === 'recording' || tab === 'upcoming') {
      actions.append(actionButton(t('action.extend'), (b) => act(b, server, post('extend', { seconds: 1800 }),
        'toast.extended'), { label: t('action.extend_label') }));
    }
    if (tab === 'recording') {
      actions.append(actionButton(t('action.stop'), async (b) => {
        if (await confirmed('stop')) await act(b, server, post('stop', {}), 'toast.stopped');
      }));
    } else if (tab === 'upcoming') {
      actions.append(actionButton(t('action.cancel'), async (b) => {
        if (await confirmed('cancel')) await act(b, server, post('stop', {}), 'toast.cancelled');
      }, { label: t('action.cancel_label') }));
    } else {
      actions.append(actionButton(t('action.delete'), async (b) => {
        if (await confirmed('delete')) {
          await act(b, server, () => server.api('DELETE', `/api/recordings/${id}`), 'toast.deleted');
        }
      }, { danger: true }));
    }
  }
  const el = h('article', { class: 'card recording-card', dataset: { key: `${server.id}:${recording.id}` } },
    h('div', { class: 'card-top' }, thumb,
      h('div', { class: 'card-head' }, badges, h('h3', { class: 'card-title', dir: 'auto', title, text: title }),
        h('p', { class: 'card-line', text: `${channel} · ${fmtSlot(recording.startAt, recording.endAt, server.now())}` }),
        extra ? h('p', { class: 'card-line', text: extra }) : null)),
    live,
    failure ? h('p', { class: soft ? 'notice' : 'notice notice-error', text: failure }) : null,
    actions.childElementCount ? actions : null);
  return { el, live };
}

// The figures that move while the list stays, as [class, text] lines (a
// progress bar's text is its fill); drawn again only when one of them
// changed, so a poll that brings nothing new touches no card.
function liveLines({ server, recording }) {
  const tab = tabOf(recording);
  const now = server.now();
  const lines = [];
  if (tab === 'recording') {
    const span = Math.max(1, recording.endAt - recording.startAt);
    const pct = Math.min(100, Math.max(0, ((now - recording.startAt) / span) * 100));
    const size = recording.live?.bytes ?? recording.bytes ?? 0;
    const figures = [`${t('card.size')}: ${fmtBytes(size)}`];
    if (recording.live?.kbps) figures.push(`${t('card.bitrate')}: ${fmtBitrate(recording.live.kbps)}`);
    if (recording.live?.reconnects) figures.push(`${t('card.reconnects')}: ${fmtNumber(recording.live.reconnects)}`);
    const incidents = Number(recording.live?.incidents) || (Array.isArray(recording.incidents) ? recording.incidents.length : 0);
    if (incidents) figures.push(`${t('card.incidents')}: ${fmtNumber(incidents)}`);
    lines.push(['progress', pct.toFixed(1)],
      ['card-line', t('card.recorded', fmtDuration(recording.live?.durationS ?? recording.durationS ?? 0))],
      ['card-line', t('card.ends', fmtRelative(recording.endAt, now))],
      ['card-figures', figures.join(' · ')]);
  } else if (tab === 'upcoming') {
    // Once its start has passed, a recording that is not recording waits
    // for a slot: when it should have started says nothing.
    if (!(recording.startAt <= now)) lines.push(['card-line', t('card.starts', fmtRelative(recording.startAt, now))]);
    if (recording.state === 'conflict') lines.push(['notice', t('card.conflict_hint')]);
  } else {
    const figures = [];
    if (recording.bytes > 0) figures.push(`${t('card.size')}: ${fmtBytes(recording.bytes)}`);
    if (recording.durationS > 0) figures.push(`${t('card.duration')}: ${fmtDuration(recording.durationS)}`);
    if (figures.length) lines.push(['card-figures', figures.join(' · ')]);
  }
  return lines;
}

function updateCard(card, item) {
  const lines = liveLines(item);
  const key = JSON.stringify(lines);
  if (card.liveKey === key) return;
  card.liveKey = key;
  card.live.replaceChildren(...lines.map(([cls, text]) => (cls === 'progress'
    ? h('div', { class: 'progress' }, h('span', { vars: { pct: text } }))
    : h('p', { class: cls, text }))));
}

// Time a drawing may spend building cards before it leaves the rest to the
// next frame; the browser's style and layout of them come on top.
const BUILD_MS = 5;

function renderList(items) {
  const list = app.refs.list;
  const tabItems = items.filter((it) => tabOf(it.recording) === app.tab);
  const dir = app.tab === 'finished' ? -1 : 1;
  tabItems.sort((a, b) => dir * ((a.recording.startAt || 0) - (b.recording.startAt || 0)));
  if (!tabItems.length) {
    app.cards = new Map();
    // Kept while the tab stays empty, so its button keeps the focus.
    const managed = app.servers.some((s) => s.canManage);
    const sig = `${app.tab}:${managed}`;
    if (list.firstElementChild?.dataset.empty === sig) return;
    list.replaceChildren(h('div', { class: 'empty', dataset: { empty: sig } },
      icon(app.tab === 'finished' ? 'film' : app.tab === 'upcoming' ? 'calendar' : 'tv', 'empty-icon'),
      h('p', { text: t(`empty.${app.tab}`) }),
      app.tab !== 'finished' ? h('p', { class: 'panel-note', text: t('empty.schedule_hint') }) : null,
      app.tab !== 'finished' ? scheduleButton('button button-primary') : null));
    return;
  }
  const several = shownServers().length > 1;
  const next = new Map();
  const elements = [];
  // A month of finished recordings is more cards than one frame should
  // build: the first ones (the top of the list) come now, the rest in the
  // frames after, so that no drawing holds the page for long.
  const until = performance.now() + BUILD_MS;
  let built = 0;
  let more = false;
  for (const item of tabItems) {
    const key = `${item.server.id}:${item.recording.id}`;
    let card = app.cards.get(key);
    const building = built === 0 || performance.now() < until;
    if (!card && !building) {
      more = true;
      continue;
    }
    const sig = cardSignature(item, several);
    let fresh = false;
    if (!card || card.sig !== sig) {
      if (building) {
        built++;
        fresh = true;
        card = { ...buildCard(item, several), sig };
      } else {
        more = true;
        if (!card) continue;
      }
    }
    // What a finished card shows is all in its signature: only running and
    // upcoming ones have figures and times that move.
    if (fresh || tabOf(item.recording) !== 'finished') updateCard(card, item);
    next.set(key, card);
    elements.push(card.el);
  }
  app.cards = next;
  // Only what is out of place moves: cards that stay are not taken out and
  // put back, which would have the browser style them all again.
  let at = list.firstElementChild;
  for (const el of elements) {
    if (at === el) at = at.nextElementSibling;
    else list.insertBefore(el, at);
  }
  while (at) {
    const gone = at;
    at = at.nextElementSibling;
    gone.remove();
  }
  if (more) render();
}

// A schedule button; every one of them is disabled while no server can be
// managed.
function scheduleButton(className, { fab = false } = {}) {
  const b = h('button', { type: 'button', class: `${className} schedule-button`, dataset: { schedule: '' },
    aria: fab ? { label: t('action.schedule') } : {}, on: { click: () => openSchedule() } },
  icon('plus'), fab ? null : h('span', { text: t('action.schedule') }));
  b.disabled = !app.servers.some((s) => s.canManage);
  return b;
}

// Left and right move between the tabs; on a right-to-left page the keys
// follow the reading direction.
function onTabKey(ev) {
  if (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
  const rtl = document.documentElement.dir === 'rtl';
  const step = (ev.key === 'ArrowRight') !== rtl ? 1 : -1;
  const i = TABS.indexOf(app.tab);
  ev.preventDefault();
  selectTab(TABS[(i + step + TABS.length) % TABS.length]);
  app.refs.tabs.querySelector(`[data-tab="${app.tab}"]`)?.focus();
}

export function selectTab(tab) {
  if (!TABS.includes(tab)) return;
  app.tab = tab;
  render();
}

// The dashboard's frame: header with the shown servers, the tabs and the
// list.
export function buildMain() {
  app.refs.names = h('p', { class: 'header-servers' });
  app.refs.pill = h('span', { class: 'pill status-pill' });
  app.refs.selector = h('div', { class: 'server-select' });
  app.refs.selectorSig = null;
  const settingsButton = h('button', { type: 'button', class: 'icon-button header-settings',
    aria: { label: t('header.settings') }, title: t('header.settings'), on: { click: () => openSettings() } },
  icon('settings'));
  app.refs.tabs = h('nav', { class: 'tabs', role: 'tablist', aria: { label: t('tab.label') },
    on: { keydown: onTabKey } },
  ...TABS.map((tab) => h('button', { type: 'button', role: 'tab', class: 'tab', dataset: { tab },
    on: { click: () => selectTab(tab) } })));
  app.refs.list = h('section', { class: 'recording-list' });
  app.refs.banners = h('div', { class: 'banners' });
  app.refs.bannerSig = null;
  app.refs.scheduleButtons = [scheduleButton('button button-primary toolbar-schedule'),
    scheduleButton('fab', { fab: true })];
  return h('div', { class: 'layout dashboard' },
    h('header', { class: 'header' },
      h('img', { class: 'header-logo', src: 'web/img/logo.png', alt: '', width: '36', height: '36' }),
      h('div', { class: 'header-title' }, h('h1', { class: 'product-name', text: t('app.name') }), app.refs.names),
      app.refs.selector, app.refs.pill, settingsButton),
    app.refs.banners,
    h('div', { class: 'toolbar' }, app.refs.tabs, app.refs.scheduleButtons[0]),
    app.refs.list, app.refs.scheduleButtons[1]);
}

// One entry per server with "all" first, rebuilt only when the choice or
// a server's id, name or reachability changes, so an open list stays open.
function updateSelector() {
  const el = app.refs.selector;
  const several = app.servers.length > 1;
  const sig = JSON.stringify([app.selected, several && app.servers.map((s) => [s.id, serverName(s), s.isOnline])]);
  if (sig === app.refs.selectorSig) return;
  app.refs.selectorSig = sig;
  if (!several) {
    el.replaceChildren();
    el.hidden = true;
    return;
  }
  el.hidden = false;
  const select = h('select', { class: 'input select', aria: { label: t('header.server') } },
    h('option', { value: 'all', text: t('header.all_servers') }),
    ...app.servers.map((s) => h('option', { value: s.id,
      text: s.isOnline ? serverName(s) : `${serverName(s)} — ${t('err.offline')}` })));
  select.value = app.servers.some((s) => s.id === app.selected) ? app.selected : 'all';
  select.addEventListener('change', () => {
    app.selected = select.value;
    render();
  });
  el.replaceChildren(select);
}

// One line per server that cannot be managed, rebuilt only when one of
// them changes, so a focused sign-in button stays put.
function updateBanners() {
  const blocked = app.servers.filter((s) => !s.canManage);
  const sig = JSON.stringify(blocked.map((s) => [s.id, serverName(s), s.status, s.error]));
  if (sig === app.refs.bannerSig) return;
  app.refs.bannerSig = sig;
  app.refs.banners.replaceChildren(...blocked.map((s) => {
    const name = serverName(s);
    if (s.status === 'auth' || (s.status === 'error' && s.error === 'bad_password')) {
      return h('div', { class: 'banner' }, h('span', { text: `${name} — ${t('login.subtitle')}` }),
        h('button', { type: 'button', class: 'button button-primary', text: t('login.submit'),
          on: { click: () => openLoginSheet() } }));
    }
    if (['connecting', 'offline', 'idle'].includes(s.status)) {
      return h('div', { class: 'banner' }, s.status === 'connecting' ? h('span', { class: 'spinner' }) : null,
        h('span', { text: t('conn.reconnecting', name) }));
    }
    return h('div', { class: 'banner banner-error' }, h('span', { text: `${name} — ${errText(s.error, s)}` }));
  }));
}

export function updateMain() {
  if (app.selected !== 'all' && !app.servers.some((s) => s.id === app.selected)) app.selected = 'all';
  updateBanners();
  updateSelector();
  const names = shownServers().map(serverName).join(' · ');
  if (app.refs.names.textContent !== names) app.refs.names.textContent = names;
  const online = app.servers.some((s) => s.isOnline);
  if (app.refs.pill.dataset.online !== String(online)) {
    app.refs.pill.dataset.online = String(online);
    app.refs.pill.replaceChildren(h('span', { class: `dot ${online ? 'dot-ok' : 'dot-bad'}` }),
      t(online ? (app.mode === 'remote' ? 'relay.via' : 'relay.local') : 'relay.offline'));
  }
  const manageable = app.servers.some((s) => s.canManage);
  for (const b of app.refs.scheduleButtons) b.disabled = !manageable;
  const items = collectItems();
  const counts = Object.fromEntries(TABS.map((tab) => [tab, items.filter((it) => tabOf(it.recording) === tab).length]));
  for (const b of app.refs.tabs.children) {
    const tab = b.dataset.tab;
    const selected = tab === app.tab;
    b.setAttribute('aria-selected', String(selected));
    b.tabIndex = selected ? 0 : -1;
    const count = fmtNumber(counts[tab]);
    if (b.dataset.count === count) continue;
    b.dataset.count = count;
    b.replaceChildren(t(`tab.${tab}`), ' ',
      h('span', { class: tab === 'recording' && counts[tab] > 0 ? 'count count-live' : 'count', text: count }));
  }
  renderList(items);
}

export const SEARCH_DELAY_MS = 250;
export const SEARCH_MIN = 2;
export const CHANNELS_MAX = 200;
export const TITLE_MAX = 200;
export const MAX_MANUAL_S = 86400;

// Unix seconds as the value of a local date-and-time field, to the minute.
export function toLocalInput(unix) {
  const d = new Date(unix * 1000);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

// The field's value back to Unix seconds; NaN when it does not parse.
export function fromLocalInput(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(String(value ?? ''));
  if (!m) return NaN;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]);
  return Number.isNaN(d.getTime()) ? NaN : Math.floor(d.getTime() / 1000);
}

// Why a manual window is refused, or '' when it may be sent.
export function manualWindowError(start, end, now) {
  if (!Number.isFinite(start) || !Number.isFinite(end) || end <= start || end <= now
      || end - start > MAX_MANUAL_S) return 'schedule.err_times';
  return '';
}

function logo(url, name) {
  const el = h('span', { class: 'thumb thumb-small', aria: { hidden: 'true' } }, h('span', { text: initials(name) }));
  if (webImage(url)) {
    const img = h('img', { src: url, alt: '', loading: 'lazy', referrerpolicy: 'no-referrer' });
    img.addEventListener('error', () => img.remove());
    el.append(img);
  }
  return el;
}

// The schedule sheet: a programme of the guide or a channel found by one
// search field, or a manual window on a chosen channel.
export function openSchedule() {
  const managed = app.servers.filter((s) => s.canManage);
  if (!managed.length) return null;
  const st = {
    server: managed.find((s) => s.id === app.selected) || managed[0],
    seq: 0, timer: null, programme: null, channel: null,
  };
  const sheet = openSheet({ title: t('schedule.title'), className: 'schedule-sheet',
    onClose: () => clearTimeout(st.timer) });
  const error = h('p', { class: 'notice notice-error', role: 'alert', hidden: true });
  const showError = (text) => {
    error.textContent = text;
    error.hidden = !text;
  };

  let serverRow = null;
  if (managed.length > 1) {
    const select = h('select', { class: 'input select', id: 'schedule-server' },
      ...managed.map((s) => h('option', { value: s.id, text: serverName(s) })));
    select.value = st.server.id;
    select.addEventListener('change', () => {
      st.server = managed.find((s) => s.id === select.value) || st.server;
      choose(null, null);
      search(true);
    });
    serverRow = h('div', { class: 'field' },
      h('label', { class: 'field-label', for: 'schedule-server', text: t('schedule.server') }), select);
  }

  const query = h('input', { type: 'search', class: 'input', id: 'schedule-query', autocomplete: 'off',
    placeholder: t('schedule.search'), aria: { label: t('schedule.search') } });
  query.dataset.autofocus = '';
  const hint = h('p', { class: 'field-hint search-hint', role: 'status', text: t('schedule.search_hint') });
  const results = h('div', { class: 'search-results' });
  const searchBox = h('div', { class: 'search-box' }, query, hint, results);
  const choice = h('div', { class: 'schedule-choice', hidden: true });

  const { start: s0, end: e0 } = manualDefaults(st.server.now());
  const start = h('input', { type: 'datetime-local', class: 'input', id: 'schedule-start', step: '60',
    value: toLocalInput(s0) });
  const end = h('input', { type: 'datetime-local', class: 'input', id: 'schedule-end', step: '60',
    value: toLocalInput(e0) });
  let prevStart = s0;
  const duration = h('p', { class: 'field-hint schedule-duration' });
  const showDuration = () => {
    const a = fromLocalInput(start.value);
    const b = fromLocalInput(end.value);
    duration.textContent = b > a ? t('schedule.duration', fmtDuration(b - a)) : '';
    duration.hidden = !(b > a);
  };
  start.addEventListener('change', () => {
    const moved = fromLocalInput(start.value);
    const oldEnd = fromLocalInput(end.value);
    if (Number.isFinite(moved) && Number.isFinite(prevStart) && Number.isFinite(oldEnd)) {
      const next = endAfterStartMoved(prevStart, oldEnd, moved);
      if (next !== oldEnd) end.value = toLocalInput(next);
    }
    if (Number.isFinite(moved)) prevStart = moved;
    showDuration();
  });
  end.addEventListener('change', showDuration);
  showDuration();
  const title = h('input', { type: 'text', class: 'input', id: 'schedule-name', maxlength: String(TITLE_MAX),
    aria: { describedby: 'schedule-name-hint' } });
  const manual = h('div', { class: 'schedule-manual' },
    h('div', { class: 'form-row' },
      h('div', { class: 'field' }, h('label', { class: 'field-label', for: 'schedule-start', text: t('schedule.start') }), start),
      h('div', { class: 'field' }, h('label', { class: 'field-label', for: 'schedule-end', text: t('schedule.end') }), end)),
    duration,
    h('div', { class: 'field' }, h('label', { class: 'field-label', for: 'schedule-name', text: t('schedule.name') }), title,
      h('p', { class: 'field-hint', id: 'schedule-name-hint', text: t('schedule.name_hint') })));
  const follows = h('p', { class: 'notice', text: t('schedule.follows_guide'), hidden: true });

  function choose(programme, channel) {
    st.programme = programme;
    st.channel = channel;
    showError('');
    if (!channel) {
      choice.hidden = true;
      choice.replaceChildren();
      searchBox.hidden = false;
      manual.hidden = false;
      follows.hidden = true;
      title.placeholder = '';
      return;
    }
    const change = h('button', { type: 'button', class: 'button', text: t('schedule.change_channel'),
      on: { click: () => { choose(null, null); query.focus(); } } });
    const lines = programme
      ? [h('strong', { text: programme.title || channel.name }),
        h('span', { class: 'card-line', text: `${fmtSlot(programme.start, programme.stop, st.server.now())} · ${channel.name}` })]
      : [h('strong', { text: channel.name }), channel.group ? h('span', { class: 'card-line', text: channel.group }) : null];
    choice.replaceChildren(logo(programme?.icon || channel.logo, channel.name),
      h('div', { class: 'result-text' }, ...lines), change);
    choice.hidden = false;
    searchBox.hidden = true;
    manual.hidden = !!programme;
    follows.hidden = !programme;
    if (!programme && !title.value) title.placeholder = channel.name;
  }

  const resultButton = (lead, lines, onPick) => h('button', { type: 'button', class: 'result', on: { click: onPick } },
    lead, h('span', { class: 'result-text' }, ...lines));

  function showResults(programmes, channels) {
    const both = programmes.length > 0 && channels.length > 0;
    const groups = [];
    if (programmes.length) {
      groups.push(both ? h('h3', { class: 'result-group', text: t('schedule.programmes') }) : null,
        ...programmes.map((p) => {
          const ch = p.channel && typeof p.channel === 'object' ? p.channel : { key: '', name: '' };
          const extra = [p.episodeNum, p.subTitle].filter((x) => x).join(' · ');
          return resultButton(logo(ch.logo, ch.name), [h('strong', { text: p.title || ch.name }),
            extra ? h('span', { class: 'card-line', text: extra }) : null,
            h('span', { class: 'card-line', text: `${fmtSlot(p.start, p.stop, st.server.now())} · ${ch.name}` })],
          () => choose(p, ch));
        }));
    }
    if (channels.length) {
      groups.push(both ? h('h3', { class: 'result-group', text: t('schedule.channels') }) : null,
        ...channels.map((c) => resultButton(logo(c.logo, c.name), [h('strong', { text: c.name || c.key }),
          c.group ? h('span', { class: 'card-line', text: c.group }) : null], () => choose(null, c))));
    }
    results.replaceChildren(...groups.filter((g) => g));
  }

  // Both searches at once; the answers of a search that a newer one
  // replaced are dropped.
  async function search(now = false) {
    clearTimeout(st.timer);
    const text = query.value.trim();
    if (!now) {
      st.timer = setTimeout(() => search(true), SEARCH_DELAY_MS);
      return;
    }
    const seq = ++st.seq;
    if (Array.from(text).length < SEARCH_MIN) {
      hint.textContent = t('schedule.search_hint');
      results.replaceChildren();
      return;
    }
    hint.textContent = t('schedule.searching');
    const server = st.server;
    const q = encodeURIComponent(text);
    const [programmes, channels] = await Promise.allSettled([
      server.api('GET', `/api/programmes?q=${q}`), server.api('GET', `/api/channels?q=${q}`)]);
    if (seq !== st.seq) return;
    if (programmes.status === 'rejected' && channels.status === 'rejected') {
      hint.textContent = errText(channels.reason?.code, server);
      results.replaceChildren();
      return;
    }
    const list = (r, key) => (r.status === 'fulfilled' && Array.isArray(r.value?.[key]) ? r.value[key] : [])
      .filter((x) => x && typeof x === 'object');
    const ps = list(programmes, 'programmes');
    const cs = list(channels, 'channels').slice(0, CHANNELS_MAX);
    hint.textContent = ps.length || cs.length ? '' : t('schedule.no_results');
    showResults(ps, cs);
  }
  query.addEventListener('input', () => search());

  const submit = h('button', { type: 'submit', class: 'button button-primary', text: t('schedule.submit') });
  const form = h('form', { class: 'form', novalidate: true },
    serverRow, h('div', { class: 'field' }, h('span', { class: 'field-label', text: t('schedule.pick') }), searchBox, choice),
    follows, manual, error, submit);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const server = st.server;
    const now = server.now();
    let body;
    if (!st.channel) return showError(t('schedule.err_channel'));
    if (st.programme) {
      const p = st.programme;
      if (!(p.stop > now)) return showError(t('schedule.err_over'));
      body = { channelKey: st.channel.key, epgId: p.epgId, progStart: p.start, progStop: p.stop, title: p.title };
    } else {
      const a = fromLocalInput(start.value);
      const b = fromLocalInput(end.value);
      const refused = manualWindowError(a, b, now);
      if (refused) return showError(t(refused));
      body = { channelKey: st.channel.key, startAt: a, endAt: b, title: title.value.trim() };
    }
    showError('');
    try {
      const rec = await busy(submit, () => server.api('POST', '/api/recordings', body));
      toast(t('toast.scheduled'));
      sheet.close();
      selectTab(rec?.state === 'recording' || (rec?.startAt ?? Infinity) <= server.now() ? 'recording' : 'upcoming');
      await server.refresh().catch(() => {});
      render();
    } catch (e) {
      showError(errText(e?.code, server));
    }
    return undefined;
  });
  sheet.body.append(form);
  setTimeout(() => query.focus(), 50);
  return sheet;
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
