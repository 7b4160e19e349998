// Where the page's scripts are imported from in Node: the staged page tree
// of the build, which holds the vendored modules beside the committed ones.
import { pathToFileURL } from 'node:url';

const ROOT = new URL('..', import.meta.url);
export const PAGE_STAGE = process.env.PAGE_STAGE
  ? pathToFileURL(process.env.PAGE_STAGE).href
  : new URL('build/test/webui/static', ROOT).href;

// Runs fn as a page outside a secure context would: crypto without subtle.
export async function withoutSubtle(fn) {
  const real = Object.getOwnPropertyDescriptor(globalThis, 'crypto');
  const getRandomValues = globalThis.crypto.getRandomValues.bind(globalThis.crypto);
  Object.defineProperty(globalThis, 'crypto', { value: { getRandomValues }, configurable: true });
  try {
    return await fn();
  } finally {
    Object.defineProperty(globalThis, 'crypto', real);
  }
}
