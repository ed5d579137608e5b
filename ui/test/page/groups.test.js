// The groups tab: cards in both styles, create and join, search, the stored
// order with moves, the chat menu with its confirmations, long press and the
// empty-state hero.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startBrowser, openPage, closePage, calls, emit, pauseClock, outputDir } from '../support/browser.js';
import { fixtureState } from '../support/fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env?.close(); });

const T0 = Date.parse('2026-03-02T09:00:00Z');
const HOME = {
  id: 'g-home', name: 'My devices', clipboard: true, agents: false,
  members: [
    { id: 'm-laptop', name: 'Laptop', device_name: 'ThinkPad X1', online: true },
    { id: 'm-phone', name: 'Phone', device_name: 'Pixel 8', online: false },
  ],
  chat: { unread: 2, last_at: T0, last_text: '<img src=x onerror="window.__pwned=1">see the mockups', last_from: 'Laptop' },
};
const TEAM = { id: 'g-team', name: 'Design team', clipboard: false, agents: true, members: [], chat: { unread: 0, last_at: null, last_text: null } };
const LENA = {
  id: 'g-lena', name: 'Lena', contact: { their_nick: 'lena', my_devices: ['m-laptop'] },
  members: [{ id: 'lena-phone', name: 'Lena phone', device_name: 'Galaxy', online: true }],
  chat: { unread: 0, last_at: T0 + 60000, last_text: 'hi there', last_from: 'Lena' },
};
const TABLET = {
  id: 'g-tab', name: 'dm-tab', direct: true,
  members: [{ id: 'd-tab', name: 'Tablet', device_name: 'Galaxy Tab', online: false }],
  chat: { unread: 1, last_at: T0 - 60000, last_text: null },
};
const stateWith = (groups, extra = {}) => fixtureState({ groups, account: { nick: 'me' }, ...extra });
const ALL = [HOME, TEAM, LENA, TABLET];

const setState = (page, state) => page.evaluate((s) => window.__qfTest.respond('get_state', { result: s }), state);
async function pushState(page, state, until) {
  await setState(page, state);
  await emit(page, 'state-changed', null);
  await page.waitForFunction(until);
}
const cardNames = (page, sel) => page.locator(`${sel} .group-card b`).allInnerTexts();
const openMenu = (page, name) => page.locator('.group-card', { hasText: name }).click({ button: 'right' });
const menuItems = (page) => page.locator('.member-menu .menu-item').allInnerTexts();

describe('cards', () => {
  test('list style: lines, chips, headings, badges; texts stay text', async () => {
    const page = await openPage(env, { bridge: { responses: { get_state: { result: stateWith(ALL, { invite: { group_id: 'g-team', code: '123456' } }) } } } });
    try {
      assert.deepEqual(await page.locator('.list-heading').allInnerTexts(), ['GROUPS', 'PERSONAL CHATS']);
      assert.equal(await page.locator('.card-list').count(), 2);
      assert.equal(await page.locator('.tile-grid').count(), 0);
      const home = page.locator('.group-card', { hasText: 'My devices' });
      assert.equal(await home.locator('.muted.small.ellipsis').textContent(), `Laptop: ${HOME.chat.last_text}`);
      assert.equal(await home.locator('img').count(), 0, 'a last text is never markup');
      assert.equal(await home.locator('.badge-count').innerText(), '2');
      assert.deepEqual(await home.locator('.mini-chip').allInnerTexts(), ['Laptop', 'Phone']);
      assert.deepEqual(await home.locator('.mini-chip').evaluateAll((els) => els.map((e) => [e.className, e.title])),
        [['mini-chip on', 'online'], ['mini-chip', 'offline']]);
      assert.match(await home.locator('.member-dots').innerText(), /1\/2 online/);

      const team = page.locator('.group-card', { hasText: 'Design team' });
      assert.equal(await team.locator('.muted.small.ellipsis').innerText(), '🔑 Invitation open');
      assert.deepEqual(await team.locator('.mini-chip').allInnerTexts(), ['clipboard off', '🤖 agents']);
      assert.doesNotMatch(await team.locator('.member-dots').innerText(), /online/, 'no count without members');

      const personal = page.locator('.direct-card');
      assert.deepEqual(await personal.locator('b').allInnerTexts(), ['Lena', 'Tablet'], 'newest first; a device chat by its device');
      assert.deepEqual(await personal.locator('.muted.small.ellipsis').allInnerTexts(), ['hi there', 'No messages yet']);
      assert.deepEqual(await personal.locator('.avatar-dot').evaluateAll((els) => els.map((e) => e.className)),
        ['avatar-dot on', 'avatar-dot']);
      assert.deepEqual(page.problems, []);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await page.screenshot({ path: join(outputDir(), 'groups-list.png') });
    } finally {
      await closePage(page);
    }
  });

  test('a group with one member only shows the invite hint; tiles follow the style event', async () => {
    const page = await openPage(env, { bridge: { responses: { get_state: { result: stateWith([{ ...TEAM, name: 'Solo' }, HOME]) } } } });
    try {
      assert.equal(await page.locator('.group-card', { hasText: 'Solo' }).locator('.muted.small.ellipsis').innerText(),
        'Only this device so far — invite another one');
      await page.evaluate(() => {
        localStorage.setItem('quillfern-list', 'tiles');
        window.dispatchEvent(new Event('quillfern-list'));
      });
      await page.locator('.tile-grid .group-card').first().waitFor();
      assert.equal(await page.locator('.card-list').count(), 0);
      const box = await page.locator('.tile-grid .group-card').first().boundingBox();
      assert.ok(Math.abs(box.width - box.height) < 1, 'tiles are square');
      assert.equal(await page.locator('.tile-grid .member-dots').first().isVisible(), false);
      const spills = await page.locator('.tile-grid .group-card').evaluateAll((cards) => cards.flatMap((c) => {
        const box = c.getBoundingClientRect();
        return [...c.querySelectorAll('.row')].filter((el) => el.getBoundingClientRect().width > box.width).map((el) => el.textContent);
      }));
      assert.deepEqual(spills, [], 'long lines are cut inside the tile');
      await page.screenshot({ path: join(outputDir(), 'groups-tiles.png') });
    } finally {
      await closePage(page);
    }
  });
});

describe('create and join', () => {
  test('create → invite → open → toast; the name goes untrimmed', async () => {
    const created = { ...TEAM, id: 'g-new', name: 'Team' };
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: stateWith([HOME]) }, create_group: { pending: true }, invite_to_group: { result: null } } },
    });
    try {
      await page.locator('.action-row .btn', { hasText: 'New group' }).click();
      const input = page.locator('.form-row .input');
      assert.equal(await input.getAttribute('placeholder'), 'Name, e.g. “My devices”');
      assert.equal(await page.evaluate(() => document.activeElement.className), 'input', 'the field has the focus');
      assert.equal(await page.locator('.action-row .btn').first().innerText(), 'Cancel');
      await input.fill('  Team ');
      await input.press('Enter');
      await page.locator('.form-row .btn.primary', { hasText: '…' }).waitFor();
      // The native side announces the new group before it answers, as it does for every change.
      await pushState(page, stateWith([HOME, created], { invite: { group_id: 'g-new', code: '654321' } }),
        () => document.querySelectorAll('.group-card').length === 2);
      await page.evaluate(() => window.__qfTest.settle('create_group', { result: 'g-new' }));
      // The toast stands above the message field, which it would cover. Both
      // are measured in the frame the toast shows in: it goes after a few
      // seconds, which a loaded machine can spend before a later step.
      const placed = await page.waitForFunction(() => {
        const toast = document.querySelector('.toast');
        const composer = document.querySelector('.composer');
        if (!toast?.textContent.includes('Group created — enter the code on the other device') || !composer) return null;
        return { toastBottom: toast.getBoundingClientRect().bottom, composerTop: composer.getBoundingClientRect().top };
      }, null, { polling: 'raf' });
      const { toastBottom, composerTop } = await placed.jsonValue();
      assert.ok(toastBottom <= composerTop, `the toast reaches ${toastBottom} px, the composer starts at ${composerTop} px`);
      assert.deepEqual((await calls(page, 'create_group')).map((c) => c.args), [{ name: '  Team ' }]);
      assert.deepEqual((await calls(page, 'invite_to_group')).map((c) => c.args), [{ groupId: 'g-new' }]);
      assert.equal(await page.locator('.chat-title b').innerText(), 'Team');
      await page.locator('.chat-top button[title="Back"]').click();
      await page.locator('.group-card', { hasText: 'Team' }).first().waitFor();
      assert.equal(await page.locator('.group-card', { hasText: '🔑 Invitation open' }).locator('b').innerText(), 'Team');
      assert.equal(await page.locator('.form-row').count(), 0, 'the form closed');
    } finally {
      await closePage(page);
    }
  });

  test('a group made before any snapshot shows it opens once one does; a group removed later closes', async () => {
    const created = { ...TEAM, id: 'g-new', name: 'Team' };
    const page = await openPage(env, {
      bridge: { responses: { get_state: [{ result: stateWith([HOME]) }, { pending: true }], create_group: { result: 'g-new' }, invite_to_group: { result: null } } },
    });
    try {
      await page.locator('.action-row .btn', { hasText: 'New group' }).click();
      await page.locator('.form-row .input').fill('Team');
      await page.locator('.form-row .input').press('Enter');
      await page.locator('.toast', { hasText: 'Group created — enter the code on the other device' }).waitFor();
      // The refresh the native side asked for is still on its way: the list stays.
      await emit(page, 'state-changed', null);
      await page.waitForFunction(() => window.__qfTest.callsOf('get_state').length >= 2);
      assert.equal(await page.locator('.chat-title').count(), 0);
      await page.evaluate((s) => window.__qfTest.settle('get_state', { result: s }), stateWith([HOME, created]));
      await page.locator('.chat-title', { hasText: 'Team' }).waitFor();
      // A newer snapshot without the group closes its chat.
      await pushState(page, stateWith([HOME]), () => !document.querySelector('.chat-title'));
      await page.locator('.group-card', { hasText: 'My devices' }).waitFor();
    } finally {
      await closePage(page);
    }
  });

  test('an invite failure after create: error toast, form open with its text, group listed', async () => {
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: stateWith([HOME]) }, create_group: { result: 'g-new' }, invite_to_group: { error: 'Группа не найдена' } } },
    });
    try {
      await page.locator('.action-row .btn', { hasText: 'New group' }).click();
      await page.locator('.form-row .input').fill('Team');
      await page.locator('.form-row .btn.primary').click();
      await page.locator('.toast', { hasText: 'Группа не найдена' }).waitFor();
      await pushState(page, stateWith([HOME, { ...TEAM, id: 'g-new', name: 'Team' }]),
        () => [...document.querySelectorAll('.group-card b')].some((b) => b.textContent === 'Team'));
      assert.equal(await page.locator('.form-row .input').inputValue(), 'Team');
      assert.equal(await page.locator('.form-row .btn.primary').innerText(), 'Create', 'no longer busy');
      assert.equal(await page.locator('.chat-title').count(), 0);
    } finally {
      await closePage(page);
    }
  });

  test('join: busy label, the code as typed, the joined toast', async () => {
    const page = await openPage(env, { bridge: { responses: { get_state: { result: stateWith([HOME]) }, join_group: { pending: true } } } });
    try {
      await page.locator('.action-row .btn', { hasText: 'Join with code' }).click();
      const input = page.locator('.form-row .input');
      assert.equal(await input.getAttribute('inputmode'), 'numeric');
      assert.equal(await input.getAttribute('placeholder'), 'Code from the other device — 6 digits');
      await input.fill(' 123 456 ');
      await page.locator('.form-row .btn.primary').click();
      await page.locator('.form-row .btn.primary', { hasText: 'Searching…' }).waitFor();
      assert.deepEqual((await calls(page, 'join_group')).map((c) => c.args), [{ code: ' 123 456 ' }]);
      await page.evaluate(() => window.__qfTest.settle('join_group', { result: 'Team' }));
      await page.locator('.toast', { hasText: 'You joined “Team” 🎉' }).waitFor();
      await page.locator('.form-row').waitFor({ state: 'detached' });
      // Switching forms clears the text; a second press closes the form.
      await page.locator('.action-row .btn', { hasText: 'New group' }).click();
      await page.locator('.form-row .input').fill('x');
      await page.locator('.action-row .btn', { hasText: 'Join with code' }).click();
      assert.equal(await page.locator('.form-row .input').inputValue(), '');
      await page.locator('.action-row .btn', { hasText: 'Cancel' }).click();
      await page.locator('.form-row').waitFor({ state: 'detached' });
    } finally {
      await closePage(page);
    }
  });
});

describe('search, hero and onboarding', () => {
  test('search over names, nicks, last text, members and device names', async () => {
    const page = await openPage(env, { bridge: { responses: { get_state: { result: stateWith(ALL) } } } });
    try {
      const input = page.locator('.search-row .input');
      assert.equal(await input.getAttribute('placeholder'), 'Search chats, @nicks, devices');
      const cases = [
        { q: ' @LENA ', list: ['Lena'], headings: ['PERSONAL CHATS'] },
        { q: 'pixel', list: ['My devices'], headings: [] },
        { q: 'MOCKUPS', list: ['My devices'], headings: [] },
        { q: 'galaxy', list: ['Lena', 'Tablet'], headings: ['PERSONAL CHATS'] },
        { q: 'design', list: ['Design team'], headings: [] },
      ];
      for (const c of cases) {
        await input.fill(c.q);
        await page.waitForFunction((n) => document.querySelectorAll('.group-card').length === n, c.list.length);
        assert.deepEqual(await cardNames(page, ''), c.list, c.q);
        assert.deepEqual(await page.locator('.list-heading').allInnerTexts(), c.headings, c.q);
      }
      await input.fill('zzz');
      await page.locator('.muted.small', { hasText: 'Nothing found' }).waitFor();
      await page.locator('.search-row button[title="Cancel"]').click();
      await page.waitForFunction(() => document.querySelectorAll('.group-card').length === 4);
      assert.equal(await page.locator('text=Nothing found').count(), 0);
    } finally {
      await closePage(page);
    }
  });

  const cases = [
    { groups: [LENA, TABLET], hero: true, search: true, why: 'personal chats only: the hero shows' },
    { groups: [HOME], hero: false, search: false, why: 'one chat: no search row' },
    { groups: [], hero: true, search: false, why: 'no chat at all' },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      const page = await openPage(env, { bridge: { responses: { get_state: { result: stateWith(c.groups) } } } });
      try {
        await page.locator('.nearby-toggle').waitFor();
        assert.equal(await page.locator('.hero').count(), c.hero ? 1 : 0);
        assert.equal(await page.locator('.search-row').count(), c.search ? 1 : 0);
        assert.equal(await page.locator('.list-heading', { hasText: 'Groups' }).count(), 0);
        if (c.hero) {
          assert.equal(await page.locator('.hero-title').innerText(), 'Bring your devices together');
          assert.deepEqual(await page.locator('.hero li b').allInnerTexts(), ['New group', 'Join with code']);
          // An open form hides the hero.
          await page.locator('.action-row .btn', { hasText: 'New group' }).click();
          await page.locator('.hero').waitFor({ state: 'detached' });
        }
      } finally {
        await closePage(page);
      }
    });
  }

  test('the nick onboarding card without an account opens the settings', async () => {
    const page = await openPage(env, { bridge: { responses: { get_state: { result: stateWith([HOME], { account: null }) } } } });
    try {
      const card = page.locator('.onboard-nick');
      assert.match(await card.innerText(), /👋 Create your @nick/);
      await card.locator('.btn.small.primary', { hasText: 'Create a nick' }).click();
      await page.locator('.settings').waitFor();
    } finally {
      await closePage(page);
    }
  });
});

describe('order and menu', () => {
  test('a stored order with dead and other-list ids orders, moves and keeps them', async () => {
    const third = { ...TEAM, id: 'g-third', name: 'Third' };
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: stateWith([HOME, TEAM, third, LENA, TABLET]) } }, storage: { 'quillfern-order': '["g-tab","gone","g-team",5]' } },
    });
    try {
      assert.deepEqual(await cardNames(page, '.card-list:not(:has(.direct-card))'), ['Design team', 'My devices', 'Third']);
      assert.deepEqual(await page.locator('.direct-card b').allInnerTexts(), ['Tablet', 'Lena']);

      await openMenu(page, 'My devices');
      assert.equal(await page.locator('.member-menu-head').innerText(), 'My devices');
      assert.deepEqual(await menuItems(page), ['⏫ To the top', '⬆️ Up', '⬇️ Down', '🗑 Leave group']);
      await page.locator('.menu-item', { hasText: /Up$/ }).click();
      await page.locator('.member-menu').waitFor({ state: 'detached' });
      assert.deepEqual(await cardNames(page, '.card-list:not(:has(.direct-card))'), ['My devices', 'Design team', 'Third']);
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('quillfern-order'))),
        ['g-home', 'g-team', 'g-third', 'g-tab', 'gone']);

      await openMenu(page, 'Third');
      assert.deepEqual(await menuItems(page), ['⏫ To the top', '⬆️ Up', '🗑 Leave group'], 'no Down on the last');
      await page.locator('.menu-item', { hasText: 'To the top' }).click();
      await page.waitForFunction(() => document.querySelector('.group-card b').textContent === 'Third');
      assert.deepEqual(await page.locator('.direct-card b').allInnerTexts(), ['Tablet', 'Lena'], 'the other list is untouched');

      // First and last follow the full list, not the search result.
      await page.locator('.search-row .input').fill('design');
      await page.waitForFunction(() => document.querySelectorAll('.group-card').length === 1);
      await openMenu(page, 'Design team');
      assert.deepEqual(await menuItems(page), ['⏫ To the top', '⬆️ Up', '🗑 Leave group']);
    } finally {
      await closePage(page);
    }
  });

  const kinds = [
    { name: 'My devices', item: '🗑 Leave group', note: 'Leave and delete the chat on this device?', yes: '🗑 Yes, leave', id: 'g-home' },
    { name: 'Lena', item: '🗑 Delete contact', note: 'Delete @lena and this chat on all my devices?', yes: '🗑 Delete', id: 'g-lena' },
    { name: 'Tablet', item: '🗑 Remove chat from the list', note: 'Remove? The messages stay and come back with the next one.', yes: '🗑 Remove', id: 'g-tab' },
  ];
  for (const k of kinds) {
    test(`menu of ${k.name}: confirm texts by kind, then leave_group`, async () => {
      const page = await openPage(env, { bridge: { responses: { get_state: { result: stateWith(ALL) }, leave_group: { error: 'Нет такой группы' } } } });
      try {
        await openMenu(page, k.name);
        await page.locator('.menu-item.danger', { hasText: k.item }).click();
        assert.equal(await page.locator('.menu-note').innerText(), k.note);
        assert.equal(await page.locator('.menu-item.danger').innerText(), k.yes);
        assert.equal((await calls(page, 'leave_group')).length, 0, 'nothing before the confirmation');
        await page.locator('.menu-item.danger').click();
        await page.locator('.toast', { hasText: 'Нет такой группы' }).waitFor();
        assert.equal(await page.locator('.member-menu').count(), 0);
        assert.deepEqual((await calls(page, 'leave_group')).map((c) => c.args), [{ groupId: k.id }]);
      } finally {
        await closePage(page);
      }
    });
  }

  test('Escape and the backdrop close the menu; it stays open across snapshots and goes with its chat', async () => {
    const page = await openPage(env, { bridge: { responses: { get_state: { result: stateWith(ALL) } } } });
    try {
      await openMenu(page, 'Design team');
      await page.keyboard.press('Escape');
      await page.locator('.member-menu').waitFor({ state: 'detached' });
      await openMenu(page, 'Design team');
      await page.mouse.click(5, 5);
      await page.locator('.member-menu').waitFor({ state: 'detached' });
      assert.equal(await page.locator('.chat-title').count(), 0);

      await openMenu(page, 'Design team');
      await pushState(page, stateWith([...ALL, { ...TEAM, id: 'g-x', name: 'Extra' }]),
        () => [...document.querySelectorAll('.group-card b')].some((b) => b.textContent === 'Extra'));
      assert.deepEqual(await menuItems(page), ['⏫ To the top', '⬆️ Up', '⬇️ Down', '🗑 Leave group'], 'still open, now with Down');
      await pushState(page, stateWith([HOME, LENA]), () => document.querySelectorAll('.group-card').length === 2);
      assert.equal(await page.locator('.member-menu').count(), 0);
    } finally {
      await closePage(page);
    }
  });

  const spots = [
    { x: 455, y: 735, want: { left: 460 - 236, top: 740 - 230 }, why: 'near the right and bottom edges' },
    { x: 1, y: 0, want: { left: 8, top: 8 }, why: 'near the left and top edges' },
    { x: 100, y: 200, want: { left: 100, top: 206 }, why: 'in the open' },
  ];
  for (const s of spots) {
    test(`menu placement ${s.why}`, async () => {
      const page = await openPage(env, { bridge: { responses: { get_state: { result: stateWith(ALL) } } } });
      try {
        await page.locator('.group-card', { hasText: 'My devices' }).evaluate((card, [x, y]) => {
          card.dispatchEvent(new MouseEvent('contextmenu', { clientX: x, clientY: y, bubbles: true, cancelable: true }));
        }, [s.x, s.y]);
        const style = await page.locator('.member-menu').evaluate((m) => [m.style.left, m.style.top]);
        assert.deepEqual(style, [`${s.want.left}px`, `${s.want.top}px`]);
      } finally {
        await closePage(page);
      }
    });
  }
});

describe('long press', () => {
  const press = (card, type) => card.dispatchEvent('pointerdown', { pointerType: type, clientX: 120, clientY: 200, bubbles: true });

  test('a long touch opens the menu and swallows the following click', async () => {
    const page = await openPage(env, { clock: true, bridge: { responses: { get_state: { result: stateWith(ALL) } } } });
    try {
      await pauseClock(page);
      const before = await page.evaluate(() => window.history.length);
      const card = page.locator('.group-card', { hasText: 'My devices' });
      await press(card, 'touch');
      await page.clock.runFor(499);
      assert.equal(await page.locator('.member-menu').count(), 0);
      await page.clock.runFor(2);
      await page.locator('.member-menu').waitFor();
      await card.dispatchEvent('pointerup', { pointerType: 'touch', bubbles: true });
      await page.keyboard.press('Escape');
      await card.dispatchEvent('click');
      // The next click is a plain one again and opens the chat: proof the first was handled.
      await card.dispatchEvent('click');
      await page.locator('.chat-title', { hasText: 'My devices' }).waitFor();
      assert.equal(await page.evaluate(() => window.history.length), before + 1, 'one chat opened, not two');
    } finally {
      await closePage(page);
    }
  });

  test('a mouse press never starts the timer; a short touch opens the chat', async () => {
    const page = await openPage(env, { clock: true, bridge: { responses: { get_state: { result: stateWith(ALL) } } } });
    try {
      await pauseClock(page);
      const card = page.locator('.group-card', { hasText: 'My devices' });
      await press(card, 'mouse');
      await page.clock.runFor(2000);
      assert.equal(await page.locator('.member-menu').count(), 0);
      await press(card, 'touch');
      await card.dispatchEvent('pointerup', { pointerType: 'touch', bubbles: true });
      await page.clock.runFor(2000);
      assert.equal(await page.locator('.member-menu').count(), 0);
      await card.dispatchEvent('click');
      await page.locator('.chat-title', { hasText: 'My devices' }).waitFor();
    } finally {
      await closePage(page);
    }
  });
});
