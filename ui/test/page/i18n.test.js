// Languages on screen: a key missing from a dictionary shows English, a
// switch re-renders the open screens without a reload, and the main window,
// the chat screen and the settings in long and CJK languages, checked for
// labels wider than their box and shot for review into test-output/.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startBrowser, openPage, closePage, outputDir } from '../support/browser.js';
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

async function openMain(lang, path = '/index.html') {
  const page = await openPage(env, {
    path,
    wait: false,
    bridge: { storage: { 'marlicot.lang': lang }, responses: { get_state: { result: fixtureState({ groups }) }, get_chat: { result: CHAT } } },
  });
  await page.locator('.app .tabs').waitFor();
  return page;
}

// Elements under `selector` whose content is wider than their box, or that
// reach past the window's right edge: a clipped or overflowing label.
// Avatars are pictures, and their status dot sits on the edge on purpose.
function overflowing(page, selector) {
  return page.locator(selector).evaluateAll((els) => els.flatMap((root) => [root, ...root.querySelectorAll('*')])
    .filter((e) => e.getClientRects().length > 0 && !e.closest('.avatar'))
    .filter((e) => e.scrollWidth > e.clientWidth + 1 || e.getBoundingClientRect().right > window.innerWidth + 0.5)
    .filter((e) => !['INPUT', 'TEXTAREA'].includes(e.tagName))
    .map((e) => `${e.tagName.toLowerCase()}.${e.className}: ${e.textContent.slice(0, 40)}`));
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
});

describe('screens for review', () => {
  for (const lang of ['de', 'ru', 'zh', 'ja']) {
    test(`${lang}: main window, chat and settings, no label wider than its box`, async () => {
      const page = await openMain(lang);
      try {
        const out = outputDir();
        assert.equal(await page.locator('.tabs .tab').first().innerText().then((s) => s.split('\n')[0]), text(lang, 'tabGroups'));
        assert.deepEqual(await overflowing(page, '.topbar, .tabs'), []);
        await page.screenshot({ path: join(out, `lang-${lang}-main.png`) });

        await page.locator('.group-card', { hasText: 'Design team' }).first().click();
        await page.locator('.screen.chat .msg').first().waitFor();
        assert.deepEqual(await overflowing(page, '.composer, .chat-top'), []);
        await page.screenshot({ path: join(out, `lang-${lang}-chat.png`) });

        await page.locator('.chat-top .icon-btn').first().click();
        await page.locator('.topbar-actions .icon-btn').last().click();
        await page.locator('.settings').waitFor();
        assert.deepEqual(await overflowing(page, '.settings'), []);
        await page.screenshot({ path: join(out, `lang-${lang}-settings.png`) });
        assert.deepEqual(page.problems, []);
      } finally {
        await closePage(page);
      }
    });
  }
});
