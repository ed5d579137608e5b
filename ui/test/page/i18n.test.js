// Languages on screen: a key missing from a dictionary shows English, a
// switch re-renders the open screens without a reload, and the assistant's
// help tells every language a mention that the assistant answers to. What
// each screen looks like in every language is the layout check's
// (layout.test.js).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startBrowser, openPage, closePage } from '../support/browser.js';
import { buildI18nLab } from '../support/test-pages.js';
import { fixtureState } from '../support/fixtures.js';
import { DICTIONARIES, LANGUAGES } from '../../src/i18n/languages.js';

let env;
before(async () => { env = await startBrowser({ server: { extra: await buildI18nLab() } }); });
after(async () => { await env?.close(); });

const text = (code, key) => DICTIONARIES[code][key] ?? DICTIONARIES.en[key];
const member = (id, name, online) => ({ id, name, device_name: name, online, platform: 'linux', has_alias: false, addr: null, last_error: null });
const TEAM = {
  id: 'g-team', name: 'Design team', clipboard: true, assistant: false, agents: false,
  members: [member('m1', 'Laptop', true), member('m2', 'Phone', false), member('m3', 'Tablet', true)],
  chat: { unread: 0 },
};
const groups = [{ id: 'g-home', name: 'My devices', chat: { unread: 2 } }, TEAM];
const T0 = Date.now() - 3600000;
const CHAT = [
  { id: 'a', kind: 'text', author: null, device_id: 'm1', device_name: 'Laptop', created_at: T0, text: 'Hi 👋 中文 日本語', to: null, ask: false },
  { id: 'b', kind: 'text', author: null, device_id: fixtureState().me.id, device_name: 'Workstation', created_at: T0 + 60000, text: 'ok', to: null, ask: false },
];

async function openMain(lang, path = '/index.html', responses = {}) {
  const page = await openPage(env, {
    path,
    wait: false,
    bridge: {
      storage: { 'marlicot.lang': lang },
      responses: { get_state: { result: fixtureState({ groups }) }, get_chat: { result: CHAT }, ...responses },
    },
  });
  await page.locator('.app .tabs').waitFor();
  return page;
}

describe('translations on screen', () => {
  test('a key missing from German shows its English text; a switch re-renders every screen without a reload', async () => {
    const page = await openMain('en', '/i18n-lab.html');
    try {
      await page.waitForFunction(() => typeof window.QfI18n.setLang === 'function');
      await page.evaluate(() => { window.__sameDocument = true; window.QfI18n.forget('de', 'tabContacts'); });
      const tabs = () => page.locator('.tabs .tab').allInnerTexts().then((l) => l.map((s) => s.split('\n')[0]));
      await page.evaluate(() => window.QfI18n.setLang('de'));
      await page.waitForFunction(() => document.documentElement.lang === 'de');
      assert.deepEqual(await tabs(), [DICTIONARIES.de.tabGroups, DICTIONARIES.en.tabContacts, DICTIONARIES.de.tabAgents]);

      await page.locator('.group-card', { hasText: 'Design team' }).first().click();
      await page.locator('.screen.chat').waitFor();
      for (const { code } of LANGUAGES) {
        await page.evaluate((c) => window.QfI18n.setLang(c), code);
        const ph = page.locator('.composer textarea');
        await page.waitForFunction(([want]) => document.querySelector('.composer textarea')?.placeholder === want, [text(code, 'messagePh')]);
        assert.equal(await page.evaluate(() => document.documentElement.lang), code);
        assert.equal(await page.evaluate(() => localStorage.getItem('marlicot.lang')), code);
        assert.equal(await ph.getAttribute('placeholder'), text(code, 'messagePh'));
        assert.equal(await page.locator('.chat-top [title]').first().getAttribute('title'), text(code, 'back'));
      }
      assert.equal(await page.evaluate(() => window.__sameDocument), true, 'no reload');
      assert.deepEqual(page.problems, []);
    } finally {
      await closePage(page);
    }
  });

  test('the assistant\'s help names, in every language, a mention the assistant answers to', async () => {
    const words = mentionWords();
    assert.ok(words.length > 0, 'the device\'s mention words');
    const page = await openMain('en', '/i18n-lab.html', {
      get_assistant: { result: { ready: true, name: '', mode: 'api', provider: 'openai', model: '', has_key: false, clis: [] } },
    });
    try {
      await page.waitForFunction(() => typeof window.QfI18n.setLang === 'function');
      await page.locator('.topbar-actions .icon-btn').last().click();
      const help = page.locator('.assistant-card > .muted').first();
      await help.waitFor();
      const wrong = [];
      for (const { code } of LANGUAGES) {
        await page.evaluate((c) => window.QfI18n.setLang(c), code);
        const want = text(code, 'assistantHelp');
        await page.waitForFunction(([w]) => document.querySelector('.assistant-card > .muted')?.textContent === w, [want]);
        const shown = await help.textContent();
        const mentions = [...shown.matchAll(/@(\p{L}+)/gu)].map((m) => m[1]);
        if (mentions.length === 0) wrong.push(`${code}: no mention in ${JSON.stringify(shown)}`);
        for (const mention of mentions) {
          if (!answersTo(shown, mention, words)) wrong.push(`${code}: "@${mention}" is no mention the assistant answers to`);
        }
      }
      assert.deepEqual(wrong, [], `the device answers to ${words.map((w) => '@' + w).join(', ')} and its name`);
      assert.deepEqual(page.problems, []);
    } finally {
      await closePage(page);
    }
  });
});

/** The fixed words the device's assistant answers to, as its mention matcher lists them. */
function mentionWords() {
  const source = readFileSync(new URL('../../../app/assistant/mention.cpp', import.meta.url), 'utf8');
  const list = source.match(/kFixedWords\[\]\s*=\s*\{([^}]*)\}/);
  return list ? [...list[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]) : [];
}

/**
 * Whether the device takes "@" + `mention` in `text` as addressing the
 * assistant, as its matcher does: the text lower-cased, the word one of its
 * fixed words, with no letter or digit right before the "@" or right after
 * the word.
 */
function answersTo(text, mention, words) {
  const word = mention.toLowerCase();
  if (!words.includes(word)) return false;
  return new RegExp(`(^|[^\\p{L}\\p{N}])@${word}(?![\\p{L}\\p{N}])`, 'u').test(text.toLowerCase());
}
