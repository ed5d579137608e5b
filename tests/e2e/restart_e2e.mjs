// The real windowed program restarts in place twice (renaming the device)
// and each new run holds what the first start held: the same web-engine
// processes under it, none of the runs before left behind, not even as a
// zombie, and the same open descriptors, none of them one of the run
// before. Driven through the web engine's debugging port (loopback, inside
// the test's private network).
//
//   node --experimental-websocket tests/e2e/restart_e2e.mjs PROGRAM
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readlinkSync } from 'node:fs';
import { get } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { attach, processesBelow, programEnv, stopProgram, until } from './devtools.mjs';

const [program] = process.argv.slice(2);
const port = 9334;
const home = mkdtempSync(join(tmpdir(), 'qf-restart-'));

// The pages the debugging port lists, asked over a connection that closes
// with the answer: a connection kept open for reuse is a descriptor of the
// program that comes and goes with our own polling.
function pages() {
  return new Promise((resolve, reject) => {
    const req = get({ host: '127.0.0.1', port, path: '/json', agent: false, headers: { Connection: 'close' },
      timeout: 10000 }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => { try { resolve(JSON.parse(body)); } catch (e) { reject(e); } });
    });
    req.on('timeout', () => req.destroy(new Error('no answer from the debugging port')));
    req.on('error', reject);
  });
}

// The sockets and pipes this test process holds: the program is started
// with those of them not marked close-on-exec, and each run has them again.
const ours = new Set(readdirSync('/proc/self/fd').map((fd) => {
  try { return readlinkSync(`/proc/self/fd/${fd}`); } catch { return ''; }
}));

// What a run holds. The web engine opens and closes its storage in the data
// folder and its shared memory as it works, so those files are left out;
// every other descriptor stays open while the program runs. The run's own
// sockets and pipes are kept by identity too, so that one of an earlier
// run is known (standard error is a socket of ours that each run has).
function look(pid) {
  const kinds = {};
  const objects = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try { target = readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
    if (target.startsWith('/dev/shm/') || target.startsWith(join(home, 'data', 'app.marlicot.desktop', 'webview'))) continue;
    const kind = target.startsWith('/') ? 'file' : target.replace(/[:[].*/, '');
    kinds[kind] = (kinds[kind] ?? 0) + 1;
    if (Number(fd) > 2 && /^(socket|pipe):/.test(target) && !ours.has(target)) objects.add(target);
  }
  const processes = processesBelow(pid);
  return {
    measure: JSON.stringify({
      processes: processes.map((p) => (p.state === 'Z' ? 'ended, not reaped'
        : p.argv.find((a) => a.startsWith('--type='))?.slice(7) ?? p.argv[0])).sort(),
      descriptors: Object.fromEntries(Object.entries(kinds).sort()),
    }),
    pids: processes.map((p) => p.pid),
    objects,
  };
}

// The main page of a run other than the one whose page was `pageBefore`,
// attached, its bridge up and all three pages of the run listed.
async function nextRun(pageBefore) {
  const page = await until('the main page of the new run', async () =>
    (await pages()).find((p) => p.type === 'page' && p.url === 'qfapp://localhost/index.html' && p.id !== pageBefore));
  assert.equal(app.exitCode, null, 'the program restarts in place');
  const main = await attach(page);
  await until('the bridge', () => main.evaluate('typeof window.__qf?.invoke === "function"'));
  await until(async () => `all three pages of the run: ${JSON.stringify((await pages()).map((p) => p.url))}`,
    async () => (await pages()).filter((p) => p.type === 'page').length === 3);
  return { page, main };
}

const app = spawn(program, [], { env: programEnv(home, port), stdio: ['ignore', 'ignore', 'pipe'] });
let log = '';
app.stderr.on('data', (d) => { log += d; });
try {
  let run = await nextRun(null);
  // The first start has settled once two looks in a row agree.
  let last = null;
  const first = await until('the first start to settle', () => {
    const seen = look(app.pid);
    const settled = last?.measure === seen.measure;
    last = seen;
    return settled && seen;
  });
  let before = first;
  for (const name of ['Renamed once', 'Renamed twice']) {
    // The restart may take the page down before it answers.
    await run.main.evaluate(`void window.__qf.invoke("set_device_name", {name: "${name}"}).catch(() => {}); true`)
      .catch(() => {});
    run.main.close();
    run = await nextRun(run.page.id);
    const me = JSON.parse(await run.main.evaluate('window.__qf.invoke("get_state", {}).then((s) => JSON.stringify(s.me))'));
    assert.equal(me.name, name);
    const now = await until(
      () => `the run as the first start was:\n  first start ${first.measure}\n  now         ${look(app.pid).measure}`,
      () => { const seen = look(app.pid); return seen.measure === first.measure && seen; });
    assert.deepEqual(now.pids.filter((p) => before.pids.includes(p)), [], 'a web-engine process of the run before');
    assert.deepEqual([...now.objects].filter((o) => before.objects.has(o)), [], 'a socket or pipe of the run before');
    before = now;
  }
  run.main.close();
  console.log('restart e2e: ok');
} catch (e) {
  console.error(log);
  throw e;
} finally {
  await stopProgram(app);
}
