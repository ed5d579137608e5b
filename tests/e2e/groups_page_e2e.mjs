// End-to-end run of the groups tab across two devices: two device-harness
// processes (each with its own data folder and X display), two headless
// pages backed by them. Page B adds A by its loopback address in the nearby
// panel and lists it; page A creates "Team" and its invitation opens; page B
// joins with A's code; then both lists show "Team" with the other device
// online.
//
//   node tests/e2e/groups_page_e2e.mjs HARNESS      (inside with-test-env.sh)
import assert from 'node:assert/strict';
import { withTwoDevicePages } from './two_pages.mjs';

const [harness] = process.argv.slice(2);
assert.ok(harness, 'usage: groups_page_e2e.mjs HARNESS');

const kDeadline = 30000;
const toast = (page, text) => page.locator('.toast', { hasText: text }).waitFor({ timeout: kDeadline });
// The card of `name` once it lists `member` as online.
const onlineMember = (page, name, member) => page.locator('.group-card', { hasText: name })
  .locator('.mini-chip.on', { hasText: member }).waitFor({ timeout: kDeadline });

await withTwoDevicePages(harness, 'groups-e2e', async ({ a, b, pageA, pageB }) => {
  // B learns A by address (discovery is off on loopback) and lists it nearby.
  // A refusal reaches the page as the device's own error text.
  await pageB.locator('.nearby-toggle').click();
  const address = pageB.locator('.form-row .input');
  const refused = await b.call('add_peer', { address: '127.0.0.1:1' }).then(() => null, (e) => e.native);
  assert.equal(typeof refused, 'string', 'nobody listens on port 1');
  await address.fill('127.0.0.1:1');
  await pageB.locator('.form-row .btn', { hasText: 'Find' }).click();
  await toast(pageB, `Failed: ${refused}`);
  await address.fill(`127.0.0.1:${a.ready.listen_port}`);
  await pageB.locator('.form-row .btn', { hasText: 'Find' }).click();
  await toast(pageB, `Found: ${a.ready.device_name}`);
  assert.equal(await address.inputValue(), '', 'the field empties after a find');
  const nearbyA = pageB.locator('.list-row', { hasText: a.ready.device_name });
  await nearbyA.waitFor({ timeout: kDeadline });
  assert.match(await nearbyA.locator('.muted.small').innerText(), new RegExp(`127\\.0\\.0\\.1:${a.ready.listen_port}`));
  await pageB.locator('.nearby-toggle').click();

  // A creates "Team": the invitation opens, the chat opens, the card is marked.
  await pageA.locator('.action-row .btn', { hasText: 'New group' }).click();
  await pageA.locator('.form-row .input').fill('Team');
  await pageA.locator('.form-row .input').press('Enter');
  await toast(pageA, 'Group created — enter the code on the other device');
  assert.equal(await pageA.locator('.chat-title b').innerText(), 'Team');
  await pageA.locator('.chat-top button[title="Back"]').click();
  const teamA = pageA.locator('.group-card', { hasText: 'Team' });
  await teamA.locator('.muted.small.ellipsis', { hasText: '🔑 Invitation open' }).waitFor({ timeout: kDeadline });
  const { invite, groups } = await a.call('get_state');
  const team = groups.find((g) => g.name === 'Team');
  assert.ok(team, 'A lists the new group');
  assert.equal(invite?.group_id, team.id, 'the open invitation is the new group\'s');
  assert.match(invite.code, /^\d{6}$/);

  // B joins with the code A shows.
  await pageB.locator('.action-row .btn', { hasText: 'Join with code' }).click();
  await pageB.locator('.form-row .input').fill(invite.code);
  await pageB.locator('.form-row .btn.primary').click();
  await toast(pageB, 'You joined “Team” 🎉');
  await pageB.locator('.form-row').waitFor({ state: 'detached', timeout: kDeadline });

  // Both lists show "Team" with the other device online; A's card no
  // longer offers the used invitation.
  await onlineMember(pageA, 'Team', b.ready.device_name);
  await onlineMember(pageB, 'Team', a.ready.device_name);
  for (const [page, other] of [[pageA, b], [pageB, a]]) {
    const card = page.locator('.group-card', { hasText: 'Team' });
    assert.equal(await card.count(), 1);
    assert.deepEqual(await card.locator('.mini-chip.on').allInnerTexts(), [other.ready.device_name], 'the other device only');
    assert.match(await card.locator('.member-dots').innerText(), /1\/1 online/);
  }
  const stateB = await b.call('get_state');
  assert.deepEqual(stateB.groups.map((g) => [g.id, g.name]), [[team.id, 'Team']]);
  assert.deepEqual(stateB.groups[0].members.map((m) => m.id), [a.ready.device_id]);
});
console.log('groups page e2e: ok');
