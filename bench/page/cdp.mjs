// Debian's Chromium in a network namespace, driven over its DevTools pipe
// with nothing but targets, Runtime.evaluate and the few domains a
// benchmark asks for: a driver that watches the network (Playwright does)
// has every WebSocket frame copied to it, which alone caps the rate.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { BROWSER_ARGS } from '../../tests/server_netns.mjs';

// One page at url. evaluate(expr) runs an async expression there and gives
// its value; call(method, params, page) sends a browser command (a page
// one with page true); on(method, fn) hears events of either.
export async function bareBrowser(ns, url, extraArgs = []) {
  const profile = mkdtempSync(join(tmpdir(), 'luram-bench-profile-'));
  const proc = spawn('ip', ['netns', 'exec', ns, '/usr/bin/chromium', ...BROWSER_ARGS, '--ignore-certificate-errors',
    '--remote-debugging-pipe', `--user-data-dir=${profile}`, ...extraArgs, 'about:blank'],
  { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const [toBrowser, fromBrowser] = [proc.stdio[3], proc.stdio[4]];
  let buf = '';
  let next = 0;
  const waits = new Map();
  const listeners = new Map();
  fromBrowser.on('data', (d) => {
    buf += d;
    for (let i; (i = buf.indexOf('\0')) >= 0; buf = buf.slice(i + 1)) {
      const m = JSON.parse(buf.slice(0, i));
      if (m.id && waits.has(m.id)) {
        waits.get(m.id)(m);
        waits.delete(m.id);
      } else if (m.method) {
        for (const fn of listeners.get(m.method) || []) fn(m.params);
      }
    }
  });
  const send = (method, params = {}, sessionId) => new Promise((resolve) => {
    const id = ++next;
    waits.set(id, resolve);
    toBrowser.write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
  });
  const { result: { targetId } } = await send('Target.createTarget', { url });
  const { result: { sessionId } } = await send('Target.attachToTarget', { targetId, flatten: true });
  const call = async (method, params = {}, page = false) => {
    const m = await send(method, params, page ? sessionId : undefined);
    if (m.error) throw new Error(`${method}: ${JSON.stringify(m.error)}`);
    return m.result;
  };
  const evaluate = async (expression) => {
    const m = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
    if (m.error || m.result.exceptionDetails) throw new Error(JSON.stringify(m.error || m.result.exceptionDetails));
    return m.result.result.value;
  };
  const on = (method, fn) => listeners.set(method, [...(listeners.get(method) || []), fn]);
  for (let i = 0; i < 100; i++) {
    if (await evaluate(`document.readyState === 'complete' && location.href === ${JSON.stringify(url)}`)) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const close = async () => {
    await send('Browser.close');
    await new Promise((r) => (proc.exitCode === null ? proc.once('exit', r) : r()));
    rmSync(profile, { recursive: true, force: true });
  };
  return { evaluate, call, on, close };
}

// A run cut short by Ctrl-C or a timeout still stops the server, its
// namespaces and the browser.
export function stopOnSignals(rig) {
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.once(sig, () => { rig.stop().finally(() => process.exit(1)); });
  }
}
