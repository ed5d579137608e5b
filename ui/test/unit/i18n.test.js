import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { translate, boldPieces, currentLocale, setCurrentLang } from '../../src/i18n/translate.js';
import { DICTIONARIES, LANGUAGES, pickLanguage } from '../../src/i18n/languages.js';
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
    assert.equal(translate('hAgo', { n: 3 }), DICTIONARIES.ru.hAgo.replace('{n}', '3'));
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

// Languages whose dictionaries are complete: each must hold every English
// key. The others are still being written; what they hold is checked all the
// same. Add a code here once its dictionary is filled.
const TRANSLATED_LANGUAGES = ['ru', 'uk', 'de', 'fr', 'es', 'it', 'pt', 'pl', 'tr', 'zh', 'ja'];

// The pet's default name per language; the Latin-script ones keep "Tobik".
const PET_NAMES = { ru: 'Тобик', uk: 'Тобік', zh: '托比克', ja: 'トビク' };
const petNameOf = (code) => PET_NAMES[code] ?? 'Tobik';

// Texts that may equal English: names in every language, and words a
// language shares with English. Texts without a letter of their own (only
// placeholders, punctuation or emoji) may always equal English.
const SAME_AS_ENGLISH = {
  '*': ['petDefaultName'],
  de: ['version', 'online', 'offline', 'modeSystem', 'details', 'bgZoom', 'stage_baby', 'gameBall', 'acc_hipster', 'sp_alien', 'petName', 'petNormal'],
  fr: ['version', 'tabContacts', 'agentsChip', 'bgModeTitle', 'assistantProvider', 'catPublic', 'soundVolume', 'sp_robot', 'acc_hipster', 'petNormal'],
  ru: [],
  uk: [],
  es: ['no'],
  it: ['no', 'soundVolume'],
};

// Third-party names that no text needs: the texts say the general idea.
const NEEDLESS_BRANDS = [/tamagotchi/i, /тамагочі|тамагочи/i, /たまごっち|タマゴッチ/, /拓麻歌子|电子宠物蛋/];

const placeholders = (s) => [...new Set([...s.matchAll(/\{([^{}]*)\}/g)].map((m) => m[1]))].sort();
const boldMarks = (s) => s.split('**').length - 1;
const hasOwnLetters = (s) => /\p{L}/u.test(s.replace(/\{[^{}]*\}/g, ''));
// Chinese and Japanese set no spaces between words: a space between one of
// their characters and bold markup shows as a gap around the bold word.
const spacedBold = (s) => /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}] \*\*|\*\* [\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}]/u.test(s);

/**
 * Every fault of one dictionary against English, each as "code.key: what".
 * `complete`: every English key must be there.
 */
function dictionaryProblems(code, dict, reference, { complete }) {
  const problems = [];
  const put = (key, what) => problems.push(`${code}.${key}: ${what}`);
  const petName = dict.petDefaultName ?? petNameOf(code);
  const allowed = new Set([...SAME_AS_ENGLISH['*'], ...(SAME_AS_ENGLISH[code] ?? [])]);
  if (complete) {
    for (const key of Object.keys(reference)) if (!Object.hasOwn(dict, key)) put(key, 'missing');
  }
  if (Object.hasOwn(dict, 'petDefaultName') && dict.petDefaultName !== petNameOf(code)) {
    put('petDefaultName', `the pet is called ${JSON.stringify(petNameOf(code))} in this language`);
  }
  for (const [key, text] of Object.entries(dict)) {
    if (!Object.hasOwn(reference, key)) { put(key, 'not an English key'); continue; }
    const english = reference[key];
    if (typeof text !== 'string' || text.trim() === '') { put(key, 'empty'); continue; }
    const want = placeholders(english).join(','); const got = placeholders(text).join(',');
    if (want !== got) put(key, `placeholders {${got}} instead of {${want}}`);
    if (boldMarks(text) !== boldMarks(english)) put(key, `${boldMarks(text)} ** marks instead of ${boldMarks(english)}`);
    if (spacedBold(text)) put(key, 'a space between bold markup and a Chinese or Japanese character');
    if (english.includes('Quillfern') && !text.includes('Quillfern')) put(key, 'lost the product name Quillfern');
    if (key !== 'petDefaultName' && english.includes(reference.petDefaultName) && !text.includes(petName)) {
      put(key, `names the pet without ${JSON.stringify(petName)}`);
    }
    if (code !== 'en' && text === english && hasOwnLetters(english) && !allowed.has(key)) put(key, 'same as English');
    for (const brand of NEEDLESS_BRANDS) if (brand.test(text)) put(key, `names a brand it does not need (${brand.source})`);
  }
  return problems;
}

describe('dictionaries', () => {
  test('English carries all 485 keys, each a non-empty text', () => {
    const keys = Object.keys(en);
    assert.equal(keys.length, 485);
    for (const k of keys) assert.ok(typeof en[k] === 'string' && en[k].length > 0, k);
  });

  test('every language is listed once with a dictionary', () => {
    assert.deepEqual(LANGUAGES.map((l) => l.code).sort(), Object.keys(DICTIONARIES).sort());
    assert.equal(new Set(LANGUAGES.map((l) => l.code)).size, 12);
    for (const code of TRANSLATED_LANGUAGES) assert.ok(code !== 'en' && Object.hasOwn(DICTIONARIES, code), code);
  });

  test('English names no brand it does not need and passes its own checks', () => {
    assert.deepEqual(dictionaryProblems('en', en, en, { complete: true }), []);
  });

  for (const { code } of LANGUAGES.filter((l) => l.code !== 'en')) {
    const complete = TRANSLATED_LANGUAGES.includes(code);
    test(`${code}: ${complete ? 'every English key' : 'what it holds so far'}, same placeholders, bold pairs, names`, () => {
      assert.deepEqual(dictionaryProblems(code, DICTIONARIES[code], en, { complete }), []);
    });
  }

  test('the allow-list of texts equal to English holds only real keys, each still equal', () => {
    for (const [code, keys] of Object.entries(SAME_AS_ENGLISH)) {
      for (const key of keys) {
        assert.ok(Object.hasOwn(en, key), `${code}: ${key}`);
        const text = DICTIONARIES[code]?.[key];
        if (code !== '*' && text !== undefined) assert.equal(text, en[key], `${code}.${key} differs from English: drop it from the list`);
      }
    }
  });
});

describe('the dictionary check itself', () => {
  const good = DICTIONARIES.de;
  const broken = (change) => { const copy = { ...good }; change(copy); return copy; };
  const cases = [
    { why: 'a misspelt placeholder', change: (d) => { d.joinedGroup = d.joinedGroup.replace('{name}', '{nmae}'); }, want: 'de.joinedGroup: placeholders {nmae} instead of {name}' },
    { why: 'a missing key', change: (d) => { delete d.cancel; }, want: 'de.cancel: missing' },
    { why: 'a lost ** mark', change: (d) => { d.heroStep1 = d.heroStep1.replace('**', ''); }, want: 'de.heroStep1: 1 ** marks instead of 2' },
    { why: 'a key English does not have', change: (d) => { d.cancle = 'x'; }, want: 'de.cancle: not an English key' },
    { why: 'an empty text', change: (d) => { d.save = ' '; }, want: 'de.save: empty' },
    { why: 'the product name translated', change: (d) => { d.noRules = d.noRules.replace('Quillfern', 'Federkiel'); }, want: 'de.noRules: lost the product name Quillfern' },
    { why: 'the pet under another name', change: (d) => { d.petShow = d.petShow.replace('Tobik', 'Bello'); }, want: 'de.petShow: names the pet without "Tobik"' },
    {
      why: 'another default pet name', change: (d) => { d.petDefaultName = 'Bello'; },
      want: ['de.petDefaultName: the pet is called "Tobik" in this language', ...['petDrag', 'petShow', 'petHelp'].map((k) => `de.${k}: names the pet without "Bello"`)],
    },
    { why: 'a text left in English', change: (d) => { d.cancel = en.cancel; }, want: 'de.cancel: same as English' },
    { why: 'a needless brand', change: (d) => { d.tamaSwitch = 'Wie ein Tamagotchi'; }, want: 'de.tamaSwitch: names a brand it does not need (tamagotchi)' },
  ];
  test('a complete, sound dictionary passes', () => {
    assert.equal(Object.keys(good).length, Object.keys(en).length, 'the self-test needs the full German dictionary');
    assert.deepEqual(dictionaryProblems('de', good, en, { complete: true }), []);
  });
  for (const c of cases) {
    test(`fails on ${c.why}`, () => {
      assert.deepEqual(dictionaryProblems('de', broken(c.change), en, { complete: true }).sort(), [c.want].flat().sort());
    });
  }
  test('a missing key is not a fault while the language is still being written', () => {
    assert.deepEqual(dictionaryProblems('de', broken((d) => { delete d.cancel; }), en, { complete: false }), []);
  });
  test('a bold word among Chinese or Japanese characters takes no spaces around it', () => {
    const cases = [
      { code: 'ja', text: 'ここで **新しいグループ** を押すと', want: ['ja.heroStep1: a space between bold markup and a Chinese or Japanese character'] },
      { code: 'zh', text: '在这里点击 **新建群组**，会出现', want: ['zh.heroStep1: a space between bold markup and a Chinese or Japanese character'] },
      { code: 'ja', text: 'ここで**新しいグループ**を押すと', want: [] },
      { code: 'de', text: 'Hier **Neue Gruppe** drücken', want: [] },
    ];
    for (const c of cases) assert.deepEqual(dictionaryProblems(c.code, { heroStep1: c.text }, en, { complete: false }), c.want, c.text);
  });
  test('the Cyrillic pet name is checked in its declined forms', () => {
    const ru = { petDefaultName: 'Тобик', petDrag: 'Перетащите Тобика', petShow: 'Показывать Тобика' };
    assert.deepEqual(dictionaryProblems('ru', ru, en, { complete: false }), []);
    assert.deepEqual(dictionaryProblems('ru', { ...ru, petShow: 'Показывать Tobik' }, en, { complete: false }), ['ru.petShow: names the pet without "Тобик"']);
  });
});
