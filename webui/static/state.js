// The page's shared state: the one state object, the texts of a server's
// name and of a failure code, the dashboard's tabs, and the drawing at the
// next frame through the drawer that the page application registers.
import { fmtNumber, has, t } from './i18n.js';

export const REFRESH_MS = 5000;
export const TABS = ['recording', 'upcoming', 'finished'];

// The page state: one per page.
export const app = {
  root: null,
  mode: '',
  tag: '',
  setupSecret: '',
  setupDone: false,
  servers: [],
  selected: 'all',
  tab: 'recording',
  screen: '',
  stay: false,
  loginError: '',
  loginBusy: false,
  signingOut: false,
  roomsLoaded: false,
  // The relay's last list said it turned away an announce under the tag.
  roomsRefused: false,
  roomsTimer: null,
  refreshTimer: null,
  removedIds: new Set(),
  refs: {},
  cards: new Map(),
  downloadBase: '',
  auth: null,
  location: null,
};

export function serverName(server) {
  const name = server.state?.server?.name;
  return typeof name === 'string' && name ? name : t('common.server_n', fmtNumber(server.index + 1));
}

// The text of a failure code; a wrong secret where the server asked for
// the access code is a wrong code.
export function errText(code, server) {
  const c = code || 'error';
  if (c === 'bad_password' && server?.authKind === 'code') return t('err.bad_code');
  return has(`err.${c}`) ? t(`err.${c}`) : t('err.generic', c);
}

let drawer = null;
let frameRequested = false;

// The page application registers the function that draws the page; the
// modules that change the state only ask for a drawing.
export function setDrawer(draw) {
  drawer = draw;
}

// Many changes in a row draw once, at the next frame.
export function render() {
  if (frameRequested) return;
  frameRequested = true;
  requestAnimationFrame(() => {
    frameRequested = false;
    drawer?.();
  });
}

export function selectTab(tab) {
  if (!TABS.includes(tab)) return;
  app.tab = tab;
  render();
}
