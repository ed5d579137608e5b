// The style sheet must work in Chromium 102 (Qt WebEngine 6.4), and every
// variable it reads must be defined by the sheet or by the appearance.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { appearanceStyle, normalizeAppearance } from '../../src/appearance/appearance.js';

const css = readFileSync(new URL('../../src/styles/app.css', import.meta.url), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');

test('no color-mix(), which the engine drops', () => {
  assert.doesNotMatch(css, /color-mix\s*\(/);
});

test('no nested rules outside at-rules', () => {
  // Walk the blocks: a "{" may open inside another block only when that block is an at-rule.
  const stack = [];
  let start = 0;
  for (let i = 0; i < css.length; i++) {
    if (css[i] === '{') {
      const prelude = css.slice(start, i).trim();
      const parent = stack.at(-1);
      if (parent !== undefined && !parent.startsWith('@')) assert.fail(`nested rule "${prelude}" inside "${parent}"`);
      stack.push(prelude);
      start = i + 1;
    } else if (css[i] === '}') {
      stack.pop();
      start = i + 1;
    } else if (css[i] === ';' && stack.length === 0) {
      start = i + 1;
    }
  }
  assert.equal(stack.length, 0, 'braces balance');
});

test('every variable read is defined, set by the appearance, or has a fallback', () => {
  const defined = new Set([...css.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]));
  for (const record of [{ theme: 'nord' }, { theme: 'classic', bg: { image: 'data:image/jpeg;base64,AA==' } }]) {
    for (const name of Object.keys(appearanceStyle(normalizeAppearance(record), false).vars)) defined.add(name);
  }
  // Set on the chat screen by the script before its opening animation runs.
  for (const name of ['--ct', '--cr', '--cb', '--cl']) defined.add(name);
  const missing = [...css.matchAll(/var\(\s*(--[\w-]+)\s*(,)?/g)].filter((m) => !m[2] && !defined.has(m[1])).map((m) => m[1]);
  assert.deepEqual([...new Set(missing)], []);
});

test('every font list begins with the colour emoji face', () => {
  // A text font that carries a plain outline of an emoji (DejaVu Sans has
  // the heart and the smileys) wins over any font after it in the list.
  const face = css.match(/@font-face\s*{[^}]*font-family:\s*"QF Emoji"[^}]*}/);
  assert.ok(face, 'the emoji face is declared');
  assert.match(face[0], /unicode-range:/, 'the face covers emoji code points only');
  const lists = [...css.replace(face[0], '').matchAll(/(?:^|[;{\s])font(-family)?\s*:\s*([^;}]+)/g)]
    .map((m) => m[2].trim())
    .filter((value) => value !== 'inherit');
  assert.ok(lists.length > 3);
  const late = lists.filter((value) => !/(^|\s)"QF Emoji"$/.test(value.split(',')[0].trim()));
  assert.deepEqual(late, []);
});
