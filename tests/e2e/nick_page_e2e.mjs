// End-to-end run of the nick screens across devices: the test relay and
// three device-harness processes on it (low proof-of-work difficulty on both
// sides), three headless pages backed by them. Page A creates @marta and
// shows the phrase: a copy inside it reaches A's clipboard only, not the
// history and not B, which shares A's clipboard in a group. A opens "Add my
// device" and page B types the code shown: B's account face lists both
// devices, and so does A's. Page C creates @oskar and asks @marta; A
// accepts; both pages show the contact chat, and the safety codes in the
// two contact panels are equal.
//
//   node tests/e2e/nick_page_e2e.mjs HARNESS RELAY      (inside with-test-env.sh)
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { until } from '../../ui/test/support/until.js';
import { startRelay, withDevicePages } from './two_pages.mjs';

const [harness, relayPath] = process.argv.slice(2);
assert.ok(harness && relayPath, 'usage: nick_page_e2e.mjs HARNESS RELAY');
const kPowBits = '8';
const kDeadline = 60000;
const wait = (locator) => locator.waitFor({ timeout: kDeadline });

async function openSettings(page) {
  await page.locator('button[title="Settings"]').click();
  await wait(page.locator('.settings .card').first());
}

/** Creates the nick on the page; `onPhrase(words)` runs while the phrase card is shown. */
async function createNick(page, nick, onPhrase = async () => {}) {
  await openSettings(page);
  await page.locator('input[placeholder="nick, e.g. ilvan"]').fill(nick);
  await page.locator('button', { hasText: 'Create nick' }).click();
  const words = page.locator('.phrase-card .phrase-word');
  await wait(words.first());
  assert.equal(await words.count(), 12, 'the phrase has twelve words');
  await onPhrase((await words.allInnerTexts()).map((w) => w.replace(/^\d+\s*/, '').trim()));
  await page.locator('.phrase-card button', { hasText: 'I wrote it down' }).click();
  await wait(page.locator('.nick-big', { hasText: `@${nick}` }));
}

// Back from the settings or a chat to the tabs.
async function openContacts(page) {
  for (let i = 0; i < 3 && await page.locator('button[title="Back"]').count() > 0; i++) {
    await page.locator('button[title="Back"]').first().click();
  }
  await page.locator('.tabs button', { hasText: 'Contacts' }).click();
  await wait(page.locator('.contacts-tab'));
}

/** Opens the contact chat with `nick` and its panel; answers the safety code shown there. */
async function safetyCode(page, nick) {
  await openContacts(page);
  await wait(page.locator('.nick-chats .contact-row', { hasText: `@${nick}` }));
  await page.locator('.nick-chats .contact-row', { hasText: `@${nick}` }).click();
  await page.locator('button[title="Members and settings"]').click();
  const panel = page.locator('.contact-panel');
  await wait(panel);
  await panel.locator('button', { hasText: 'Show safety code' }).click();
  const code = panel.locator('.safety-code');
  await wait(code);
  return (await code.innerText()).trim();
}

function clipboard(display) {
  const r = spawnSync('xclip', ['-selection', 'clipboard', '-o'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 10000 });
  return r.status === 0 ? r.stdout : null;
}

function copyOn(display, text) {
  // xclip stays behind to serve the clipboard: its output must not be a pipe we wait on.
  const r = spawnSync('xclip', ['-selection', 'clipboard', '-i'], {
    input: text, env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'ignore'], timeout: 10000,
  });
  assert.equal(r.status, 0);
}

const relay = await startRelay(relayPath, ['--pow-bits', kPowBits]);
try {
  await withDevicePages(harness, 'nick-page-e2e', async ({ devices: [a, b, c], pages: [pageA, pageB, pageC], displays }) => {
    // A and B share their clipboards in a group.
    await b.call('add_peer', { address: `127.0.0.1:${a.ready.listen_port}` });
    const groupId = await a.call('create_group', { name: 'Team' });
    await a.call('invite_to_group', { groupId });
    await b.call('join_group', { code: (await a.call('get_state')).invite.code });
    await until('B in A\'s group', async () => (await a.call('get_state')).groups.find((g) => g.id === groupId)?.members.some((m) => m.id === b.ready.device_id), kDeadline);

    await createNick(pageA, 'marta', async (words) => {
      // A copy inside the phrase grid reaches this device's clipboard only:
      // no history entry, and nothing for B, whose clipboard gets the next
      // ordinary copy on A (the sign that the phrase would have arrived).
      const phrase = words.join(' ');
      await pageA.locator('.phrase-grid').selectText();
      await pageA.keyboard.press('Control+C');
      await until('the phrase on A\'s clipboard', () => clipboard(displays[0]) === phrase, kDeadline);
      const marker = `after the phrase ${Date.now()}`;
      copyOn(displays[0], marker);
      await until('the next copy on B\'s clipboard', () => clipboard(displays[1]) === marker, kDeadline);
      for (const device of [a, b]) {
        // A makes its entry after it has started the send, so it may come
        // after B's; the phrase, copied before, would be in by then.
        let history = '';
        await until(() => `${device.ready.device_name}'s history has the later copy: ${history}`, async () => {
          history = JSON.stringify(await device.call('get_history'));
          return history.includes(marker);
        }, kDeadline);
        assert.ok(!history.includes(words.slice(0, 3).join(' ')), `${device.ready.device_name}'s history has no phrase: ${history}`);
      }
    });

    // A shows a code; B types it and joins the nick through the relay room.
    await pageA.locator('button', { hasText: 'Add my device' }).click();
    const shown = pageA.locator('.link-show .code');
    await wait(shown);
    const code = (await shown.innerText()).replace(/\D/g, '');
    assert.match(code, /^\d{6}$/);
    // The link room opens with a frame A posts without an answer; a question
    // A asks the relay afterwards leaves behind it on the same connection,
    // so its answer shows the room is open.
    assert.equal((await a.call('nick_lookup', { nick: 'nobody' })).found, false);
    await openSettings(pageB);
    await pageB.locator('button', { hasText: 'sign in with QR code' }).click();
    await pageB.locator('input[placeholder="6 digits"]').fill(code);
    await pageB.locator('button', { hasText: 'Join' }).click();
    await wait(pageB.locator('.toast', { hasText: 'Done — the device is added to your nick' }));
    await wait(pageA.locator('.toast', { hasText: 'Done — the device is added to your nick' }));
    await pageA.locator('.link-show').waitFor({ state: 'detached', timeout: kDeadline });
    for (const [page, who] of [[pageA, 'A'], [pageB, 'B']]) {
      await wait(page.locator('.nick-big', { hasText: '@marta' }));
      await page.waitForFunction(() => document.querySelectorAll('.nick-device').length === 2, null, { timeout: kDeadline })
        .catch(async () => assert.fail(`${who} lists ${await page.locator('.nick-device').count()} devices`));
      const names = await page.locator('.nick-device').allInnerTexts();
      assert.ok(names.some((n) => n.includes(a.ready.device_name)) && names.some((n) => n.includes(b.ready.device_name)), `${who}: ${names}`);
    }

    // C asks @marta; A accepts on both of its devices.
    await createNick(pageC, 'oskar');
    await openContacts(pageC);
    await pageC.locator('button', { hasText: 'Add by nick' }).click();
    await pageC.locator('.add-contact input[placeholder="nick, e.g. ilvan"]').fill('marta');
    await pageC.locator('.add-contact button', { hasText: 'Find' }).click();
    await wait(pageC.locator('.add-contact', { hasText: '✓ @marta found' }));
    await pageC.locator('.add-contact button', { hasText: 'Send request' }).click();
    await wait(pageC.locator('.toast', { hasText: 'Request sent to @marta' }));

    await openContacts(pageA);
    const request = pageA.locator('.requests-in .request-row', { hasText: '@oskar' });
    await wait(request);
    await request.locator('button', { hasText: 'Accept' }).click();
    const chooser = request.locator('.indent');
    await wait(chooser);
    assert.equal(await chooser.locator('input[type="checkbox"]').count(), 2, 'both of marta\'s devices offered');
    await chooser.locator('button', { hasText: 'Accept' }).click();
    await wait(pageA.locator('button[title="Members and settings"]'));

    const codes = [await safetyCode(pageA, 'oskar'), await safetyCode(pageC, 'marta')];
    assert.match(codes[0], /^(\d{4} ){5}\d{4}$/);
    assert.equal(codes[0], codes[1], 'both sides show the same safety code');

    // The account syncs the set-up started end before the devices quit.
    for (const device of [a, b, c]) {
      await until(`${device.ready.device_name}'s account synced`, async () => (await device.call('get_state')).account?.synced === true, kDeadline);
    }
  }, { count: 3, deviceArgs: ['--pow-bits', kPowBits], relay });
  await relay.stop();
} catch (e) {
  relay.kill();
  process.stderr.write(`relay stderr:\n${relay.stderr()}\n`);
  throw e;
}
console.log('nick page e2e: ok');
