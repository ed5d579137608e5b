// The shared widgets' plain rules: what an avatar shows for an id and a
// label, and how long a toast stays.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { avatarHash, avatarColor, avatarLetter, AVATAR_GRADIENTS } from '../../src/widgets/avatars.js';
import { toastDuration } from '../../src/widgets/toast.js';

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
