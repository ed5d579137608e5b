// Smoke run of the real windowed program under Xvfb: it starts with a fresh
// data folder, shows its main window only once the page has loaded, serves
// its page, answers a command over the page's bridge,
// keeps its pages on its own origin, takes a deep link from a second start,
// hands files dropped onto its main window to the open chat as paths,
// draws emoji from the colour emoji font,
// publishes its control channel in "control.json", draws the appearance
// page's theme previews with a width, its main window can be captured, and
// renaming the device starts it again under the new name.
// Driven through the web engine's debugging port (loopback, inside the
// test's private network).
//
//   node --experimental-websocket tests/e2e/app_smoke.mjs PROGRAM OUTPUT_DIR
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { attach, controlExchange, pages as devtoolsPages, programEnv, stopProgram, until } from './devtools.mjs';

const [program, outDir] = process.argv.slice(2);
const port = 9333;
const home = mkdtempSync(join(tmpdir(), 'qf-smoke-'));
const env = programEnv(home, port);
const pages = () => devtoolsPages(port);

/** Whether the top-level window titled exactly `title` is mapped on the display. */
function mapped(title) {
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8', timeout: 10000 });
  return r.stdout.trim() !== '';
}

const app = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
let log = '';
app.stderr.on('data', (d) => { log += d; });
try {
  // The main window shows its page from its first frame: it is mapped only
  // once its page has loaded, never empty while the program sets up. Each
  // look asks the display first and the page second, so a page found still
  // loading was so while its window already showed.
  let early = null;
  await until('the main window shown', async () => {
    if (!mapped('Quillfern')) return false;
    const target = (await pages()).find((p) => p.type === 'page' && p.url === 'qfapp://localhost/index.html');
    const page = target && await attach(target);
    const ready = page ? await page.evaluate('document.readyState') : 'no page yet';
    page?.close();
    if (ready !== 'complete') early = ready;
    return true;
  }, 60000);
  assert.equal(early, null, `the main window showed while its page was ${early}`);

  const mainPage = await until('the main page', async () =>
    (await pages()).find((p) => p.type === 'page' && p.url === 'qfapp://localhost/index.html'));
  const labels = (await pages()).map((p) => p.url).sort();
  assert.deepEqual(labels, ['qfapp://localhost/index.html', 'qfapp://localhost/index.html#floor',
    'qfapp://localhost/index.html#pet']);

  const main = await attach(mainPage);
  await until('the bridge', () => main.evaluate('typeof window.__qf?.invoke === "function"'));
  // A command round trip through the bridge to the running device.
  assert.equal(await main.evaluate('window.__qf.invoke("get_pet_enabled", {})'), true);
  assert.equal(await main.evaluate('window.__qf.invoke("set_sync_enabled", {enabled: false})'), null);
  assert.match(await main.evaluate('window.__qf.invoke("set_sync_enabled", {}).catch((e) => String(e))'),
    /missing required key enabled/);

  // Closing the main window only hides it.
  await main.evaluate('window.__qf.window.close()');
  await until('main hidden', async () => (await main.evaluate('document.visibilityState')) === 'hidden');

  // A later start hands its link over, shows the main window and ends at
  // once. The link reaches the page as data: quotes in it run nothing.
  await main.evaluate(`window.alert = () => { window.alerted = true; };
    window.links = []; window.__qf.deepLink.onOpen((l) => window.links.push(l)).then(() => true)`);
  const link = "quillfern:link/');alert(1);('";
  const second = spawnSync(program, [link], { env, timeout: 20000 });
  assert.equal(second.status, 0);
  await until('the handed-over link', async () =>
    JSON.stringify(await main.evaluate('window.__qf.deepLink.current()')) === JSON.stringify([link]));
  await until('the link event', async () =>
    JSON.stringify(await main.evaluate('window.links')) === JSON.stringify([[link]]));
  assert.equal(await main.evaluate('window.alerted === undefined'), true);
  await until('main shown again', async () => (await main.evaluate('document.visibilityState')) === 'visible');

  // Files dragged from outside onto the main window reach the open chat's
  // composer as their local paths, and the view stays on the page. The
  // drag comes from a small drag source that speaks the X protocol.
  const dropDir = join(home, 'drop dir');
  mkdirSync(dropDir);
  const dropped = ['a.txt', 'отчёт #1.pdf'].map((n) => join(dropDir, n));
  for (const p of dropped) writeFileSync(p, 'x');
  await main.evaluate('window.__qf.invoke("create_group", {name: "Drops"}).then(() => true)');
  await until('the group card', () => main.evaluate('!!document.querySelector(".group-card")'));
  await main.evaluate('document.querySelector(".group-card").click(); true');
  await until('the chat screen', () => main.evaluate('!!document.querySelector(".screen.chat .composer")'));
  const dragSource = spawnSync('/usr/bin/python3', [join(import.meta.dirname, 'xdnd_drop.py'), 'Quillfern', ...dropped],
    { env, timeout: 30000, encoding: 'utf8' });
  assert.equal(dragSource.status, 0, `drag source: ${dragSource.stderr}`);
  await until('the dropped paths in the strip', async () => JSON.stringify(await main.evaluate(
    '[...document.querySelectorAll(".attach-chip")].map((c) => c.title)')) === JSON.stringify(dropped));
  assert.equal(await main.evaluate('location.href'), 'qfapp://localhost/index.html');
  assert.equal(await main.evaluate('!!document.querySelector(".drop-overlay")'), false, 'the overlay went with the drop');

  // Emoji are drawn from the colour emoji font in the program's own web
  // engine, in a message's text, on its reactions and in the reaction
  // picker: the text font (DejaVu Sans) has plain outlines of the heart and
  // the smileys, which must not win. The engine names the fonts it used.
  const groupId = await main.evaluate('window.__qf.invoke("get_state", {}).then((s) => s.groups[0].id)');
  await main.evaluate(`window.__qf.invoke("send_chat_text", {groupId: ${JSON.stringify(groupId)}, text: "❤️😂😢"}).then(() => true)`);
  const itemId = await until('the message stored', () => main.evaluate(
    `window.__qf.invoke("get_chat", {groupId: ${JSON.stringify(groupId)}}).then((c) => c.find((i) => i.text === "❤️😂😢")?.id)`));
  await main.evaluate(`window.__qf.invoke("react_chat", {groupId: ${JSON.stringify(groupId)}, id: ${JSON.stringify(itemId)}, emoji: "❤️"}).then(() => true)`);
  await until('the reaction shown', () => main.evaluate('!!document.querySelector(".msg .reaction")'));
  await main.evaluate(`document.querySelector(".msg .bubble").dispatchEvent(
    new MouseEvent("contextmenu", {bubbles: true, cancelable: true, clientX: 200, clientY: 300})); true`);
  await until('the reaction picker', () => main.evaluate('document.querySelectorAll(".reaction-picker button").length > 0'));
  await main.evaluate('document.fonts.ready.then(() => true)');
  await main.send('DOM.enable');
  await main.send('CSS.enable');
  const root = (await main.send('DOM.getDocument', { depth: 0 })).result.root.nodeId;
  const notColour = [];
  for (const selector of ['.msg .msg-text', '.msg .reaction', '.reaction-picker button']) {
    const nodes = (await main.send('DOM.querySelectorAll', { nodeId: root, selector })).result.nodeIds;
    assert.ok(nodes.length > 0, selector);
    for (const nodeId of nodes) {
      const fonts = (await main.send('CSS.getPlatformFontsForNode', { nodeId })).result.fonts;
      if (fonts.length === 0) notColour.push(`${selector}: no font reported`);
      for (const f of fonts) if (!/color emoji/i.test(f.familyName)) notColour.push(`${selector}: ${f.familyName} (${f.glyphCount} glyphs)`);
    }
  }
  assert.deepEqual(notColour, [], 'emoji drawn from a plain text font');
  await main.evaluate('document.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true})); true');
  await until('the picker closed', () => main.evaluate('!document.querySelector(".reaction-picker")'));

  // The pet windows follow the switch, hidden and shown again, never doubled.
  const pet = await attach((await pages()).find((p) => p.url.endsWith('#pet')));
  assert.equal(await main.evaluate('window.__qf.invoke("set_pet_enabled", {enabled: false})'), null);
  await until('pet hidden', async () => (await pet.evaluate('document.visibilityState')) === 'hidden');
  assert.equal(await main.evaluate('window.__qf.invoke("set_pet_enabled", {enabled: true})'), null);
  await until('pet shown', async () => (await pet.evaluate('document.visibilityState')) === 'visible');
  assert.equal((await pages()).filter((p) => p.type === 'page').length, 3);
  pet.close();

  // The page stays on its own origin.
  await main.evaluate('void (location.href = "http://127.0.0.1:9/")');
  await until('the shell refused the navigation', () => log.includes('navigation to a http address refused'));
  assert.equal(await main.evaluate('location.href'), 'qfapp://localhost/index.html');

  // Local agents find the running program through "control.json".
  const infoFile = join(home, 'data', 'app.marlicot.desktop', 'control.json');
  const info = JSON.parse(readFileSync(infoFile, 'utf8'));
  assert.deepEqual(Object.keys(info), ['port', 'token']);
  assert.match(info.token, /^[0-9a-f]{64}$/);
  assert.equal(statSync(infoFile).mode & 0o777, 0o600);
  const replies = await controlExchange(info.port, [
    { token: 'stale', method: 'status' },
    { token: info.token, method: 'no_such_method' },
  ]);
  assert.deepEqual(replies, [{ error: 'bad token', ok: false }, { error: 'unknown method no_such_method', ok: false }]);

  const shot = await main.send('Page.captureScreenshot', { format: 'png' });
  mkdirSync(outDir, { recursive: true });
  writeFileSync(join(outDir, 'app-main.png'), Buffer.from(shot.result.data, 'base64'));

  // The theme previews of the appearance page, as the program's own web
  // engine lays them out (an older Chromium than the page tests' browser):
  // each card and the bar, bubble and line of its preview have a width.
  await main.evaluate('document.querySelector(".chat-top .icon-btn").click(); true');
  await until('the list', () => main.evaluate('!!document.querySelector(".topbar")'));
  await main.evaluate('document.querySelector(".topbar-actions .icon-btn:last-child").click(); true');
  await until('the settings', () => main.evaluate('!!document.querySelector(".main-menu")'));
  await main.evaluate('document.querySelectorAll(".main-menu .menu-row")[1].click(); true');
  await until('the themes', () => main.evaluate('document.querySelectorAll(".theme-card .line").length > 0'));
  const narrow = await main.evaluate(`[...document.querySelectorAll(".theme-card")].flatMap((card) =>
    [card, ...card.querySelectorAll(".theme-preview, .bar, .bub, .line")]
      .filter((e) => e.getBoundingClientRect().width <= 20)
      .map((e) => card.dataset.theme + " " + e.className + " " + e.getBoundingClientRect().width))`);
  assert.deepEqual(narrow, [], 'theme previews drawn with a width');

  // Renaming the device starts the program again: the new run must come up
  // (the old one released the single-instance lock and its ports first)
  // and know the new name. The answer may be lost with the old page.
  const before = mainPage.id;
  const state = JSON.parse(await main.evaluate('window.__qf.invoke("get_state", {}).then(JSON.stringify)'));
  assert.equal(state.me.id.length, 36);
  // The restart may take the old page down before it answers; the new run
  // below shows whether the name was taken.
  await main.evaluate('void window.__qf.invoke("set_device_name", {name: "  Smoke renamed "}).catch(() => {}); true')
    .catch(() => {});
  main.close();
  const again = await until('the main page of the new run', async () =>
    (await pages()).find((p) => p.type === 'page' && p.url === 'qfapp://localhost/index.html' && p.id !== before),
  60000);
  assert.equal(app.exitCode, null, 'the program restarts in place');
  const renamed = await attach(again);
  await until('the bridge of the new run', () => renamed.evaluate('typeof window.__qf?.invoke === "function"'));
  const after = JSON.parse(await renamed.evaluate('window.__qf.invoke("get_state", {}).then(JSON.stringify)'));
  assert.equal(after.me.name, 'Smoke renamed');
  assert.equal(after.me.id, state.me.id);
  renamed.close();
  console.log('app smoke: ok');
} catch (e) {
  console.error(log);
  throw e;
} finally {
  await stopProgram(app);
}
