// The schedule sheet: a programme of the guide or a channel found by one
// search field, or a manual window on a chosen channel, recorded on one of
// the servers the page manages.
import { fmtDuration, fmtSlot, pad2, t } from './i18n.js';
import { busy, h, initials, openSheet, toast, webImage } from './ui.js';
import { app, errText, render, selectTab, serverName } from './state.js';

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
