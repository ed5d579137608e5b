// What the desktop pet costs while nobody touches the program: the real
// windowed program under Xvfb (the web engine draws in software there, as on
// many virtual machines and remote desktops), fresh data folder, the main
// window on the groups list, the pet on. Prints the CPU time the program and
// its web engine's processes used over the measured span, as a share of one
// core, with the pet on and then with it off. A figure, never asserted.
//
//   scripts/with-test-env.sh node --experimental-websocket --no-warnings \
//     tests/e2e/pet_idle_cpu.mjs PROGRAM [SECONDS]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { attach, pages as devtoolsPages, programEnv, sleep, stopProgram, until } from './devtools.mjs';

const [program, secondsArg] = process.argv.slice(2);
const seconds = Number(secondsArg ?? 30);
const port = 9337;
const home = mkdtempSync(join(tmpdir(), 'qf-petcpu-'));
const env = programEnv(home, port);
const pages = () => devtoolsPages(port);
const kTicks = 100; // clock ticks per second on Linux

/** utime + stime of a process, in clock ticks; 0 once it is gone. */
function ticksOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return 0;
  }
}

/** The program and every process below it (the web engine's). */
function tree(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone meanwhile */ }
  }
  const found = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if (!found.has(pid) && found.has(ppid)) { found.add(pid); grew = true; }
    }
  }
  return [...found];
}

async function measure(root) {
  const pids = tree(root);
  const start = new Map(pids.map((p) => [p, ticksOf(p)]));
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  let used = 0;
  for (const p of tree(root)) used += ticksOf(p) - (start.get(p) ?? 0);
  return (100 * used) / kTicks / wall;
}

const app = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
let log = '';
app.stderr.on('data', (d) => { log += d; });
try {
  const byHash = async (hash) => attach(await until(`the ${hash || 'main'} page`, async () =>
    (await pages()).find((p) => p.type === 'page' && p.url === `qfapp://localhost/index.html${hash}`), 60000));
  const main = await byHash('');
  await until('the groups list', () => main.evaluate('!!document.querySelector(".content")'), 60000);
  const pet = await byHash('#pet');
  await until('the pet drawn', () => pet.evaluate('!!document.querySelector(".pet-body")'), 60000);
  // Let start-up work (first paints, the first state answers) end first.
  await sleep(10000);
  const on = await measure(app.pid);
  await main.evaluate('window.__qf.invoke("set_pet_enabled", {enabled: false})');
  await until('the pet hidden', () => pet.evaluate('document.visibilityState === "hidden"'), 20000);
  await sleep(5000);
  const off = await measure(app.pid);
  for (const c of [main, pet]) c.close();
  console.log(`idle CPU over ${seconds} s, program and web engine, % of one core: pet on ${on.toFixed(1)}, pet off ${off.toFixed(1)}`);
} catch (e) {
  console.error(log.slice(-4000));
  throw e;
} finally {
  await stopProgram(app);
  rmSync(home, { recursive: true, force: true });
}
