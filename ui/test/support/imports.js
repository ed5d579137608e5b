// The page's import map, read from its sources: which file imports which,
// and the rules its areas keep. An area is a folder right under src/; its
// index.js is its face, the only file other areas may import, and an area
// imports only areas on lower floors, so no import runs back up and no two
// files import each other through a loop. Nothing passes between files
// around the faces on the window, and the roof (the top floor) only
// arranges the screens that the areas below it make.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, dirname, normalize } from 'node:path';

/** Every .js and .jsx file below `root`, as {path relative to root: source}. */
export function readTree(root) {
  const files = {};
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const full = join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else if (/\.jsx?$/.test(name)) files[relative(root, full)] = readFileSync(full, 'utf8');
    }
  };
  walk(root);
  return files;
}

const kImport = /^\s*(?:import|export)\s[^'"]*?from\s*['"](\.{1,2}\/[^'"]+)['"]|^\s*import\s*['"](\.{1,2}\/[^'"]+)['"]/gm;

/** The relative imports of each file: {path: [target path, ...]}, targets relative to the same root. */
export function importsOf(files) {
  const map = {};
  for (const [path, source] of Object.entries(files)) {
    map[path] = [];
    for (const m of source.matchAll(kImport)) {
      map[path].push(normalize(join(dirname(path), m[1] ?? m[2])));
    }
  }
  return map;
}

const areaOf = (path) => (path.includes('/') ? path.split('/')[0] : null);

// The source without its comments, so that a comment quoting code breaks no rule.
const code = (source) => source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|\s)\/\/.*$/gm, '$1');

// A property of the window (or globalThis) written by the page: a value one
// file leaves there for another. Properties of its objects (location.hash)
// are not the window's own and do not count.
const kWindowWrite = new RegExp(
  String.raw`\b(window|globalThis)\s*(?:\.\s*([A-Za-z_$][\w$]*)|\[\s*['"\`]([^'"\`]+)['"\`]\s*\])\s*(?:[-+*/%&|^]|\?\?|\|\||&&)?=(?!=)`
  + String.raw`|\bObject\.(?:assign|defineProperty|defineProperties)\(\s*(?:window|globalThis)\b`,
  'g',
);

// A component named as a screen: the page names its screens, tabs and pages so.
const kScreen = /^\s*(?:export\s+)?(?:default\s+)?(?:function\s*\*?|const|let|var|class)\s+([A-Z][\w$]*(?:Screen|Tab|Page))\b/gm;

/**
 * The breaches of the area rules in `files` ({path: source}), one line each:
 * an import of another area's inner file, an import of an area not below
 * the importer (by `floors`: {area: number}), an area without a floor or
 * without its face, a file importing its own area's face, a value put on
 * the window, a screen made in the roof (the areas of the highest floor),
 * and every loop of imports between files.
 */
export function importFaults(files, floors) {
  const faults = [];
  const imports = importsOf(files);
  const areas = new Set(Object.keys(files).map(areaOf).filter(Boolean));
  for (const area of areas) {
    if (!(area in floors)) faults.push(`${area}/ has no floor`);
    if (!(`${area}/index.js` in files)) faults.push(`${area}/ has no face (index.js)`);
  }
  for (const [path, targets] of Object.entries(imports)) {
    const from = areaOf(path);
    for (const target of targets) {
      const to = areaOf(target);
      if (to === null || !(to in floors) && !areas.has(to)) continue;
      if (to === from) {
        if (target === `${to}/index.js` && path !== target) faults.push(`${path} imports its own face`);
        continue;
      }
      if (target !== `${to}/index.js`) faults.push(`${path} imports ${target}: another area's inner file`);
      if (from !== null && to in floors && from in floors && floors[to] >= floors[from]) {
        faults.push(`${path} imports ${target}: ${to}/ is not below ${from}/`);
      }
    }
  }
  const roof = Math.max(...Object.values(floors));
  for (const [path, source] of Object.entries(files)) {
    const text = code(source);
    for (const m of text.matchAll(kWindowWrite)) {
      const name = m[2] ?? m[3];
      faults.push(`${path} writes ${name === undefined ? 'onto the window' : `${m[1]}.${name}`}: a mailbox around the faces`);
    }
    const area = areaOf(path);
    if (area === null || floors[area] !== roof) continue;
    for (const m of text.matchAll(kScreen)) faults.push(`${path} makes ${m[1]}: a screen in the roof`);
  }
  // Loops between files, each reported once from its smallest path.
  const seen = new Set();
  const stack = [];
  const onStack = new Set();
  const visit = (path) => {
    seen.add(path);
    stack.push(path);
    onStack.add(path);
    for (const next of imports[path] ?? []) {
      if (!(next in files)) continue;
      if (onStack.has(next)) {
        const loop = stack.slice(stack.indexOf(next));
        const start = loop.indexOf([...loop].sort()[0]);
        const line = `loop: ${[...loop.slice(start), ...loop.slice(0, start), loop[start]].join(' -> ')}`;
        if (!faults.includes(line)) faults.push(line);
      } else if (!seen.has(next)) {
        visit(next);
      }
    }
    stack.pop();
    onStack.delete(path);
  };
  for (const path of Object.keys(files).sort()) if (!seen.has(path)) visit(path);
  return faults;
}
