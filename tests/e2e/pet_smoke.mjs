// The desktop pet in the real windowed program under Xvfb (no compositor, so
// the transparent parts show black; behaviour is checked, not looks): the
// pet stands on the work area's bottom and walks; a click on a transparent
// part of its window reaches the main window below it, a click on the pet
// reaches the pet's page; the floor strip spans the work area and a click
// cleans a poop; switching the pet off hides both windows and on shows the
// same ones again. What the pages draw lands in OUTPUT_DIR for review.
//
//   node --experimental-websocket tests/e2e/pet_smoke.mjs PROGRAM OUTPUT_DIR
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { attach, pages as devtoolsPages, programEnv, stopProgram, until, STEP_LIMIT } from './devtools.mjs';

const [program, outDir] = process.argv.slice(2);
const port = 9335;
const home = mkdtempSync(join(tmpdir(), 'qf-pet-'));
const env = programEnv(home, port);
const pages = () => devtoolsPages(port);

function xdotool(...args) {
  const r = spawnSync('xdotool', args, { encoding: 'utf8', timeout: 10000 });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${r.stderr || r.status}`);
  return r.stdout.trim();
}

/** The visible top-level windows titled exactly `title`. */
function windows(title) {
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8', timeout: 10000 });
  return r.stdout.split('\n').filter(Boolean);
}

function geometry(id) {
  const g = Object.fromEntries(xdotool('getwindowgeometry', '--shell', id).split('\n').map((l) => l.split('=')));
  return { x: Number(g.X), y: Number(g.Y), w: Number(g.WIDTH), h: Number(g.HEIGHT) };
}

/** What a window's page draws (transparent where the desktop shows through), for review. */
async function screenshot(client, name) {
  mkdirSync(outDir, { recursive: true });
  const shot = await client.send('Page.captureScreenshot', { format: 'png' });
  writeFileSync(join(outDir, name), Buffer.from(shot.result.data, 'base64'));
}

/**
 * The top-level window that takes the mouse at the cursor: the server's own
 * answer, which honours a window's input shape (empty while a page lets the
 * mouse through), so it names the window a click made now would reach.
 */
function underPointer() {
  const r = spawnSync('/usr/bin/python3', ['-c',
    'from Xlib import display\nc = display.Display().screen().root.query_pointer().child\nprint(getattr(c, "id", c))'],
  { encoding: 'utf8', timeout: 10000 });
  return r.status === 0 ? r.stdout.trim() : `none (${(r.stderr || r.error || r.status).toString().trim()})`;
}

// Moves the mouse to the point `at()` gives, waits until the server would
// hand a click there to `target` (the pages look at the cursor every 80 and
// 120 ms and only then let the mouse in or through), clicks, and waits for
// `landed`. The point is taken again before each try, as the pet may have
// walked away from the last one. The deadlines bound only failure.
async function clickUntil(at, target, what, landed, ms = STEP_LIMIT) {
  const end = Date.now() + ms;
  let seen = '';
  for (;;) {
    const [x, y] = at();
    xdotool('mousemove', String(x), String(y));
    try {
      await until(`${target} under the cursor`, () => (seen = underPointer()) === target, 2000);
      xdotool('click', '1');
      return await until(what, landed, 5000);
    } catch (e) {
      if (Date.now() > end) throw new Error(`${e.message} (cursor at ${x},${y}, window under it ${seen}, wanted ${target})`);
    }
  }
}

const countDowns = 'window.__downs = 0; window.addEventListener("mousedown", () => { window.__downs += 1; }, true); true';

const app = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
let log = '';
app.stderr.on('data', (d) => { log += d; });
try {
  const byHash = async (hash) => attach(await until(`the ${hash || 'main'} page`, async () =>
    (await pages()).find((p) => p.type === 'page' && p.url === `qfapp://localhost/index.html${hash}`)));
  const main = await byHash('');
  await until('the bridge', () => main.evaluate('typeof window.__qf?.invoke === "function"'));
  const screen = await main.evaluate('({ w: screen.width, h: screen.height })');

  // A home spot on the right keeps the pet's walks away from the poop placed on the left.
  const homeX = screen.w - 300;
  await main.evaluate(`localStorage.setItem("marlicot.pet.home", JSON.stringify({ x: ${homeX}, y: ${screen.h - 318} })); true`);
  const pet = await byHash('#pet');
  const floor = await byHash('#floor');
  await pet.send('Page.reload');
  await until('the pet drawn', () => pet.evaluate('!!document.querySelector(".pet-body")'));

  const [petId] = await until('the pet window', () => windows('Quillfern pet')[0] && windows('Quillfern pet'));
  const [floorId] = await until('the floor window', () => windows('Quillfern floor')[0] && windows('Quillfern floor'));

  // Stands on the work area's bottom (no panels here: the whole screen) at its home.
  const first = await until('the pet placed', () => {
    const g = geometry(petId);
    return g.w === 270 && g.h === 318 && g.y + g.h === screen.h && g;
  });
  assert.ok(Math.abs(first.x - homeX) <= 140, `near its home: ${first.x}`);
  // ... and walks along it, never leaving the floor.
  await until('the pet walks', () => {
    const g = geometry(petId);
    assert.equal(g.y + g.h, screen.h, 'on the floor');
    return g.x !== first.x;
  }, 120000);
  await screenshot(pet, 'pet-walks.png');

  // The floor strip spans the work area along its bottom.
  assert.deepEqual(geometry(floorId), { x: 0, y: screen.h - 90, w: screen.w, h: 90 });

  // The main window under the pet window's upper left, which is transparent while no bubble shows.
  const [mainId] = windows('Quillfern');
  xdotool('windowmove', mainId, String(homeX - 250), '40');
  // The pet and floor windows ask to stay on top, which a window manager
  // grants; Xvfb has none, and the web engine may remake the main window's
  // native window after the pet's, mapping it above. Raise them as the
  // desktop would.
  xdotool('windowraise', floorId);
  xdotool('windowraise', petId);
  await until('no bubble', () => pet.evaluate('!document.querySelector(".pet-bubble")'));
  await main.evaluate(countDowns);
  await pet.evaluate(countDowns);
  const petPoint = (dx, dy) => () => {
    const g = geometry(petId);
    return [g.x + dx, g.y + dy(g)];
  };
  const corner = petPoint(30, () => 40)();
  await clickUntil(() => corner, mainId, 'the click passed through to the main window',
    () => main.evaluate('window.__downs >= 1'));

  const petDowns = await pet.evaluate('window.__downs');
  await clickUntil(petPoint(135, (g) => g.h - 60), petId, 'the click on the pet reached its page',
    () => pet.evaluate(`window.__downs > ${petDowns}`));
  await until('the pet answers', () => pet.evaluate('!!document.querySelector(".pet-bubble")'));
  await screenshot(pet, 'pet-clicked.png');

  // A poop two hours old on the left of the floor; the main window writes it, the floor hears of it.
  await main.evaluate(`(() => {
    const now = Date.now();
    localStorage.setItem("marlicot.tama", JSON.stringify({ on: true, born: now - 36 * 3600e3, last: now,
      lastDaily: new Date(now).toISOString().slice(0, 10), poopList: [{ x: 0.2, at: now - 2 * 3600e3 }], poops: 1 }));
    return true;
  })()`);
  await until('the poop drawn', () => floor.evaluate('document.querySelectorAll(".floor-poop .fly").length === 2'));
  await screenshot(floor, 'floor-poop.png');
  await clickUntil(() => [Math.round(screen.w * 0.2), screen.h - 10], floorId, 'the poop cleaned',
    () => main.evaluate('JSON.parse(localStorage.getItem("marlicot.tama")).poopList.length === 0'));
  await until('the floor redrawn', () => floor.evaluate('!document.querySelector(".floor-poop")'));

  // Off hides both windows; on shows the same two again, no new ones.
  const before = (await pages()).filter((p) => /#(pet|floor)$/.test(p.url)).length;
  assert.equal(await main.evaluate('window.__qf.invoke("set_pet_enabled", {enabled: false})'), null);
  await until('both hidden', async () => (await pet.evaluate('document.visibilityState')) === 'hidden'
    && (await floor.evaluate('document.visibilityState')) === 'hidden'
    && windows('Quillfern pet').length === 0 && windows('Quillfern floor').length === 0);
  assert.equal(await main.evaluate('window.__qf.invoke("set_pet_enabled", {enabled: true})'), null);
  await until('both shown', async () => (await pet.evaluate('document.visibilityState')) === 'visible'
    && (await floor.evaluate('document.visibilityState')) === 'visible');
  assert.deepEqual(windows('Quillfern pet'), [petId]);
  assert.deepEqual(windows('Quillfern floor'), [floorId]);
  assert.equal((await pages()).filter((p) => /#(pet|floor)$/.test(p.url)).length, before);
  assert.equal(await pet.evaluate('window.__downs'), 1, 'the same page, not a new one');

  for (const c of [main, pet, floor]) c.close();
  console.log('pet smoke: 1 passed, 0 failed');
} catch (e) {
  console.error(log.slice(-4000));
  throw e;
} finally {
  await stopProgram(app);
  rmSync(home, { recursive: true, force: true });
}
