// Components rendered to static markup under node, and a small reader for
// that markup: the page's JSX bundled by esbuild together with React's server
// renderer (one React for both), then parsed into a tree of
// {tag, attrs, children, text} nodes that tests query.
import { build } from 'esbuild';
import { createRequire } from 'node:module';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const kUi = fileURLToPath(new URL('../../', import.meta.url));

/**
 * The exports of `module` (a path below ui/) plus `render(element)` giving
 * static markup and `h` (React.createElement).
 */
export async function loadJsx(module) {
  const out = await build({
    stdin: {
      contents: `export * from './${module}';\nexport { renderToStaticMarkup as render } from 'react-dom/server';\nexport { createElement as h } from 'react';\n`,
      resolveDir: kUi,
      loader: 'js',
    },
    bundle: true,
    platform: 'node',
    format: 'cjs',
    jsx: 'automatic',
    write: false,
    logLevel: 'silent',
    define: { 'process.env.NODE_ENV': '"production"' },
  });
  const dir = mkdtempSync(join(tmpdir(), 'qf-jsx-'));
  try {
    const file = join(dir, 'bundle.cjs');
    writeFileSync(file, out.outputFiles[0].text);
    return createRequire(import.meta.url)(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const kEntities = { amp: '&', lt: '<', gt: '>', quot: '"', '#x27': "'", '#39': "'" };
const unescape = (s) => s.replace(/&(amp|lt|gt|quot|#x27|#39);/g, (_, e) => kEntities[e]);

/** Parses well-formed markup (as React writes it) into a root node. */
export function parseMarkup(markup) {
  const root = { tag: '#root', attrs: {}, children: [], parent: null };
  let node = root;
  const token = /<\/([\w:-]+)>|<([\w:-]+)((?:\s+[\w:-]+(?:="[^"]*")?)*)\s*(\/?)>|([^<]+)/g;
  for (const m of markup.matchAll(token)) {
    if (m[1]) {
      if (node.tag !== m[1]) throw new Error(`</${m[1]}> closes <${node.tag}>`);
      node = node.parent;
    } else if (m[2]) {
      const attrs = {};
      for (const a of m[3].matchAll(/([\w:-]+)(?:="([^"]*)")?/g)) attrs[a[1]] = a[2] === undefined ? '' : unescape(a[2]);
      const child = { tag: m[2], attrs, children: [], parent: node };
      node.children.push(child);
      if (!m[4]) node = child;
    } else {
      node.children.push({ tag: '#text', text: unescape(m[5]), attrs: {}, children: [], parent: node });
    }
  }
  if (node !== root) throw new Error(`<${node.tag}> is not closed`);
  return root;
}

export function classes(node) {
  return (node.attrs.class ?? '').split(/\s+/).filter(Boolean);
}

/** Every node below `node` (depth first, document order) for which `pred` holds. */
export function findAll(node, pred) {
  const found = [];
  const walk = (n) => {
    for (const c of n.children) {
      if (pred(c)) found.push(c);
      walk(c);
    }
  };
  walk(node);
  return found;
}

/** A predicate for findAll: a tag name, ".class", or a record of attributes that must match. */
export function is(what) {
  if (typeof what === 'string' && what.startsWith('.')) return (n) => classes(n).includes(what.slice(1));
  if (typeof what === 'string') return (n) => n.tag === what;
  return (n) => Object.entries(what).every(([k, v]) => (k === 'tag' ? n.tag === v : n.attrs[k] === String(v)));
}

export function find(node, what) {
  return findAll(node, is(what))[0] ?? null;
}

export function textOf(node) {
  return node.tag === '#text' ? node.text : node.children.map(textOf).join('');
}

/** True when `inner` lies somewhere below `outer`. */
export function inside(inner, outer) {
  for (let n = inner.parent; n; n = n.parent) if (n === outer) return true;
  return false;
}
