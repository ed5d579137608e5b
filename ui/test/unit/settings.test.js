// The settings screen's plain rules: the background frame, the device-name
// button, the relay line, the delayed sync and the assistant form.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  frameHeight, dragPosition, canSaveDeviceName, relayStatus, createDebouncer, providerInfo, cliLabel,
  formFromStatus, cliToSend, selectedCli, testAnswerText, showFreeCard, howToName,
} from '../../src/settings/settingsLogic.js';

describe('background frame', () => {
  const heights = [
    { w: 300, h: 900, want: 330, why: 'three times as tall: held at 2.2' },
    { w: 3000, h: 300, want: 90, why: 'very wide: held at 0.6' },
    { w: 0, h: 200, want: 330, why: 'a width of 0 counts as 1' },
    { w: 1000, h: 1000, want: 150, why: 'square' },
  ];
  for (const c of heights) test(`height: ${c.why}`, () => assert.equal(frameHeight(c.w, c.h), c.want));

  const drags = [
    { start: [50, 50], d: [-30, 0], zoom: 100, height: 150, want: [70, 50], why: 'left moves the point right' },
    { start: [50, 50], d: [-30, 0], zoom: 200, height: 150, want: [60, 50], why: 'half as far at zoom 200' },
    { start: [50, 50], d: [0, 75], zoom: 100, height: 300, want: [50, 25], why: 'vertical by the frame height' },
    { start: [90, 10], d: [-500, 500], zoom: 100, height: 150, want: [100, 0], why: 'held within 0–100' },
    { start: [50, 50], d: [-30, 0], zoom: 50, height: 150, want: [70, 50], why: 'a zoom below 100 counts as 100' },
  ];
  for (const c of drags) {
    test(`drag: ${c.why}`, () => {
      const got = dragPosition({ posX: c.start[0], posY: c.start[1] }, c.d[0], c.d[1], c.zoom, c.height);
      assert.deepEqual([got.posX, got.posY], c.want);
    });
  }
});

test('device name button', () => {
  const cases = [
    { text: '', saved: 'PC', want: false }, { text: '   ', saved: 'PC', want: false },
    { text: ' PC ', saved: 'PC', want: false }, { text: 'PC 2', saved: 'PC', want: true }, { text: 'x', saved: '', want: true },
  ];
  for (const c of cases) assert.equal(canSaveDeviceName(c.text, c.saved), c.want, JSON.stringify(c));
});

test('relay status line', () => {
  const cases = [
    { relay: { enabled: true, connected: true, error: 'stale' }, want: { key: 'relayOn', tone: 'ok-text', error: null } },
    { relay: { enabled: true, connected: false, error: 'timeout' }, want: { key: 'relayOff', tone: 'err-text', error: 'timeout' } },
    { relay: { enabled: true, connected: false, error: '' }, want: { key: 'relayOff', tone: 'err-text', error: null } },
    { relay: { enabled: false, connected: false, error: 'x' }, want: { key: 'relayDisabled', tone: 'muted', error: null } },
    { relay: null, want: { key: 'relayDisabled', tone: 'muted', error: null } },
  ];
  for (const c of cases) assert.deepEqual(relayStatus(c.relay), c.want, JSON.stringify(c.relay));
});

test('debouncer: only the last call of a burst runs, once, after the delay', () => {
  const timers = [];
  const fake = { set: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length - 1; }, clear: (id) => { timers[id].live = false; } };
  const d = createDebouncer(500, fake);
  const ran = [];
  for (let i = 0; i < 10; i++) d.schedule(() => ran.push(i));
  assert.equal(d.pending(), true);
  const live = timers.filter((t) => t.live);
  assert.equal(live.length, 1);
  assert.equal(live[0].ms, 500);
  live[0].fn();
  assert.deepEqual(ran, [9]);
  assert.equal(d.pending(), false);
});

describe('assistant', () => {
  test('unknown provider reads as the first row, keeping its id', () => {
    assert.deepEqual([providerInfo('nope').model, providerInfo('nope').keyPage, providerInfo('nope').id], ['openrouter/auto', 'openrouter.ai/settings/keys', 'nope']);
    assert.equal(providerInfo('custom').keyPage, null);
    assert.equal(providerInfo('custom').model, null);
  });

  test('tool labels', () => {
    assert.deepEqual(['claude', 'gemini', 'codex', 'aider'].map(cliLabel), ['Claude Code', 'Gemini CLI', 'Codex (ChatGPT)', 'aider']);
  });

  test('the form drops the status fields and the key; mobile forces "api"', () => {
    const status = { mode: 'account', cli: 'claude', provider: 'gemini', api_key: 'leak', model: 'm', base_url: '', name: 'N', has_key: true, clis: ['claude'], ready: true };
    assert.deepEqual(formFromStatus(status, false), { mode: 'account', cli: 'claude', provider: 'gemini', api_key: '', model: 'm', base_url: '', name: 'N' });
    assert.equal(formFromStatus(status, true).mode, 'api');
  });

  test('cli to send and the chip shown', () => {
    const cases = [
      { form: { mode: 'account', cli: '' }, clis: ['codex', 'claude'], send: 'codex', shown: 'codex' },
      { form: { mode: 'account', cli: 'claude' }, clis: ['codex', 'claude'], send: 'claude', shown: 'claude' },
      { form: { mode: 'api', cli: '' }, clis: ['codex'], send: '', shown: 'codex' },
      { form: { mode: 'account', cli: '' }, clis: [], send: '', shown: undefined },
    ];
    for (const c of cases) {
      assert.equal(cliToSend(c.form, c.clis), c.send, JSON.stringify(c));
      assert.equal(selectedCli(c.form, c.clis), c.shown, JSON.stringify(c));
    }
  });

  test('test answer: trimmed first, then cut to 300 characters', () => {
    assert.equal(testAnswerText(`   ${'a'.repeat(299)}b c   `), `${'a'.repeat(299)}b`);
    assert.equal(testAnswerText('  ok  '), 'ok');
    assert.equal(testAnswerText('😀'.repeat(301)), '😀'.repeat(300), 'characters, not UTF-16 halves');
    assert.equal(testAnswerText(null), '');
  });

  test('free card and the how-to name', () => {
    assert.equal(showFreeCard({ ready: true, mode: 'api', provider: 'gemini', has_key: true }), false);
    assert.equal(showFreeCard({ ready: true, mode: 'api', provider: 'custom', has_key: false }), true);
    assert.deepEqual(['', '  ', 'Quill', undefined].map(howToName), ['ИИ', 'ИИ', 'Quill', 'ИИ']);
  });
});
