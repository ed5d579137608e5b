// The main window: top bar, tabs and badge, the clipboard switch, toasts and
// their timing, navigation with Back and popstate, the share picker of a
// mobile host and the AI-agents tab.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, closePage, calls, emit, pauseClock, ANDROID_UA } from '../support/browser.js';
import { fixtureState, AGENT_SETUP } from '../support/fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env?.close(); });

const setState = (page, state) => page.evaluate((s) => window.__qfTest.respond('get_state', { result: s }), state);

describe('top bar and tabs', () => {
  test('device chip, relay mark, badge over every group, no badge on the other tabs', async () => {
    const page = await openPage(env);
    try {
      const chip = page.locator('.device-chip');
      assert.equal((await chip.innerText()).replace(/\s+/g, ' ').trim(), 'Workstation · 192.168.1.20');
      assert.equal(await chip.locator('.cloud-on[title="Connected to the server ✓"]').count(), 1);
      assert.equal(await page.locator('.topbar h1').innerText(), 'Quillfern');
      const tabs = page.locator('.tabs .tab');
      assert.deepEqual(await tabs.allInnerTexts(), ['Groups\n6', 'Contacts', 'AI agents']);
      assert.equal(await page.locator('.tab.active').innerText(), 'Groups\n6');
      assert.equal(await page.locator('.badge-count').first().innerText(), '6');

      await setState(page, fixtureState({ local_ips: [], relay: { enabled: true, connected: false, addr: '', error: 'x' }, groups: [] }));
      await emit(page, 'state-changed', null);
      await page.waitForFunction(() => document.querySelector('.device-chip').textContent.includes('no network'));
      assert.equal(await chip.locator('.cloud-on').count(), 0);
      assert.equal(await page.locator('.tabs .badge-count').count(), 0, 'no badge at zero');
      assert.deepEqual(page.problems, []);
    } finally {
      await closePage(page);
    }
  });

  test('the clipboard switch sends its command and shows only what the state says', async () => {
    const page = await openPage(env);
    try {
      const box = page.locator('.sync-pill input[type="checkbox"]');
      assert.equal(await box.isChecked(), true);
      assert.match(await page.locator('.sync-pill').getAttribute('class'), /\bon\b/);
      await page.locator('.sync-pill .switch').click();
      await page.waitForFunction(() => window.__qfTest.callsOf('set_sync_enabled').length === 1);
      assert.deepEqual((await calls(page, 'set_sync_enabled'))[0].args, { enabled: false });
      assert.equal(await box.isChecked(), true, 'unchanged until the next state');
      await setState(page, fixtureState({ sync_enabled: false }));
      await emit(page, 'state-changed', null);
      await page.waitForFunction(() => !document.querySelector('.sync-pill input').checked);
      assert.doesNotMatch(await page.locator('.sync-pill').getAttribute('class'), /\bon\b/);
    } finally {
      await closePage(page);
    }
  });
});

describe('toasts', () => {
  // Each case: notices sent at times (ms from the first), then the toast text
  // expected at probe times.
  const x = (n, c = 'x') => c.repeat(n);
  const cases = [
    { why: '30 characters stay 3,950 ms', send: [[0, x(30)]], probes: [[3949, x(30)], [3951, null]] },
    { why: '209 characters stay 12,000 ms', send: [[0, x(209)]], probes: [[11999, x(209)], [12001, null]] },
    { why: '300 characters stay 12,000 ms', send: [[0, x(300)]], probes: [[11999, x(300)], [12001, null]] },
    { why: 'a second toast replaces the first and restarts the timer', send: [[0, x(30)], [1000, x(30, 'y')]], probes: [[1001, x(30, 'y')], [4949, x(30, 'y')], [4951, null]] },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      const page = await openPage(env, { clock: true });
      try {
        const start = await pauseClock(page);
        const events = [...c.send.map(([at, text]) => ({ at, text })), ...c.probes.map(([at, want]) => ({ at, want, probe: true }))]
          .sort((a, b) => a.at - b.at || (a.probe ? 1 : -1));
        let now = start;
        for (const e of events) {
          if (start + e.at > now) {
            await page.clock.runFor(start + e.at - now);
            now = start + e.at;
          }
          if (e.probe) {
            const got = await page.evaluate(() => document.querySelector('.toast')?.textContent ?? null);
            assert.equal(got, e.want, `at ${e.at} ms`);
          } else {
            await emit(page, 'notice', e.text);
            await page.locator('.toast').filter({ hasText: e.text }).waitFor();
          }
        }
      } finally {
        await closePage(page);
      }
    });
  }

  test('a click clears the toast; native text shows as text, never as markup', async () => {
    // The clock stands still, so the toast's own timer cannot clear it: only
    // the click can.
    const page = await openPage(env, { clock: true });
    try {
      await pauseClock(page);
      const text = '<img src=x onerror="window.__pwned=1"><b>bold</b> & «ok»';
      await emit(page, 'notice', text);
      const toast = page.locator('.toast');
      await toast.waitFor();
      assert.equal(await toast.textContent(), text);
      assert.equal(await toast.locator('img, b').count(), 0);
      await toast.click();
      await toast.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    } finally {
      await closePage(page);
    }
  });

  test('a toast sent before the state arrives shows once it has loaded', async () => {
    const page = await openPage(env, { wait: false, bridge: { responses: { get_state: { pending: true } } } });
    try {
      await page.locator('.loading').waitFor();
      await page.waitForFunction(() => window.__qfTest.listenerCount('notice') === 1);
      await emit(page, 'notice', 'early');
      assert.equal(await page.locator('.toast').count(), 0);
      await page.evaluate((s) => window.__qfTest.settle('get_state', { result: s }), fixtureState());
      await page.locator('.toast', { hasText: 'early' }).waitFor();
    } finally {
      await closePage(page);
    }
  });
});

describe('navigation', () => {
  const openChat = (page, name) => page.locator('.group-card', { hasText: name }).click();
  const atList = (page) => page.locator('.tabs').waitFor();
  const historyState = (page) => page.evaluate(() => [window.history.length, window.history.state]);

  test('chat: Back returns to the list through one history entry', async () => {
    const page = await openPage(env);
    try {
      const [len0] = await historyState(page);
      await openChat(page, 'Design team');
      assert.equal(await page.locator('.chat-title b').innerText(), 'Design team');
      assert.equal(await page.locator('.tabs').count(), 0, 'the chat fills the window');
      assert.deepEqual(await historyState(page), [len0 + 1, { screen: 1 }]);
      await page.locator('.chat-top button[title="Back"]').click();
      await atList(page);
      assert.deepEqual((await historyState(page))[1], null);
    } finally {
      await closePage(page);
    }
  });

  test('browser back (popstate) closes the chat and the settings', async () => {
    const page = await openPage(env);
    try {
      await openChat(page, 'My devices');
      await page.locator('.chat-title').waitFor();
      await page.goBack();
      await atList(page);
      await page.locator('.topbar button[title="Settings"]').click();
      await page.locator('.settings').waitFor();
      await page.goBack();
      await atList(page);
      assert.equal(await page.locator('.settings').count(), 0);
    } finally {
      await closePage(page);
    }
  });

  test('settings and back keep the chosen tab', async () => {
    const page = await openPage(env, { bridge: { responses: { get_agent_setup: { result: AGENT_SETUP } } } });
    try {
      await page.locator('.tab', { hasText: 'AI agents' }).click();
      await page.locator('.agent-head').waitFor();
      await page.locator('.topbar button[title="Settings"]').click();
      await page.locator('.settings').waitFor();
      await page.locator('.chat-top button[title="Back"]').click();
      await page.locator('.agent-head').waitFor();
      assert.equal(await page.locator('.tab.active').innerText(), 'AI agents');
    } finally {
      await closePage(page);
    }
  });

  test('the open chat\'s group leaves the state: the list shows without a history step', async () => {
    const page = await openPage(env);
    try {
      await openChat(page, 'Design team');
      await page.locator('.chat-title').waitFor();
      const before = await historyState(page);
      const state = fixtureState();
      state.groups = state.groups.filter((g) => g.id !== 'g-team');
      await setState(page, state);
      await emit(page, 'state-changed', null);
      await atList(page);
      assert.deepEqual(await historyState(page), before);
      assert.equal(await page.locator('.group-card', { hasText: 'Design team' }).count(), 0);
    } finally {
      await closePage(page);
    }
  });
});

describe('wide layout', () => {
  test('a desktop window never splits, whatever its width', async () => {
    const page = await openPage(env, { context: { viewport: { width: 1200, height: 800 } } });
    try {
      assert.equal(await page.locator('.split').count(), 0);
      await page.locator('.group-card', { hasText: 'Ann' }).click();
      await page.locator('.chat-title', { hasText: 'Ann' }).waitFor();
      assert.equal(await page.locator('.tabs').count(), 0);
    } finally {
      await closePage(page);
    }
  });

  test('a wide mobile screen shows two panes; turning narrow keeps the open chat', async () => {
    const page = await openPage(env, { context: { userAgent: ANDROID_UA, viewport: { width: 900, height: 700 } } });
    try {
      await page.locator('.split .split-list .tabs').waitFor();
      assert.equal(await page.locator('.split-chat .split-empty').innerText(), 'Choose a chat on the left');
      const len = await page.evaluate(() => window.history.length);
      await page.locator('.split-list .group-card', { hasText: 'Design team' }).click();
      await page.locator('.split-chat .chat-title', { hasText: 'Design team' }).waitFor();
      assert.equal(await page.evaluate(() => window.history.length), len, 'no history entry in the wide layout');
      assert.match(await page.locator('.group-card', { hasText: 'Design team' }).getAttribute('class'), /\bactive\b/);

      // The chat title exists in both layouts: wait for the layout itself.
      await page.setViewportSize({ width: 600, height: 900 });
      await page.locator('.split').waitFor({ state: 'detached' });
      await page.locator('.chat-title', { hasText: 'Design team' }).waitFor();
      assert.equal(await page.locator('.tabs').count(), 0, 'the chat fills the narrow window');
      await page.setViewportSize({ width: 900, height: 600 });
      await page.locator('.split').waitFor();
      await page.locator('.split-chat .chat-title', { hasText: 'Design team' }).waitFor();
      await page.locator('.split-chat button[title="Back"]').click();
      await page.locator('.split-chat .split-empty').waitFor();
    } finally {
      await closePage(page);
    }
  });
});

describe('shared item from a mobile host', () => {
  const cases = [
    { why: 'files only: their base names', shared: { files: ['/storage/DCIM/a b.jpg', '/x/report.pdf'] }, line: 'a b.jpg, report.pdf' },
    { why: 'text only: the text', shared: { text: '  hello there  ' }, line: 'hello there' },
    { why: 'neither: no dialog', shared: { text: '', files: [] }, line: null },
    { why: 'unreadable JSON: no dialog', raw: '{oops', line: null },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      const shared = c.raw ?? JSON.stringify(c.shared);
      const page = await openPage(env, { context: { userAgent: ANDROID_UA, viewport: { width: 400, height: 740 } }, bridge: { mobileHost: { shared } } });
      try {
        await page.locator('.topbar').waitFor();
        if (c.line === null) {
          // The page took the item and found nothing to show: no dialog can follow.
          await page.waitForFunction(() => window.__qfTest.sharedTaken > 0);
          assert.equal(await page.locator('.share-dialog').count(), 0);
          return;
        }
        const dialog = page.locator('.share-dialog');
        await dialog.waitFor();
        assert.equal((await dialog.locator('.muted').innerText()).trim(), c.line);
        assert.deepEqual(await dialog.locator('.share-item').allInnerTexts(), ['M\nMy devices', 'D\nDesign team', 'A\nAnn', '@\n@lena']);
        await dialog.locator('.share-item', { hasText: 'Ann' }).click();
        await page.locator('.chat-title', { hasText: 'Ann' }).waitFor();
        assert.equal(await page.locator('.share-dialog').count(), 0);
        // The chat's composer takes the draft: the files in its strip, the text in its box.
        const files = c.shared.files ?? [];
        await page.locator('.attach-chip').nth(files.length).waitFor({ state: 'detached' });
        if (files.length > 0) await page.locator('.attach-chip').nth(files.length - 1).waitFor();
        assert.deepEqual(await page.locator('.attach-chip').evaluateAll((els) => els.map((e) => e.title)), files);
        await page.waitForFunction((t) => document.querySelector('.composer textarea')?.value === t, (c.shared.text ?? '').trim());
        assert.ok((await page.evaluate(() => window.__qfTest.events)).some((e) => e.type === 'composer-draft'));

        // Taken once: the chat opened again starts empty. Its screen asks
        // for the chat only after its composer has looked for a draft, as a
        // parent's effects run after its children's.
        const asked = (await calls(page, 'get_chat')).length;
        await page.locator('.chat-top button[title="Back"]').click();
        await page.locator('.group-card', { hasText: 'Ann' }).click();
        await page.waitForFunction((n) => window.__qfTest.callsOf('get_chat').length > n, asked);
        assert.equal(await page.locator('.attach-chip').count(), 0, 'taken once');
        assert.equal(await page.locator('.composer textarea').inputValue(), '', 'taken once');
      } finally {
        await closePage(page);
      }
    });
  }
});

describe('AI agents tab', () => {
  test('snippets, their copy button and the access switch', async () => {
    const page = await openPage(env, {
      bridge: { responses: { get_agent_setup: { result: AGENT_SETUP }, copy_local: [{ result: null }, { error: 'clipboard not ready' }] } },
    });
    try {
      await page.locator('.tab', { hasText: 'AI agents' }).click();
      const cards = page.locator('.snippet');
      await cards.first().waitFor();
      assert.deepEqual(await cards.locator('.snippet-head .snippet-title').allInnerTexts(),
        ['Claude Code', 'Gemini CLI', 'Codex (OpenAI)', 'Others (Claude Desktop, Cursor, ChatGPT Desktop…)']);
      assert.equal(await cards.nth(1).locator('.muted').innerText(), 'Add to ~/.gemini/settings.json (Windows: %USERPROFILE%\\.gemini\\settings.json):');
      assert.equal(await cards.nth(1).locator('pre').innerText(), AGENT_SETUP.snippets[1].code, 'the code as given, its indentation kept');

      await cards.nth(0).locator('button', { hasText: 'Copy' }).click();
      await page.locator('.toast', { hasText: 'Copied' }).waitFor();
      assert.deepEqual((await calls(page, 'copy_local'))[0].args, { text: AGENT_SETUP.snippets[0].code });
      await cards.nth(2).locator('button', { hasText: 'Copy' }).click();
      await page.locator('.toast', { hasText: 'clipboard not ready' }).waitFor();
      assert.equal(await page.locator('.toast').textContent(), 'clipboard not ready');

      await page.locator('.agent-head .switch').click();
      await page.waitForFunction(() => window.__qfTest.callsOf('set_agent_access').length === 1);
      assert.deepEqual((await calls(page, 'set_agent_access'))[0].args, { enabled: true });
    } finally {
      await closePage(page);
    }
  });

  test('without the setup answer only the access card and the note show', async () => {
    const page = await openPage(env, { bridge: { responses: { get_agent_setup: { error: 'boom' } } } });
    try {
      await page.locator('.tab', { hasText: 'AI agents' }).click();
      await page.locator('.agent-head').waitFor();
      await page.waitForFunction(() => window.__qfTest.callsOf('get_agent_setup').length === 1);
      assert.equal(await page.locator('.snippet').count(), 0);
      await page.locator('.agents > .muted', { hasText: 'ChatGPT in the browser' }).waitFor();
    } finally {
      await closePage(page);
    }
  });
});
