// The windowed program started where no desktop session runs, as on a fresh
// machine from a root shell: with no display it says so in one line and
// ends with exit code 1, without an abort; as root without the web view's
// sandbox switch likewise (only when the tests run as root, that is with
// effective user id 0, which a user namespace mapped to root also gives).
// Then the script behind `make run`, with no display, as the user who runs
// the tests (root, or an ordinary user: the tests' user namespace maps it
// back), starts the program under a virtual display until its control
// channel answers, and the program is quit.
//
//   node tests/e2e/headless_start_e2e.mjs PROGRAM
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import assert from 'node:assert/strict';
import { controlExchange, processesBelow, until } from './devtools.mjs';

const program = resolve(process.argv[2]);
const root = process.geteuid() === 0;
// The user outside the tests' user namespace ("uid:gid"), when an ordinary
// user runs the tests: inside, they run as its root.
const [outerUid, outerGid] = (process.env.QF_TEST_USER ?? '0:0').split(':').map(Number);
const mapBack = root && outerUid !== 0;
const checkout = resolve(import.meta.dirname, '../..');

/** A bare environment of a fresh user: its own folders below a new home, no display, no switches of the web engine. */
function bareEnv() {
  const home = mkdtempSync(join(tmpdir(), 'qf-headless-'));
  return {
    home,
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_RUNTIME_DIR: mkdtempSync(join(tmpdir(), 'qf-headless-runtime-')),
    },
  };
}

const refusals = [
  { why: 'no display', display: false, rootOnly: false,
    line: /^error while running Quillfern: no display .*neither DISPLAY nor WAYLAND_DISPLAY.*desktop session.*xvfb-run -a/ },
  { why: 'root without the sandbox switch', display: true, rootOnly: true,
    line: /^error while running Quillfern: the web view's sandbox cannot run as root: run Quillfern as your own user, or set QTWEBENGINE_DISABLE_SANDBOX=1/ },
];
for (const c of refusals) {
  if (c.rootOnly && !root) {
    console.log(`skipped (the tests do not run as root): ${c.why}`);
    continue;
  }
  const { home, env } = bareEnv();
  if (c.display) env.DISPLAY = process.env.DISPLAY;
  const run = spawnSync(program, [], { env, cwd: home, encoding: 'utf8', timeout: 60000 });
  assert.equal(run.error, undefined, `${c.why}: ${run.error}`);
  assert.equal(run.signal, null, `${c.why}: ended by ${run.signal}\n${run.stderr}`);
  assert.equal(run.status, 1, `${c.why}: exit code\n${run.stderr}`);
  assert.match(run.stderr, c.line, c.why);
  assert.equal(run.stderr.split('\n').length, 2, `${c.why}: one line\n${run.stderr}`);
  assert.deepEqual(readdirSync(home).filter((f) => f.startsWith('core')), [], `${c.why}: a core file`);
}

// The script behind `make run`, as `make run` starts it: by the user who
// runs the tests, with nothing set but a fresh user's folders. An ordinary
// user's run goes through a user namespace that maps that user back, so the
// script sees it as make run would (and keeps the web view's sandbox on).
const scriptAsRoot = root && !mapBack;
{
  const { env } = bareEnv();
  // bareEnv's folders belong to the namespace's root, which is that user
  // outside: mapped back, it owns them.
  const command = mapBack
    ? ['unshare', '--user', `--map-user=${outerUid}`, `--map-group=${outerGid}`, 'bash', 'scripts/run.sh']
    : ['bash', 'scripts/run.sh'];
  // A process group of its own: the virtual display is in it too.
  const script = spawn(command[0], command.slice(1), { env, cwd: checkout, detached: true,
    stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  script.stderr.on('data', (d) => { log += d; });
  const ended = new Promise((r) => script.once('exit', (code, signal) => r({ code, signal })));
  const quillfern = realpathSync(join(checkout, 'build/app/quillfern'));
  const programPid = () => processesBelow(script.pid).find((p) => {
    try { return realpathSync(`/proc/${p.pid}/exe`) === quillfern; } catch { return false; }
  })?.pid;
  try {
    const infoFile = join(env.XDG_DATA_HOME, 'app.marlicot.desktop', 'control.json');
    const info = await until(() => `the control channel published; the script's output:\n${log}`, () =>
      (script.exitCode !== null ? 'ended' : JSON.parse(readFileSync(infoFile, 'utf8'))));
    assert.notEqual(info, 'ended', `make run ended:\n${log}`);
    const [status] = await controlExchange(info.port, [{ token: info.token, method: 'status' }]);
    assert.equal(status.ok, true, JSON.stringify(status));
    assert.match(log, /services started/);
    const lines = log.split('\n');
    const said = (re) => lines.filter((l) => re.test(l)).length;
    assert.equal(said(/^make run: no display, so Quillfern runs under a virtual display \(xvfb-run\) and its window will not be visible; AI agents reach the running program through `quillfern --mcp`$/), 1, log);
    assert.equal(said(/^make run: running as root, .*sandbox cannot start: it is off for this run/), scriptAsRoot ? 1 : 0, log);

    // Quit: the program ends, then the script, and the virtual display goes with them.
    process.kill(programPid(), 'SIGTERM');
    const { code, signal } = await Promise.race([ended,
      new Promise((_, fail) => setTimeout(() => fail(new Error(`make run did not end:\n${log}`)), 60000))]);
    assert.deepEqual({ code, signal }, { code: 128 + 15, signal: null }, 'the program ended by SIGTERM, the script with it');
    await until('the virtual display gone', () => !spawnSync('pgrep', ['-g', String(script.pid)]).stdout.length);
  } finally {
    try { process.kill(-script.pid, 'SIGKILL'); } catch {}  // all gone already when it passed
  }
}
console.log('headless start e2e: ok');
