// The recording player: mpegts.js turns the recording's MPEG-TS into
// fragments for the browser's media source extensions, reading it through a
// loader of ours that asks the media route for byte ranges over the page's
// tunnel. A recording still being written has no length, so positions map
// to bytes in proportion to the duration the server reports; MPEG-TS is
// close to constant bit rate, and a seek outside what is buffered costs one
// new request at the computed byte. Everything runs on the page's thread.

import { t, fmtClock } from './i18n.js';
import { h, icon } from './ui.js';
import { mediaPath } from './download.js';

export const TS_PACKET = 188;
export const SLIDER_MAX = 1000;
export const TICK_MS = 250;
export const BACK_S = 10;
export const FORWARD_S = 30;

let mpegtsLoad = null;

// The library, loaded once for every player; a failed load is forgotten so
// that the next player tries again.
export function loadMpegts() {
  if (globalThis.mpegts) return Promise.resolve(globalThis.mpegts);
  if (mpegtsLoad) return mpegtsLoad;
  mpegtsLoad = new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = new URL('vendor/mpegts.min.js', import.meta.url).href;
    script.onload = () => (globalThis.mpegts ? resolve(globalThis.mpegts) : reject(new Error('mpegts missing')));
    script.onerror = () => reject(new Error('mpegts did not load'));
    document.head.append(script);
  }).catch((e) => {
    mpegtsLoad = null;
    throw e;
  });
  return mpegtsLoad;
}

export function durationOf(rec, nowS) {
  if (!rec) return 1;
  if (rec.state === 'recording') {
    const live = Number(rec.live?.durationS) || Number(rec.durationS);
    if (live) return Math.max(1, live);
    const from = Number(rec.startedAt) || Number(rec.startAt) || nowS;
    return Math.max(1, nowS - from);
  }
  const d = Number(rec.durationS) || (Number(rec.endAt) - Number(rec.startAt)) || 1;
  return Math.max(1, d);
}

export const bytesOf = (rec) => Number(rec?.live?.bytes) || Number(rec?.bytes) || 0;

// The byte a load for position at starts from: proportional, aligned down
// to a packet so that the demuxer finds its sync byte at once.
export function offsetFor(at, duration, bytes) {
  if (!(at > 1 && duration > 0 && bytes > 0)) return 0;
  return Math.floor((at / duration) * bytes / TS_PACKET) * TS_PACKET;
}

// A loader class for one load starting at offset. The library may abort
// it and open it again at a later range (lazy loading, seeks inside the
// load); every range counts from the load's offset.
export function makeTunnelLoader(lib, getTunnel, path, offset) {
  const { BaseLoader, LoaderStatus, LoaderErrors } = lib;
  // A reply that ends early is reported as one the library must not mend:
  // it would reopen the range by itself, and a cut-off file or a closed
  // tunnel would only fail again behind the user's back.
  const CUT_SHORT = LoaderErrors.UNRECOVERABLE_EARLY_EOF;
  return class TunnelLoader extends BaseLoader {
    constructor() {
      super('luram-tunnel-loader');
      this._needStash = true;
      this._range = null;
      this._received = 0;
      this._length = null;
      this._res = null;
      this._reader = null;
      this._aborted = false;
      // Each open and abort starts a new generation: a reply or a read of an
      // earlier one is dropped, even when the library opened again since.
      this._gen = 0;
    }

    static isSupported() {
      return true;
    }

    open(dataSource, range) {
      this._range = range || { from: 0, to: -1 };
      this._received = 0;
      this._length = null;
      this._aborted = false;
      this._res = null;
      this._reader = null;
      const gen = ++this._gen;
      const tunnel = getTunnel();
      if (!tunnel) {
        this._status = LoaderStatus.kError;
        this._onError?.(LoaderErrors.EXCEPTION, { code: -1, msg: 'offline' });
        return;
      }
      const from = offset + this._range.from;
      const to = this._range.to !== undefined && this._range.to !== -1 ? String(offset + this._range.to) : '';
      this._status = LoaderStatus.kConnecting;
      this._run(tunnel, `bytes=${from}-${to}`, gen);
    }

    async _run(tunnel, rangeHeader, gen) {
      const stale = () => this._gen !== gen;
      let res;
      try {
        res = await tunnel.request('GET', path, { headers: { range: rangeHeader } });
      } catch (e) {
        if (stale()) return;
        return this._fail(LoaderErrors.EXCEPTION, -1, e?.code || e?.message || 'offline');
      }
      if (stale()) {
        res.cancel();
        return;
      }
      this._res = res;
      if (!res.ok) {
        res.cancel();
        return this._fail(LoaderErrors.HTTP_STATUS_CODE_INVALID, res.status, `HTTP ${res.status}`);
      }
      const length = res.header('content-length');
      if (length !== null && length !== '') {
        this._length = Number(length);
        if (this._length !== 0) this._onContentLengthKnown?.(this._length);
      }
      this._status = LoaderStatus.kBuffering;
      const reader = res.stream().getReader();
      this._reader = reader;
      for (;;) {
        let step;
        try {
          step = await reader.read();
        } catch (e) {
          if (stale()) return;
          return this._fail(CUT_SHORT, -1, e?.code || 'stream error');
        }
        if (stale()) {
          reader.cancel().catch(() => {});
          return;
        }
        if (step.done) break;
        const v = step.value;
        // The library keeps the buffer: hand it one that holds only these bytes.
        const buf = v.byteOffset === 0 && v.byteLength === v.buffer.byteLength ? v.buffer : v.slice().buffer;
        const at = this._range.from + this._received;
        this._received += v.byteLength;
        this._onDataArrival?.(buf, at, this._received);
      }
      if (stale()) return;
      if (this._length && this._received < this._length) {
        return this._fail(CUT_SHORT, -1, 'early EOF');
      }
      this._status = LoaderStatus.kComplete;
      this._onComplete?.(this._range.from, this._range.from + this._received - 1);
    }

    _fail(type, code, msg) {
      if (this._aborted) return;
      this._status = LoaderStatus.kError;
      this._onError?.(type, { code, msg });
    }

    abort() {
      this._gen++;
      this._aborted = true;
      this._status = LoaderStatus.kComplete;
      if (this._reader) this._reader.cancel().catch(() => {});
      else this._res?.cancel();
      this._reader = null;
    }

    destroy() {
      if (this.isWorking()) this.abort();
      super.destroy();
    }
  };
}

const MPEGTS_OPTIONS = {
  enableWorker: false,
  enableStashBuffer: true,
  lazyLoad: true,
  lazyLoadMaxDuration: 120,
  lazyLoadRecoverDuration: 30,
  autoCleanupSourceBuffer: true,
  autoCleanupMaxBackwardDuration: 120,
  autoCleanupMinBackwardDuration: 60,
  seekType: 'range',
};

// name: the server's name, for the word shown while its tunnel is gone.
export function openPlayer({ server, rec, getRec, name }) {
  const latest = () => getRec?.() || rec;
  const nowS = () => server?.now?.() ?? Date.now() / 1000;
  const duration = () => durationOf(latest(), nowS());
  // failure: the reason the current load stopped, shown until the next load.
  // lost: the tunnel went away during playback; resumeAt: where to go on
  // once it is back.
  const st = { lib: null, player: null, base: 0, firstTime: null, dragging: false, closed: false, tick: null,
    failure: null, lost: false, resumeAt: 0 };
  const tunnelOpen = () => !!server?.tunnel?.isOpen;
  const serverName = name || server?.state?.server?.name || '';

  const video = h('video', { class: 'player-video', playsInline: true, preload: 'auto', disableRemotePlayback: true });
  const overlay = h('div', { class: 'player-overlay' });
  const stage = h('div', { class: 'player-stage' }, video, overlay);
  const chip = h('span', { class: 'chip player-chip', hidden: true }, h('span', { class: 'rec-dot' }), t('player.growing'));
  const slider = h('input', { class: 'player-seek', type: 'range', min: 0, max: SLIDER_MAX, step: 1, value: 0,
    aria: { label: t('player.seek') } });
  const btn = (name, label, fn) => h('button', { type: 'button', class: 'player-btn', aria: { label }, title: label,
    on: { click: fn } }, icon(name));
  const playBtn = btn('play', t('player.play'), () => togglePlay());
  const muteBtn = btn('volume', t('player.mute'), () => { video.muted = !video.muted; });
  const clock = h('span', { class: 'player-clock' });
  const title = rec.title || rec.channelName || '';
  const closeBtn = btn('close', t('common.close'), () => close());
  const dialog = h('dialog', { class: 'player', aria: { label: title } },
    h('div', { class: 'player-top' },
      h('div', { class: 'player-titles' }, h('div', { class: 'player-title', text: title }),
        h('div', { class: 'player-channel', text: rec.channelName || '' })),
      chip, closeBtn),
    stage,
    h('div', { class: 'player-controls' }, slider,
      h('div', { class: 'player-row' }, playBtn,
        btn('back', t('player.back10'), () => seekTo(position() - BACK_S)),
        btn('fwd', t('player.fwd30'), () => seekTo(position() + FORWARD_S)),
        clock, muteBtn, btn('fullscreen', t('player.fullscreen'), () => toggleFullscreen())),
      h('div', { class: 'player-note', text: t('player.audio_note') })));

  const showSpinner = (text) => {
    overlay.replaceChildren(h('div', { class: 'spinner' }), ...(text ? [h('div', { class: 'player-msg', text })] : []));
    overlay.hidden = false;
  };
  const showMessage = (text) => {
    overlay.replaceChildren(h('div', { class: 'player-msg', text }));
    overlay.hidden = false;
  };
  const hideOverlay = () => { overlay.hidden = true; };

  function position() {
    if (st.firstTime === null) return st.base;
    return Math.max(0, st.base + video.currentTime - st.firstTime);
  }

  function destroyPlayer() {
    const p = st.player;
    st.player = null;
    if (!p) return;
    for (const step of ['pause', 'unload', 'detachMediaElement', 'destroy']) {
      try { p[step](); } catch { /* each step on its own */ }
    }
  }

  function start(at) {
    destroyPlayer();
    const offset = offsetFor(at, duration(), bytesOf(latest()));
    st.base = offset > 0 ? at : 0;
    st.firstTime = null;
    st.failure = null;
    showSpinner(t('player.loading'));
    const path = mediaPath(rec.id);
    const loader = makeTunnelLoader(st.lib, () => (server?.tunnel?.isOpen ? server.tunnel : null), path, offset);
    const p = st.lib.createPlayer({ type: 'mpegts', isLive: false, url: `luram-tunnel://${rec.id}` },
      { ...MPEGTS_OPTIONS, customLoader: loader });
    st.player = p;
    p.on(st.lib.Events.ERROR, (type, detail, info) => {
      if (st.player !== p) return;
      // A load cut by the lost tunnel is not the recording's failure.
      if (!tunnelOpen()) {
        connectionLost();
        return;
      }
      st.failure = t('player.error', info?.msg || info?.code || detail || type || '');
      showMessage(st.failure);
    });
    p.attachMediaElement(video);
    p.load();
    Promise.resolve(p.play()).catch(() => updateButtons());
  }

  function seekTo(target) {
    const d = duration();
    const T = Math.min(Math.max(0, target), Math.max(0, d - 1));
    if (st.firstTime !== null) {
      const vt = T - st.base + st.firstTime;
      if (vt >= 0) {
        for (let i = 0; i < video.buffered.length; i++) {
          if (vt >= video.buffered.start(i) && vt <= video.buffered.end(i) - 0.5) {
            video.currentTime = vt;
            return;
          }
        }
      }
    }
    start(T);
  }

  function togglePlay() {
    if (video.paused) Promise.resolve(video.play()).catch(() => updateButtons());
    else video.pause();
  }

  function toggleFullscreen() {
    if (document.fullscreenElement) document.exitFullscreen?.().catch(() => {});
    else if (stage.requestFullscreen) stage.requestFullscreen().catch(() => {});
    else video.webkitEnterFullscreen?.();
  }

  function updateButtons() {
    const playing = !video.paused;
    playBtn.replaceChildren(icon(playing ? 'pause' : 'play'));
    playBtn.setAttribute('aria-label', t(playing ? 'player.pause' : 'player.play'));
    muteBtn.setAttribute('aria-label', t(video.muted ? 'player.unmute' : 'player.mute'));
    muteBtn.replaceChildren(icon(video.muted ? 'mute' : 'volume'));
  }

  // The tunnel is gone: say so as the dashboard does, and stop here rather
  // than play on what was buffered as if nothing happened.
  function connectionLost() {
    if (st.lost) return;
    st.lost = true;
    st.resumeAt = position();
    destroyPlayer();
    updateButtons();
    showSpinner(t('conn.reconnecting', serverName));
  }

  // Back: a new load where it stopped, through the new tunnel.
  function connectionBack() {
    st.lost = false;
    start(st.resumeAt);
  }

  function tick() {
    if (st.lib && !st.closed) {
      if (!tunnelOpen()) connectionLost();
      else if (st.lost && server.isOnline !== false) connectionBack();
    }
    if (st.lost) return;
    const d = duration();
    const pos = Math.min(position(), d);
    chip.hidden = latest()?.state !== 'recording';
    if (!st.dragging) {
      slider.value = String(Math.round((pos / d) * SLIDER_MAX));
      slider.style.setProperty('--pct', `${((pos / d) * 100).toFixed(2)}%`);
      clock.textContent = `${fmtClock(pos)} / ${fmtClock(d)}`;
    }
    const b = video.buffered;
    const bufEnd = st.firstTime !== null && b.length ? st.base + (b.end(b.length - 1) - st.firstTime) : pos;
    slider.style.setProperty('--buf', `${Math.min(100, (bufEnd / d) * 100).toFixed(2)}%`);
    slider.setAttribute('aria-valuetext', clock.textContent);
  }

  video.addEventListener('loadeddata', () => {
    st.firstTime = video.buffered.length ? video.buffered.start(0) : video.currentTime;
  });
  video.addEventListener('timeupdate', () => {
    if (st.firstTime === null && video.buffered.length) st.firstTime = video.buffered.start(0);
  });
  for (const ev of ['play', 'pause', 'volumechange']) video.addEventListener(ev, updateButtons);
  // After a failed load what arrived still plays, and the video waits once
  // it runs out: for good, so the reason stays instead of a spinner.
  video.addEventListener('waiting', () => (st.failure ? showMessage(st.failure) : showSpinner()));
  video.addEventListener('playing', () => { if (!st.failure) hideOverlay(); });
  video.addEventListener('canplay', () => { if (!video.paused && !st.failure) hideOverlay(); });
  video.addEventListener('click', togglePlay);
  slider.addEventListener('input', () => {
    st.dragging = true;
    clock.textContent = `${fmtClock((slider.value / SLIDER_MAX) * duration())} / ${fmtClock(duration())}`;
  });
  slider.addEventListener('change', () => {
    st.dragging = false;
    seekTo((slider.value / SLIDER_MAX) * duration());
  });
  dialog.addEventListener('keydown', (e) => {
    if (e.target === slider) return;
    const k = e.key;
    const onButton = e.target instanceof HTMLButtonElement;
    if ((k === ' ' || k === 'k') && !onButton) togglePlay();
    else if (k === 'ArrowLeft' || k === 'j') seekTo(position() - BACK_S);
    else if (k === 'ArrowRight' || k === 'l') seekTo(position() + FORWARD_S);
    else if (k === 'm') video.muted = !video.muted;
    else if (k === 'f') toggleFullscreen();
    else return;
    e.preventDefault();
  });
  dialog.addEventListener('cancel', (e) => {
    e.preventDefault();
    close();
  });

  function close() {
    if (st.closed) return;
    st.closed = true;
    clearInterval(st.tick);
    destroyPlayer();
    video.removeAttribute('src');
    try { video.load(); } catch { /* nothing to unload */ }
    if (document.fullscreenElement) document.exitFullscreen?.().catch(() => {});
    dialog.remove();
  }

  document.body.append(dialog);
  dialog.showModal?.();
  updateButtons();
  st.tick = setInterval(tick, TICK_MS);
  tick();
  showSpinner(t('player.loading'));
  loadMpegts().then((lib) => {
    if (st.closed) return;
    const f = lib.getFeatureList?.() || {};
    if (!f.msePlayback && !lib.isSupported?.()) return showMessage(t('player.unsupported'));
    st.lib = lib;
    try {
      lib.LoggingControl.enableVerbose = false;
      lib.LoggingControl.enableDebug = false;
      lib.LoggingControl.enableInfo = false;
    } catch { /* logging stays as it is */ }
    start(0);
  }, () => {
    if (!st.closed) showMessage(t('player.unsupported'));
  });
  return { close };
}
