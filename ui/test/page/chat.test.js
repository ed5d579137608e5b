// The chat screen against the fake shell: header variants, panel toggle,
// reloads and read marks, file drops, the opening animation, the feed with
// its labels and reactions, the composer, the group panel and the member menu.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startBrowser, openPage, closePage, calls, emit, pauseClock, outputDir } from '../support/browser.js';
import { fixtureState } from '../support/fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env?.close(); });

const ME = fixtureState().me.id;
const T0 = Date.now() - 3600000;
const member = (id, name, online, extra = {}) => ({ id, name, device_name: `${name} device`, online, platform: 'linux', has_alias: false, addr: null, last_error: null, ...extra });
const TEAM = {
  id: 'g-team', name: 'Design team', clipboard: true, assistant: false, agents: false,
  members: [
    member('m1', 'Laptop', true, { addr: '192.168.1.20:47845' }),
    member('m2', 'Phone', false, { platform: 'android', has_alias: true, device_name: 'Pixel 8' }),
    member('m3', 'Tablet', true, { last_error: 'нет связи' }),
    member('m4', 'Desk', false),
    member('m5', 'Studio', false),
  ],
  chat: { unread: 0 },
};
const SOLO = { id: 'g-solo', name: 'Solo', members: [], chat: { unread: 0 } };
const DM = { id: 'g-dm', name: 'dm-ann', direct: true, members: [member('d-ann', 'Ann', true)], chat: { unread: 0 } };
const NICK = {
  id: 'g-nick', name: 'Lena', contact: { their_nick: 'lena', my_devices: ['m-own'] },
  members: [member('m-own', 'My laptop', true), member('l1', 'Lena phone', false), member('l2', 'Lena laptop', true)],
  chat: { unread: 0 },
};
const stateWith = (groups, extra = {}) => fixtureState({ groups, ...extra });
const text = (id, at, extra = {}) => ({ id, kind: 'text', author: null, device_id: 'm1', device_name: 'Laptop', created_at: at, text: `text ${id}`, to: null, ask: false, ...extra });

async function openChat(name, { groups = [TEAM, SOLO, DM, NICK], chat = [], responses = {}, extra = {}, ...options } = {}) {
  const page = await openPage(env, {
    ...options,
    bridge: { ...(options.bridge ?? {}), responses: { get_state: { result: stateWith(groups, extra) }, get_chat: { result: chat }, ...responses } },
  });
  await page.locator('.group-card', { hasText: name }).first().click();
  await page.locator('.screen.chat').waitFor();
  return page;
}
const startCalls = (page) => page.evaluate(() => window.__qfTest.events.filter((e) => e.type === 'marlicot-start-call').map((e) => e.detail));
const toast = (page, t) => page.locator('.toast', { hasText: t }).waitFor();
const setChat = (page, list) => page.evaluate((l) => window.__qfTest.respond('get_chat', { result: l }), list);

describe('header', () => {
  test('a group of five: status, three avatars and +2; +2 opens the panel and keeps it open, the panel button toggles', async () => {
    const page = await openChat('Design team');
    try {
      assert.equal(await page.locator('.chat-title b').innerText(), 'Design team');
      assert.equal(await page.locator('.chat-title .muted').innerText(), '2 of 5 online · 🔒 encrypted');
      assert.deepEqual(await page.locator('.header-member').evaluateAll((b) => b.map((e) => e.title)), ['Laptop', 'Phone', 'Tablet']);
      assert.equal(await page.locator('.chat-top [title="Call"]').count(), 0, 'ordinary groups have no call buttons');
      assert.equal(await page.locator('.panel').count(), 0, 'a group with members and no invitation starts closed');
      await page.locator('.header-more', { hasText: '+2' }).click();
      await page.locator('.panel').waitFor();
      await page.locator('.header-more').click();
      assert.equal(await page.locator('.panel').count(), 1, 'a second click keeps it open');
      const panelButton = page.locator('.chat-top [title="Members and settings"]');
      assert.match(await panelButton.getAttribute('class'), /active/);
      await panelButton.click();
      assert.equal(await page.locator('.panel').count(), 0);
      assert.deepEqual(page.problems, []);
    } finally {
      await closePage(page);
    }
  });

  const cases = [
    { name: 'Ann', title: 'Ann', status: 'online · personal chat · only you two', call: { group: 'g-dm', peer: 'd-ann', peerName: 'Ann' }, panel: false, why: 'a device chat calls its peer' },
    { name: 'Lena', title: 'Lena', status: 'online · by nick · end-to-end encrypted', call: { group: 'g-nick', peer: 'l2', peerName: 'Lena' }, panel: false, why: 'a nick chat calls the first online device of the contact under the group name' },
    { name: 'Solo', title: 'Solo', status: 'only this device', call: null, panel: true, why: 'a group without members opens its panel' },
    { name: 'Empty dm', title: 'Empty dm', status: 'only this device', call: null, panel: false, why: 'a personal chat without members: its name, no calls, never the panel',
      groups: [{ id: 'g-e', name: 'Empty dm', direct: true, members: [], chat: { unread: 0 } }] },
    { name: 'Far', title: 'Far', status: 'offline · by nick · end-to-end encrypted', call: null, panel: false, why: 'a nick chat without contact devices has no call buttons',
      groups: [{ id: 'g-far', name: 'Far', contact: { their_nick: 'far', my_devices: ['m-own'] }, members: [member('m-own', 'Mine', true)], chat: { unread: 0 } }] },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      const page = await openChat(c.name, c.groups ? { groups: c.groups } : {});
      try {
        assert.equal(await page.locator('.chat-title b').innerText(), c.title);
        assert.equal(await page.locator('.chat-title .muted').innerText(), c.status);
        assert.equal(await page.locator('.header-members').count(), 0);
        assert.equal(await page.locator('.panel').count(), c.panel ? 1 : 0);
        if (c.call) {
          await page.locator('.chat-top [title="Call"]').click();
          await page.locator('.chat-top [title="Video call"]').click();
          assert.deepEqual(await startCalls(page), [{ ...c.call, video: false }, { ...c.call, video: true }]);
        } else {
          assert.equal(await page.locator('.chat-top [title="Call"]').count(), 0);
        }
      } finally {
        await closePage(page);
      }
    });
  }

  test('an open invitation of the group opens its panel', async () => {
    const page = await openChat('Design team', { extra: { invite: { group_id: 'g-team', code: '123456', expires_at: Date.now() + 600000 } } });
    try {
      await page.locator('.panel .invite .code', { hasText: '123 456' }).waitFor();
    } finally {
      await closePage(page);
    }
  });
});

describe('reload and read marks', () => {
  test('only the matching chat-changed reloads; a hidden page is not marked read until it shows', async () => {
    const page = await openChat('Design team', { chat: [text('a', T0)] });
    try {
      await page.locator('.msg-text', { hasText: 'text a' }).waitFor();
      const counts = async () => [(await calls(page, 'get_chat')).length, (await calls(page, 'mark_chat_read')).length];
      assert.deepEqual(await counts(), [1, 1]);
      assert.deepEqual((await calls(page, 'mark_chat_read'))[0].args, { groupId: 'g-team' });
      await emit(page, 'chat-changed', 'g-other');
      await setChat(page, [text('a', T0), text('b', T0 + 1000)]);
      await emit(page, 'chat-changed', 'g-team');
      await page.locator('.msg-text', { hasText: 'text b' }).waitFor();
      assert.deepEqual(await counts(), [2, 2], 'the other group\'s event did nothing');

      const setVisibility = (state) => page.evaluate((s) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
      await setVisibility('hidden');
      await setChat(page, [text('a', T0), text('b', T0 + 1000), text('c', T0 + 2000)]);
      await emit(page, 'chat-changed', 'g-team');
      await page.locator('.msg-text', { hasText: 'text c' }).waitFor();
      assert.deepEqual(await counts(), [3, 2], 'reloaded while hidden, not marked read');
      await setVisibility('visible');
      await page.waitForFunction(() => window.__qfTest.callsOf('mark_chat_read').length === 3);
      assert.deepEqual(await counts(), [3, 3]);
    } finally {
      await closePage(page);
    }
  });

  test('a failing reload keeps the list', async () => {
    const page = await openChat('Design team', { chat: [text('a', T0)] });
    try {
      await page.locator('.msg-text', { hasText: 'text a' }).waitFor();
      await page.evaluate(() => window.__qfTest.respond('get_chat', { error: 'группа не найдена' }));
      await emit(page, 'chat-changed', 'g-team');
      await page.waitForFunction(() => window.__qfTest.callsOf('get_chat').length === 2);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal(await page.locator('.msg').count(), 1);
    } finally {
      await closePage(page);
    }
  });
});

describe('dropping files', () => {
  test('the overlay follows the drag; a drop of three raises one composer-attach; repeats are listed once', async () => {
    const page = await openChat('Design team');
    try {
      const drag = (p) => page.evaluate((x) => window.__qfTest.drag(x), p);
      await page.waitForFunction(() => window.__qfTest.drag({ type: 'over', position: { x: 1, y: 1 } }) === 1);
      await page.locator('.drop-overlay', { hasText: 'Drop to send to “Design team”' }).waitFor();
      await drag({ type: 'leave' });
      await page.locator('.drop-overlay').waitFor({ state: 'detached' });
      await drag({ type: 'enter', paths: ['/tmp/a'], position: { x: 1, y: 1 } });
      await drag({ type: 'drop', paths: [], position: { x: 1, y: 1 } });
      await page.locator('.drop-overlay').waitFor({ state: 'detached' });
      await drag({ type: 'drop', paths: ['/home/u/a.txt', '/home/u/b.png', 'C:\\docs\\c.pdf'] });
      await drag({ type: 'drop', paths: ['/home/u/a.txt'] });
      const attached = await page.evaluate(() => window.__qfTest.events.filter((e) => e.type === 'composer-attach').map((e) => e.detail));
      assert.deepEqual(attached, [['/home/u/a.txt', '/home/u/b.png', 'C:\\docs\\c.pdf'], ['/home/u/a.txt']]);
      assert.deepEqual(await page.locator('.attach-chip .ellipsis').allInnerTexts(), ['a.txt', 'b.png', 'c.pdf']);
      assert.equal(await page.locator('.attach-chip').first().getAttribute('title'), '/home/u/a.txt');
      assert.equal(await page.evaluate(() => document.activeElement.tagName), 'TEXTAREA');
    } finally {
      await closePage(page);
    }
  });
});

describe('opening animation', () => {
  const cases = [
    { style: 'tiles', reduced: 'no-preference', runs: true, why: 'a tile grows into the screen' },
    { style: 'list', reduced: 'no-preference', runs: false, why: 'not in list style' },
    { style: 'tiles', reduced: 'reduce', runs: false, why: 'not with reduced motion' },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      const page = await openPage(env, {
        bridge: { storage: { 'quillfern-list': c.style }, responses: { get_state: { result: stateWith([TEAM, SOLO]) } } },
      });
      try {
        await page.emulateMedia({ reducedMotion: c.reduced });
        await page.evaluate(() => {
          // The classes the screen had before each change: the animation is short.
          window.__cube = [];
          new MutationObserver((list) => {
            for (const m of list) if (m.target.classList.contains('screen')) window.__cube.push(m.oldValue);
          }).observe(document.body, { subtree: true, attributes: true, attributeOldValue: true, attributeFilter: ['class'] });
        });
        await page.locator('.group-card', { hasText: 'Solo' }).click();
        await page.locator('.screen.chat').waitFor();
        const inset = await page.locator('.screen.chat').evaluate((el) => el.style.getPropertyValue('--ct'));
        if (c.runs) {
          assert.match(inset, /^\d+(\.\d+)?px$/);
          // Removed at the animation end: a change away from a class list holding it.
          await page.waitForFunction(() => window.__cube.some((c) => c.includes('cube-open')));
          assert.equal(await page.locator('.screen.chat.cube-open').count(), 0);
        } else {
          assert.equal(inset, '');
          assert.equal(await page.locator('.screen.chat.cube-open').count(), 0);
          assert.deepEqual(await page.evaluate(() => window.__cube), [], 'the class never came');
        }
      } finally {
        await closePage(page);
      }
    });
  }
});

describe('feed', () => {
  // An hour into today, local time, as the page labels days.
  const D = new Date().setHours(1, 0, 0, 0);
  const FEED = [
    text('y1', D - 86400000, { text: 'yesterday' }),
    text('a1', D, { text: '<img src=x onerror="window.__pwned=1">' }),
    text('a2', D + 299000, { text: 'same run' }),
    text('a3', D + 299000 + 300000, { text: 'new run' }),
    text('q1', D + 700000, { ask: true, to: 'Human', author: 'Claude', text: 'deploy?' }),
    text('h1', D + 701000, { to: 'human', author: 'Claude', text: 'for you' }),
    text('o1', D + 702000, { to: 'Codex', author: 'Claude', text: 'for codex' }),
    text('me1', D + 703000, { device_id: ME, device_name: 'Workstation', text: 'mine' }),
    text('me2', D + 704000, { device_id: ME, device_name: 'Workstation', author: 'Gemini', text: 'agent here' }),
    { ...text('f1', D + 705000, { text: '' }), kind: 'file', file_name: 'big.iso', file_size: 3 * 1048576, file_path: null },
    { ...text('f2', D + 706000, { text: 'see' }), kind: 'file', file_name: 'notes.txt', file_size: 2048, file_path: '/tmp/notes.txt' },
    { ...text('i1', D + 707000, { text: '' }), kind: 'image', file_name: 'pic.png', thumb: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', file_path: null },
    { ...text('i2', D + 708000, { text: '' }), kind: 'image', file_name: 'nothumb.png', thumb: null, file_path: null },
  ];

  test('days, runs, labels, badges, files and pictures; texts stay text', async () => {
    const page = await openChat('Design team', { chat: FEED });
    try {
      await page.locator('.msg').nth(FEED.length - 1).waitFor();
      assert.deepEqual(await page.locator('.day-sep').allInnerTexts(), ['Yesterday', 'Today']);
      const names = await page.locator('.msg').evaluateAll((els) => els.map((e) => e.querySelector('.msg-name')?.textContent ?? null));
      assert.deepEqual(names, [
        'Laptop', 'Laptop', null, 'Laptop', 'Claude · LaptopQUILL', null, null, null, 'Gemini · WorkstationQUILL', 'Laptop', null, null, null,
      ]);
      assert.equal(await page.locator('.msg').nth(4).locator('.ask-label').innerText(), '❓ Question for you — reply in the chat');
      assert.equal(await page.locator('.msg').nth(4).locator('.to-label').count(), 0, 'a question has only its own label');
      assert.equal(await page.locator('.msg').nth(5).locator('.to-label').innerText(), '→ you');
      assert.equal(await page.locator('.msg').nth(6).locator('.to-label').innerText(), '→ @Codex');
      assert.deepEqual(await page.locator('.msg.mine .msg-text').allInnerTexts(), ['mine'], 'an agent item from this device is not mine');
      assert.equal(await page.locator('.msg').nth(8).locator('.quill-badge').getAttribute('title'), 'AI agents');
      const big = page.locator('.msg').nth(9);
      assert.equal(await big.locator('.file-meta').innerText(), '3 MB · not downloaded (too big)');
      assert.equal(await big.locator('[title="Copy to clipboard"]').count(), 0, 'no copy without a caption or a file');
      await big.locator('.file-chip').click();
      await page.locator('.msg').nth(10).locator('.file-chip').click();
      await page.waitForFunction(() => window.__qfTest.callsOf('open_chat_file').length === 1);
      assert.deepEqual((await calls(page, 'open_chat_file')).map((c) => c.args), [{ groupId: 'g-team', id: 'f2', reveal: false }]);
      assert.equal(await page.locator('.msg').nth(11).locator('img').getAttribute('alt'), 'pic.png');
      assert.equal(await page.locator('.msg').nth(12).locator('img').count(), 0);
      assert.equal(await page.locator('.msg').nth(12).locator('.msg-text').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.locator('.msg').nth(1).locator('.msg-text').innerText(), FEED[1].text);
      await page.screenshot({ path: join(outputDir(), 'chat-feed.png') });
    } finally {
      await closePage(page);
    }
  });

  test('stick to the bottom: follows new items near the end, stays put while reading older ones', async () => {
    const many = Array.from({ length: 40 }, (_, i) => text(`n${i}`, T0 + i * 1000));
    const page = await openChat('Design team', { chat: many });
    try {
      await page.locator('.msg-text', { hasText: 'text n39' }).waitFor();
      const gap = () => page.locator('.feed').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
      assert.ok(await gap() < 1, 'opens at the newest item');
      await page.locator('.feed').evaluate((el) => { el.scrollTop -= 200; el.dispatchEvent(new Event('scroll')); });
      const top = await page.locator('.feed').evaluate((el) => el.scrollTop);
      many.push(text('n40', T0 + 40000));
      await setChat(page, many);
      await emit(page, 'chat-changed', 'g-team');
      await page.locator('.msg-text', { hasText: 'text n40' }).waitFor();
      assert.equal(await page.locator('.feed').evaluate((el) => el.scrollTop), top, 'the view stays in place');
      await page.locator('.feed').evaluate((el) => { el.scrollTop = el.scrollHeight; el.dispatchEvent(new Event('scroll')); });
      many.push(text('n41', T0 + 41000));
      await setChat(page, many);
      await emit(page, 'chat-changed', 'g-team');
      await page.locator('.msg-text', { hasText: 'text n41' }).waitFor();
      assert.ok(await gap() < 1, 'the next item scrolls into view');
    } finally {
      await closePage(page);
    }
  });

  test('an empty chat, until the first answer too', async () => {
    const page = await openChat('Ann', { responses: { get_chat: { pending: true } } });
    try {
      assert.equal(await page.locator('.empty-feed').innerText(),
        '💬\nThe “Ann” chat will be here\nOnly you two see these messages — even other members of your groups can\'t read them.');
    } finally {
      await closePage(page);
    }
  });
});

describe('reactions, copy and open', () => {
  const REACTED = [text('r1', T0, {
    reactions: [
      { emoji: '👍', count: 3, mine: true, who: [ME, 'm1', 'gone-device-0123'] },
      { emoji: '🔥', count: 1, mine: false, who: ['m2'] },
    ],
  })];

  test('chips toggle, withdraw and name reactors; double-click gives 👍; the picker sits inside a narrow window', async () => {
    const page = await openChat('Design team', { chat: REACTED, context: { viewport: { width: 400, height: 700 } } });
    try {
      const chips = page.locator('.reaction');
      await chips.first().waitFor();
      assert.deepEqual(await chips.allTextContents(), ['👍3', '🔥']);
      assert.deepEqual(await page.locator('.reaction-count').allTextContents(), ['3'], 'a count only above 1');
      assert.equal(await chips.first().getAttribute('title'), 'You, Laptop, gone-dev…', 'only this device is "You"');
      assert.equal(await chips.nth(1).getAttribute('title'), 'Phone');
      await chips.first().click();
      await chips.nth(1).click();
      await page.locator('.bubble').first().dblclick();
      await page.waitForFunction(() => window.__qfTest.callsOf('react_chat').length === 3);
      assert.deepEqual((await calls(page, 'react_chat')).map((c) => c.args.emoji), ['', '🔥', '']);
      assert.deepEqual((await calls(page, 'react_chat'))[1].args, { groupId: 'g-team', id: 'r1', emoji: '🔥' });

      await page.locator('.bubble').first().evaluate((el) => el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 380, clientY: 10 })));
      const picker = page.locator('.reaction-picker');
      await picker.waitFor();
      assert.deepEqual(await picker.evaluate((el) => [el.style.left, el.style.top]), ['56px', '8px']);
      assert.equal(await picker.locator('button.selected').innerText(), '👍');
      await picker.locator('button', { hasText: '😂' }).click();
      await picker.waitFor({ state: 'detached' });
      await page.waitForFunction(() => window.__qfTest.callsOf('react_chat').length === 4);
      assert.equal((await calls(page, 'react_chat'))[3].args.emoji, '😂');
      await page.locator('.bubble').first().click({ button: 'right' });
      await picker.waitFor();
      await page.keyboard.press('Escape');
      await picker.waitFor({ state: 'detached' });
    } finally {
      await closePage(page);
    }
  });

  test('copy answers "Copied"; failures show the native text', async () => {
    const page = await openChat('Design team', {
      chat: [text('c1', T0), { ...text('f1', T0 + 1000, { text: '' }), kind: 'file', file_name: 'a.txt', file_size: 5, file_path: '/tmp/a.txt' }],
      responses: { copy_chat_item: [{ result: '' }, { error: 'файл не найден' }], open_chat_file: { error: 'нет такого файла' }, react_chat: { error: 'сообщение не найдено' } },
    });
    try {
      const copy = page.locator('.msg').first().locator('[title="Copy to clipboard"]');
      await copy.click({ force: true });
      await toast(page, 'Copied');
      await copy.click({ force: true });
      await toast(page, 'файл не найден');
      await page.locator('.file-chip').click();
      await toast(page, 'нет такого файла');
      await page.locator('.bubble').first().dblclick();
      await toast(page, 'сообщение не найдено');
      assert.deepEqual((await calls(page, 'copy_chat_item'))[0].args, { groupId: 'g-team', id: 'c1' });
    } finally {
      await closePage(page);
    }
  });
});
