// The dashboard, the page's "main" screen: the recordings of the page's
// servers in three tabs with their live figures and actions. The page
// application draws it through buildMain and updateMain; its buttons open
// the schedule and settings sheets, which live in modules of their own.
import { fmtBitrate, fmtBytes, fmtDuration, fmtNumber, fmtRelative, fmtSlot, has, t } from './i18n.js';
import { busy, confirmDialog, h, icon, initials, toast, webImage } from './ui.js';
import { openPlayer } from './player.js';
import { downloadRecording } from './download.js';
import { TABS, app, errText, render, selectTab, serverName } from './state.js';
import { openLoginSheet } from './session.js';
import { openSchedule } from './schedule.js';
import { openSettings } from './settings.js';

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

export function tabOf(recording) {
  if (recording.state === 'recording') return 'recording';
  if (recording.state === 'scheduled' || recording.state === 'conflict') return 'upcoming';
  return 'finished';
}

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
