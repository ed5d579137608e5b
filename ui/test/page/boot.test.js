// Start-up of a window: the root by fragment, platform classes and the own
// title bar, the start-up language, a broken storage, the content security
// policy, the state refresh, and adopting the sync group's appearance.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, closePage, calls, emit, pauseClock, WINDOWS_UA, ANDROID_UA, LINUX_UA } from '../support/browser.js';
import { fixtureState } from '../support/fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env?.close(); });

describe('root by address fragment', () => {
  const cases = [
    { hash: '', want: 'app' },
    { hash: '#pet', want: 'pet' },
    { hash: '#floor', want: 'floor' },
    { hash: '#Pet', want: 'app', why: 'the comparison is exact' },
    { hash: '#pet?x', want: 'app', why: 'a query after the fragment' },
  ];
  for (const c of cases) {
    test(`${JSON.stringify(c.hash)} mounts ${c.want}${c.why ? ` (${c.why})` : ''}`, async () => {
      const page = await openPage(env, { hash: c.hash, wait: false });
      try {
        const sel = { app: '.app', pet: '[data-root="pet"]', floor: '[data-root="floor"]' }[c.want];
        await page.locator(sel).waitFor({ state: 'attached' });
        assert.equal(await page.locator('.app').count(), c.want === 'app' ? 1 : 0);
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('pet-window')), c.want !== 'app');
        // Every window applies the appearance and listens for the group's.
        assert.ok(await page.evaluate(() => document.documentElement.hasAttribute('data-mode')));
        assert.equal(await page.evaluate(() => window.__qfTest.listenerCount('appearance-changed')), 1);
        assert.deepEqual(page.problems, []);
      } finally {
        await closePage(page);
      }
    });
  }
});

describe('platform classes', () => {
  const cases = [
    { ua: WINDOWS_UA, frameless: true, mobile: false },
    { ua: ANDROID_UA, frameless: false, mobile: true },
    { ua: 'Mozilla/5.0 (Windows NT 10.0; Android 14) Chrome/102', frameless: true, mobile: true },
    { ua: LINUX_UA, frameless: false, mobile: false },
  ];
  for (const c of cases) {
    test(`${c.ua.slice(13, 45)}: frameless ${c.frameless}, mobile ${c.mobile}`, async () => {
      const page = await openPage(env, { context: { userAgent: c.ua } });
      try {
        const cls = await page.evaluate(() => [...document.documentElement.classList]);
        assert.equal(cls.includes('frameless'), c.frameless);
        assert.equal(cls.includes('mobile'), c.mobile);
        assert.equal(await page.locator('.titlebar').count(), c.frameless ? 1 : 0);
        // The window theme is the shell's business only without the own title bar.
        const themed = (await page.evaluate(() => window.__qfTest.windowOps)).filter((o) => o.op === 'setTheme');
        assert.equal(themed.length > 0, !c.frameless);
        // Only a mobile host reports foreground and asks for a waiting ring.
        for (const name of ['set_foreground', 'check_clipboard', 'take_pending_ring']) {
          assert.equal((await calls(page, name)).length > 0, c.mobile, name);
        }
      } finally {
        await closePage(page);
      }
    });
  }

  test('a shell without decorations gets the own title bar, whose buttons drive the window', async () => {
    const page = await openPage(env, { bridge: { frameless: true } });
    try {
      await page.locator('.titlebar').waitFor();
      await page.locator('.tb-btn[title="Minimize"]').click();
      await page.locator('.tb-btn[title="Maximize"]').click();
      await page.locator('.tb-btn.close[title="Close"]').click();
      const title = page.locator('.tb-title');
      await title.dispatchEvent('mousedown', { button: 0, detail: 1 });
      await title.dispatchEvent('mousedown', { button: 0, detail: 2 });
      await title.dispatchEvent('mousedown', { button: 2, detail: 1 });
      const ops = (await page.evaluate(() => window.__qfTest.windowOps)).map((o) => o.op).filter((o) => o !== 'setTheme');
      assert.deepEqual(ops, ['minimize', 'toggleMaximize', 'close', 'startDragging', 'toggleMaximize']);
    } finally {
      await closePage(page);
    }
  });

  test('a mobile host: a waiting ring is raised for the call layer', async () => {
    const ring = { group: 'g-home', from: 'd2', from_name: 'Phone', call_id: 'c1', kind: 'ring', data: '{}' };
    const page = await openPage(env, { context: { userAgent: ANDROID_UA }, bridge: { responses: { take_pending_ring: { result: ring } } } });
    try {
      await page.waitForFunction(() => window.__qfTest.events.some((e) => e.type === 'marlicot-call-signal'));
      const ev = (await page.evaluate(() => window.__qfTest.events)).find((e) => e.type === 'marlicot-call-signal');
      assert.deepEqual(ev.detail, ring);
      assert.deepEqual((await calls(page, 'set_foreground'))[0].args, { visible: true });
    } finally {
      await closePage(page);
    }
  });
});

describe('start-up language', () => {
  const cases = [
    { locale: 'en-US', stored: null, want: 'en' },
    { locale: 'ru-RU', stored: null, want: 'ru' },
    { locale: 'ru-RU', stored: 'xx', want: 'ru', why: 'a stored code without dictionary' },
    { locale: 'ru-RU', stored: 'de', want: 'de', why: 'the stored code wins' },
    { locale: 'zh-TW', stored: null, want: 'zh' },
    { locale: 'pt-PT', stored: null, want: 'pt' },
    { locale: 'ko-KR', stored: null, want: 'en' },
  ];
  for (const c of cases) {
    test(`${c.locale}, stored ${c.stored} -> ${c.want}${c.why ? ` (${c.why})` : ''}`, async () => {
      const storage = c.stored ? { 'marlicot.lang': c.stored } : undefined;
      const page = await openPage(env, { context: { locale: c.locale }, bridge: { storage } });
      try {
        assert.equal(await page.evaluate(() => document.documentElement.lang), c.want);
        await page.locator('.topbar').waitFor();
      } finally {
        await closePage(page);
      }
    });
  }

  test('a storage that throws: browser language, built-in appearance, the page works', async () => {
    const page = await openPage(env, {
      context: { locale: 'ru-RU', colorScheme: 'dark' },
      bridge: { brokenStorage: true, responses: { get_appearance_sync: { result: { group: 'g-home', appearance: '{"theme":"sakura"}' } } } },
    });
    try {
      await page.locator('.topbar').waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru');
      // The group's look still applies for this window's life, although it cannot be stored.
      await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--bg') === '#fff5f8');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.mode), 'light');
      assert.deepEqual(page.problems, []);
    } finally {
      await closePage(page);
    }
  });

  test('with a broken storage and no group the built-in look follows the system', async () => {
    const page = await openPage(env, { context: { colorScheme: 'dark' }, bridge: { brokenStorage: true } });
    try {
      assert.equal(await page.evaluate(() => document.documentElement.dataset.mode), 'dark');
      assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--bg')), '');
    } finally {
      await closePage(page);
    }
  });
});

describe('content security policy', () => {
  test('the page runs under the shipped policy; inline script and foreign images are refused', async () => {
    const page = await openPage(env);
    try {
      await page.locator('.topbar img.logo-img').waitFor();
      assert.ok(await page.evaluate(() => document.querySelector('.logo-img').naturalWidth === 128), 'logo loads');
      await page.evaluate(() => {
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true';
        document.head.appendChild(s);
        const img = document.createElement('img');
        img.src = 'http://127.0.0.2:9/x.png';
        document.body.appendChild(img);
      });
      await page.waitForFunction(() => window.__qfTest.violations.length >= 2);
      assert.equal(await page.evaluate(() => window.__inlineRan), undefined);
      assert.deepEqual((await page.evaluate(() => window.__qfTest.violations)).sort(), ['img-src', 'script-src-elem']);
      const ok = await page.evaluate(() => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(true);
        img.onerror = () => resolve(false);
        img.src = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
      }));
      assert.ok(ok, 'data: images load');
    } finally {
      await closePage(page);
    }
  });
});

describe('state refresh', () => {
  test('at mount, on every state-changed and every 20 s; a failed first answer keeps "Starting…"', async () => {
    const page = await openPage(env, {
      clock: true,
      wait: false,
      bridge: { responses: { get_state: [{ error: 'not ready' }, { result: fixtureState() }] } },
    });
    try {
      await page.locator('.app .loading').waitFor();
      let now = await pauseClock(page);
      assert.equal(await page.locator('.loading').innerText(), 'Starting…');
      assert.equal(await page.locator('.tabs').count(), 0, 'nothing but the loading line before the state');
      const [first] = await calls(page, 'get_state');
      assert.equal((await calls(page, 'get_state')).length, 1);
      await page.clock.runFor(first.at + 20000 - now + 5);
      await page.locator('.topbar').waitFor();
      assert.equal((await calls(page, 'get_state')).length, 2);
      await emit(page, 'state-changed', null);
      await page.waitForFunction(() => window.__qfTest.callsOf('get_state').length === 3);
      now = await page.evaluate(() => Date.now());
      await page.clock.runFor(first.at + 40000 - now - 10);
      assert.equal((await calls(page, 'get_state')).length, 3);
      await page.clock.runFor(20);
      assert.equal((await calls(page, 'get_state')).length, 4);
      // A later failure keeps the last state on screen.
      await page.evaluate(() => window.__qfTest.respond('get_state', { error: 'boom' }));
      await page.clock.runFor(20000);
      assert.equal(await page.locator('.device-chip').count(), 1);
    } finally {
      await closePage(page);
    }
  });
});

describe('appearance of the sync group at start', () => {
  const nord = JSON.stringify({ mode: 'system', theme: 'nord', accent: 'theme', custom: ['#6c5cff', '#00c2a8'], bg: { image: null, opacity: 35, blur: 0, scope: 'chat', posX: 50, posY: 50, zoom: 100 } });
  const cases = [
    { why: 'a group and a different text: adopted', sync: { group: 'g-home', appearance: nord }, stored: null, adopted: true },
    { why: 'the same text as stored: not adopted again', sync: { group: 'g-home', appearance: nord }, stored: nord, adopted: false },
    { why: 'no group: the local record stays', sync: { group: null, appearance: nord }, stored: null, adopted: false },
    { why: 'a malformed record from the group changes nothing', sync: { group: 'g-home', appearance: '{"theme":"nord","custom":["#fff","red;x"]}' }, stored: null, adopted: false },
    { why: 'text that is not JSON changes nothing', sync: { group: 'g-home', appearance: '{theme' }, stored: null, adopted: false },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      const storage = c.stored ? { 'marlicot.appearance': c.stored } : undefined;
      const page = await openPage(env, { bridge: { storage, responses: { get_appearance_sync: { result: c.sync } } } });
      try {
        await page.waitForFunction(() => window.__qfTest.callsOf('get_appearance_sync').length === 1);
        await page.locator('.topbar').waitFor();
        // The answer came back in promise callbacks of the task that asked,
        // which all ran before this later task: adopted by now, or never.
        const events = (await page.evaluate(() => window.__qfTest.events)).filter((e) => e.type === 'appearance-adopted');
        assert.equal(events.length, c.adopted ? 1 : 0);
        const stored = await page.evaluate(() => localStorage.getItem('marlicot.appearance'));
        assert.equal(stored, c.adopted ? nord : c.stored);
        const bg = await page.evaluate(() => document.documentElement.style.getPropertyValue('--bg'));
        assert.equal(bg, c.adopted || c.stored ? '#2e3440' : '');
      } finally {
        await closePage(page);
      }
    });
  }

  test('"appearance-changed" adopts; a malformed one changes nothing', async () => {
    const page = await openPage(env);
    try {
      await emit(page, 'appearance-changed', '{"theme":"midnight","bg":{"image":"https://example.invalid/x.jpg"}}');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.mode), 'light');
      assert.equal(await page.evaluate(() => localStorage.getItem('marlicot.appearance')), null);
      await emit(page, 'appearance-changed', '{"theme":"midnight"}');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.mode), 'dark');
      assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('marlicot.appearance'))).theme, 'midnight');
      assert.equal((await page.evaluate(() => window.__qfTest.events)).filter((e) => e.type === 'appearance-adopted').length, 1);
    } finally {
      await closePage(page);
    }
  });
});
