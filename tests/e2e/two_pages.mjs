// Devices behind pages for an end-to-end run of the page: device-harness
// processes, each with its own data folder and its own Xvfb display (so each
// has a clipboard of its own), headless pages backed by them through the
// harness bridge, and the test relay when a run needs it.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { startBrowser } from '../../ui/test/support/browser.js';
import { HarnessDevice, openHarnessPage } from '../../ui/test/support/harness-bridge.js';
import { until } from '../../ui/test/support/until.js';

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
 * Starts the test relay (`relay` is its executable, `args` its options) and
 * waits for its announcement line; answers {addr, fingerprint, stop}, where
 * stop() ends it through its standard input and checks it ended cleanly.
 */
export function startRelay(relay, args = []) {
  return new Promise((resolve, reject) => {
    const proc = spawn(relay, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (d) => { err += d; });
    const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
    const timer = setTimeout(() => { proc.kill(); reject(new Error(`the test relay did not announce its port:\n${err}`)); }, 20000);
    proc.on('exit', () => { clearTimeout(timer); reject(new Error(`the test relay ended at start:\n${err}`)); });
    proc.stdout.setEncoding('utf8');
    proc.stdout.on('data', (d) => {
      out += d;
      if (!out.includes('\n')) return;
      clearTimeout(timer);
      const announced = JSON.parse(out.split('\n')[0]);
      resolve({
        addr: `127.0.0.1:${announced.port}`,
        fingerprint: announced.fingerprint,
        stderr: () => err,
        kill: () => { if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL'); },
        stop: async () => {
          proc.stdin.end();
          const { code, signal } = await exited;
          assert.equal(code, 0, `relay exit ${code ?? signal}:\n${err}`);
        },
      });
    });
  });
}

/**
 * Runs `body({devices, pages, restart, displays})` with `count` fresh devices
 * and their pages (`displays`: each device's X display); `restart(device)` waits for a device that asked to restart to end
 * and starts it again on its data folder, answering the new device;
 * afterwards no page may have logged an error, and every device must quit
 * cleanly. Everything started is ended, whatever happens. `browser`:
 * options of startBrowser (calls need CALL_ARGS and the full browser); `deviceArgs`: more harness
 * options; `relay` ({addr, fingerprint} of startRelay): every device is set
 * to use that relay and connected to it before its page opens.
 */
export async function withDevicePages(harness, name, body, { count = 2, browser = {}, deviceArgs = [], relay = null } = {}) {
  const root = mkdtempSync(join(tmpdir(), `qf-${name}-`));
  const displays = [];
  const devices = [];
  const pages = [];
  let env;
  const start = (i, home) => HarnessDevice.start(harness, home, { env: { ...process.env, DISPLAY: displays[i].display }, args: deviceArgs });
  try {
    for (let i = 0; i < count; i++) displays.push(await startDisplay());
    for (let i = 0; i < count; i++) {
      devices.push(await start(i, join(root, String.fromCharCode(97 + i))));
      if (!relay) continue;
      await pointAtRelay(devices[i], relay);
      devices[i] = await start(i, devices[i].home);
      await relayConnected(devices[i]);
    }
    env = await startBrowser(browser);
    for (const device of devices) pages.push(await openHarnessPage(env, device));
    // What the program's restart does, done by hand: the device that asked
    // for it ends cleanly and a new process starts on the same data folder.
    const restart = async (device) => {
      const i = devices.indexOf(device);
      const { code, signal } = await device.exited;
      assert.equal(code, 0, `device exit ${code ?? signal} before the restart:\n${device.stderr}`);
      devices[i] = await start(i, device.home);
      return devices[i];
    };
    await body({ devices: devices.slice(), pages, restart, displays: displays.map((d) => d.display) });
    for (const page of pages) assert.deepEqual(page.problems, [], 'no console errors');
    for (const page of pages) await page.closeAll();
    for (const device of devices.splice(0)) await device.quit();
  } finally {
    for (const device of devices) device.kill();
    await env?.close();
    for (const { proc } of displays) proc.kill();
    rmSync(root, { recursive: true, force: true });
  }
}

/** withDevicePages for two devices, as `body({a, b, pageA, pageB, restart})`. */
export function withTwoDevicePages(harness, name, body, options = {}) {
  return withDevicePages(harness, name, ({ devices: [a, b], pages: [pageA, pageB], restart }) => body({ a, b, pageA, pageB, restart }), { ...options, count: 2 });
}

// Points a running device at the relay: it quits, and its settings get the
// relay's address and pin for its next start.
async function pointAtRelay(device, relay) {
  const dataDir = device.ready.data_dir;
  await device.quit();
  const path = join(dataDir, 'config.json');
  const config = JSON.parse(readFileSync(path, 'utf8'));
  Object.assign(config, { relay_enabled: true, relay_addr: relay.addr, relay_fingerprint: relay.fingerprint });
  writeFileSync(path, JSON.stringify(config));
}

function relayConnected(device) {
  return until(async () => `${device.ready.device_name} connected to the relay: ${JSON.stringify((await device.call('get_state')).relay)}`,
    async () => (await device.call('get_state')).relay.connected === true);
}
