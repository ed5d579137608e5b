import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { readText, writeText, readJson, readListStyle, readChatOrder, removeKey, KEYS } from '../../src/bridge/storage.js';
import { platformClasses, pickRoot } from '../../src/bridge/platform.js';

function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k) };
}

describe('guarded storage', () => {
  beforeEach(() => { globalThis.window = { localStorage: memoryStorage() }; });

  test('stored values and their defaults', () => {
    assert.equal(readText(KEYS.lang), null);
    writeText(KEYS.lang, 'de');
    assert.equal(readText(KEYS.lang), 'de');
    removeKey(KEYS.lang);
    assert.equal(readText(KEYS.lang), null);
  });

  const lists = [['tiles', 'tiles'], ['list', 'list'], ['grid', 'list'], [null, 'list']];
  for (const [stored, want] of lists) {
    test(`list style ${stored} reads as ${want}`, () => {
      if (stored !== null) writeText(KEYS.listStyle, stored);
      assert.equal(readListStyle(), want);
    });
  }

  const orders = [['["a",1,null,"b",{}]', ['a', 'b']], ['{"a":1}', []], ['not json', []], [null, []]];
  for (const [stored, want] of orders) {
    test(`chat order ${stored}`, () => {
      if (stored !== null) writeText(KEYS.chatOrder, stored);
      assert.deepEqual(readChatOrder(), want);
    });
  }

  const throwing = {
    'storage getter throws': () => { Object.defineProperty(globalThis, 'window', { configurable: true, value: { get localStorage() { throw new Error('SecurityError'); } } }); },
    'every call throws': () => { globalThis.window = { localStorage: { getItem() { throw new Error('x'); }, setItem() { throw new Error('QuotaExceeded'); }, removeItem() { throw new Error('x'); } } }; },
    'no storage at all': () => { globalThis.window = {}; },
  };
  for (const [why, install] of Object.entries(throwing)) {
    test(`a broken storage reads as defaults: ${why}`, () => {
      install();
      assert.doesNotThrow(() => writeText(KEYS.lang, 'ru'));
      assert.doesNotThrow(() => removeKey(KEYS.lang));
      assert.equal(readText(KEYS.lang), null);
      assert.deepEqual(readJson(KEYS.appearance, { d: 1 }), { d: 1 });
      assert.equal(readListStyle(), 'list');
      assert.deepEqual(readChatOrder(), []);
    });
  }
});

describe('bootstrap choices', () => {
  const agents = [
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/102', { frameless: true, mobile: false }],
    ['Mozilla/5.0 (Linux; Android 14) Chrome/102 Mobile', { frameless: false, mobile: true }],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)', { frameless: false, mobile: true }],
    ['Mozilla/5.0 (iPad; CPU OS 17_0)', { frameless: false, mobile: true }],
    ['Mozilla/5.0 (Windows NT 10.0; Android 14)', { frameless: true, mobile: true }],
    ['Mozilla/5.0 (X11; Linux x86_64) QtWebEngine/6.4.2 Chrome/102', { frameless: false, mobile: false }],
    ['', { frameless: false, mobile: false }],
  ];
  for (const [ua, want] of agents) test(`classes for ${JSON.stringify(ua)}`, () => assert.deepEqual(platformClasses(ua), want));
  test('a shell without decorations asks for the own title bar', () => {
    assert.deepEqual(platformClasses('X11; Linux', true), { frameless: true, mobile: false });
  });

  const fragments = [['#pet', 'pet'], ['#floor', 'floor'], ['', 'app'], ['#Pet', 'app'], ['#pet?x', 'app'], ['#petfloor', 'app'], ['#floor/', 'app']];
  for (const [hash, want] of fragments) test(`fragment ${JSON.stringify(hash)} mounts ${want}`, () => assert.equal(pickRoot(hash), want));
});
