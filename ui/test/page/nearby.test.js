// The local-network views: the nearby panel (ask, add by address, remove),
// the connection check in both forms with its repair, and the dialog that
// answers a nearby request (Escape declines; "Connect" waits a moment).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, closePage, calls, emit, pauseClock } from '../support/browser.js';
import { fixtureState } from '../support/fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env?.close(); });

const NOW = Date.parse('2026-03-02T10:00:00Z');
const NEARBY = [
  { id: 'dev-kitchen', name: 'Kitchen PC', platform: 'windows', addrs: ['192.168.1.30:47845', '10.0.0.9:47845'], last_seen: NOW - 5 * 60000 },
  { id: 'dev-odd', name: '<b>Odd</b>', platform: 'haiku', addrs: [], last_seen: NOW },
];
const HOME = { id: 'g-home', name: 'My devices', members: [], chat: { unread: 0 } };
const stateWith = (extra = {}) => fixtureState({ groups: [HOME], nearby: NEARBY, account: { nick: 'me' }, ...extra });

const STATUS = (ok, networks = [{ name: 'Home', category: 'Private', allowed: ok }]) => ({
  supported: true, ok, networks, error: null, rules: ['Quillfern TCP 47845 allow'],
});
const PROBE = (reachable, blocked) => ({ reachable_from: reachable, blocked_from: blocked });

const setState = (page, state) => page.evaluate((s) => window.__qfTest.respond('get_state', { result: s }), state);

async function unfold(page) {
  await page.locator('.nearby-toggle').click();
  await page.locator('.nearby-toggle', { hasText: 'hide' }).waitFor();
}

describe('nearby panel', () => {
  test('rows, ask with the 15 s waiting list, remove', async () => {
    const page = await openPage(env, {
      clock: true,
      bridge: { responses: { get_state: { result: stateWith() }, nearby_ask: [{ result: 'Kitchen PC' }, { error: 'Устройство не отвечает' }] } },
    });
    try {
      const toggle = page.locator('.nearby-toggle');
      assert.equal(await toggle.innerText(), 'Nearby on the network · 2\nshow');
      await unfold(page);
      const rows = page.locator('.list-row');
      assert.equal(await rows.count(), 2);
      assert.equal(await rows.nth(0).locator('.muted.small').innerText(), 'Windows · 192.168.1.30:47845 · 5 min ago');
      assert.equal(await rows.nth(1).locator('.muted.small').textContent(), 'haiku ·  · just now', 'a platform not in the table shows as is');
      assert.equal(await rows.nth(1).locator('.grow > div').first().textContent(), '<b>Odd</b>', 'a name is text');
      assert.match(await page.locator('.card.stack-sm').innerText(), /Tap «Connect» next to a device/);

      await pauseClock(page);
      const connect = rows.nth(0).locator('.btn.small.primary');
      await connect.click();
      await page.locator('.toast', { hasText: 'Request sent — confirm it on «Kitchen PC»' }).waitFor();
      assert.deepEqual((await calls(page, 'nearby_ask')).map((c) => c.args), [{ deviceId: 'dev-kitchen' }]);
      assert.equal(await connect.innerText(), 'Waiting…');
      assert.equal(await connect.isDisabled(), true);
      await page.clock.runFor(14990);
      assert.equal(await connect.isDisabled(), true, 'still waiting just before 15 s');
      await page.clock.runFor(20);
      await rows.nth(0).locator('.btn.small.primary', { hasText: 'Connect' }).waitFor();

      // A failure shows the native text and waits the same 15 s.
      await connect.click();
      await page.locator('.toast', { hasText: 'Устройство не отвечает' }).waitFor();
      assert.equal(await connect.isDisabled(), true);
      await page.clock.runFor(15010);
      await rows.nth(0).locator('.btn.small.primary:not([disabled])').waitFor();

      await rows.nth(1).locator('button[title="Remove"]').click();
      await page.waitForFunction(() => window.__qfTest.callsOf('remove_peer').length === 1);
      assert.deepEqual((await calls(page, 'remove_peer'))[0].args, { id: 'dev-odd' });
    } finally {
      await closePage(page);
    }
  });

  test('add by address: blanks send nothing, success clears, failure reads "Failed: {e}"', async () => {
    const page = await openPage(env, {
      bridge: {
        responses: {
          get_state: { result: stateWith({ nearby: [] }) },
          add_peer: [{ error: 'Нет ответа от 10.0.0.7' }, { pending: true }],
        },
      },
    });
    try {
      await unfold(page);
      assert.equal(await page.locator('text=Tap «Connect»').count(), 0, 'no hint without devices');
      const field = page.locator('.card.stack-sm .form-row .input');
      assert.equal(await field.getAttribute('placeholder'), 'IP, e.g. 192.168.1.20');
      await field.fill('   ');
      await field.press('Enter');
      await page.locator('.card.stack-sm .form-row .btn', { hasText: 'Find' }).click();
      await field.fill(' 10.0.0.7 ');
      await field.press('Enter');
      await page.locator('.toast', { hasText: 'Failed: Нет ответа от 10.0.0.7' }).waitFor();
      assert.deepEqual((await calls(page, 'add_peer')).map((c) => c.args), [{ address: ' 10.0.0.7 ' }], 'the blanks sent nothing');
      assert.equal(await field.inputValue(), ' 10.0.0.7 ', 'kept after a failure');

      await page.locator('.card.stack-sm .form-row .btn').click();
      const busy = page.locator('.card.stack-sm .form-row .btn', { hasText: '…' });
      await busy.waitFor();
      assert.equal(await busy.isDisabled(), true);
      await page.evaluate(() => window.__qfTest.settle('add_peer', { result: { id: 'dev-x', name: 'Attic NAS' } }));
      await page.locator('.toast', { hasText: 'Found: Attic NAS' }).waitFor();
      assert.equal(await field.inputValue(), '');
    } finally {
      await closePage(page);
    }
  });
});

describe('connection check', () => {
  const responses = (status, probe) => ({ get_state: { result: stateWith() }, net_check: status, net_probe: probe });
  const cases = [
    { why: 'one blocked device: bad even though the firewall is ok', status: { result: STATUS(true) }, probe: { result: PROBE([], ['Phone']) }, top: true, cls: 'netcheck bad', lines: ['⛔ Phone can\'t connect to this computer'] },
    { why: 'connected back: good even though the firewall is not ok', status: { result: STATUS(false) }, probe: { result: PROBE(['Phone', 'Tablet'], []) }, top: false, cls: 'netcheck ok', lines: ['✅ Phone, Tablet connected to this computer — it works'] },
    { why: 'nobody answered: the firewall decides', status: { result: STATUS(false) }, probe: { result: PROBE([], []) }, top: true, cls: 'netcheck bad', lines: ['Windows Firewall blocks other devices from reaching Quillfern — they see this computer but can\'t connect.'] },
    { why: 'a failing probe counts as nobody answered', status: { result: STATUS(true) }, probe: { error: 'timeout' }, top: false, cls: 'netcheck ok', lines: ['Windows Firewall lets other devices reach Quillfern.'] },
    { why: 'nobody answered and no networks: no warning on top', status: { result: STATUS(false, []) }, probe: { result: PROBE([], []) }, top: false, cls: 'netcheck bad', lines: ['Windows Firewall blocks other devices from reaching Quillfern — they see this computer but can\'t connect.'] },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      const page = await openPage(env, { bridge: { responses: responses(c.status, c.probe) } });
      try {
        await unfold(page);
        // The panel's card answers from the same commands as the top one, so once it is drawn the top one has decided too.
        const full = page.locator('.card.stack-sm .netcheck');
        await full.waitFor();
        assert.equal(await full.getAttribute('class'), `${c.cls} stack-sm`);
        const text = await full.innerText();
        for (const line of c.lines) assert.ok(text.includes(line), `${line} in ${text}`);
        assert.equal(await full.locator('.btn.primary.small').count(), c.cls.includes('bad') ? 1 : 0, 'repair only for a bad verdict');
        assert.equal(await page.locator('.stack > .netcheck').count(), c.top ? 1 : 0, 'problems-only card');
      } finally {
        await closePage(page);
      }
    });
  }

  test('before the probe answers: no top card; the full card checks and shows the networks', async () => {
    const status = STATUS(false, [{ name: 'Office', category: 'Domain' }, { name: 'Cafe', category: 'Public' }]);
    const page = await openPage(env, { bridge: { responses: responses({ result: status }, { pending: true }) } });
    try {
      await unfold(page);
      const full = page.locator('.card.stack-sm .netcheck');
      await full.locator('text=Checking from other devices…').waitFor();
      assert.equal(await page.locator('.stack > .netcheck').count(), 0);
      assert.match(await full.innerText(), /🌐 Network “Office”: work \(domain\)\n🌐 Network “Cafe”: public/);
      assert.equal(await full.getAttribute('class'), 'netcheck bad stack-sm', 'the firewall decides meanwhile');
      await full.locator('.link.small', { hasText: 'Details' }).click();
      assert.equal(await full.locator('.netcheck-details').innerText(), 'Quillfern TCP 47845 allow');
      // Both cards asked; answering the top one's probe shows the warning there.
      assert.equal((await calls(page, 'net_probe')).length, 2);
      await page.evaluate((p) => window.__qfTest.settle('net_probe', { result: p }), PROBE([], ['Phone']));
      await page.locator('.stack > .netcheck.bad').waitFor();
    } finally {
      await closePage(page);
    }
  });

  test('unsupported or failing check: no card at all', async () => {
    for (const status of [{ result: { ...STATUS(false), supported: false } }, { error: 'нет доступа' }]) {
      const page = await openPage(env, { bridge: { responses: responses({ pending: true }, { result: PROBE([], ['Phone']) }) } });
      try {
        await unfold(page);
        await page.waitForFunction(() => window.__qfTest.callsOf('net_check').length === 2);
        while (await page.evaluate((s) => window.__qfTest.settle('net_check', s), status));
        // A notice rendered after the answers were handled is the sign that the cards decided.
        await emit(page, 'notice', 'checked');
        await page.locator('.toast', { hasText: 'checked' }).waitFor();
        assert.equal(await page.locator('.netcheck').count(), 0);
      } finally {
        await closePage(page);
      }
    }
  });

  const repairs = [
    { why: 'repair that works', after: [STATUS(true), PROBE(['Phone'], [])], toast: 'Done — Quillfern is allowed. Try joining again.', cls: 'netcheck ok stack-sm' },
    { why: 'repair that does not help', after: [STATUS(true), PROBE([], ['Phone'])], toast: 'Still blocked — restart Quillfern and check again.', cls: 'netcheck bad stack-sm' },
  ];
  for (const r of repairs) {
    test(r.why, async () => {
      const page = await openPage(env, {
        bridge: {
          responses: {
            ...responses([{ result: STATUS(false) }, { result: STATUS(false) }, { result: r.after[0] }], [{ result: PROBE([], []) }, { result: PROBE([], []) }, { result: r.after[1] }]),
            net_fix: { pending: true },
          },
        },
      });
      try {
        await unfold(page);
        const full = page.locator('.card.stack-sm .netcheck');
        await full.waitFor();
        const fix = full.locator('.btn.primary.small');
        assert.equal(await fix.innerText(), 'Allow Quillfern in the firewall');
        assert.match(await full.innerText(), /Windows will ask for confirmation/);
        await fix.click();
        await full.locator('.btn.primary.small', { hasText: '…' }).waitFor();
        assert.equal(await full.locator('.btn.primary.small').isDisabled(), true);
        await page.evaluate(() => window.__qfTest.settle('net_fix', { result: null }));
        await page.locator('.toast', { hasText: r.toast }).waitFor();
        assert.equal(await full.getAttribute('class'), r.cls);
        assert.equal((await calls(page, 'net_check')).length, 3);
      } finally {
        await closePage(page);
      }
    });
  }

  test('a failing repair shows the native text and keeps the results', async () => {
    const page = await openPage(env, { bridge: { responses: { ...responses({ result: STATUS(false) }, { result: PROBE([], ['Phone']) }), net_fix: { error: 'Отменено пользователем' } } } });
    try {
      await unfold(page);
      const full = page.locator('.card.stack-sm .netcheck');
      await full.locator('.btn.primary.small').click();
      await page.locator('.toast', { hasText: 'Отменено пользователем' }).waitFor();
      assert.match(await full.innerText(), /⛔ Phone/);
      assert.equal((await calls(page, 'net_check')).length, 2, 'no new check after a failed repair');
      assert.equal(await full.locator('.btn.primary.small').innerText(), 'Allow Quillfern in the firewall');
    } finally {
      await closePage(page);
    }
  });
});

describe('nearby request dialog', () => {
  const asks = [{ id: 'dev-a', name: 'Kitchen PC' }, { id: 'dev-b', name: 'Attic NAS' }];
  const TEAM1 = { id: 'g-team-1', name: 'Team', members: [], chat: { unread: 0 } };
  const TEAM2 = { id: 'g-team-2', name: 'Team', members: [], chat: { unread: 0 } };

  test('accept: toast, fresh state, the first group of that name opens', async () => {
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: stateWith({ nearby_asks: asks }) }, nearby_answer: { pending: true } } },
    });
    try {
      const dialog = page.locator('.dialog-backdrop .dialog');
      assert.equal(await dialog.locator('.dialog-title').innerText(), '📡 Connect a device nearby');
      assert.match(await dialog.innerText(), /«Kitchen PC» on this network wants to connect/);
      assert.doesNotMatch(await dialog.innerText(), /Attic NAS/, 'only the first request');
      await page.mouse.click(5, 5);
      assert.equal(await dialog.count(), 1, 'the backdrop does not close it');

      await setState(page, stateWith({ nearby_asks: asks.slice(1), groups: [HOME, TEAM1, TEAM2] }));
      await dialog.locator('.btn.primary').click();
      await dialog.locator('.btn.primary', { hasText: 'Connecting…' }).waitFor();
      assert.equal(await dialog.locator('.btn').first().isDisabled(), true);
      assert.deepEqual((await calls(page, 'nearby_answer')).map((c) => c.args), [{ deviceId: 'dev-a', accept: true }]);
      // The native side announces the new group (and the answered request gone) before it answers.
      await emit(page, 'state-changed', null);
      await page.locator('.dialog', { hasText: 'Attic NAS' }).waitFor();
      await page.evaluate(() => window.__qfTest.settle('nearby_answer', { result: 'Team' }));
      await page.locator('.toast', { hasText: 'Done: you\'re in the group «Team»' }).waitFor();
      await page.locator('.chat-title', { hasText: 'Team' }).waitFor();
      const opened = await page.locator('.chat-top .avatar').evaluate((a) => a.style.background);
      // The next request's dialog covers the chat; browser back still leads to the list.
      await page.goBack();
      const cards = page.locator('.group-card', { hasText: 'Team' });
      await cards.first().waitFor();
      const backgrounds = await cards.locator('.avatar').evaluateAll((els) => els.map((a) => a.style.background));
      assert.notEqual(backgrounds[0], backgrounds[1], 'the two groups are told apart');
      assert.equal(opened, backgrounds[0], 'the first group of that name opened');
      assert.equal(await page.locator('.dialog .btn.primary').innerText(), 'Connect', 'the next request, no longer busy');
    } finally {
      await closePage(page);
    }
  });

  test('Escape declines the request shown, once', async () => {
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: stateWith({ nearby_asks: asks }) }, nearby_answer: { pending: true } } },
    });
    try {
      await page.locator('.dialog', { hasText: 'Kitchen PC' }).waitFor();
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => window.__qfTest.callsOf('nearby_answer').length === 1);
      assert.deepEqual((await calls(page, 'nearby_answer'))[0].args, { deviceId: 'dev-a', accept: false });
      // While the answer is under way a second Escape sends nothing more: a
      // notice shown after it is the sign that it was handled.
      await page.keyboard.press('Escape');
      await emit(page, 'notice', 'handled');
      await page.locator('.toast', { hasText: 'handled' }).waitFor();
      assert.equal((await calls(page, 'nearby_answer')).length, 1);
      await page.evaluate(() => window.__qfTest.settle('nearby_answer', { result: null }));
      await page.locator('.dialog .btn:not([disabled])', { hasText: 'Decline' }).waitFor();
    } finally {
      await closePage(page);
    }
  });

  test('"Connect" answers only once the request has shown for a second, each request anew', async () => {
    const page = await openPage(env, {
      clock: true,
      bridge: { responses: { get_state: { result: stateWith() }, nearby_answer: { pending: true } } },
    });
    try {
      await page.locator('.nearby-toggle').waitFor();
      await pauseClock(page);
      const connect = page.locator('.dialog .btn.primary');
      const clickWhereItIs = async () => {
        const box = await connect.boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      };
      await setState(page, stateWith({ nearby_asks: asks }));
      await emit(page, 'state-changed', null);
      await page.locator('.dialog', { hasText: 'Kitchen PC' }).waitFor();
      assert.equal(await connect.isDisabled(), true, 'just shown');
      await clickWhereItIs();
      await page.clock.runFor(999);
      assert.equal(await connect.isDisabled(), true, 'just under a second');
      await clickWhereItIs();
      await page.clock.runFor(1);
      await page.locator('.dialog .btn.primary:not([disabled])').waitFor();

      // Another request in its place is another thing to read.
      await setState(page, stateWith({ nearby_asks: asks.slice(1) }));
      await emit(page, 'state-changed', null);
      await page.locator('.dialog', { hasText: 'Attic NAS' }).waitFor();
      assert.equal(await connect.isDisabled(), true, 'the next request, just shown');
      await clickWhereItIs();
      await page.clock.runFor(1000);
      await clickWhereItIs();
      // The first answer is the last click's: none of the earlier ones answered.
      await page.waitForFunction(() => window.__qfTest.callsOf('nearby_answer').length >= 1);
      assert.deepEqual((await calls(page, 'nearby_answer')).map((c) => c.args), [{ deviceId: 'dev-b', accept: true }]);
    } finally {
      await closePage(page);
    }
  });

  test('decline: no toast, no chat; a failure shows the native text', async () => {
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: stateWith({ nearby_asks: asks }) }, nearby_answer: [{ result: null }, { error: 'Запрос устарел' }] } },
    });
    try {
      const dialog = page.locator('.dialog');
      await dialog.locator('.btn', { hasText: 'Decline' }).click();
      await page.waitForFunction(() => window.__qfTest.callsOf('nearby_answer').length === 1);
      await dialog.locator('.btn.primary', { hasText: 'Connect' }).waitFor();
      assert.deepEqual((await calls(page, 'nearby_answer'))[0].args, { deviceId: 'dev-a', accept: false });
      await dialog.locator('.btn.primary').click();
      await page.locator('.toast', { hasText: 'Запрос устарел' }).waitFor();
      assert.equal((await calls(page, 'get_state')).length, 1, 'no fresh state after a decline or a failure');
      assert.equal(await page.locator('.chat-title').count(), 0);
    } finally {
      await closePage(page);
    }
  });
});
