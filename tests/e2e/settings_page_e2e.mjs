// End-to-end run of the settings' look sync across two devices: two
// device-harness processes in one group, two headless pages backed by them.
// Both pages turn the look sync on for that group; an accent changed on page
// A is applied by page B after "appearance-changed" (which raises
// "appearance-adopted" there), and so is a large background picture, which
// the page makes small enough for the message that carries the look. Then
// page B's assistant card tests against a model server on loopback, and a
// device name saved on page A restarts A and shows in B's group panel.
//
//   node tests/e2e/settings_page_e2e.mjs HARNESS      (inside with-test-env.sh)
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { withTwoDevicePages } from './two_pages.mjs';
import { noisePicture } from '../../ui/test/support/pictures.js';

const [harness] = process.argv.slice(2);
assert.ok(harness, 'usage: settings_page_e2e.mjs HARNESS');

const kDeadline = 30000;
const storedLook = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('marlicot.appearance') || '{}'));

async function openAppearance(page) {
  await page.locator('.topbar button[title="Settings"]').click();
  await page.locator('.main-menu .menu-row', { hasText: 'Appearance' }).click();
  await page.locator('.appearance-page').waitFor({ timeout: kDeadline });
}

// An OpenAI-compatible model server on loopback: every chat answers with
// blanks around a text longer than the card shows.
const kAnswer = `Готово: ${'ответ '.repeat(80)}`;
async function startModelServer() {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      requests.push({ url: req.url, body });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: `  \n${kAnswer}\n  ` } }] }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, requests, url: `http://127.0.0.1:${server.address().port}/v1` };
}

const model = await startModelServer();
await withTwoDevicePages(harness, 'settings-e2e', async ({ a, b, pageA, pageB, restart }) => {
  // One group of the two devices, made through the devices themselves.
  await b.call('add_peer', { address: `127.0.0.1:${a.ready.listen_port}` });
  const created = await a.call('create_group', { name: 'Home' });
  const groupId = created?.id ?? (await a.call('get_state')).groups.find((g) => g.name === 'Home').id;
  const { code } = await a.call('invite_to_group', { groupId });
  await b.call('join_group', { code });
  for (const page of [pageA, pageB]) {
    await page.locator('.group-card', { hasText: 'Home' }).locator('.mini-chip.on').waitFor({ timeout: kDeadline });
  }

  // B turns the sync on first, then A: A's untouched look is older than
  // nothing B edited, so neither changes yet.
  for (const page of [pageB, pageA]) {
    await openAppearance(page);
    await page.locator('.sync-card .switch').click();
    await page.locator('.sync-card input[type="checkbox"]:checked').waitFor({ state: 'attached', timeout: kDeadline });
  }
  assert.equal((await a.call('get_appearance_sync')).group, groupId);
  assert.equal((await b.call('get_appearance_sync')).group, groupId);
  await pageB.evaluate(() => {
    window.__adopted = 0;
    window.addEventListener('appearance-adopted', () => { window.__adopted += 1; });
  });

  // An accent edit on A reaches B's page, which applies and stores it.
  await pageA.locator('.swatch[data-accent="mint"]').click();
  await pageB.waitForFunction(() => window.__adopted > 0, null, { timeout: kDeadline });
  await pageB.locator('.swatch.selected[data-accent="mint"]').waitFor({ timeout: kDeadline });
  assert.equal((await storedLook(pageB)).accent, 'mint');
  assert.equal(await pageB.evaluate(() => document.documentElement.style.getPropertyValue('--accent')), '#06d6a0');

  // A detailed picture: far over the size that fits the shared look at the
  // first JPEG step. It still reaches B.
  const noise = await pageA.evaluate(noisePicture, { width: 1600, height: 1200, seed: 11 });
  assert.ok(noise.jpegLength > 700000, `too large at the first step: ${noise.jpegLength}`);
  const png = noise.png.slice(noise.png.indexOf(',') + 1);
  await pageA.locator('.bg-card input[type="file"]').setInputFiles({ name: 'noise.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
  await pageA.locator('.bg-frame').waitFor({ timeout: kDeadline });
  const image = (await storedLook(pageA)).bg.image;
  assert.ok(image.length < 700000, `the picture fits the shared look: ${image.length}`);
  await pageB.waitForFunction((want) => JSON.parse(localStorage.getItem('marlicot.appearance') || '{}').bg?.image === want,
    image, { timeout: kDeadline, polling: 200 });
  await pageB.locator('.bg-frame').waitFor({ timeout: kDeadline });
  assert.equal(await pageB.evaluate(() => document.documentElement.dataset.bg), 'chat');

  // On B the assistant card's test asks the model server and shows the
  // answer trimmed and cut to 300 characters.
  await pageB.locator('.chat-top .icon-btn').click();
  const card = pageB.locator('.assistant-card');
  await card.waitFor({ timeout: kDeadline });
  await card.locator('.choice-card[data-mode="api"]').click();
  await card.locator('.provider').selectOption('custom');
  await card.locator('.base-url').fill(model.url);
  await card.locator('input.model').fill('local-model');
  await card.locator('.test').click();
  const note = card.locator('.note');
  await note.waitFor({ timeout: kDeadline });
  assert.ok(await note.evaluate((el) => el.classList.contains('ok-text')), await note.innerText());
  assert.equal(await note.innerText(), [...kAnswer.trim()].slice(0, 300).join(''));
  assert.equal(model.requests.length, 1);
  assert.equal(model.requests[0].url, '/v1/chat/completions');
  assert.equal(JSON.parse(model.requests[0].body).model, 'local-model');

  // A device name saved on A restarts A; B's group panel then shows it.
  await pageA.locator('.chat-top .icon-btn').click();
  const nameField = pageA.locator('.device-name-card input');
  await pageA.waitForFunction((old) => document.querySelector('.device-name-card input')?.value === old, a.ready.device_name, { timeout: kDeadline });
  await nameField.fill(' Кухня ');
  await pageA.locator('.device-name-card button').click();
  const a2 = await restart(a);
  assert.equal(a2.ready.device_name, 'Кухня');
  assert.equal(a2.ready.device_id, a.ready.device_id);
  assert.deepEqual(pageA.problems, [], 'page A saw no error before its device restarted');
  await pageA.closeAll();
  await pageB.locator('.chat-top .icon-btn').click();
  await pageB.locator('.group-card', { hasText: 'Home' }).click();
  await pageB.locator('.chat-top [title="Members and settings"]').click();
  await pageB.locator('.member-row', { hasText: 'Кухня' }).waitFor({ timeout: kDeadline });
});
model.server.close();

console.log('settings page e2e: ok');
