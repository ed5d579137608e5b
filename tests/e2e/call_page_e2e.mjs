// End-to-end run of a call across two devices: two device-harness processes
// in one group (own data folders, the test's network namespace with only
// loopback), two headless pages backed by them. Page A calls B: the ring
// travels through A's call_signal, the sealed call message and B's
// handle_call_signal to page B, which B's take_pending_ring also answers;
// B accepts, the call connects with sound flowing both ways, and each
// device's "call-diag.log" holds its page's lines (B's also the ring line).
//
//   node tests/e2e/call_page_e2e.mjs HARNESS      (inside with-test-env.sh)
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { CALL_ARGS } from '../../ui/test/support/browser.js';
import { until } from '../../ui/test/support/until.js';
import { withTwoDevicePages } from './two_pages.mjs';

const [harness] = process.argv.slice(2);
assert.ok(harness, 'usage: call_page_e2e.mjs HARNESS');

const kDeadline = 30000;
const wait = (locator) => locator.waitFor({ timeout: kDeadline });
const card = (page, name) => page.locator('.group-card', { hasText: name });
const diagLog = (device) => {
  try { return readFileSync(join(device.ready.data_dir, 'call-diag.log'), 'utf8'); } catch { return ''; }
};

function waitForLine(device, pattern) {
  return until(() => `line ${pattern} in ${device.ready.device_name}'s call-diag.log:\n${diagLog(device)}`,
    () => diagLog(device).split('\n').find((l) => pattern.test(l)), kDeadline);
}

await withTwoDevicePages(harness, 'call-page-e2e', async ({ a, b, pageA, pageB }) => {
  await b.call('add_peer', { address: `127.0.0.1:${a.ready.listen_port}` });
  const groupId = await a.call('create_group', { name: 'Team' });
  await a.call('invite_to_group', { groupId });
  const { invite } = await a.call('get_state');
  await b.call('join_group', { code: invite.code });
  await wait(card(pageA, 'Team').locator('.mini-chip.on', { hasText: b.ready.device_name }));

  assert.equal(await b.call('take_pending_ring'), null, 'no ring yet');
  await pageA.evaluate((detail) => window.dispatchEvent(new CustomEvent('marlicot-start-call', { detail })),
    { group: groupId, peer: b.ready.device_id, peerName: b.ready.device_name, video: false });
  await wait(pageB.locator('.call-layer.phase-incoming'));
  assert.equal(await pageB.locator('.call-name').textContent(), a.ready.device_name);

  // The ring B's device kept, as a page that asks late would get it.
  const ring = await b.call('take_pending_ring');
  assert.equal(ring.group, groupId);
  assert.equal(ring.from, a.ready.device_id);
  assert.equal(ring.from_name, a.ready.device_name);
  assert.equal(ring.kind, 'ring');
  assert.deepEqual(JSON.parse(ring.data), { video: false });
  assert.equal(await b.call('take_pending_ring'), null, 'taken once');
  const short = ring.call_id.slice(0, 8);
  await waitForLine(b, new RegExp(`^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ${short} ring from ${a.ready.device_name} \\(app on screen: true\\)$`));

  await pageB.locator('.call-btn.accept').click();
  await wait(pageA.locator('.call-layer.phase-active'));
  await wait(pageB.locator('.call-layer.phase-active'));
  const stats = new RegExp(`Z ${short} stats sent=[1-9]\\d* recv=[1-9]\\d* level=\\d\\.\\d{3} route=host/udp -> host/udp mic=live audio=playing$`);
  await waitForLine(a, stats);
  await waitForLine(b, stats);
  await waitForLine(a, new RegExp(`Z ${short} outgoing call, mic ok: Fake Default Audio Input$`));
  await waitForLine(a, new RegExp(`Z ${short} connection connected$`));
  await waitForLine(b, new RegExp(`Z ${short} answered, mic ok: Fake Default Audio Input$`));

  await pageB.locator('.call-btn.hangup').click();
  await wait(pageA.locator('.toast', { hasText: 'Call ended' }));
  assert.equal(await pageA.locator('.call-layer').count(), 0);
}, { browser: { args: CALL_ARGS, full: true } });
console.log('call page e2e: ok');
