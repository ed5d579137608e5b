import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { hexToRgb, rgbaText, mixColor, lightenColor } from '../../src/appearance/colors.js';
import {
  appearanceStyle, normalizeAppearance, isValidAppearance, accentColors,
} from '../../src/appearance/appearance.js';
import { DEFAULT_BACKGROUND } from '../../src/appearance/themes.js';

describe('colour functions', () => {
  const cases = [
    ['lightenColor(#6c5cff)', () => lightenColor('#6c5cff'), 'rgb(145, 133, 255)'],
    ['mixColor(#6c5cff, #000000, 0.18)', () => mixColor('#6c5cff', '#000000', 0.18), 'rgb(89, 75, 209)'],
    ['rgbaText(#6c5cff, 0.18)', () => rgbaText('#6c5cff', 0.18), 'rgba(108, 92, 255, 0.18)'],
    ['three-digit colours double each digit', () => rgbaText('#fa0', 1), 'rgba(255, 170, 0, 1)'],
    ['mixColor at 0 and 1', () => [mixColor('#102030', '#ffffff', 0), mixColor('#102030', '#ffffff', 1)].join(' '), 'rgb(16, 32, 48) rgb(255, 255, 255)'],
  ];
  for (const [why, run, want] of cases) test(why, () => assert.equal(run(), want));
  test('hexToRgb reads only past the first #', () => assert.deepEqual(hexToRgb('#010203'), [1, 2, 3]));
});

describe('applying an appearance', () => {
  const style = (record, systemDark = false) => appearanceStyle(normalizeAppearance(record), systemDark);
  const modes = [
    { record: { theme: 'midnight', mode: 'light' }, sys: false, want: 'dark', why: 'a dark theme fixes the mode' },
    { record: { theme: 'sakura', mode: 'dark' }, sys: true, want: 'light', why: 'a light theme fixes the mode' },
    { record: { theme: 'classic', mode: 'system' }, sys: true, want: 'dark', why: 'classic follows the system' },
    { record: { theme: 'classic', mode: 'system' }, sys: false, want: 'light', why: 'classic follows the system' },
    { record: { theme: 'classic', mode: 'dark' }, sys: false, want: 'dark', why: 'classic follows its mode' },
    { record: { theme: 'nosuch', mode: 'light' }, sys: true, want: 'light', why: 'an unknown theme counts as classic' },
  ];
  for (const c of modes) {
    test(`mode: ${c.why} (${c.record.theme}/${c.record.mode}, system ${c.sys ? 'dark' : 'light'})`, () => {
      assert.equal(style(c.record, c.sys).mode, c.want);
    });
  }

  test('classic sets no base colours; a theme sets all six', () => {
    const base = ['--bg', '--surface', '--surface-2', '--text', '--muted', '--border'];
    const classic = style({ theme: 'classic' }).vars;
    for (const v of base) assert.ok(!(v in classic), v);
    const nord = style({ theme: 'nord' }).vars;
    assert.deepEqual(base.map((v) => nord[v]), ['#2e3440', '#3b4252', '#434c5e', '#eceff4', '#a3adc2', '#4c566a']);
  });

  test('accent variables in light and dark', () => {
    const light = style({ theme: 'classic', mode: 'light', accent: 'violet' }).vars;
    assert.equal(light['--accent'], '#6c5cff');
    assert.equal(light['--btn'], '#6c5cff');
    assert.equal(light['--accent-soft'], 'rgba(108, 92, 255, 0.12)');
    assert.equal(light['--grad'], 'linear-gradient(135deg, #6c5cff 0%, #ff5fa2 100%)');
    const dark = style({ theme: 'classic', mode: 'dark', accent: 'violet' }).vars;
    assert.equal(dark['--accent'], 'rgb(145, 133, 255)');
    assert.equal(dark['--btn'], 'rgb(89, 75, 209)');
    assert.equal(dark['--accent-soft'], 'rgba(108, 92, 255, 0.18)');
    assert.equal(dark['--accent-a45'], 'rgba(145, 133, 255, 0.45)', 'translucent accent follows the shown accent');
  });

  const accents = [
    { record: { accent: 'custom', custom: ['#112233', '#445566'] }, want: ['#112233', '#445566'], why: 'custom uses the two custom colours' },
    { record: { accent: 'gold' }, want: ['#f9a825', '#ff6f00'], why: 'an accent id uses its pair' },
    { record: { accent: 'nosuch', theme: 'ocean' }, want: ['#00a6d6', '#4361ee'], why: 'an unknown accent uses the theme\'s pair' },
    { record: { accent: 'theme', theme: 'nosuch' }, want: ['#6c5cff', '#ff5fa2'], why: 'unknown theme and accent give classic\'s pair' },
    { record: { accent: 'custom', custom: ['red', 'url(x)'] }, want: ['#6c5cff', '#00c2a8'], why: 'malformed custom colours fall back to the defaults' },
  ];
  for (const c of accents) test(`accent: ${c.why}`, () => assert.deepEqual(accentColors(normalizeAppearance(c.record)), c.want));

  const backgrounds = [
    { bg: { opacity: 2 }, key: '--bg-opacity', want: '0.05' },
    { bg: { opacity: 250 }, key: '--bg-opacity', want: '1' },
    { bg: { blur: 40 }, key: '--bg-blur', want: '20px' },
    { bg: { blur: -3 }, key: '--bg-blur', want: '0px' },
    { bg: { zoom: 100 }, key: '--bg-zoom', want: '1.03' },
    { bg: { zoom: 150 }, key: '--bg-zoom', want: '1.545' },
    { bg: { zoom: 200 }, key: '--bg-zoom', want: '2.06' },
    { bg: { zoom: 300 }, key: '--bg-zoom', want: '3.09' },
    { bg: { zoom: 50 }, key: '--bg-zoom', want: '1.03' },
    { bg: { zoom: 301 }, key: '--bg-zoom', want: '3.09', why: 'a zoom beyond the slider is bounded like the other values' },
    { bg: { zoom: 1e12 }, key: '--bg-zoom', want: '3.09', why: 'a huge zoom from another device' },
    { bg: { posX: 20, posY: 70 }, key: '--bg-pos', want: '20% 70%' },
    { bg: { opacity: 'x' }, key: '--bg-opacity', want: '0.35', why: 'a non-number reads as the default' },
  ];
  for (const c of backgrounds) {
    test(`background ${JSON.stringify(c.bg)} -> ${c.key} ${c.want}`, () => assert.equal(style({ bg: c.bg }).vars[c.key], c.want));
  }

  test('data-bg is the scope only with a picture', () => {
    const image = 'data:image/jpeg;base64,/9j/4AAQSkZJRg==';
    assert.equal(style({ bg: { image, scope: 'app' } }).dataBg, 'app');
    assert.equal(style({ bg: { image } }).dataBg, 'chat');
    assert.equal(style({ bg: { image: null, scope: 'app' } }).dataBg, 'none');
    assert.equal(style({ bg: { image } }).vars['--bg-image'], `url("${image}")`);
    assert.equal(style({ bg: { image: 'https://example.invalid/x.png' } }).vars['--bg-image'], 'none', 'only data URLs');
    assert.equal(style({ bg: { image: 'data:image/jpeg;base64,AAA")' } }).vars['--bg-image'], 'none', 'no break-out of url()');
  });
});

describe('normalizeAppearance', () => {
  test('no bg, or some bg fields, gets the rest from the default background', () => {
    assert.deepEqual(normalizeAppearance({ theme: 'nord' }).bg, { ...DEFAULT_BACKGROUND });
    assert.deepEqual(normalizeAppearance({ bg: { blur: 4 } }).bg, { ...DEFAULT_BACKGROUND, blur: 4 });
  });
  test('fields of other names stay, missing ones come from the default', () => {
    const r = normalizeAppearance({ theme: 'ocean', future: 1 });
    assert.equal(r.future, 1);
    assert.equal(r.mode, 'system');
    assert.deepEqual(r.custom, ['#6c5cff', '#00c2a8']);
  });
  test('a non-object gives the defaults', () => {
    for (const v of [null, 5, 'x', []]) assert.equal(normalizeAppearance(v).theme, 'classic');
  });
});

describe('records from other devices', () => {
  const ok = [
    ['an empty record', {}],
    ['a full record', { mode: 'dark', theme: 'nord', accent: 'custom', custom: ['#123', '#abcdef'], bg: { image: 'data:image/jpeg;base64,/9j/AA==', opacity: 50, blur: 3, scope: 'app', posX: 1, posY: 2, zoom: 120 } }],
    ['an unknown theme and accent', { theme: 'future-theme', accent: 'future-accent' }],
    ['a null bg', { bg: null }],
  ];
  for (const [why, record] of ok) test(`accepts ${why}`, () => assert.ok(isValidAppearance(record)));
  const bad = [
    ['an array', []],
    ['an unknown mode', { mode: 'sepia' }],
    ['a theme that is not text', { theme: { id: 1 } }],
    ['a colour that is not hex', { custom: ['#6c5cff', 'red;background:url(x)'] }],
    ['three custom colours', { custom: ['#111', '#222', '#333'] }],
    ['a picture from another origin', { bg: { image: 'https://example.invalid/a.jpg' } }],
    ['a picture that breaks out of url()', { bg: { image: 'data:image/jpeg;base64,AA") , url(x' } }],
    ['an oversized picture', { bg: { image: 'data:image/jpeg;base64,' + 'A'.repeat(9 * 1024 * 1024) } }],
    ['a number that is text', { bg: { blur: '20px' } }],
    ['an infinite number', { bg: { zoom: Infinity } }],
    ['an unknown scope', { bg: { scope: 'desktop' } }],
    ['a bg that is not a record', { bg: 'none' }],
  ];
  for (const [why, record] of bad) test(`refuses ${why}`, () => assert.equal(isValidAppearance(record), false));
});
