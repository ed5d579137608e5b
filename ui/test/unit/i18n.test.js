import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { pickLanguage, translate, boldPieces, currentLocale, setCurrentLang } from '../../src/i18n/translate.js';
import { DICTIONARIES, LANGUAGES } from '../../src/i18n/languages.js';
import en from '../../src/i18n/dict/en.js';

const dicts = {
  en: { minAgo: '{n} min ago', hello: 'Hello {name}', both: '{a} and {b}', onlyEn: 'English only', money: 'cost {x}' },
  ru: { minAgo: '{n} мин назад', hello: 'Привет, {name}' },
};

describe('translate', () => {
  const cases = [
    { why: 'current language text', lang: 'ru', key: 'hello', vars: { name: 'Аня' }, want: 'Привет, Аня' },
    { why: 'missing in current language falls back to English', lang: 'ru', key: 'onlyEn', want: 'English only' },
    { why: 'missing everywhere gives the key', lang: 'ru', key: 'noSuchKey', want: 'noSuchKey' },
    { why: 'an inherited property name is not a text', lang: 'en', key: 'constructor', want: 'constructor' },
    { why: 'unknown current language uses English', lang: 'xx', key: 'hello', vars: { name: 'A' }, want: 'Hello A' },
    { why: 'minAgo with n', lang: 'en', key: 'minAgo', vars: { n: 5 }, want: '5 min ago' },
    { why: 'minAgo without vars keeps the placeholder', lang: 'en', key: 'minAgo', want: '{n} min ago' },
    { why: 'a placeholder vars do not name stays', lang: 'en', key: 'both', vars: { a: 'x' }, want: 'x and {b}' },
    { why: 'an entry without placeholder changes nothing', lang: 'en', key: 'onlyEn', vars: { z: 1 }, want: 'English only' },
    { why: 'a later entry substitutes inside text put in by an earlier one', lang: 'en', key: 'both', vars: { a: '{b}!', b: 'B' }, want: 'B! and B' },
    { why: 'an earlier entry does not see text of a later one', lang: 'en', key: 'both', vars: { b: '{a}', a: 'A' }, want: 'A and A' },
    { why: 'numbers in plain form, no grouping', lang: 'en', key: 'money', vars: { x: 1234567.5 }, want: 'cost 1234567.5' },
    { why: 'replacement is literal, no pattern specials', lang: 'en', key: 'money', vars: { x: '$& $1 $$' }, want: 'cost $& $1 $$' },
    { why: 'every occurrence is replaced', lang: 'en', key: 'both', vars: { a: 'q', b: 'q' }, want: 'q and q' },
  ];
  for (const c of cases) {
    test(c.why, () => {
      assert.equal(translate(c.key, c.vars, c.lang, dicts), c.want);
    });
  }

  test('reads the current language when no language is given', () => {
    setCurrentLang('en');
    assert.equal(translate('hAgo', { n: 3 }), '3 h ago');
    setCurrentLang('ru');
    assert.equal(translate('hAgo', { n: 3 }), '3 h ago', 'keys missing from a dictionary show English');
    assert.equal(currentLocale(), 'ru-RU');
    setCurrentLang('xx');
    assert.equal(currentLocale(), 'en-US');
    setCurrentLang('en');
  });
});

describe('pickLanguage', () => {
  const cases = [
    { stored: 'de', browser: 'ru-RU', want: 'de', why: 'a stored code with a dictionary wins' },
    { stored: 'xx', browser: 'ru-RU', want: 'ru', why: 'a stored code without a dictionary falls to the browser' },
    { stored: null, browser: 'zh-TW', want: 'zh', why: 'zh-TW gives Chinese' },
    { stored: null, browser: 'pt-PT', want: 'pt', why: 'pt-PT gives Portuguese' },
    { stored: null, browser: 'PT-br', want: 'pt', why: 'letter case of the tag is ignored' },
    { stored: null, browser: 'be-BY', want: 'en', why: 'a language without dictionary gives English' },
    { stored: null, browser: 'ko-KR', want: 'en', why: 'ko-KR gives English' },
    { stored: null, browser: '', want: 'en', why: 'no browser language gives English' },
    { stored: null, browser: undefined, want: 'en', why: 'an absent browser language gives English' },
    { stored: 'constructor', browser: 'fr-FR', want: 'fr', why: 'an inherited property name is no dictionary' },
    { stored: 'RU', browser: 'de-DE', want: 'de', why: 'the stored code is taken as it is' },
  ];
  for (const c of cases) {
    test(c.why, () => assert.equal(pickLanguage(c.stored, c.browser, DICTIONARIES), c.want));
  }
});

describe('bold markup', () => {
  const cases = [
    { text: 'Here, press **New group** — a code.', want: [['Here, press ', false], ['New group', true], [' — a code.', false]] },
    { text: 'no marks', want: [['no marks', false]] },
    { text: 'open **to the end', want: [['open ', false], ['to the end', true]] },
    { text: '****', want: [['', false], ['', true], ['', false]] },
    { text: '**a** and **b**', want: [['', false], ['a', true], [' and ', false], ['b', true], ['', false]] },
  ];
  for (const c of cases) {
    test(JSON.stringify(c.text), () => {
      assert.deepEqual(boldPieces(c.text).map((p) => [p.text, p.bold]), c.want);
    });
  }
});

describe('dictionaries', () => {
  const placeholders = (s) => [...new Set([...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
  const boldMarks = (s) => s.split('**').length - 1;

  test('English carries all 485 keys, each a non-empty text', () => {
    const keys = Object.keys(en);
    assert.equal(keys.length, 485);
    for (const k of keys) assert.ok(typeof en[k] === 'string' && en[k].length > 0, k);
  });

  test('every language is listed once with a dictionary', () => {
    assert.deepEqual(LANGUAGES.map((l) => l.code).sort(), Object.keys(DICTIONARIES).sort());
    assert.equal(new Set(LANGUAGES.map((l) => l.code)).size, 12);
  });

  // Other dictionaries may lag behind English, but what they hold must match it.
  for (const { code } of LANGUAGES.filter((l) => l.code !== 'en')) {
    test(`${code}: only English keys, same placeholders and bold pairs`, () => {
      for (const [key, text] of Object.entries(DICTIONARIES[code])) {
        assert.ok(Object.prototype.hasOwnProperty.call(en, key), `${code}.${key} is not an English key`);
        assert.deepEqual(placeholders(text), placeholders(en[key]), `${code}.${key} placeholders`);
        assert.equal(boldMarks(text), boldMarks(en[key]), `${code}.${key} ** marks`);
        if (/Quillfern/.test(en[key])) assert.match(text, /Quillfern/, `${code}.${key} keeps the product name`);
      }
    });
  }
});
