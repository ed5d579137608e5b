// Two devices behind two pages for an end-to-end run of the page: two
// device-harness processes, each with its own data folder and its own Xvfb
// display (so each has a clipboard of its own), and two headless pages backed
// by them through the harness bridge.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { startBrowser } from '../../ui/test/support/browser.js';
import { HarnessDevice, openHarnessPage } from '../../ui/test/support/harness-bridge.js';

export function startDisplay() {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-noreset'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let number = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20000);
    proc.stdio[3].setEncoding('utf8');
    proc.stdio[3].on('data', (s) => {
      number += s;
      if (number.endsWith('\n')) { clearTimeout(timer); resolve({ proc, display: `:${number.trim()}` }); }
    });
    proc.on('exit', () => { clearTimeout(timer); reject(new Error('Xvfb ended at start')); });
  });
}

/**
 * Runs `body({a, b, pageA, pageB, restart})` with two fresh devices and their
 * pages; `restart(device)` waits for a device that asked to restart to end
 * and starts it again on its data folder, answering the new device;
 * afterwards no page may have logged an error, and both devices must quit
 * cleanly. Everything started is ended, whatever happens. `browserArgs`:
 * more Chromium switches (calls need CALL_ARGS).
 */
export async function withTwoDevicePages(harness, name, body, { browserArgs = [] } = {}) {
  const root = mkdtempSync(join(tmpdir(), `qf-${name}-`));
  const displays = [];
  const devices = [];
  let env;
  try {
    for (let i = 0; i < 2; i++) displays.push(await startDisplay());
    for (const [i, dir] of ['a', 'b'].entries()) {
      devices.push(await HarnessDevice.start(harness, join(root, dir), { env: { ...process.env, DISPLAY: displays[i].display } }));
    }
    const [a, b] = devices;
    env = await startBrowser({ args: browserArgs });
    const pageA = await openHarnessPage(env, a);
    const pageB = await openHarnessPage(env, b);
    // What the program's restart does, done by hand: the device that asked
    // for it ends cleanly and a new process starts on the same data folder.
    const restart = async (device) => {
      const i = devices.indexOf(device);
      const { code, signal } = await device.exited;
      assert.equal(code, 0, `device exit ${code ?? signal} before the restart:\n${device.stderr}`);
      devices[i] = await HarnessDevice.start(harness, device.home, { env: { ...process.env, DISPLAY: displays[i].display } });
      return devices[i];
    };
    await body({ a, b, pageA, pageB, restart });
    for (const page of [pageA, pageB]) assert.deepEqual(page.problems, [], 'no console errors');
    await pageA.closeAll();
    await pageB.closeAll();
    for (const device of devices.splice(0)) await device.quit();
  } finally {
    for (const device of devices) device.kill();
    await env?.close();
    for (const { proc } of displays) proc.kill();
    rmSync(root, { recursive: true, force: true });
  }
}
