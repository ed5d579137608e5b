// The chat screen against the fake shell: header variants, panel toggle,
// reloads and read marks, file drops, the opening animation, the feed's
// place while its pictures arrive late, the feed with its labels and
// reactions, an empty chat's title with hyphens, the composer, the group
// panel and the member menu.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startBrowser, openPage, closePage, calls, emit, pauseClock, outputDir } from '../support/browser.js';
import { fixtureState } from '../support/fixtures.js';
import { pngFile } from '../support/pictures.js';
import { until } from '../support/until.js';

// Pictures at /late/NAME.png whose data the test server holds back until
// the test lets each go: a chat's pictures that take their size late.
const kPicture = pngFile(320, 200);
const held = new Map();
const late = {
  handle(req, res) {
    held.set(new URL(req.url, 'http://x').pathname.slice('/late/'.length, -'.png'.length), res);
  },
};
function letGo(name) {
  held.get(name).writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'no-store' });
  held.get(name).end(kPicture);
}
const latePaths = (names) => Object.fromEntries(names.map((n) => [`/late/${n}.png`, late]));

let env;
before(async () => { env = await startBrowser({ server: { extra: latePaths(['a1', 'a2', 'a3', 'a4', 'b1', 'b2', 'b3']) } }); });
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
      // The screen reports a failed load on the console: once that line is
      // out, the failure has been handled and the feed must still be there.
      const handled = page.waitForEvent('console', (m) => m.text().startsWith('get_chat:') && m.text().includes('группа не найдена'));
      await emit(page, 'chat-changed', 'g-team');
      await handled;
      assert.equal((await calls(page, 'get_chat')).length, 2);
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
      assert.deepEqual(await page.locator('.attach-chip .file-name').allTextContents(), ['a.txt', 'b.png', 'c.pdf']);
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

describe('message foot and reactions', () => {
  test('the time ends the bubble; the hidden actions take no room in it', async () => {
    const chat = [
      text('s1', T0, { text: 'ok' }),
      text('l1', T0 + 1000, { text: 'a longer message that takes most of a line in the bubble' }),
      text('m1', T0 + 2000, { device_id: ME, device_name: 'Workstation', text: 'ok' }),
    ];
    const page = await openChat('Design team', { chat });
    try {
      await page.locator('.msg').nth(2).waitFor();
      const boxes = await page.locator('.msg').evaluateAll((msgs) => msgs.map((m) => {
        const r = (e) => e.getBoundingClientRect();
        const bubble = r(m.querySelector('.bubble'));
        const style = getComputedStyle(m.querySelector('.bubble'));
        const innerRight = bubble.right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth);
        const innerLeft = bubble.left + parseFloat(style.paddingLeft) + parseFloat(style.borderLeftWidth);
        const time = r(m.querySelector('.msg-time'));
        const text = r(m.querySelector('.msg-text'));
        const actions = r(m.querySelector('.msg-actions'));
        return {
          timeAtEnd: Math.abs(time.right - innerRight) <= 1,
          fitsText: Math.round(innerRight - innerLeft) <= Math.round(Math.max(text.width, time.width)) + 1,
          actionsOutside: actions.right <= bubble.left + 0.5 || actions.left >= bubble.right - 0.5
        };
      }));
      for (const [i, b] of boxes.entries()) assert.deepEqual(b, { timeAtEnd: true, fitsText: true, actionsOutside: true }, `message ${i}`);
    } finally {
      await closePage(page);
    }
  });

  test('every reaction is drawn in colour, in the picker and on the message', async () => {
    const emojis = ['👍', '❤️', '😂', '😮', '😢', '🔥', '🙏', '👎'];
    const chat = [text('r1', T0, { text: 'hi', reactions: emojis.map((emoji) => ({ emoji, count: 1, mine: false, who: ['m1'] })) })];
    const page = await openChat('Design team', { chat });
    try {
      await page.locator('.msg .reaction').nth(emojis.length - 1).waitFor();
      await page.locator('.msg .bubble').click({ button: 'right' });
      await page.locator('.reaction-picker button').nth(emojis.length - 1).waitFor();
      // Each glyph drawn with its button's own font: a colour glyph has
      // pixels whose red, green and blue differ; an outline has none.
      const grey = await page.evaluate(() => [...document.querySelectorAll('.reaction-picker button, .reaction')].flatMap((el) => {
        const canvas = document.createElement('canvas');
        canvas.width = 48;
        canvas.height = 48;
        const g = canvas.getContext('2d');
        g.font = `32px ${getComputedStyle(el).fontFamily}`;
        g.textBaseline = 'top';
        const glyph = el.firstChild.textContent;
        g.fillText(glyph, 4, 4);
        const px = g.getImageData(0, 0, 48, 48).data;
        for (let i = 0; i < px.length; i += 4) {
          if (px[i + 3] > 0 && Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 40) return [];
        }
        return [`${el.className} ${glyph}`];
      }));
      assert.deepEqual(grey, []);
    } finally {
      await closePage(page);
    }
  });
});

describe('the feed keeps its place', () => {
  const older = Array.from({ length: 14 }, (_, i) => text(`t${i}`, T0 + i * 1000, { text: `an older message, number ${i}` }));
  const picture = (name, at) => ({ ...text(`p-${name}`, at, { text: '' }), kind: 'image', file_name: `${name}.png`, thumb: `/late/${name}.png`, file_path: `/tmp/${name}.png` });
  const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  async function loaded(page, names) {
    await until(`the pictures ${names} asked for`, () => names.every((n) => held.has(n)));
    for (const n of names) letGo(n);
    await page.waitForFunction((list) => list.every((n) => {
      const img = document.querySelector(`.feed img[src="/late/${n}.png"]`);
      return img && img.complete && img.naturalWidth === 320;
    }), names);
    await frames(page);
  }
  const feedState = (page) => page.evaluate(() => {
    const feed = document.querySelector('.feed');
    const last = [...feed.querySelectorAll('.msg')].at(-1).getBoundingClientRect();
    const view = feed.getBoundingClientRect();
    return {
      fromEnd: Math.round(feed.scrollHeight - feed.scrollTop - feed.clientHeight),
      lastBelow: Math.round(last.bottom - view.bottom),
      scrollTop: feed.scrollTop,
      firstTop: Math.round(feed.querySelector('.msg').getBoundingClientRect().top),
    };
  });

  test('a reader at the end stays there while the pictures take their size and when one arrives', async () => {
    const chat = [...older, picture('a1', T0 + 60000), picture('a2', T0 + 61000), picture('a3', T0 + 62000), text('last', T0 + 63000, { text: 'the newest text' })];
    const page = await openChat('Design team', { chat });
    try {
      await loaded(page, ['a1', 'a2', 'a3']);
      let seen = await feedState(page);
      assert.ok(seen.fromEnd <= 1 && seen.lastBelow <= 1, `opened at the end with the newest text in view: ${JSON.stringify(seen)}`);

      await setChat(page, [...chat, picture('a4', T0 + 64000)]);
      await emit(page, 'chat-changed', 'g-team');
      await page.locator('.feed img[src="/late/a4.png"]').waitFor({ state: 'attached' });
      await loaded(page, ['a4']);
      seen = await feedState(page);
      assert.ok(seen.fromEnd <= 1 && seen.lastBelow <= 1, `the arrived picture in view: ${JSON.stringify(seen)}`);
    } finally {
      await closePage(page);
    }
  });

  test('a reader scrolled up stays where they are while pictures below take their size and another arrives', async () => {
    const chat = [...older, picture('b1', T0 + 60000), picture('b2', T0 + 61000), text('last', T0 + 62000, { text: 'the newest text' })];
    const page = await openChat('Design team', { chat });
    try {
      await page.locator('.msg').nth(chat.length - 1).waitFor();
      await page.evaluate(() => { document.querySelector('.feed').scrollTop = 0; });
      await page.waitForFunction(() => document.querySelector('.feed').scrollTop === 0);
      await frames(page);
      const before = await feedState(page);
      await loaded(page, ['b1', 'b2']);
      await setChat(page, [...chat, picture('b3', T0 + 63000)]);
      await emit(page, 'chat-changed', 'g-team');
      await page.locator('.feed img[src="/late/b3.png"]').waitFor({ state: 'attached' });
      await loaded(page, ['b3']);
      const after = await feedState(page);
      assert.deepEqual({ scrollTop: after.scrollTop, firstTop: after.firstTop }, { scrollTop: before.scrollTop, firstTop: before.firstTop });
    } finally {
      await closePage(page);
    }
  });
});

describe('feed', () => {
  // An hour into the page's today, local time, as the page labels days. The
  // page runs on the fake clock (the same start as openPage's), so a run
  // that crosses midnight sees the same today as this line.
  const D = new Date('2026-03-02T10:00:00Z').setHours(1, 0, 0, 0);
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
    const page = await openChat('Design team', { chat: FEED, clock: true });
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

  test('a file name with a right-to-left override shows its real extension', async () => {
    const items = [
      { ...text('f1', T0, { text: '' }), kind: 'file', file_name: 'invoice\u202Efdp.html', file_size: 10, file_path: '/d/chat/files/1a2b3c4d-invoice_fdp.html' },
      { ...text('f2', T0 + 1000, { text: '' }), kind: 'file', file_name: 'photo\u202Egpj.exe', file_size: 10, file_path: null },
    ];
    const page = await openChat('Design team', { chat: items });
    try {
      const names = page.locator('.file-chip .file-name');
      await names.nth(1).waitFor();
      const shown = await names.evaluateAll((els) => els.map((e) => ({
        text: e.textContent, tail: e.querySelector('.file-name-tail').textContent, title: e.getAttribute('title'),
      })));
      assert.deepEqual(shown, [
        { text: 'invoicefdp.html', tail: 'icefdp.html', title: 'invoicefdp.html' },
        { text: 'photogpj.exe', tail: 'otogpj.exe', title: 'photogpj.exe' },
      ]);
      // What Chromium draws: the extension is the name's last characters on screen too.
      const lastDrawn = await names.evaluateAll((els) => els.map((e) => {
        const range = document.createRange();
        range.selectNodeContents(e);
        const letters = [];
        const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (let i = 0; i < node.length; i++) {
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            const box = range.getBoundingClientRect();
            if (box.width > 0) letters.push({ ch: node.data[i], x: box.left });
          }
        }
        return letters.sort((a, b) => a.x - b.x).slice(-4).map((l) => l.ch).join('');
      }));
      assert.deepEqual(lastDrawn, ['html', '.exe']);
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
      // One block in the middle of the feed: the picture over the lines,
      // each centred on the feed's middle.
      const { feed, parts } = await page.evaluate(() => {
        const box = (e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, middle: (r.left + r.right) / 2 }; };
        const lines = (e) => { const range = document.createRange(); range.selectNodeContents(e); return box(range); };
        const el = document.querySelector('.empty-feed');
        return { feed: box(el), parts: [...el.children].map(lines) };
      });
      for (const part of parts) assert.ok(Math.abs(part.middle - feed.middle) < 2, `a part centred at ${part.middle}, the feed at ${feed.middle}`);
      const above = parts[0].top - feed.top;
      const below = feed.bottom - parts[parts.length - 1].bottom;
      assert.ok(Math.abs(above - below) < 4, `${above} px above the block, ${below} px below it`);
    } finally {
      await closePage(page);
    }
  });
});

describe('a title with hyphens', () => {
  // The empty chat's title names the chat as it was written: what is
  // copied or found is that text, and no line breaks inside a hyphenated
  // word even where the title must wrap.
  const NAME = 'team-2024-q1';
  const HYPHENS = { id: 'g-hyphens', name: NAME, members: [member('h1', 'Laptop', true)], chat: { unread: 0 } };

  test('copies and is found as written, and never breaks inside a hyphenated word', async () => {
    const page = await openChat(NAME, { groups: [TEAM, HYPHENS] });
    try {
      const title = page.locator('.empty-title');
      await title.waitFor();
      const written = `The “${NAME}” chat will be here`;
      assert.equal(await title.textContent(), written);
      const seen = await title.evaluate((el, name) => {
        const selection = window.getSelection();
        selection.removeAllRanges();
        const range = document.createRange();
        range.selectNodeContents(el);
        selection.addRange(range);
        const copied = selection.toString();
        selection.removeAllRanges();
        return { copied, found: window.find(name) };
      }, NAME);
      assert.deepEqual(seen, { copied: written, found: true });
      // As narrow as the name's widest piece: the title takes many lines.
      const lines = await title.evaluate((el, name) => {
        el.style.width = '4ch';
        el.style.overflowWrap = 'normal';
        const text = el.textContent;
        const at = text.indexOf(name);
        const tops = [];
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        let offset = 0;
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          for (let i = 0; i < n.length; i += 1) {
            if (offset + i >= at && offset + i < at + name.length) {
              const range = document.createRange();
              range.setStart(n, i);
              range.setEnd(n, i + 1);
              tops.push(Math.round(range.getBoundingClientRect().top));
            }
          }
          offset += n.length;
        }
        const all = document.createRange();
        all.selectNodeContents(el);
        return { name: new Set(tops).size, title: new Set([...all.getClientRects()].map((r) => Math.round(r.top))).size };
      }, NAME);
      assert.ok(lines.title > 2, `the narrow title takes ${lines.title} lines`);
      assert.equal(lines.name, 1, 'the hyphenated name stays on one line');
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
      // The button shows on hover; a click at its place may land elsewhere
      // while the list still settles, so the click goes to the button itself.
      const copy = page.locator('.msg').first().locator('[title="Copy to clipboard"]');
      await copy.dispatchEvent('click');
      await toast(page, 'Copied');
      await copy.dispatchEvent('click');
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

describe('composer', () => {
  const box = (page) => page.locator('.composer textarea');

  test('three attachments and a text: three calls in order, the caption on the last, "Files sent: 3"', async () => {
    const page = await openChat('Design team', { bridge: { dialog: { result: ['/f/a.txt', '/f/b.txt', '/f/c.txt'] } } });
    try {
      await page.locator('.composer [title="Attach file"]').click();
      await page.locator('.attach-chip').nth(2).waitFor();
      assert.deepEqual(await page.evaluate(() => window.__qfTest.dialogCalls), [{ multiple: true, directory: false }]);
      await box(page).fill('  look  ');
      await box(page).press('Enter');
      await toast(page, 'Files sent: 3');
      assert.deepEqual((await calls(page, 'send_chat_paths')).map((c) => c.args), [
        { groupId: 'g-team', paths: ['/f/a.txt'], caption: '' },
        { groupId: 'g-team', paths: ['/f/b.txt'], caption: '' },
        { groupId: 'g-team', paths: ['/f/c.txt'], caption: 'look' },
      ]);
      assert.equal(await page.locator('.attach-chip').count(), 0);
      assert.equal(await box(page).inputValue(), '');
    } finally {
      await closePage(page);
    }
  });

  test('a failure at the second stops the third; the unsent entries and the text come back after what was typed since', async () => {
    const page = await openChat('Design team', {
      bridge: { dialog: { result: ['/f/a.txt', '/f/b.txt', '/f/c.txt'] } },
      responses: { send_chat_paths: [{ result: null }, { pending: true }] },
    });
    try {
      await page.locator('.composer [title="Attach file"]').click();
      await page.locator('.attach-chip').nth(2).waitFor();
      await box(page).fill('look');
      await page.locator('.send-btn').click();
      await page.waitForFunction(() => window.__qfTest.callsOf('send_chat_paths').length === 2);
      assert.equal(await page.locator('.attach-chip').count(), 0, 'cleared at once');
      assert.equal(await page.locator('.send-btn').isDisabled(), true, 'busy while sending');
      await box(page).fill('meanwhile');
      await page.evaluate(() => window.__qfTest.settle('send_chat_paths', { error: 'файл больше 100 МБ' }));
      await toast(page, 'файл больше 100 МБ');
      assert.equal((await calls(page, 'send_chat_paths')).length, 2, 'the third is not sent');
      assert.deepEqual(await page.locator('.attach-chip .file-name').allTextContents(), ['b.txt', 'c.txt']);
      assert.equal(await box(page).inputValue(), 'meanwhile\nlook');
      assert.equal(await page.locator('.send-btn').isDisabled(), false);
    } finally {
      await closePage(page);
    }
  });

  test('overlapping actions keep the buttons busy until the last ends; Enter still sends', async () => {
    const page = await openChat('Design team', { responses: { send_chat_clipboard: { pending: true }, send_chat_text: { pending: true } } });
    try {
      const attachButton = page.locator('.composer [title="Attach file"]');
      await page.locator('.composer [title="Send the clipboard (text or screenshot)"]').click();
      await box(page).fill('one');
      await box(page).press('Enter');
      await page.waitForFunction(() => window.__qfTest.callsOf('send_chat_text').length === 1, 'Enter is not blocked while busy');
      await page.evaluate(() => window.__qfTest.settle('send_chat_clipboard', { error: 'буфер пуст' }));
      await toast(page, 'буфер пуст');
      assert.equal(await attachButton.isDisabled(), true, 'the send still runs');
      await page.evaluate(() => window.__qfTest.settle('send_chat_text', { result: null }));
      await page.locator('.composer [title="Attach file"]:not([disabled])').waitFor();
    } finally {
      await closePage(page);
    }
  });

  test('Enter during composition does not send; Shift+Enter makes a line; spaces alone stay', async () => {
    const page = await openChat('Design team');
    try {
      await box(page).fill('   ');
      await box(page).press('Enter');
      assert.equal(await box(page).inputValue(), '   ');
      await box(page).fill('line');
      await box(page).press('Shift+Enter');
      await box(page).pressSequentially('two');
      assert.equal(await box(page).inputValue(), 'line\ntwo');
      await box(page).evaluate((el) => el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, isComposing: true })));
      await box(page).press('Enter');
      await page.waitForFunction(() => window.__qfTest.callsOf('send_chat_text').length === 1);
      assert.deepEqual((await calls(page, 'send_chat_text')).map((c) => c.args), [{ groupId: 'g-team', text: 'line\ntwo' }], 'one send, from the plain Enter');
    } finally {
      await closePage(page);
    }
  });

  test('paste: files win over text; text goes over the selection with the caret after it', async () => {
    const page = await openChat('Design team', { responses: { paste_files: [{ result: ['/clip/shot.png'] }, { result: [] }] } });
    try {
      const paste = (t) => box(page).evaluate((el, s) => {
        const data = new DataTransfer();
        data.setData('text/plain', s);
        el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      }, t);
      await paste('ignored text');
      await page.locator('.attach-chip', { hasText: 'shot.png' }).waitFor();
      assert.equal(await box(page).inputValue(), '');
      await box(page).fill('hello world');
      await box(page).evaluate((el) => el.setSelectionRange(6, 11));
      await paste('there');
      await page.waitForFunction(() => document.querySelector('.composer textarea').value === 'hello there');
      await page.waitForFunction(() => document.querySelector('.composer textarea').selectionStart === 11);
      assert.deepEqual((await calls(page, 'paste_files')).map((c) => c.args), [{ images: false }, { images: false }]);
    } finally {
      await closePage(page);
    }
  });

  test('a draft shared to this chat is taken; one for another chat waits for that chat', async () => {
    const page = await openChat('Design team', { bridge: { mobileHost: {} } });
    const share = async (item, to) => {
      await page.evaluate((text) => window.__qfTest.share(text), JSON.stringify(item));
      await page.locator('.share-dialog .share-item', { hasText: to }).click();
    };
    try {
      await box(page).fill('typed');
      await share({ files: ['/x/shared.pdf'], text: 'shared' }, 'Design team');
      await page.locator('.attach-chip', { hasText: 'shared.pdf' }).waitFor();
      assert.equal(await box(page).inputValue(), 'typed shared');
      assert.equal(await page.locator('.attach-chip').count(), 1);

      // This composer hears of the draft for Solo before Solo opens: it must
      // leave it there, and Solo's composer gets it alone.
      await share({ files: ['/x/other.txt'], text: 'not here' }, 'Solo');
      await page.locator('.chat-title', { hasText: 'Solo' }).waitFor();
      await page.locator('.attach-chip', { hasText: 'other.txt' }).waitFor();
      assert.equal(await box(page).inputValue(), 'not here');
      assert.deepEqual(await page.locator('.attach-chip').evaluateAll((els) => els.map((e) => e.title)), ['/x/other.txt']);
    } finally {
      await closePage(page);
    }
  });

  test('the assistant button addresses it once; clipboard errors show; the box stops growing at 120 px', async () => {
    const page = await openChat('Design team', {
      groups: [{ ...TEAM, assistant: true }],
      responses: { get_assistant: { result: { ready: true, name: 'Nova' } }, send_chat_clipboard: { error: 'буфер пуст (или там пароль — такое не отправляется)' } },
    });
    try {
      const ask = page.locator('.composer [title="Ask Nova"]');
      await ask.click();
      assert.equal(await box(page).inputValue(), '@Nova ');
      await box(page).pressSequentially('hi');
      await ask.click();
      assert.equal(await box(page).inputValue(), '@Nova hi');
      await page.locator('.composer [title="Send the clipboard (text or screenshot)"]').click();
      await toast(page, 'буфер пуст');
      await box(page).fill('x\n'.repeat(30));
      assert.equal(await box(page).evaluate((el) => [el.style.height, el.style.overflowY].join(' ')), '120px auto');
      await box(page).fill('short');
      assert.notEqual(await box(page).evaluate((el) => el.style.height), '120px');
    } finally {
      await closePage(page);
    }
  });

  test('a failing dialog falls back to the page picker, whose files go as raw bodies', async () => {
    const page = await openChat('Design team', { bridge: { dialog: { error: 'no dialog' } } });
    try {
      const chooser = page.waitForEvent('filechooser');
      await page.locator('.composer [title="Attach file"]').click();
      await (await chooser).setFiles([{ name: 'отчёт 1.txt', mimeType: 'text/plain', buffer: Buffer.from('abc') }]);
      await page.locator('.attach-chip', { hasText: 'отчёт 1.txt' }).waitFor();
      await page.locator('.send-btn').click();
      await page.waitForFunction(() => window.__qfTest.callsOf('send_chat_file').length === 1);
      const [sent] = await calls(page, 'send_chat_file');
      assert.deepEqual(sent.body, [97, 98, 99]);
      assert.deepEqual(sent.headers, { 'x-group-id': 'g-team', 'x-file-name': '%D0%BE%D1%82%D1%87%D1%91%D1%82%201.txt', 'x-caption': '' });
    } finally {
      await closePage(page);
    }
  });
});

describe('group panel', () => {
  // The panel scrolls inside the chat: a question that opens at its end
  // must come into view by itself, and the button under the members must
  // not stick to them. A window of the smallest size.
  const kSmall = { viewport: { width: 380, height: 480 } };
  const cases = [
    { why: 'leaving a group', name: 'Design team', open: '.leave-row .link', question: '.leave-row .btn' },
    { why: 'removing a personal chat', name: 'Ann', open: '.leave-row .link', question: '.leave-row .btn', toggle: true },
  ];
  for (const c of cases) {
    test(`the question of ${c.why} is in view as soon as it shows`, async () => {
      const page = await openChat(c.name, { groups: [TEAM, DM], context: kSmall, responses: { get_assistant: { result: { ready: false, name: 'Nova' } } } });
      try {
        if (c.toggle) await page.locator('.chat-top [title="Members and settings"]').click();
        else await page.locator('.header-more').click();
        await page.locator('.panel .leave-row').waitFor();
        await page.locator(`.panel ${c.open}`).click();
        await page.locator(`.panel ${c.question}`).first().waitFor();
        const cut = await page.locator(`.panel ${c.question}`).evaluateAll((buttons) => buttons.flatMap((b) => {
          const r = b.getBoundingClientRect();
          const p = document.querySelector('.panel').getBoundingClientRect();
          return r.top < p.top - 0.5 || r.bottom > p.bottom + 0.5 ? [`${b.textContent} at ${r.top}–${r.bottom}, panel ${p.top}–${p.bottom}`] : [];
        }));
        assert.deepEqual(cut, []);
      } finally {
        await closePage(page);
      }
    });
  }

  test('"Invite a device" stands clear of the member row above it', async () => {
    const page = await openChat('Design team', { responses: { get_assistant: { result: { ready: false, name: 'Nova' } } } });
    try {
      await page.locator('.header-more').click();
      const gap = await page.locator('.panel').evaluate((panel) => {
        const rows = panel.querySelectorAll('.member-row');
        const button = [...panel.querySelectorAll('.btn.primary')].find((b) => b.textContent.includes('Invite a device'));
        return button.getBoundingClientRect().top - rows[rows.length - 1].getBoundingClientRect().bottom;
      });
      assert.ok(gap >= 6, `${gap} px between the last member and the button`);
    } finally {
      await closePage(page);
    }
  });

  test('members, aliases, invitation countdown, switches and leaving', async () => {
    const page = await openChat('Design team', {
      clock: true,
      extra: { invite: { group_id: 'g-team', code: '123456', expires_at: Date.parse('2026-03-02T10:02:05Z') } },
      responses: { get_assistant: { result: { ready: false, name: 'Nova' } }, set_member_alias: { error: 'устройство не найдено' } },
    });
    try {
      const panel = page.locator('.panel');
      await panel.waitFor();
      const rows = panel.locator('.member-row');
      assert.equal(await rows.count(), 5);
      assert.equal(await rows.nth(0).locator('.ok-text').innerText(), 'online · 192.168.1.20');
      assert.equal(await rows.nth(1).locator('.grow > div').first().textContent(), 'Phone · Android · Pixel 8✏️');
      assert.equal(await rows.nth(2).locator('.err-text').innerText(), 'нет связи');
      assert.equal(await rows.nth(3).locator('.small.muted').last().innerText(), 'offline');

      await pauseClock(page);
      const help = panel.locator('.invite .muted.small').nth(1);
      await page.clock.runFor(1000);
      assert.match(await help.innerText(), /Valid for \d:\d\d\./);
      const before = await help.innerText();
      await page.clock.runFor(60000);
      // The tick renders after the clock call returns: wait for it on the stopped clock.
      await panel.locator('.invite .muted.small', { hasText: /Valid for \d:\d\d\./ }).filter({ hasNotText: before }).waitFor();
      await page.clock.runFor(200000);
      await panel.locator('.invite .muted.small', { hasText: /Valid for 0:00\.$/ }).waitFor();
      await panel.locator('.invite .btn', { hasText: 'Cancel' }).click();
      await page.waitForFunction(() => window.__qfTest.callsOf('cancel_invite').length === 1);

      await rows.nth(2).locator('.avatar').click();
      await page.locator('.member-menu', { hasText: 'Tablet' }).waitFor();
      await page.keyboard.press('Escape');
      await page.locator('.member-menu').waitFor({ state: 'detached' });
      await rows.nth(1).locator('.inline-edit').click();
      assert.equal(await page.locator('.menu-backdrop').count(), 0, 'the rename button never opens the member menu');
      const input = rows.nth(1).locator('input');
      assert.equal(await input.inputValue(), 'Phone', 'an alias starts the editor');
      await input.fill('x'.repeat(50));
      assert.equal((await input.inputValue()).length, 40);
      await input.fill('');
      await input.press('Enter');
      await toast(page, 'устройство не найдено');
      assert.deepEqual((await calls(page, 'set_member_alias')).map((c) => c.args), [{ deviceId: 'm2', alias: '' }]);
      await rows.nth(0).locator('.inline-edit').click();
      assert.equal(await rows.nth(0).locator('input').getAttribute('placeholder'), 'Laptop device');
      await rows.nth(0).locator('input').press('Escape');
      assert.equal(await panel.locator('input.input').count(), 0);

      const switches = panel.locator('.setting input[type="checkbox"]');
      await switches.nth(1).evaluate((el) => el.click());
      await toast(page, 'Set up the assistant first: Settings → AI assistant');
      assert.equal((await calls(page, 'set_group_assistant')).length, 0);
      await switches.nth(0).evaluate((el) => el.click());
      await switches.nth(2).evaluate((el) => el.click());
      await page.waitForFunction(() => window.__qfTest.callsOf('set_group_agents').length === 1);
      assert.deepEqual((await calls(page, 'set_group_clipboard')).map((c) => c.args), [{ groupId: 'g-team', enabled: false }]);
      assert.deepEqual((await calls(page, 'set_group_agents')).map((c) => c.args), [{ groupId: 'g-team', enabled: true }]);

      await panel.locator('.leave-row .link', { hasText: 'Leave group' }).click();
      await panel.locator('.leave-row .btn', { hasText: 'No' }).click();
      await panel.locator('.leave-row .link').click();
      assert.equal(await panel.locator('.leave-row .muted').innerText(), 'Leave and delete the chat on this device?');
      await panel.locator('.leave-row .btn', { hasText: 'Yes, leave' }).click();
      await page.waitForFunction(() => window.__qfTest.callsOf('leave_group').length === 1);
      assert.deepEqual((await calls(page, 'leave_group')).map((c) => c.args), [{ groupId: 'g-team' }]);
    } finally {
      await closePage(page);
    }
  });

  test('a personal chat\'s panel: one member, no invitation or clipboard, "Remove chat from the list"', async () => {
    const page = await openChat('Ann');
    try {
      await page.locator('.chat-top [title="Members and settings"]').click();
      const panel = page.locator('.panel');
      await panel.waitFor();
      assert.equal(await panel.locator('.list-row:not(.setting)').count(), 2);
      assert.equal(await panel.locator('.member-row').count(), 0);
      assert.equal(await panel.locator('.invite, .btn.primary').count(), 0);
      assert.equal(await panel.locator('.setting').count(), 2);
      await panel.locator('.list-row', { hasText: 'Ann' }).click();
      assert.equal(await page.locator('.member-menu').count(), 0);
      assert.equal(await panel.locator('.leave-row .link').innerText(), 'Remove chat from the list');
    } finally {
      await closePage(page);
    }
  });
});

describe('member menu', () => {
  test('opens at the pointer from the strip, the feed and the panel; Message opens the personal chat; Call asks for a call', async () => {
    const page = await openChat('Design team', {
      groups: [TEAM, DM],
      chat: [text('a', T0)],
      responses: { open_direct: [{ error: 'нет ключа этого устройства' }, { result: 'g-dm' }] },
    });
    try {
      const menu = page.locator('.member-menu');
      await page.locator('.header-member[title="Laptop"]').click();
      await menu.waitFor();
      assert.equal(await menu.locator('.member-menu-head').innerText(), 'L\nLaptop\nonline');
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });

      await page.locator('.msg-name.clickable').click();
      await menu.waitFor();
      await menu.locator('.menu-item', { hasText: 'Call' }).first().click();
      await menu.waitFor({ state: 'detached' });
      assert.deepEqual(await startCalls(page), [{ group: 'g-team', peer: 'm1', peerName: 'Laptop', video: false }]);
      // The call layer takes the request; with no microphone here it ends the call.
      await toast(page, 'No access to the microphone');

      await page.locator('.header-member[title="Laptop"]').click();
      await menu.locator('.menu-item', { hasText: 'Message' }).click();
      await toast(page, 'нет ключа этого устройства');
      assert.equal(await menu.count(), 0, 'closed before the action');

      await page.locator('.header-member[title="Phone"]').click();
      await menu.locator('.member-menu-head').click();
      assert.equal(await menu.count(), 1, 'a press inside keeps it');
      await page.mouse.click(5, 700);
      await menu.waitFor({ state: 'detached' });

      await page.locator('.header-member[title="Phone"]').click();
      await menu.locator('.menu-item', { hasText: 'Message' }).click();
      await page.locator('.chat-title b', { hasText: 'Ann' }).waitFor();
      assert.deepEqual((await calls(page, 'open_direct')).map((c) => c.args), [{ deviceId: 'm1' }, { deviceId: 'm2' }]);
    } finally {
      await closePage(page);
    }
  });

  test('placed inside the window near its bottom-right corner', async () => {
    const page = await openChat('Design team');
    try {
      await page.locator('.header-member[title="Laptop"]').evaluate((el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: 455, clientY: 735 })));
      const menu = page.locator('.member-menu');
      await menu.waitFor();
      assert.deepEqual(await menu.evaluate((el) => [el.style.left, el.style.top]), [`${460 - 236}px`, `${740 - 220}px`]);
      await page.locator('.menu-backdrop').click({ button: 'right', position: { x: 5, y: 5 } });
      await menu.waitFor({ state: 'detached' });
    } finally {
      await closePage(page);
    }
  });
});
