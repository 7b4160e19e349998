// The household's page in Debian's Chromium against the built server while
// strangers try their luck: wrong passwords under a foreign name from the
// home network and under the router's name from the internet leave the
// owner's page open under the names the household uses, and hellos that
// never prove anything do not fill the tunnels; a server that is really
// full is said to be busy. Needs root for the namespaces (CI runs as root).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { API_PORT, HOME_IP, HomeRig, SERVER_IP, WEB_PORT, canRun, gotoSteady } from './server_netns.mjs';

const english = JSON.parse(readFileSync(new URL('../webui/static/i18n/en.json', import.meta.url), 'utf8'));
const PAGE_STAGE = process.env.PAGE_STAGE || fileURLToPath(new URL('../build/test/webui/static', import.meta.url));
const CROWD = fileURLToPath(new URL('page_crowd.mjs', import.meta.url));
const PASSWORD = 'a household password';
const OUTSIDE_IP = '203.0.113.7';
// Eight more addresses of the home network, for the crowds, and 130 for
// the silent sockets.
const CROWD_IPS = Array.from({ length: 8 }, (_, i) => `192.168.77.${10 + i}`);
const SILENT_IPS = Array.from({ length: 130 }, (_, i) => `192.168.77.${100 + i}`);
const rig = new HomeRig(undefined, { label: 'n' });
const running = [];
let browser;
let browserLocal;

before(async () => {
  if (!canRun) return;
  await rig.start();
  const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  for (const a of [...CROWD_IPS, ...SILENT_IPS, OUTSIDE_IP]) ip('-n', rig.nsHome, 'addr', 'add', `${a}/32`, 'dev', 'vh');
  ip('-n', rig.nsServer, 'route', 'add', `${OUTSIDE_IP}/32`, 'dev', 'vs');
  const srp = await import(`${PAGE_STAGE}/srp.js`);
  const v = await srp.makeVerifier(PASSWORD, 100000);
  const token = rig.pair();
  const put = rig.call('PUT', '/v1/web-remote', {
    tag: 'abcdefghijklmnop', version: 1,
    record: { kind: 'password', salt: v.salt, verifier: v.verifier, iter: v.iter, version: 1 },
  }, token);
  assert.equal(put.status, 200, JSON.stringify(put.body));
  // Every name resolves to the server, as the router's and mDNS would.
  browser = await rig.browser('home', [`--host-resolver-rules=MAP * ${SERVER_IP}`]);
  browserLocal = await rig.browser('server');
});

after(async () => {
  for (const c of running) c.kill('SIGTERM');
  if (!canRun) return;
  if (process.env.TUNNEL_TEST_LOG) process.stderr.write(rig.log);
  await rig.stop();
});

// The crowd helper in the home namespace; its first line of output.
function crowd(args, { hold = false } = {}) {
  const child = spawn('ip', ['netns', 'exec', rig.nsHome, process.execPath, CROWD, ...args],
    { env: { ...process.env, PAGE_STAGE }, stdio: ['ignore', 'pipe', 'pipe'] });
  if (hold) running.push(child);
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ child, line: out.slice(0, out.indexOf('\n')) });
    });
    child.once('exit', (code) => reject(new Error(`page_crowd ${args[0]} ended (${code}): ${err}`)));
  });
}

const guesses = async (url, host, from) => JSON.parse((await crowd(['guess', url, host, '11', from])).line);
const screenIs = (page, screen) => page.waitForSelector(`#app[data-screen="${screen}"]`, { timeout: 30000 });

// Signs in on the page at url with the password; the page's context.
async function signInAt(url) {
  const context = await browser.newContext({ locale: 'en-US' });
  const page = await context.newPage();
  await gotoSteady(page, url);
  await screenIs(page, 'login');
  await page.locator('#app form input.input').fill(PASSWORD);
  await page.click('button[type=submit]');
  await screenIs(page, 'main');
  return context;
}

describe('strangers leave the household its page', { skip: !canRun && 'needs root and iproute2' }, () => {
  test('under the names the household uses, after wrong passwords at home and from the internet', async () => {
    await (await signInAt(`http://nas.fritz.box:${WEB_PORT}/`)).close();
    const ten = Array(10).fill('bad_password');
    assert.deepEqual(await guesses(`ws://${SERVER_IP}:${WEB_PORT}/web/ws`, `evil.example:${WEB_PORT}`, HOME_IP),
      [...ten, 'locked'], 'a rebinding page at home');
    assert.deepEqual(await guesses(`wss://${SERVER_IP}:${API_PORT}/web/ws`, `nas.fritz.box:${API_PORT}`, OUTSIDE_IP),
      [...ten, 'locked'], 'a guesser on the internet under the router name');
    const san = execFileSync('openssl', ['x509', '-in', join(rig.dir, 'data', 'cert.pem'), '-noout', '-ext',
      'subjectAltName'], { encoding: 'utf8' });
    const certName = san.match(/DNS:([^,\s]+\.local)/)[1];
    const announced = `${hostname().split('.')[0].toLowerCase()}.local`;
    for (const name of ['nas.fritz.box', announced, `${announced}.`, `${certName}.`]) {
      await (await signInAt(`http://${name}:${WEB_PORT}/`)).close();
    }
    // A name nobody has signed in under stays behind the foreign lockout.
    const context = await browser.newContext({ locale: 'en-US' });
    const page = await context.newPage();
    await gotoSteady(page, `http://new.example:${WEB_PORT}/`);
    await page.waitForFunction((text) => [...document.querySelectorAll('#app .notice-error')]
      .some((e) => !e.hidden && e.textContent === text), english['err.locked'], { timeout: 30000 });
    await context.close();
  });

  test('hellos without proofs leave the owner in; a full server is said to be busy', async () => {
    const lan = `ws://${SERVER_IP}:${WEB_PORT}/web/ws`;
    const hellos = await crowd(['hello', lan, `${SERVER_IP}:${WEB_PORT}`, '64', CROWD_IPS.join(',')], { hold: true });
    await (await signInAt(`http://${SERVER_IP}:${WEB_PORT}/`)).close();
    hellos.child.kill('SIGTERM');
    const full = await crowd(['open', lan, `${SERVER_IP}:${WEB_PORT}`, '64', CROWD_IPS.join(','), PASSWORD],
      { hold: true });
    assert.equal(full.line, 'ready');
    const context = await browser.newContext({ locale: 'en-US' });
    const page = await context.newPage();
    await gotoSteady(page, `http://nas.fritz.box:${WEB_PORT}/`);
    // The page tries again on its own: the screen is read in one go.
    const shown = await page.waitForFunction(() => {
      const root = document.getElementById('app');
      const title = root.dataset.screen === 'none' && root.querySelector('h2');
      return title && [title.textContent, title.nextElementSibling.textContent, root.textContent];
    }, null, { timeout: 30000 });
    const [title, body, all] = await shown.jsonValue();
    assert.equal(title, english['conn.busy_title']);
    assert.equal(body, english['err.busy']);
    assert.doesNotMatch(all, /on this computer/);
    assert.ok(all.includes(english['err.busy']) && !all.includes(english['err.offline']), all);
    full.child.kill('SIGTERM');
    await context.close();
  });

  test('silent WebSockets from many addresses leave room for a newcomer and for loopback', async () => {
    const silent = await crowd(['silent', `ws://${SERVER_IP}:${WEB_PORT}/web/ws`, `${SERVER_IP}:${WEB_PORT}`, '1040',
      SILENT_IPS.join(',')], { hold: true });
    assert.equal(silent.line, 'ready');
    await (await signInAt(`http://${SERVER_IP}:${WEB_PORT}/`)).close();
    const context = await browserLocal.newContext({ locale: 'en-US' });
    const page = await context.newPage();
    await gotoSteady(page, `http://127.0.0.1:${WEB_PORT}/`);
    await screenIs(page, 'main');
    silent.child.kill('SIGTERM');
    await context.close();
  });
});
