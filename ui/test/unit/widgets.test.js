// The shared widgets' plain rules: what an avatar shows for an id and a
// label, how long a toast stays, and where a title's text may break.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import { avatarHash, avatarColor, avatarLetter, AVATAR_GRADIENTS } from '../../src/widgets/avatars.js';
import { toastDuration } from '../../src/widgets/toast.js';
import { loadJsx } from '../support/markup.js';

describe('avatars', () => {
  // Independent reference: exact arithmetic, then wrap to signed 32 bits.
  const reference = (s) => {
    let h = 0n;
    for (const c of s) for (let i = 0; i < c.length; i++) h = BigInt.asIntN(32, h * 31n + BigInt(c.charCodeAt(i)));
    return Number(h < 0n ? -h : h);
  };
  const ids = ['', 'a', 'g-home', '7f0c2a4e-1111-4c1b-9a65-0d5a9f1e2b3c', 'Привет 🐾', 'x'.repeat(500)];
  for (const id of ids) {
    test(`avatarHash matches the 32-bit reference for ${JSON.stringify(id.slice(0, 20))}`, () => {
      assert.equal(avatarHash(id), reference(id));
    });
  }
  test('avatarColor is the first colour of the id\'s pair', () => {
    assert.equal(avatarColor('a'), AVATAR_GRADIENTS[97 % 8][0]);
    assert.equal(avatarColor(''), AVATAR_GRADIENTS[0][0]);
  });
  const letters = [['  alice', 'A'], ['', '?'], ['   ', '?'], [null, '?'], ['ёлка', 'Ё'], ['😀x', '\ud83d']];
  for (const [label, want] of letters) {
    test(`avatar letter of ${JSON.stringify(label)}`, () => assert.equal(avatarLetter(label), want));
  }
});

describe('toast duration', () => {
  const cases = [['', 2600], ['x'.repeat(30), 3950], ['x'.repeat(208), 11960], ['x'.repeat(209), 12000], ['x'.repeat(300), 12000], ['😀', 2690]];
  for (const [text, ms] of cases) test(`${text.length} code units stay ${ms} ms`, () => assert.equal(toastDuration(text), ms));
});

describe('title text', () => {
  let widgets;
  before(async () => { widgets = await loadJsx('src/widgets/controls.jsx'); });
  // A hyphen inside a word is held to its neighbours by markup; the text
  // stays as written (no other character stands in for the hyphen).
  const held = (s) => `<span class="nobr">${s}</span>`;
  const hyphens = [
    ['Расширенный (API-ключ)', `Расширенный (AP${held('I-к')}люч)`, 'a hyphen inside a word keeps it whole'],
    ['Ende-zu-Ende', `End${held('e-z')}${held('u-E')}nde`, 'every one of them'],
    ['a-b-c', held('a-b-c'), 'a chain of them at once'],
    ['2024-05', `202${held('4-0')}5`, 'between digits too'],
    ['a - b', 'a - b', 'a dash between spaces may still end a line'],
    ['-x x-', '-x x-', 'a hyphen at a word\'s edge is no joint'],
    ['', '', 'an empty text'],
  ];
  for (const [text, want, why] of hyphens) {
    test(`hyphens: ${why}`, () => assert.equal(widgets.render(widgets.h(widgets.HyphenText, { text })), want));
  }
  const ends = [
    ['「X」のチャットがここに表示されます', '「X」のチャットがここに表示され<span class="nobr">ます</span>', 'the last two characters keep together'],
    ['“X”的聊天将显示在这里', '“X”的聊天将显示在<span class="nobr">这里</span>', 'in Chinese too'],
    ['Hier erscheint der Chat „Ann“', 'Hier erscheint der Chat „A<span class="nobr">nn“</span>', 'punctuation after them goes with them'],
    ['chat a', 'cha<span class="nobr">t a</span>', 'a one-letter last word keeps to the letter before it'],
    ['(API-ключ)', `(AP${held('I-к')}л<span class="nobr">юч)</span>`, 'hyphens as above'],
    ['x a-b-c', `x ${held('a-b-c')}`, 'an end inside a chain of joints takes the whole chain'],
    ['ab', 'ab', 'nothing to keep together in two letters'],
    ['', '', 'an empty title'],
  ];
  for (const [text, want, why] of ends) {
    test(`title end: ${why}`, () => assert.equal(widgets.render(widgets.h(widgets.TitleText, { text })), want));
  }
});
