// End to end across devices for the desktop pet: the real windowed program
// (Qt under this test's Xvfb, its own data folder) and a device-harness
// process (its own data folder and X display) in one group. A chat message
// sent from the harness makes the pet window show a bubble with the
// sender's name and the text; a text copied on the harness's display gives
// the clip bubble. The pet's page is read through the web engine's
// debugging port.
//
//   node --experimental-websocket tests/e2e/pet_e2e.mjs PROGRAM HARNESS   (inside with-test-env.sh)
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { attach, pages, programEnv, stopProgram, until } from './devtools.mjs';
import { startDisplay } from './two_pages.mjs';
import { HarnessDevice } from '../../ui/test/support/harness-bridge.js';

const [program, harness] = process.argv.slice(2);
assert.ok(program && harness, 'usage: pet_e2e.mjs PROGRAM HARNESS');
const port = 9336;
const kArrivalMs = 30000;
const root = mkdtempSync(join(tmpdir(), 'qf-pet-e2e-'));

let display;
let device;
let app;
let log = '';
try {
  display = await startDisplay();
  device = await HarnessDevice.start(harness, join(root, 'harness'), { env: { ...process.env, DISPLAY: display.display } });
  app = spawn(program, [], { env: programEnv(join(root, 'app'), port), stdio: ['ignore', 'ignore', 'pipe'] });
  app.stderr.on('data', (d) => { log += d; });
  const byHash = async (hash) => attach(await until(`the ${hash || 'main'} page`, async () =>
    (await pages(port)).find((p) => p.type === 'page' && p.url === `qfapp://localhost/index.html${hash}`)));
  const main = await byHash('');
  const pet = await byHash('#pet');
  await until('the bridge', () => main.evaluate('typeof window.__qf?.invoke === "function"'));
  await until('the pet drawn', () => pet.evaluate('!!document.querySelector(".pet-body")'));

  // One group: the harness makes it, the program joins by its code (discovery is off on loopback).
  const invoke = (cmd, args) => main.evaluate(`window.__qf.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`);
  await invoke('add_peer', { address: `127.0.0.1:${device.ready.listen_port}` });
  const groupId = await device.call('create_group', { name: 'Pet' });
  await device.call('invite_to_group', { groupId });
  const { invite } = await device.call('get_state');
  assert.equal(await invoke('join_group', { code: invite.code }), 'Pet');

  const name = device.ready.device_name;
  const bubble = (cls) => pet.evaluate(`(() => { const b = document.querySelector(".pet-bubble${cls}"); return b ? b.textContent : null; })()`);

  const text = `<b>lunch</b> at ${Date.now()}?`;
  await device.call('send_chat_text', { groupId, text });
  assert.equal(await until('the message bubble', () => bubble('.clickable'), kArrivalMs), `${name}: ${text}`);
  assert.equal(await pet.evaluate('document.querySelectorAll(".pet-bubble b").length'), 0, 'drawn as text');

  const copied = `copied ${Date.now()}`;
  // xclip stays behind to serve the clipboard: its output must not be a pipe we wait on.
  const xclip = spawnSync('xclip', ['-selection', 'clipboard', '-i'], {
    input: copied, env: { ...process.env, DISPLAY: display.display }, stdio: ['pipe', 'ignore', 'ignore'], timeout: 10000,
  });
  assert.equal(xclip.status, 0);
  assert.equal(await until('the clip bubble', () => bubble(':not(.clickable)'), kArrivalMs), `From ${name}: ${copied}`);

  for (const c of [main, pet]) c.close();
  await device.quit();
  device = null;
  console.log('pet end to end: 1 passed, 0 failed');
} catch (e) {
  console.error(log.slice(-4000));
  if (device) console.error(device.stderr.slice(-4000));
  throw e;
} finally {
  device?.kill();
  if (app) await stopProgram(app);
  display?.proc.kill();
  rmSync(root, { recursive: true, force: true });
}
