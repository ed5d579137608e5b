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
 * Runs `body({a, b, pageA, pageB})` with two fresh devices and their pages;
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
    await body({ a, b, pageA, pageB });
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
