// The page's small DOM toolkit: element building, icons, toasts, sheets,
// confirmation dialogs, password fields and busy buttons. Every text that
// passes through here lands as text, never as markup, and nothing sets an
// inline style: the page's policy forbids both, and server texts (titles,
// names, error details) may hold anything.

import { t } from './i18n.js';

const SVG = 'http://www.w3.org/2000/svg';
let sequence = 0;
const nextId = (prefix) => `${prefix}-${++sequence}`;

function setEach(entries, fn) {
  for (const [k, v] of Object.entries(entries || {})) {
    if (v !== null && v !== undefined && v !== false) fn(k, v);
  }
}

// An element: props "class", "text", "on" (listeners), "dataset", "aria"
// ("aria-" attributes), "vars" (CSS custom properties); a prop the element
// has as a property takes a value that is not text as that property; any
// other prop is an attribute (true gives an empty one). Null and false props
// are left out.
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  setEach(props, (k, v) => {
    switch (k) {
      case 'class':
        el.className = String(v);
        break;
      case 'text':
        el.textContent = String(v);
        break;
      case 'on':
        setEach(v, (event, fn) => el.addEventListener(event, fn));
        break;
      case 'dataset':
        setEach(v, (name, value) => { el.dataset[name] = String(value); });
        break;
      case 'aria':
        setEach(v, (name, value) => el.setAttribute(`aria-${name}`, String(value)));
        break;
      case 'vars':
        setEach(v, (name, value) => el.style.setProperty(name.startsWith('--') ? name : `--${name}`, String(value)));
        break;
      default:
        if (k in el && typeof v !== 'string') el[k] = v;
        else el.setAttribute(k, v === true ? '' : String(v));
    }
  });
  append(el, children);
  return el;
}

// Appends children, flattened; null, undefined and false are skipped, and
// whatever is not a node becomes text.
export function append(el, children) {
  const list = Array.isArray(children) ? children : [children];
  for (const c of list.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

// Icons on a 24-unit grid, drawn as strokes.
const ICONS = {
  close: [['path', { d: 'M6 6l12 12M18 6L6 18' }]],
  plus: [['path', { d: 'M12 5v14M5 12h14' }]],
  // Sliders: a round centre with rays reads as a brightness switch.
  settings: [
    ['path', { d: 'M4 6h9M17 6h3M4 12h3M11 12h9M4 18h11M19 18h1' }],
    ['circle', { cx: 15, cy: 6, r: 2 }],
    ['circle', { cx: 9, cy: 12, r: 2 }],
    ['circle', { cx: 17, cy: 18, r: 2 }],
  ],
  play: [['path', { d: 'M7 4.5v15l12-7.5z' }]],
  pause: [['path', { d: 'M8 5v14M16 5v14' }]],
  stop: [['rect', { x: 6, y: 6, width: 12, height: 12, rx: 1.5 }]],
  download: [['path', { d: 'M12 4v11M7 10l5 5 5-5M5 20h14' }]],
  trash: [['path', { d: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6' }]],
  clock: [['circle', { cx: 12, cy: 12, r: 9 }], ['path', { d: 'M12 7v5l3 2' }]],
  back: [['path', { d: 'M4 12a8 8 0 1 0 2.3-5.7M4 4v4h4' }], ['path', { d: 'M10.5 10v5M13 10h2v5h-2z' }]],
  fwd: [['path', { d: 'M20 12a8 8 0 1 1-2.3-5.7M20 4v4h-4' }], ['path', { d: 'M9 10h2v5M13 10h2v5h-2z' }]],
  volume: [['path', { d: 'M4 9v6h4l5 4V5L8 9zM16.5 8.5a5 5 0 0 1 0 7M19 6a8.5 8.5 0 0 1 0 12' }]],
  mute: [['path', { d: 'M4 9v6h4l5 4V5L8 9zM17 9l5 6M22 9l-5 6' }]],
  fullscreen: [['path', { d: 'M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5' }]],
  alert: [['path', { d: 'M12 3l10 18H2zM12 10v5M12 18v.01' }]],
  info: [['circle', { cx: 12, cy: 12, r: 9 }], ['path', { d: 'M12 11v6M12 7.5v.01' }]],
  check: [['path', { d: 'M5 12.5l4.5 4.5L19 7' }]],
  lock: [['rect', { x: 5, y: 11, width: 14, height: 10, rx: 2 }], ['path', { d: 'M8 11V8a4 4 0 0 1 8 0v3' }]],
  server: [
    ['rect', { x: 3, y: 4, width: 18, height: 7, rx: 2 }],
    ['rect', { x: 3, y: 13, width: 18, height: 7, rx: 2 }],
    ['path', { d: 'M7 7.5v.01M7 16.5v.01' }],
  ],
  film: [['rect', { x: 3, y: 4, width: 18, height: 16, rx: 2 }], ['path', { d: 'M7 4v16M17 4v16M3 9h4M3 15h4M17 9h4M17 15h4' }]],
  search: [['circle', { cx: 11, cy: 11, r: 6.5 }], ['path', { d: 'M16 16l4.5 4.5' }]],
  link: [['path', { d: 'M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1' }]],
  shield: [['path', { d: 'M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6zM9 12l2 2 4-4' }]],
  calendar: [['rect', { x: 3, y: 5, width: 18, height: 16, rx: 2 }], ['path', { d: 'M3 10h18M8 3v4M16 3v4' }]],
  signout: [['path', { d: 'M10 4H5v16h5M15 8l4 4-4 4M19 12H9' }]],
  refresh: [['path', { d: 'M20 11a8 8 0 0 0-14.3-4.5L4 8M4 4v4h4M4 13a8 8 0 0 0 14.3 4.5L20 16M20 20v-4h-4' }]],
  wifi: [['path', { d: 'M2 9a15 15 0 0 1 20 0M5 12.5a10 10 0 0 1 14 0M8.5 16a5 5 0 0 1 7 0M12 19.5v.01' }]],
  tv: [['rect', { x: 2, y: 6, width: 20, height: 13, rx: 2 }], ['path', { d: 'M8 2l4 4 4-4M8 22h8' }]],
};

// A 24 × 24 stroked icon, hidden from assistive technology; a name outside
// the table gives an empty image.
export function icon(name, cls) {
  const svg = document.createElementNS(SVG, 'svg');
  const attrs = {
    viewBox: '0 0 24 24', width: 24, height: 24, fill: 'none', stroke: 'currentColor',
    'stroke-width': 2, 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
    'aria-hidden': 'true', focusable: 'false', class: cls ? `icon ${cls}` : 'icon',
  };
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, String(v));
  for (const [tag, shape] of (Object.hasOwn(ICONS, name) ? ICONS[name] : [])) {
    const part = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(shape)) part.setAttribute(k, String(v));
    svg.append(part);
  }
  return svg;
}

function toastHost() {
  let host = document.getElementById('toasts');
  if (!host) {
    host = h('div', { id: 'toasts', class: 'toasts' });
    document.body.append(host);
  }
  return host;
}

// Shows a message (text or a node) for timeout ms (4200 unless given; 0
// keeps it until dismissed). Returns the toast's element.
export function toast(message, { error = false, timeout = 4200 } = {}) {
  const el = h('div', { class: error ? 'toast toast-error' : 'toast', role: error ? 'alert' : 'status' },
    icon(error ? 'alert' : 'check', 'toast-icon'),
    h('div', { class: 'toast-body' }, message));
  toastHost().append(el);
  if (timeout > 0) setTimeout(() => dismissToast(el), timeout);
  return el;
}

// Lets the toast leave, then removes it.
export function dismissToast(el) {
  if (!el || el.classList.contains('leaving')) return;
  el.classList.add('leaving');
  setTimeout(() => el.remove(), 260);
}

// A toast that stays: its caller updates the content it handed in and
// dismisses it.
export function stickyToast(content) {
  return toast(content, { timeout: 0 });
}

// A modal sheet. Escape, the close button and a click on the backdrop close
// it; `closed` resolves once it closed and onClose ran, and the element is
// then gone.
export function openSheet({ title = '', size, className, onClose } = {}) {
  const titleId = nextId('sheet-title');
  const body = h('div', { class: 'sheet-body' });
  const foot = h('div', { class: 'sheet-foot' });
  const closeButton = h('button', { type: 'button', class: 'icon-button sheet-close', aria: { label: t('common.close') } },
    icon('close'));
  const classes = ['sheet', size ? `sheet-${size}` : null, className].filter(Boolean).join(' ');
  const dialog = h('dialog', { class: classes, aria: { labelledby: titleId } },
    h('div', { class: 'sheet-card' },
      h('header', { class: 'sheet-head' }, h('h2', { class: 'sheet-title', id: titleId, text: title }), closeButton),
      body, foot));
  let resolveClosed;
  const closed = new Promise((resolve) => { resolveClosed = resolve; });
  let finished = false;
  const finish = () => {
    if (finished) return;
    finished = true;
    try {
      if (onClose) onClose();
    } finally {
      resolveClosed();
      dialog.remove();
    }
  };
  const close = () => {
    if (dialog.open) dialog.close();
    finish();
  };
  // Escape closes the dialog itself; its "close" event finishes the sheet.
  dialog.addEventListener('close', finish);
  closeButton.addEventListener('click', close);
  dialog.addEventListener('click', (e) => {
    if (e.target === dialog) close();
  });
  document.body.append(dialog);
  dialog.showModal();
  return { dialog, body, foot, close, closed };
}

// Asks before an action. Focus starts on the cancel button; the promise is
// true only when the confirm button closed the dialog.
export function confirmDialog({ title = '', body, ok, cancel, danger = false } = {}) {
  let confirmed = false;
  const sheet = openSheet({ title, size: 'small', className: 'confirm' });
  sheet.dialog.setAttribute('role', 'alertdialog');
  if (body !== undefined && body !== null && body !== '') {
    const id = nextId('confirm-body');
    append(sheet.body, h('p', { class: 'confirm-text', id }, body));
    sheet.dialog.setAttribute('aria-describedby', id);
  }
  const cancelButton = h('button', { type: 'button', class: 'button', text: cancel ?? t('common.keep') });
  const okButton = h('button', { type: 'button', class: danger ? 'button button-danger' : 'button button-primary', text: ok ?? t('common.close') });
  cancelButton.addEventListener('click', () => sheet.close());
  okButton.addEventListener('click', () => {
    confirmed = true;
    sheet.close();
  });
  append(sheet.foot, [cancelButton, okButton]);
  cancelButton.focus();
  return sheet.closed.then(() => confirmed);
}

// A labelled password input with a show/hide toggle that reports whether it
// is pressed; for an access code, capitals on on-screen keyboards and the
// code style. Returns {field, input}.
export function passwordField({ id, label = '', autocomplete, hint, code = false, minlength } = {}) {
  const inputId = id || nextId('password');
  const hintId = hint ? `${inputId}-hint` : null;
  const input = h('input', {
    type: 'password',
    id: inputId,
    name: inputId,
    class: code ? 'input input-code' : 'input',
    autocomplete: autocomplete || 'current-password',
    autocapitalize: code ? 'characters' : 'off',
    autocorrect: 'off',
    spellcheck: 'false',
    minlength: minlength ? String(minlength) : null,
    aria: { describedby: hintId },
  });
  const toggle = h('button', {
    type: 'button', class: 'password-toggle', text: t('common.show'),
    aria: { pressed: 'false', controls: inputId },
  });
  toggle.addEventListener('click', () => {
    const show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    toggle.textContent = t(show ? 'common.hide' : 'common.show');
    toggle.setAttribute('aria-pressed', String(show));
  });
  const field = h('div', { class: 'field' },
    h('label', { class: 'field-label', for: inputId, text: label }),
    h('div', { class: 'password-row' }, input, toggle),
    hint ? h('p', { class: 'field-hint', id: hintId, text: hint }) : null);
  return { field, input };
}

// Runs work (a function giving a promise, or a promise) with the button
// disabled and showing a spinner at its own width; content and state come
// back afterwards, whether the work succeeds or fails.
export async function busy(button, work) {
  const wasDisabled = button.disabled;
  const kept = h('span', { class: 'busy-kept', aria: { hidden: 'true' } });
  kept.append(...button.childNodes);
  // The content is hidden from assistive technology too: the spinner names
  // the button meanwhile.
  button.append(kept, h('span', { class: 'spinner busy-spinner', role: 'img', aria: { label: t('common.loading') } }));
  button.classList.add('is-busy');
  button.setAttribute('aria-busy', 'true');
  button.disabled = true;
  try {
    return await (typeof work === 'function' ? work() : work);
  } finally {
    button.replaceChildren(...kept.childNodes);
    button.classList.remove('is-busy');
    button.removeAttribute('aria-busy');
    button.disabled = wasDisabled;
  }
}

// A channel's stand-in for a logo: "TV" without words, the first three
// characters of a single word, else the first letters of two words.
export function initials(name) {
  const words = String(name ?? '').match(/[\p{L}\p{N}]+/gu) || [];
  if (!words.length) return 'TV';
  if (words.length === 1) return Array.from(words[0]).slice(0, 3).join('').toUpperCase();
  return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
}

// Only an address on the web is loaded as a picture.
export const webImage = (url) => typeof url === 'string' && /^https?:\/\//i.test(url);
