// The page's module graph: every import between the page's own modules
// follows the layers, so that no module waits on one that imports it back
// and nothing imports app.js, which boots the page; and every user imports
// a name from the module that defines it.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import test from 'node:test';

const dir = new URL('../webui/static/', import.meta.url);
const modules = readdirSync(dir).filter((f) => f.endsWith('.js'));

// The page's own modules that one imports or re-exports from.
function importsOf(file) {
  const text = readFileSync(new URL(file, dir), 'utf8');
  const found = new Set();
  for (const m of text.matchAll(/^(?:import|export)\b[^;]*?\bfrom\s+'\.\/([\w-]+\.js)'/gms)) found.add(m[1]);
  for (const m of text.matchAll(/\bimport\(\s*'\.\/([\w-]+\.js)'\s*\)/g)) found.add(m[1]);
  return [...found];
}

const graph = new Map(modules.map((f) => [f, importsOf(f)]));

test('the modules import each other without a circle', () => {
  const state = new Map();
  const walk = (file, path) => {
    if (state.get(file) === 'done') return;
    assert.notEqual(state.get(file), 'open', `import circle: ${[...path, file].join(' → ')}`);
    state.set(file, 'open');
    for (const next of graph.get(file) || []) walk(next, [...path, file]);
    state.set(file, 'done');
  };
  for (const file of modules) walk(file, []);
});

test('nothing imports app.js', () => {
  const importers = modules.filter((f) => graph.get(f).includes('app.js'));
  assert.deepEqual(importers, []);
  assert.ok(graph.get('app.js').includes('dashboard.js'), 'the graph reads the imports at all');
});

test('each name comes from the module that defines it, never passed on by another', () => {
  const reexport = /^export\s*(?:\*|\{[^}]*\})\s*from\s/m;
  const passing = modules.filter((f) => reexport.test(readFileSync(new URL(f, dir), 'utf8')));
  assert.deepEqual(passing, []);
});
