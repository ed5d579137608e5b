// End-to-end run of the chat screen across two devices: two device-harness
// processes (each with its own data folder and X display) in one group, two
// headless pages backed by them. Text typed in A's composer reaches B's
// feed, and B's unread badge counts it while B's chat is closed; a reaction
// added on B shows under A's message; a file attached through the page
// picker in A's composer travels as the raw-body send_chat_file and shows in
// B's feed with its name and size; a local name set in A's group panel
// shows on A only.
//
//   node tests/e2e/chat_page_e2e.mjs HARNESS      (inside with-test-env.sh)
import assert from 'node:assert/strict';
import { withTwoDevicePages } from './two_pages.mjs';

const [harness] = process.argv.slice(2);
assert.ok(harness, 'usage: chat_page_e2e.mjs HARNESS');

const kDeadline = 30000;
const wait = (locator) => locator.waitFor({ timeout: kDeadline });
const card = (page, name) => page.locator('.group-card', { hasText: name });

await withTwoDevicePages(harness, 'chat-page-e2e', async ({ a, b, pageA, pageB }) => {
  // One group of the two devices, made through the devices' own commands
  // (the groups page's road has its own end-to-end run).
  await b.call('add_peer', { address: `127.0.0.1:${a.ready.listen_port}` });
  const groupId = await a.call('create_group', { name: 'Team' });
  await a.call('invite_to_group', { groupId });
  const { invite } = await a.call('get_state');
  await b.call('join_group', { code: invite.code });
  await wait(card(pageA, 'Team').locator('.mini-chip.on', { hasText: b.ready.device_name }));
  await wait(card(pageB, 'Team').locator('.mini-chip.on', { hasText: a.ready.device_name }));

  // A writes; B's list counts it unread while B's chat is closed.
  await card(pageA, 'Team').click();
  const boxA = pageA.locator('.composer textarea');
  await boxA.fill('hello from A');
  await boxA.press('Enter');
  await wait(pageA.locator('.msg.mine .msg-text', { hasText: 'hello from A' }));
  assert.equal(await boxA.inputValue(), '');
  await wait(card(pageB, 'Team').locator('.badge-count', { hasText: '1' }));

  // B opens the chat: the item under A's name, and the badge goes.
  await card(pageB, 'Team').click();
  const itemB = pageB.locator('.msg', { hasText: 'hello from A' });
  await wait(itemB);
  assert.equal(await itemB.locator('.msg-name').innerText(), a.ready.device_name);
  assert.equal(await itemB.evaluate((el) => el.classList.contains('mine')), false);
  await pageB.locator('.chat-top button[title="Back"]').click();
  await card(pageB, 'Team').locator('.badge-count').waitFor({ state: 'detached', timeout: kDeadline });
  await card(pageB, 'Team').click();

  // A file picked in A's composer (the page's own file input): every byte
  // value, a name that needs percent-encoding in its header.
  const fileName = 'Notizen für B.bin';
  const fileBytes = Buffer.from(Array.from({ length: 700 }, (_, i) => i % 256));
  await pageA.locator('.composer input[type="file"]').setInputFiles({
    name: fileName, mimeType: 'application/octet-stream', buffer: fileBytes,
  });
  await wait(pageA.locator('.attach-chip', { hasText: fileName }));
  await pageA.locator('.composer .send-btn').click();
  await pageA.locator('.attach-chip').waitFor({ state: 'detached', timeout: kDeadline });
  await wait(pageA.locator('.msg.mine .file-chip', { hasText: fileName }));
  const chipB = pageB.locator('.msg .file-chip', { hasText: fileName });
  await wait(chipB);
  assert.match(await chipB.locator('.file-meta').innerText(), /^700 B\b/);
  const fileOnB = (await b.call('get_chat', { groupId })).find((item) => item.kind === 'file');
  assert.equal(fileOnB.file_name, fileName);
  assert.equal(Number(fileOnB.file_size), fileBytes.length);
  assert.equal(fileOnB.device_id, a.ready.device_id);

  // A reaction on B shows under A's message once A reloads.
  await pageB.locator('.bubble', { hasText: 'hello from A' }).dblclick();
  const chipA = pageA.locator('.msg', { hasText: 'hello from A' }).locator('.reaction');
  await wait(chipA);
  assert.equal(await chipA.textContent(), '👍');
  assert.equal(await chipA.getAttribute('title'), b.ready.device_name);
  assert.equal(await chipA.evaluate((el) => el.classList.contains('mine')), false);
  await wait(pageB.locator('.reaction.mine[title="You"]'));

  // A names B "Bee" in its group panel: A shows it, B's own view does not change.
  await pageA.locator('.chat-top [title="Members and settings"]').click();
  const rowA = pageA.locator('.panel .member-row');
  assert.equal(await rowA.count(), 1, 'B is A\'s only member');
  await rowA.locator('.inline-edit').click();
  await rowA.locator('input').fill('Bee');
  await rowA.locator('input').press('Enter');
  await wait(pageA.locator('.header-member[title="Bee"]'));
  await wait(pageA.locator('.panel .member-row', { hasText: 'Bee' }).locator('.muted.small', { hasText: b.ready.device_name }));
  const memberOnB = (await b.call('get_state')).groups[0].members[0];
  assert.equal(memberOnB.name, a.ready.device_name);
  assert.equal(memberOnB.has_alias, false);
  assert.equal((await b.call('get_state')).me.name, b.ready.device_name, 'B keeps its own name');
});
console.log('chat page e2e: ok');
