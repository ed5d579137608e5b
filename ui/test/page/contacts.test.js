// The contacts tab (people from the groups, search, member menu), the nick
// part above it (requests, adding by nick, nick chats) and the settings panel
// of an open nick chat.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, closePage, calls, emit } from '../support/browser.js';
import { fixtureState } from '../support/fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env?.close(); });

const ME = '7f0c2a4e-1111-4c1b-9a65-0d5a9f1e2b3c';
const PHONE = 'phone-0000';
const thisDevice = { id: ME, name: 'Workstation', platform: 'linux', this: true, online: true };
const phone = { id: PHONE, name: 'Pixel', platform: 'android', this: false, online: false };
const twoDevices = { nick: 'alice', show_device: false, synced: true, devices: [thisDevice, phone] };
const oneDevice = { ...twoDevices, devices: [thisDevice] };
const m = (id, name, extra = {}) => ({ id, name, platform: 'windows', online: false, ...extra });

const setState = (page, state) => page.evaluate((s) => window.__qfTest.respond('get_state', { result: s }), state);
async function waitCalls(page, name, n) {
  await page.waitForFunction(([c, k]) => window.__qfTest.callsOf(c).length >= k, [name, n]);
  return (await calls(page, name)).map((c) => c.args);
}
async function openContacts(page) {
  await page.locator('.tabs button', { hasText: 'Contacts' }).click();
  await page.locator('.contacts-tab').waitFor();
}
const startCalls = (page) => page.evaluate(() => window.__qfTest.events.filter((e) => e.type === 'marlicot-start-call').map((e) => e.detail));

describe('people from the groups', () => {
  const GROUPS = [
    { id: 'g-home', name: 'Home', members: [m('dev-a', 'Anna', { has_alias: true, device_name: 'ANNA-PC' }), m('dev-b', 'Bob')] },
    { id: 'dm-a', name: 'Anna', direct: true, members: [m('dev-a', 'Anna')] },
    { id: 'g-work', name: 'Work', members: [m('dev-b', 'Bob', { online: true }), m('dev-c', '<b>Cleo</b>', { platform: 'macos' })] },
    { id: 'n-lena', name: '@lena', contact: { their_nick: 'lena', my_devices: [ME] }, members: [m('dev-l', 'Lena')] },
  ];

  test('one row per device, online first, groups and calls; buttons and the member menu', async () => {
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: fixtureState({ groups: GROUPS, account: oneDevice }) }, open_direct: { result: 'dm-a' } } },
    });
    try {
      await openContacts(page);
      const rows = page.locator('.people .contact-row');
      assert.equal(await rows.count(), 3, 'nick chat members are not listed');
      assert.deepEqual(await rows.locator('.contact-main').allInnerTexts(), [
        'Bob\nonline · Windows · Home, Work',
        '<b>Cleo</b>\noffline · Mac · Work',
        'Anna · ANNA-PC\noffline · Windows · Home',
      ]);
      assert.equal(await page.locator('input[type="search"]').count(), 0, 'three people: no search');
      assert.match(await page.locator('.contacts-tab').innerText(), /Everyone from your groups\. Tap someone to message or call\./);

      await rows.nth(2).locator('button[title="Call"]').click();
      assert.deepEqual(await startCalls(page), [{ group: 'dm-a', peer: 'dev-a', peerName: 'Anna', video: false }], 'through the personal chat');
      assert.equal(await page.locator('.member-menu').count(), 0, 'a button does not open the menu');

      await rows.nth(0).click({ position: { x: 60, y: 10 } });
      const menu = page.locator('.member-menu');
      await menu.waitFor();
      await menu.locator('.menu-item', { hasText: 'Video call' }).click();
      await menu.waitFor({ state: 'detached' });
      assert.deepEqual((await startCalls(page))[1], { group: 'g-home', peer: 'dev-b', peerName: 'Bob', video: true }, 'the first group met');

      await rows.nth(2).locator('button[title="Message"]').click();
      assert.deepEqual(await waitCalls(page, 'open_direct', 1), [{ deviceId: 'dev-a' }]);
      await page.locator('.composer, .chat-top').first().waitFor();
      assert.deepEqual(page.problems, []);
    } finally {
      await closePage(page);
    }
  });

  test('search shows from six people; nothing found; no people gives the hero', async () => {
    const five = Array.from({ length: 5 }, (_, i) => m(`d${i}`, `Device ${i}`));
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: fixtureState({ groups: [{ id: 'g', name: 'Lab', members: five }] }) } } },
    });
    try {
      await openContacts(page);
      await page.locator('.people .contact-row').first().waitFor();
      assert.equal(await page.locator('input[type="search"]').count(), 0, 'exactly five');
      await setState(page, fixtureState({ groups: [{ id: 'g', name: 'Lab', members: [...five, m('d5', 'Kitchen')] }] }));
      await emit(page, 'state-changed', null);
      const search = page.locator('input[placeholder="Search"]');
      await search.waitFor();
      await search.fill('  KITCH ');
      assert.deepEqual(await page.locator('.people .contact-row b').allInnerTexts(), ['Kitchen']);
      await search.fill('lab');
      assert.equal(await page.locator('.people .contact-row').count(), 6, 'group names are searched');
      await search.fill('nobody');
      assert.equal(await page.locator('.people').innerText(), 'Nobody found');
      await setState(page, fixtureState({ groups: [] }));
      await emit(page, 'state-changed', null);
      await page.locator('.hero', { hasText: 'No contacts yet.' }).waitFor();
      assert.match(await page.locator('.hero').innerText(), /^👥 Contacts/);
    } finally {
      await closePage(page);
    }
  });
});

describe('nick part', () => {
  test('without a nick: the card leads to the settings', async () => {
    const page = await openPage(env);
    try {
      await openContacts(page);
      assert.match(await page.locator('.contacts-tab .card').first().innerText(), /To add people by @nick, create your own nick first\./);
      await page.locator('button', { hasText: '@ Create my nick' }).click();
      await page.locator('.chat-title', { hasText: 'Settings' }).waitFor();
    } finally {
      await closePage(page);
    }
  });

  test('requests in and out: chooser, accept opens the chat, decline, block, cancel', async () => {
    const requests = [
      { id: 'r1', dir: 'in', their_nick: 'lena', text: '<b>hi</b> it is Lena', devices: [], at: 1 },
      { id: 'r2', dir: 'out', their_nick: 'bob', text: '', devices: [], at: 2 },
      { id: 'r3', dir: 'in', their_nick: 'spam', text: '', devices: [], at: 3 },
    ];
    const groups = [{ id: 'n-lena', name: '@lena', contact: { their_nick: 'lena', my_devices: [ME] }, members: [m('dev-l', 'Lena')] }];
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: fixtureState({ account: twoDevices, contact_requests: requests, groups }) }, contact_answer: [{ result: null }, { result: null }, { result: 'n-lena' }] } },
    });
    try {
      await openContacts(page);
      const incoming = page.locator('.requests-in .request-row');
      assert.equal(await page.locator('.requests-in .list-heading').textContent(), 'Incoming requests');
      assert.equal(await incoming.count(), 2);
      assert.match(await incoming.nth(0).innerText(), /Incoming request from @lena — accept\?\n“<b>hi<\/b> it is Lena”/);
      const out = page.locator('.requests-out .request-row');
      assert.match(await out.innerText(), /@bob\nwaiting for an answer/);

      await out.locator('button', { hasText: 'Cancel' }).click();
      await incoming.nth(1).locator('button', { hasText: 'Decline' }).click();
      await incoming.nth(1).locator('button', { hasText: 'Block' }).click();
      assert.deepEqual(await waitCalls(page, 'contact_block', 1), [{ nick: 'spam', blocked: true }]);
      assert.equal(await incoming.nth(1).locator('button', { hasText: 'Block' }).getAttribute('title'), 'Ignore requests from this nick');

      await incoming.nth(0).locator('button', { hasText: 'Accept' }).click();
      const chooser = incoming.nth(0).locator('.indent');
      await chooser.waitFor();
      assert.match(await chooser.innerText(), /On which of my devices will this chat be\?/);
      const boxes = chooser.locator('input[type="checkbox"]');
      assert.equal(await boxes.count(), 2);
      assert.equal(await chooser.locator('.check-row').nth(0).innerText(), 'Workstation · Linux · this device');
      const accept = chooser.locator('button', { hasText: 'Accept' });
      await boxes.nth(0).uncheck();
      await boxes.nth(1).uncheck();
      assert.equal(await accept.isDisabled(), true, 'no device chosen');
      await boxes.nth(1).check();
      await boxes.nth(0).check();
      await accept.click();
      const answers = await waitCalls(page, 'contact_answer', 3);
      assert.deepEqual(answers, [
        { requestId: 'r2', accept: false, devices: [ME, PHONE] },
        { requestId: 'r3', accept: false, devices: [ME, PHONE] },
        { requestId: 'r1', accept: true, devices: [PHONE, ME] },
      ]);
      await page.locator('button[title="Members and settings"]').waitFor();
    } finally {
      await closePage(page);
    }
  });

  test('a nick with one device: Accept answers at once; a failure is toasted', async () => {
    const requests = [{ id: 'r1', dir: 'in', their_nick: 'lena', text: '', devices: [], at: 1 }];
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: fixtureState({ account: oneDevice, contact_requests: requests }) }, contact_answer: { error: 'запрос не найден' } } },
    });
    try {
      await openContacts(page);
      await page.locator('.request-row button', { hasText: 'Accept' }).click();
      await page.locator('.toast', { hasText: 'запрос не найден' }).waitFor();
      assert.deepEqual(await waitCalls(page, 'contact_answer', 1), [{ requestId: 'r1', accept: true, devices: [ME] }]);
      assert.equal(await page.locator('.indent').count(), 0);
    } finally {
      await closePage(page);
    }
  });

  test('add by nick: typed text, find, not found, inactive, chooser, send', async () => {
    const page = await openPage(env, {
      bridge: {
        responses: {
          get_state: { result: fixtureState({ account: twoDevices }) },
          nick_lookup: [
            { result: { nick: 'foxglove', found: false, inactive: false } },
            { result: { nick: 'foxglove', found: true, inactive: true } },
          ],
          contact_request: [{ error: 'Это ваш собственный ник.' }, { result: null }],
        },
      },
    });
    try {
      await openContacts(page);
      await page.locator('button', { hasText: 'Add by nick' }).click();
      const field = page.locator('.add-contact input[placeholder="nick, e.g. ilvan"]');
      await field.waitFor();
      assert.equal(await field.evaluate((el) => el === document.activeElement), true, 'focused');
      await field.pressSequentially('@Foxglove');
      assert.equal(await field.inputValue(), 'foxglove');
      const find = page.locator('.add-contact button', { hasText: 'Find' });
      await field.fill('fo');
      assert.equal(await find.isDisabled(), true);
      await field.press('Enter');
      await page.locator('.toast', { hasText: 'No such nick' }).waitFor();
      assert.deepEqual(await waitCalls(page, 'nick_lookup', 1), [{ nick: 'fo' }], 'Enter runs Find whatever the text');
      await field.fill('foxglove');
      await find.click();
      await page.locator('.add-contact', { hasText: '✓ @foxglove found' }).waitFor();
      assert.match(await page.locator('.add-contact').innerText(), /Hasn't been online for a long time/);
      assert.equal(await page.locator('.add-contact .check-row').count(), 2);
      await page.locator('.add-contact input[placeholder="Message (optional)"]').fill('Hello from Alice');
      await page.locator('.add-contact .check-row input').nth(0).uncheck();
      const send = page.locator('.add-contact button', { hasText: 'Send request' });
      await send.click();
      await page.locator('.toast', { hasText: 'Это ваш собственный ник.' }).waitFor();
      assert.equal(await page.locator('.add-contact input[placeholder="Message (optional)"]').inputValue(), 'Hello from Alice', 'the form keeps its input');
      await send.click();
      await page.locator('.toast', { hasText: 'Request sent to @foxglove' }).waitFor();
      await page.locator('.add-contact').waitFor({ state: 'detached' });
      assert.deepEqual(await waitCalls(page, 'contact_request', 2), [
        { nick: 'foxglove', devices: [PHONE], text: 'Hello from Alice' }, { nick: 'foxglove', devices: [PHONE], text: 'Hello from Alice' },
      ]);

      // Changing the text after a find hides the result again.
      await page.locator('button', { hasText: 'Add by nick' }).click();
      await page.evaluate(() => window.__qfTest.respond('nick_lookup', { result: { nick: 'lena', found: true, inactive: false } }));
      await field.fill('lena');
      await page.locator('.add-contact button', { hasText: 'Find' }).click();
      await page.locator('.add-contact', { hasText: '✓ @lena found' }).waitFor();
      await field.fill('lenb');
      await page.locator('.add-contact button', { hasText: 'Find' }).waitFor();
      assert.equal(await page.locator('.add-contact', { hasText: 'found' }).count(), 0);
    } finally {
      await closePage(page);
    }
  });

  test('a one-device nick shows no chooser in the add card', async () => {
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: fixtureState({ account: oneDevice }) }, nick_lookup: { result: { nick: 'lena', found: true, inactive: false } } } },
    });
    try {
      await openContacts(page);
      await page.locator('button', { hasText: 'Add by nick' }).click();
      await page.locator('.add-contact input').first().fill('lena');
      await page.locator('.add-contact button', { hasText: 'Find' }).click();
      await page.locator('.add-contact button', { hasText: 'Send request' }).click();
      assert.deepEqual(await waitCalls(page, 'contact_request', 1), [{ nick: 'lena', devices: [ME], text: '' }]);
      assert.equal(await page.locator('.check-row').count(), 0);
    } finally {
      await closePage(page);
    }
  });
});

describe('nick chats and their panel', () => {
  const lena = {
    id: 'n-lena', name: '@lena', chat: { unread: 0 },
    contact: { their_nick: 'lena', my_devices: [ME, PHONE] },
    members: [m(ME, 'Workstation', { online: true }), m(PHONE, 'Pixel'), m('dev-l1', 'Lena laptop', { online: true, platform: 'linux' }), m('dev-l2', 'Lena phone', { platform: 'ios' })],
  };
  const quiet = { id: 'n-bob', name: '@bob', chat: { unread: 0 }, contact: { their_nick: 'bob', my_devices: [ME, 'dev-b'] }, members: [m(ME, 'Workstation', { online: true }), m('dev-b', 'Bob')] };

  test('contacts sorted by name with their online mark; a row opens the chat and its panel', async () => {
    const page = await openPage(env, {
      bridge: {
        responses: {
          get_state: { result: fixtureState({ account: twoDevices, groups: [lena, quiet] }) },
          contact_safety_code: { result: '1234 5678 9012 3456 7890 1234' },
          contact_set_devices: [{ error: 'Отметьте хотя бы одно своё устройство.' }, { result: null }],
        },
      },
    });
    try {
      await openContacts(page);
      const rows = page.locator('.nick-chats .contact-row');
      assert.deepEqual(await rows.locator('.contact-main').allInnerTexts(), ['@bob\noffline', '@lena\nonline'],
        'a chat whose own devices are all its members counts as offline');
      await rows.nth(1).click();
      await page.locator('button[title="Members and settings"]').click();
      const panel = page.locator('.contact-panel');
      await panel.waitFor();
      assert.equal(await panel.locator('.muted.small').first().innerText(), 'Devices of @lena');
      assert.deepEqual(await panel.locator('.list-row .grow').allInnerTexts(), ['Lena laptop · Linux\nonline', 'Lena phone · iPhone\noffline'],
        'only their devices');

      const boxes = panel.locator('.my-devices input[type="checkbox"]');
      const save = panel.locator('button', { hasText: 'Save' });
      await boxes.nth(0).uncheck();
      await boxes.nth(0).check();
      assert.equal(await save.count(), 0, 'the same devices in another order are no change');
      await boxes.nth(0).uncheck();
      await boxes.nth(1).uncheck();
      assert.equal(await save.isDisabled(), true, 'none chosen');
      await boxes.nth(1).check();
      await save.click();
      await page.locator('.toast', { hasText: 'Отметьте хотя бы одно своё устройство.' }).waitFor();
      await save.click();
      await page.locator('.toast', { hasText: 'Saved' }).waitFor();
      assert.deepEqual(await waitCalls(page, 'contact_set_devices', 2), [
        { groupId: 'n-lena', devices: [PHONE] }, { groupId: 'n-lena', devices: [PHONE] },
      ]);
      // The next state's list resets the choice.
      await setState(page, fixtureState({ account: twoDevices, groups: [{ ...lena, contact: { their_nick: 'lena', my_devices: [PHONE] } }, quiet] }));
      await emit(page, 'state-changed', null);
      await save.waitFor({ state: 'detached' });

      assert.equal((await calls(page, 'contact_safety_code')).length, 0, 'fetched only on request');
      await panel.locator('button', { hasText: 'Show safety code' }).click();
      await panel.locator('.safety-code', { hasText: '1234 5678 9012 3456 7890 1234' }).waitFor();
      assert.match(await panel.innerText(), /Compare it with @lena in person or on a call/);
      assert.deepEqual(await waitCalls(page, 'contact_safety_code', 1), [{ groupId: 'n-lena' }]);

      await panel.locator('button', { hasText: 'Delete contact' }).click();
      assert.match(await panel.locator('.leave-row').innerText(), /Delete @lena and this chat on all my devices\?/);
      await panel.locator('.leave-row button', { hasText: 'No' }).click();
      await panel.locator('button', { hasText: 'Delete contact' }).click();
      await panel.locator('.leave-row button', { hasText: 'Delete' }).click();
      assert.deepEqual(await waitCalls(page, 'contact_remove', 1), [{ groupId: 'n-lena' }]);
      assert.deepEqual(page.problems, []);
    } finally {
      await closePage(page);
    }
  });

  test('a one-device nick shows no chooser in the panel', async () => {
    const page = await openPage(env, { bridge: { responses: { get_state: { result: fixtureState({ account: oneDevice, groups: [quiet] }) } } } });
    try {
      await openContacts(page);
      await page.locator('.nick-chats .contact-row').click();
      await page.locator('button[title="Members and settings"]').click();
      const panel = page.locator('.contact-panel');
      await panel.waitFor();
      assert.equal(await panel.locator('.check-row').count(), 0);
      assert.equal(await panel.innerText(), 'Devices of @bob\n🛡 Show safety code\nDelete contact', 'no rows under the heading');
    } finally {
      await closePage(page);
    }
  });
});
