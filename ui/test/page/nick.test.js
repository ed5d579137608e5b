// The "My nick" card (way in and account face), device linking on both
// sides, the personal link and the two dialogs of the main window.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, closePage, calls, emit, pauseClock } from '../support/browser.js';
import { fixtureState } from '../support/fixtures.js';
import { installFakeCamera, qrMatrix } from '../support/fake-camera.js';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env?.close(); });

const ME = '7f0c2a4e-1111-4c1b-9a65-0d5a9f1e2b3c';
const PHONE = '2b9e6d10-2222-4f3a-8c1d-5e6f7a8b9c0d';
const LINK = `quillfern:link/${PHONE}/123456`;
const PHRASE = 'abandon ability able about above absent absorb abstract absurd abuse access accident';
const thisDevice = { id: ME, name: 'Workstation', platform: 'linux', this: true, online: true };
const phone = { id: PHONE, name: 'Pixel <i>8</i>', platform: 'android', this: false, online: false };
const account = (extra = {}) => ({ nick: 'alice', show_device: false, synced: true, devices: [thisDevice, phone], ...extra });
const member = (id, name) => ({ id, name, platform: 'windows', online: true });

const setState = (page, state) => page.evaluate((s) => window.__qfTest.respond('get_state', { result: s }), state);
const settle = (page, name, plan) => page.evaluate(([n, p]) => window.__qfTest.settle(n, p), [name, plan]);
const callCount = (page, name) => page.waitForFunction((n) => window.__qfTest.callsOf(n).length, name).then((h) => h.jsonValue());
async function waitCalls(page, name, n) {
  await page.waitForFunction(([c, k]) => window.__qfTest.callsOf(c).length >= k, [name, n]);
  return (await calls(page, name)).map((c) => c.args);
}
async function openSettings(page) {
  await page.locator('button[title="Settings"]').click();
  await page.locator('.settings .card').first().waitFor();
}
async function newState(page, state) {
  await setState(page, state);
  await emit(page, 'state-changed', null);
}

describe('way-in face', () => {
  test('nick input rules, create with the phrase card, then the account face', async () => {
    const page = await openPage(env, { bridge: { responses: { nick_create: { pending: true } } } });
    try {
      await openSettings(page);
      const input = page.locator('input[placeholder="nick, e.g. ilvan"]');
      const create = page.locator('button', { hasText: 'Create nick' });
      assert.match(await page.locator('.settings').innerText(), /With a nick people find you as @nick/);
      await input.pressSequentially('Ab');
      assert.equal(await input.inputValue(), 'ab');
      assert.equal(await create.isDisabled(), true, 'two characters');
      await input.pressSequentially('c');
      assert.equal(await create.isDisabled(), false, 'three characters');
      await input.fill('  ab  ');
      assert.equal(await create.isDisabled(), true, 'trimmed length 2');
      await input.fill('');
      await input.pressSequentially('a'.repeat(25));
      assert.equal((await input.inputValue()).length, 24, 'a 25th character cannot be typed');
      await input.fill(' @Alice ');
      assert.equal(await input.inputValue(), ' @alice ', 'spaces and "@" pass to the native side');

      await create.click();
      const busy = page.locator('button', { hasText: 'Creating… (a few seconds)' });
      await busy.waitFor();
      assert.equal(await busy.isDisabled(), true);
      assert.deepEqual(await waitCalls(page, 'nick_create', 1), [{ nick: ' @alice ' }]);
      // The new state already carries the account; the phrase stays on screen.
      await setState(page, fixtureState({ account: account({ devices: [thisDevice] }) }));
      await settle(page, 'nick_create', { result: PHRASE });
      await emit(page, 'state-changed', null);
      const words = page.locator('.phrase-card .phrase-word');
      await words.first().waitFor();
      assert.equal(await words.count(), 12);
      assert.equal(await words.nth(0).innerText(), '1 abandon');
      assert.equal(await words.nth(11).innerText(), '12 accident');
      assert.match(await page.locator('.phrase-card').innerText(), /Write these 12 words down/);
      await page.waitForFunction(() => window.__qfTest.callsOf('get_state').length >= 2);
      assert.equal(await page.locator('.nick-big').count(), 0, 'the phrase card holds the card');
      await page.locator('button', { hasText: 'I wrote it down' }).click();
      await page.locator('.nick-big', { hasText: '@alice' }).waitFor();
      assert.deepEqual(page.problems, []);
    } finally {
      await closePage(page);
    }
  });

  test('create failure toasts the native text and keeps the input', async () => {
    const rule = 'Этот ник уже занят — выберите другой.';
    const page = await openPage(env, { bridge: { responses: { nick_create: { error: rule } } } });
    try {
      await openSettings(page);
      await page.locator('input[placeholder="nick, e.g. ilvan"]').fill('taken');
      await page.locator('button', { hasText: 'Create nick' }).click();
      await page.locator('.toast', { hasText: rule }).waitFor();
      assert.equal(await page.locator('input[placeholder="nick, e.g. ilvan"]').inputValue(), 'taken');
      assert.equal(await page.locator('button', { hasText: 'Create nick' }).isDisabled(), false, 'busy cleared');
    } finally {
      await closePage(page);
    }
  });

  test('restore: create hidden, enabled with an empty phrase, phrase emptied on success, Cancel keeps it', async () => {
    const page = await openPage(env, { bridge: { responses: { nick_restore: [{ error: 'неверная фраза' }, { result: null }] } } });
    try {
      await openSettings(page);
      await page.locator('button', { hasText: 'I already have a nick — restore it' }).click();
      assert.equal(await page.locator('button', { hasText: 'Create nick' }).count(), 0);
      const restore = page.locator('button', { hasText: 'Restore' }).last();
      assert.equal(await restore.isDisabled(), true, 'no nick yet');
      await page.locator('input[placeholder="nick, e.g. ilvan"]').fill('alice');
      assert.equal(await restore.isDisabled(), false, 'an empty phrase is left to the native side');
      const phrase = page.locator('textarea[placeholder="the 12 words of the recovery phrase"]');
      await phrase.fill('wrong words');
      await restore.click();
      await page.locator('.toast', { hasText: 'неверная фраза' }).waitFor();
      assert.equal(await phrase.inputValue(), 'wrong words', 'a failure keeps the phrase');
      await page.locator('button', { hasText: 'Cancel' }).click();
      await page.locator('button', { hasText: 'Create nick' }).waitFor();
      await page.locator('button', { hasText: 'I already have a nick — restore it' }).click();
      assert.equal(await phrase.inputValue(), 'wrong words', 'Cancel keeps the phrase text');
      await phrase.fill(PHRASE);
      await restore.click();
      await page.waitForFunction(() => window.__qfTest.callsOf('nick_restore').length === 2);
      await page.waitForFunction(() => document.querySelector('textarea').value === '');
      assert.deepEqual((await calls(page, 'nick_restore')).map((c) => c.args), [
        { nick: 'alice', phrase: 'wrong words' }, { nick: 'alice', phrase: PHRASE },
      ]);
    } finally {
      await closePage(page);
    }
  });
});

describe('account face', () => {
  const GROUPS = [
    { id: 'g1', name: 'Home', members: [member('dev-x', 'Old name'), member(PHONE, 'Pixel'), member('dev-y', 'Yuri')] },
    { id: 'dm', name: 'Quinn', direct: true, members: [member('dev-q', 'Quinn')] },
    { id: 'n1', name: '@lena', contact: { their_nick: 'lena', my_devices: [ME] }, members: [member('dev-l', 'Lena')] },
    { id: 'g2', name: 'Work', members: [member('dev-x', 'Kitchen PC')] },
  ];

  test('chip, link, devices, confirmations sharing one slot, removal, leave and blocked nicks', async () => {
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: fixtureState({ account: account({ synced: false }), blocked_nicks: ['spam<b>'] }) } } },
    });
    try {
      await openSettings(page);
      assert.equal(await page.locator('.mini-chip.warn').innerText(), 'not on the server yet');
      assert.equal(await page.locator('.my-link-url').innerText(), 'https://quillfern.app/@alice');
      const rows = page.locator('.nick-device');
      assert.equal(await rows.count(), 2);
      assert.equal(await rows.nth(0).locator('.grow').innerText(), 'Workstation · Linux · this device');
      assert.equal(await rows.nth(0).locator('button').count(), 0, 'this device has no remove control');
      assert.equal(await rows.nth(1).locator('.grow').innerText(), 'Pixel <i>8</i> · Android', 'names are text');

      await rows.nth(1).locator('button', { hasText: 'Remove' }).click();
      assert.match(await page.locator('.settings').innerText(), /Remove Pixel <i>8<\/i> from the nick\?/);
      await page.locator('button', { hasText: 'Show recovery phrase' }).click();
      assert.equal(await rows.nth(1).locator('button', { hasText: 'Remove' }).count(), 1, 'the phrase marker replaced the removal');
      assert.doesNotMatch(await page.locator('.settings').innerText(), /from the nick\?/);
      assert.match(await page.locator('.settings').innerText(), /Show the phrase\? Make sure nobody else sees the screen\./);
      await page.locator('.phrase-confirm button', { hasText: 'No' }).click();

      await rows.nth(1).locator('button', { hasText: 'Remove' }).click();
      await rows.nth(1).locator('button', { hasText: 'Delete' }).click();
      assert.deepEqual(await waitCalls(page, 'nick_remove_device', 1), [{ deviceId: PHONE }]);
      await rows.nth(1).locator('button', { hasText: 'Remove' }).waitFor();

      await page.locator('button', { hasText: 'Remove the nick from this device' }).click();
      assert.match(await page.locator('.leave-confirm').innerText(), /Remove\? This device leaves the nick and its chats/);
      await page.locator('.leave-confirm button', { hasText: 'Delete' }).click();
      assert.deepEqual((await waitCalls(page, 'nick_remove_device', 2))[1], { deviceId: ME });

      await page.locator('.blocked button', { hasText: 'Unblock' }).click();
      assert.deepEqual(await waitCalls(page, 'contact_block', 1), [{ nick: 'spam<b>', blocked: false }]);
      assert.match(await page.locator('.blocked').innerText(), /@spam<b>/);

      // The only device, missing from the list: leave texts and this device's id from `me`.
      await newState(page, fixtureState({ account: account({ devices: [] }) }));
      await page.locator('.mini-chip.warn').waitFor({ state: 'detached' });
      await page.locator('button', { hasText: 'Remove the nick from this device' }).click();
      assert.match(await page.locator('.leave-confirm').innerText(), /This is the only device with the nick/);
      await page.locator('.leave-confirm button', { hasText: 'Delete' }).click();
      assert.deepEqual((await waitCalls(page, 'nick_remove_device', 3))[2], { deviceId: ME });
    } finally {
      await closePage(page);
    }
  });

  test('show-device switch and its example; a missing device ends with the separator', async () => {
    const page = await openPage(env, { bridge: { responses: { get_state: { result: fixtureState({ account: account() }) } } } });
    try {
      await openSettings(page);
      const help = page.locator('.setting .muted.small');
      assert.equal(await help.innerText(), 'Contacts see your messages as “@alice”.');
      await page.locator('.setting .switch').click();
      assert.deepEqual(await waitCalls(page, 'nick_show_device', 1), [{ show: true }]);
      assert.equal(await help.innerText(), 'Contacts see your messages as “@alice · Workstation”.');
      await newState(page, fixtureState({ account: account({ show_device: true, devices: [phone] }) }));
      await page.locator('.setting .muted.small', { hasText: '“@alice · ”' }).waitFor();
    } finally {
      await closePage(page);
    }
  });

  test('the phrase behind its confirmation; a copy in the grid goes to copy_local only', async () => {
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: fixtureState({ account: account() }) }, nick_phrase: { result: PHRASE } } },
    });
    try {
      await openSettings(page);
      await page.locator('button', { hasText: 'Show recovery phrase' }).click();
      assert.equal(await calls(page, 'nick_phrase').then((c) => c.length), 0, 'nothing before the confirmation');
      await page.locator('.phrase-confirm button', { hasText: 'show' }).click();
      await page.locator('.phrase-card').waitFor();
      const copied = await page.evaluate(() => {
        const grid = document.querySelector('.phrase-grid');
        window.getSelection().selectAllChildren(grid);
        const event = new ClipboardEvent('copy', { bubbles: true, cancelable: true, clipboardData: new DataTransfer() });
        grid.dispatchEvent(event);
        return { prevented: event.defaultPrevented, data: event.clipboardData.getData('text/plain') };
      });
      assert.deepEqual(copied, { prevented: true, data: '' }, 'the browser copy is stopped and nothing is put on it');
      assert.deepEqual(await waitCalls(page, 'copy_local', 1), [{ text: PHRASE }], 'the words alone, as one line');
      // A selection from the title into the grid fires its copy at the title.
      const partial = await page.evaluate(() => {
        const title = document.querySelector('.phrase-card b');
        const words = document.querySelectorAll('.phrase-word');
        window.getSelection().setBaseAndExtent(title, 0, words[1], words[1].childNodes.length);
        const event = new ClipboardEvent('copy', { bubbles: true, cancelable: true, clipboardData: new DataTransfer() });
        title.dispatchEvent(event);
        return event.defaultPrevented;
      });
      assert.equal(partial, true);
      assert.deepEqual((await waitCalls(page, 'copy_local', 2))[1], { text: '🔑 Recovery phrase abandon ability' });
      // A copy elsewhere on the page is left to the browser.
      const outside = await page.evaluate(() => {
        const help = document.querySelector('.phrase-card .muted.small:not(.phrase-n)');
        window.getSelection().selectAllChildren(help);
        const event = new ClipboardEvent('copy', { bubbles: true, cancelable: true, clipboardData: new DataTransfer() });
        help.dispatchEvent(event);
        return event.defaultPrevented;
      });
      assert.equal(outside, false);
      const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
      assert.doesNotMatch(stored, /abandon/, 'the page stores nothing of the phrase');
      await page.locator('button', { hasText: 'I wrote it down' }).click();
      await page.locator('.nick-big').waitFor();
      assert.equal(await page.locator('.phrase-word').count(), 0);
    } finally {
      await closePage(page);
    }
  });

  test('personal link copy through the web clipboard, and its refusal', async () => {
    const page = await openPage(env, { bridge: { responses: { get_state: { result: fixtureState({ account: account() }) } } } });
    try {
      await openSettings(page);
      await page.evaluate(() => {
        window.__copied = [];
        navigator.clipboard.writeText = (text) => {
          window.__copied.push(text);
          return window.__copied.length === 1 ? Promise.resolve() : Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
        };
      });
      const copy = page.locator('.my-link button', { hasText: 'Copy' });
      await copy.click();
      await page.locator('.toast', { hasText: 'Copied' }).waitFor();
      await copy.click();
      await page.locator('.toast', { hasText: 'Write permission denied.' }).waitFor();
      assert.deepEqual(await page.evaluate(() => window.__copied), ['https://quillfern.app/@alice', 'https://quillfern.app/@alice']);
      assert.equal((await calls(page, 'copy_local')).length, 0, 'not the native clipboard');
    } finally {
      await closePage(page);
    }
  });

  test('add device: countdown, code, QR, share candidates; a share closes the section and withdraws the code', async () => {
    const page = await openPage(env, {
      clock: true,
      bridge: {
        responses: {
          get_state: { result: fixtureState({ account: account(), groups: GROUPS }) },
          nick_link_open: { pending: true },
          nick_share: [{ error: 'устройство не в сети' }, { result: null }],
        },
      },
    });
    try {
      await openSettings(page);
      await page.locator('button', { hasText: 'Add my device' }).click();
      await waitCalls(page, 'nick_link_open', 1);
      assert.equal(await page.locator('.add-device').innerText().then((s) => s.split('\n')[0]), '…');
      const now = await pauseClock(page);
      await settle(page, 'nick_link_open', { result: { code: '012345', qr: LINK, expires_at: now + 300000 } });
      const code = page.locator('.link-show .code');
      await code.waitFor();
      assert.equal(await code.innerText(), '012 345');
      assert.equal(await page.locator('.link-show').innerText().then((s) => /The code works for 5:00/.test(s)), true);
      assert.equal(await page.locator('.qr-box svg').getAttribute('viewBox'), '0 0 169 169');
      const candidates = page.locator('.add-device .menu-row');
      assert.deepEqual(await candidates.allInnerTexts(), ['Kitchen PC\n›', 'Yuri\n›'], 'first position, later name; own devices and personal and nick chats left out');
      assert.match(await page.locator('.add-device').innerText(), /Or send the nick to a device from your groups/);

      await candidates.nth(0).click();
      await page.locator('.toast', { hasText: 'устройство не в сети' }).waitFor();
      assert.equal(await candidates.count(), 2, 'a failure keeps the section');
      await candidates.nth(0).click();
      await page.locator('.toast', { hasText: 'Nick shared with Kitchen PC' }).waitFor();
      await page.locator('.add-device').waitFor({ state: 'detached' });
      assert.deepEqual(await waitCalls(page, 'nick_share', 2), [{ deviceId: 'dev-x' }, { deviceId: 'dev-x' }]);
      await waitCalls(page, 'nick_link_close', 1);
    } finally {
      await closePage(page);
    }
  });

  test('the offer counts down to the new-code button; "nick-linked" closes with the toast', async () => {
    const page = await openPage(env, {
      clock: true,
      bridge: { responses: { get_state: { result: fixtureState({ account: account() }) }, nick_link_open: { pending: true } } },
    });
    try {
      await openSettings(page);
      // Paused before the card mounts, so its one-second ticks fall on whole
      // seconds after `now` and every step below lands on a known tick.
      const now = await pauseClock(page);
      await page.locator('button', { hasText: 'Add my device' }).click();
      await waitCalls(page, 'nick_link_open', 1);
      await settle(page, 'nick_link_open', { result: { code: '123456', qr: LINK, expires_at: now + 2600 } });
      const expires = page.locator('.link-show .muted.small').last();
      await expires.waitFor();
      assert.equal(await expires.innerText(), 'The code works for 0:03');
      await page.clock.runFor(2000);
      // The clock stands still while this waits: the page renders the last
      // tick and must show 0:01 with 0.6 s left, not 0:00 or the new-code
      // button.
      await page.locator('.link-show .muted.small', { hasText: 'The code works for 0:01' }).waitFor();
      assert.equal(await page.locator('.link-show button', { hasText: 'Show a new code' }).count(), 0);
      await page.clock.runFor(1000);
      const fresh = page.locator('.link-show button', { hasText: 'Show a new code' });
      await fresh.waitFor();
      assert.equal(await page.locator('.qr-box').count(), 0);
      await page.evaluate(([qr, t]) => window.__qfTest.respond('nick_link_open', { result: { code: '654321', qr, expires_at: t } }), [LINK, now + 400000]);
      await fresh.click();
      await page.locator('.link-show .code', { hasText: '654 321' }).waitFor();

      assert.equal(await page.evaluate(() => window.__qfTest.listenerCount('nick-linked')), 1);
      await emit(page, 'nick-linked', null);
      await page.locator('.toast', { hasText: 'Done — the device is added to your nick' }).waitFor();
      await page.locator('.link-show').waitFor({ state: 'detached' });
      await waitCalls(page, 'nick_link_close', 1);
      assert.equal(await page.evaluate(() => window.__qfTest.listenerCount('nick-linked')), 0, 'stopped listening');
    } finally {
      await closePage(page);
    }
  });

  test('an offer that cannot open is toasted and closes the section; leaving the settings withdraws an open one', async () => {
    const page = await openPage(env, {
      bridge: {
        responses: {
          get_state: { result: fixtureState({ account: account() }) },
          nick_link_open: [{ error: 'Нет связи с сервером — ники работают через интернет.' }, { result: { code: '111222', qr: LINK, expires_at: Date.now() + 300000 } }],
        },
      },
    });
    try {
      await openSettings(page);
      await page.locator('button', { hasText: 'Add my device' }).click();
      await page.locator('.toast', { hasText: 'Нет связи с сервером' }).waitFor();
      await page.locator('button', { hasText: 'Add my device' }).waitFor();
      assert.equal((await calls(page, 'nick_link_close')).length, 1, 'closing the card also withdraws');
      await page.locator('button', { hasText: 'Add my device' }).click();
      await page.locator('.link-show .code').waitFor();
      await page.locator('button[title="Back"]').click();
      await waitCalls(page, 'nick_link_close', 2);
    } finally {
      await closePage(page);
    }
  });
});

describe('scan card', () => {
  async function openScan(page) {
    await openSettings(page);
    await page.locator('button', { hasText: 'sign in with QR code' }).click();
    await page.locator('input[placeholder="6 digits"]').waitFor();
  }
  const waitTicks = (page, key, more) => page.evaluate(([k, n]) => {
    const target = window.__cam[k] + n;
    return new Promise((resolve) => {
      const check = () => (window.__cam[k] >= target ? resolve() : setTimeout(check, 50));
      check();
    });
  }, [key, more]);

  test('one join per QR code while it stays in view; other texts ignored', async () => {
    const page = await openPage(env, { init: [[installFakeCamera, 'grant']], bridge: { responses: { nick_link_join: { pending: true } } } });
    try {
      await openScan(page);
      assert.deepEqual(await page.evaluate(() => window.__cam.constraints), { video: { facingMode: 'environment' }, audio: false });
      await page.evaluate((m) => window.__cam.show(m), qrMatrix('https://example.invalid/not-a-link'));
      await waitTicks(page, 'reads', 4);
      assert.equal((await calls(page, 'nick_link_join')).length, 0, 'another text is ignored');
      await page.evaluate((m) => window.__cam.show(m), qrMatrix(LINK));
      assert.deepEqual(await waitCalls(page, 'nick_link_join', 1), [{ text: LINK }]);
      assert.equal(await page.locator('button', { hasText: '…' }).isDisabled(), true);
      await waitTicks(page, 'ticks', 4);
      await settle(page, 'nick_link_join', { result: null });
      await page.locator('.toast', { hasText: 'Done — the device is added to your nick' }).waitFor();
      await waitTicks(page, 'ticks', 4);
      assert.equal((await calls(page, 'nick_link_join')).length, 1, 'the code stayed in view, one join');
      assert.deepEqual(page.problems, []);
    } finally {
      await closePage(page);
    }
  });

  test('a QR code that failed is not tried again until another one was seen', async () => {
    const other = `quillfern:link/${ME}/654321`;
    const page = await openPage(env, { init: [[installFakeCamera, 'grant']], bridge: { responses: { nick_link_join: { error: 'Код не подходит' } } } });
    try {
      await openScan(page);
      await page.evaluate((m) => window.__cam.show(m), qrMatrix(LINK));
      await waitCalls(page, 'nick_link_join', 1);
      await page.locator('.toast', { hasText: 'Код не подходит' }).waitFor();
      await waitTicks(page, 'reads', 6);
      assert.equal((await calls(page, 'nick_link_join')).length, 1, 'the stale code is skipped');
      await page.evaluate((m) => window.__cam.show(m), qrMatrix(other));
      await waitCalls(page, 'nick_link_join', 2);
      await page.evaluate((m) => window.__cam.show(m), qrMatrix(LINK));
      const texts = await waitCalls(page, 'nick_link_join', 3);
      assert.deepEqual(texts.map((a) => a.text), [LINK, other, LINK]);
    } finally {
      await closePage(page);
    }
  });

  test('camera refused: typed digits join; the button counts six digits, Enter sends anything', async () => {
    const page = await openPage(env, {
      init: [[installFakeCamera, 'refuse']],
      bridge: { responses: { nick_link_join: [{ error: 'Неверный код' }, { result: null }] } },
    });
    try {
      await openScan(page);
      await page.locator('text=No camera — type the 6 digits from the other device.').waitFor();
      assert.equal(await page.locator('video').count(), 0);
      const input = page.locator('input[placeholder="6 digits"]');
      const join = page.locator('.stack-sm .row button.primary', { hasText: 'Join' });
      for (const [text, ok] of [['12345', false], ['1234567', false], ['123 456', true], ['123-45x6', true]]) {
        await input.fill(text);
        assert.equal(await join.isDisabled(), !ok, text);
      }
      await input.fill('12345');
      await input.press('Enter');
      await page.locator('.toast', { hasText: 'Неверный код' }).waitFor();
      assert.equal(await input.inputValue(), '12345', 'typed input stays');
      await input.fill('123 456');
      await join.click();
      await page.locator('.toast', { hasText: 'Done — the device is added to your nick' }).waitFor();
      assert.deepEqual((await calls(page, 'nick_link_join')).map((c) => c.args.text), ['12345', '123 456']);
      await page.locator('button', { hasText: 'Cancel' }).click();
      await page.locator('button', { hasText: 'sign in with QR code' }).waitFor();
    } finally {
      await closePage(page);
    }
  });

  test('cancelled before the camera answers: the late stream is stopped and never scanned', async () => {
    const page = await openPage(env, { init: [[installFakeCamera, 'pending']] });
    try {
      await openScan(page);
      await page.waitForFunction(() => window.__cam.asked === 1);
      await page.locator('button', { hasText: 'Cancel' }).click();
      await page.locator('button', { hasText: 'sign in with QR code' }).waitFor();
      await page.evaluate(() => window.__cam.answer());
      await page.waitForFunction(() => window.__cam.stopped());
      assert.equal(await page.evaluate(() => window.__cam.reads), 0);
    } finally {
      await closePage(page);
    }
  });

  test('closing a running scan card stops the camera', async () => {
    const page = await openPage(env, { init: [[installFakeCamera, 'grant']] });
    try {
      await openScan(page);
      await page.evaluate(() => new Promise((resolve) => {
        const check = () => (window.__cam.reads > 0 ? resolve() : setTimeout(check, 50));
        check();
      }));
      assert.equal(await page.evaluate(() => window.__cam.stopped()), false);
      await page.locator('button[title="Back"]').click();
      await page.waitForFunction(() => window.__cam.stopped());
    } finally {
      await closePage(page);
    }
  });
});

describe('dialogs', () => {
  test('deep link: own nick gives only the toast', async () => {
    const page = await openPage(env, {
      bridge: { deepLink: { result: ['https://quillfern.app/@Alice'] }, responses: { get_state: { result: fixtureState({ account: account() }) } } },
    });
    try {
      await page.locator('.toast', { hasText: "That's your own nick" }).waitFor();
      assert.equal(await page.locator('.dialog').count(), 0);
      assert.equal((await calls(page, 'nick_lookup')).length, 0);
    } finally {
      await closePage(page);
    }
  });

  test('deep link: the second address of an event; not found keeps the dialog; send with all devices', async () => {
    const page = await openPage(env, {
      bridge: {
        responses: {
          get_state: { result: fixtureState({ account: account() }) },
          nick_lookup: [{ result: { nick: 'lena', found: false, inactive: false } }, { result: { nick: 'lena', found: true, inactive: false } }],
        },
      },
    });
    try {
      await page.waitForFunction(() => window.__qfTest.openLink(['quillfern:link/x/123456', 'quillfern://add/Lena/']) === 1);
      const dialog = page.locator('.dialog');
      await dialog.waitFor();
      assert.equal(await dialog.innerText(), '➕ Add to contacts\nSend a contact request to @lena? Once it\'s accepted, you\'ll have a shared chat.\nCancel\nSend request');
      await dialog.locator('button', { hasText: 'Send request' }).click();
      await page.locator('.toast', { hasText: 'No such nick' }).waitFor();
      assert.equal(await dialog.count(), 1);
      await dialog.locator('button', { hasText: 'Send request' }).click();
      await page.locator('.toast', { hasText: 'Request sent to @lena' }).waitFor();
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(await waitCalls(page, 'contact_request', 1), [{ nick: 'lena', devices: [ME, PHONE], text: '' }]);
      // A link that is not a nick link changes nothing; Cancel forgets.
      await page.evaluate(() => window.__qfTest.openLink(['quillfern://lena', 'x']));
      await dialog.waitFor();
      await page.evaluate(() => window.__qfTest.openLink(['https://host/path/@other']));
      assert.match(await dialog.innerText(), /@lena/);
      await dialog.locator('button', { hasText: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
    } finally {
      await closePage(page);
    }
  });

  test('deep link without a nick: "Create a nick" opens the settings and the dialog returns once created', async () => {
    const page = await openPage(env, {
      bridge: {
        deepLink: { result: ['quillfern://Foxglove'] },
        responses: { nick_create: { result: PHRASE }, nick_lookup: { result: { nick: 'foxglove', found: true, inactive: false } } },
      },
    });
    try {
      const dialog = page.locator('.dialog');
      await dialog.waitFor();
      assert.match(await dialog.innerText(), /To add @foxglove, first create your own nick/);
      await dialog.locator('button', { hasText: 'Create a nick' }).click();
      await page.locator('.chat-title', { hasText: 'Settings' }).waitFor();
      assert.equal(await dialog.count(), 0);
      await page.locator('input[placeholder="nick, e.g. ilvan"]').fill('me');
      await page.locator('input[placeholder="nick, e.g. ilvan"]').fill('mine');
      await page.locator('button', { hasText: 'Create nick' }).click();
      await page.locator('.phrase-card').waitFor();
      await newState(page, fixtureState({ account: account({ nick: 'mine' }) }));
      await dialog.locator('button', { hasText: 'Send request' }).waitFor();
      assert.match(await dialog.innerText(), /Send a contact request to @foxglove\?/);
      await dialog.locator('button', { hasText: 'Send request' }).click();
      assert.deepEqual(await waitCalls(page, 'contact_request', 1), [{ nick: 'foxglove', devices: [ME, PHONE], text: '' }]);
    } finally {
      await closePage(page);
    }
  });

  test('nick share: accept or decline, a failure is toasted, the next state closes it', async () => {
    const share = { from_name: 'Old <b>laptop</b>', nick: 'alice' };
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: fixtureState({ pending_share: share }) }, nick_answer_share: [{ error: 'повреждён ключ ника' }, { result: null }] } },
    });
    try {
      const dialog = page.locator('.dialog');
      await dialog.waitFor();
      assert.equal(await dialog.innerText(), 'Nick from another device\nOld <b>laptop</b> offers to put the nick @alice on this device. Accept only if Old <b>laptop</b> is your own device.\nAdd nick\nDecline');
      await dialog.locator('button', { hasText: 'Add nick' }).click();
      await page.locator('.toast', { hasText: 'повреждён ключ ника' }).waitFor();
      await dialog.locator('button', { hasText: 'Decline' }).click();
      assert.deepEqual(await waitCalls(page, 'nick_answer_share', 2), [{ accept: true }, { accept: false }]);
      await newState(page, fixtureState());
      await dialog.waitFor({ state: 'detached' });
    } finally {
      await closePage(page);
    }
  });
});
