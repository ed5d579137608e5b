// One headless Chromium per test file (Debian's builds), its pages pointed at
// the local static server with the fake bridge installed first.
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { startServer } from './server.js';
import { installFakeBridge } from './fake-bridge.js';
import { fixtureState } from './fixtures.js';
import { STEP_LIMIT } from './until.js';

export const OUTPUT = fileURLToPath(new URL('../../test-output/', import.meta.url));
export { STEP_LIMIT };

const kArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-default-apps', '--disable-extensions',
  '--no-proxy-server', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

export const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) QtWebEngine/6.4.2 Chrome/102.0.5005.177 Safari/537.36';
export const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/102.0 Safari/537.36';
export const ANDROID_UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/102.0 Mobile Safari/537.36';

// What calls between pages need: fake microphone and camera granted without
// asking, peer connections over loopback with plain host candidates, and
// sound that plays without a gesture (as the shell allows for its page).
export const CALL_ARGS = [
  '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
];

// Pages run in Chromium's headless shell: the full browser opens a window
// for every page, with its own renderers for the browser's interface, and
// that cost more than our page itself. Peer connections gather no address
// in the shell, so the call tests ask for the full browser (`full`).
const kShell = '/usr/bin/chromium-headless-shell';
const kFull = '/usr/bin/chromium';

/**
 * `server`: options of startServer (test-only pages). `args`: further
 * Chromium switches (CALL_ARGS, the fake camera's). `full`: the full
 * browser instead of the headless shell.
 */
export async function startBrowser({ server: serverOptions, args = [], full = false } = {}) {
  const server = await startServer(serverOptions);
  const browser = await chromium.launch({
    executablePath: full ? kFull : kShell, headless: true, args: [...kArgs, ...args], timeout: STEP_LIMIT,
  });
  return {
    server,
    browser,
    contexts: new Map(),
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Pages share one browser context per user agent and locale (a new context
// costs a renderer process); each page starts with empty storage, its own
// fake bridge, viewport and colour scheme. A page with a fake clock gets a
// context of its own, because the clock belongs to the context.
async function contextFor(env, { userAgent = LINUX_UA, locale = 'en-US' }, own) {
  const options = { userAgent, locale, viewport: { width: 460, height: 740 } };
  if (own) return newContext(env, options);
  const key = JSON.stringify([userAgent, locale]);
  if (!env.contexts.has(key)) env.contexts.set(key, await newContext(env, options));
  return env.contexts.get(key);
}

/** A browser context whose steps wait up to STEP_LIMIT. */
export async function newContext(env, options = {}) {
  const ctx = await env.browser.newContext(options);
  ctx.setDefaultTimeout(STEP_LIMIT);
  return ctx;
}

/**
 * A new page with the fake bridge. `bridge` is the fake's config; get_state
 * defaults to the fixture state. `init`: further [function, argument] pairs
 * run in the page before its script, after the fake bridge (fake devices).
 * `expose`: {name: node function} made callable from the page before it
 * loads (see the fake bridge's `forward`). Console errors and CSP violations
 * are collected in page.problems.
 */
export async function openPage(env, { path = '/index.html', hash = '', bridge = {}, context = {}, clock = false, wait = true, init = [], expose = {} } = {}) {
  const ctx = await contextFor(env, context, clock);
  const page = await ctx.newPage();
  page.ownContext = clock ? ctx : null;
  page.problems = [];
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(m.text()); });
  page.on('pageerror', (e) => page.problems.push(String(e)));
  await page.setViewportSize(context.viewport ?? { width: 460, height: 740 });
  await page.emulateMedia({ colorScheme: context.colorScheme ?? 'light' });
  if (clock) await page.clock.install({ time: new Date('2026-03-02T10:00:00Z') });
  const config = { fresh: true, ...bridge, responses: { get_state: { result: fixtureState() }, ...(bridge.responses ?? {}) } };
  for (const [name, fn] of Object.entries(expose)) await page.exposeFunction(name, fn);
  await page.addInitScript(installFakeBridge, config);
  for (const [fn, arg] of init) await page.addInitScript(fn, arg);
  await page.goto(env.server.url + path + hash);
  if (wait && path === '/index.html' && !['#pet', '#floor'].includes(hash)) await page.locator('.app').waitFor();
  return page;
}

export async function closePage(page) {
  await page.close();
  await page.ownContext?.close();
}

export function calls(page, name) {
  return page.evaluate((n) => window.__qfTest.callsOf(n), name);
}

export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__qfTest.emit(e, p), [event, payload]);
}

/**
 * Stops the page's fake clock shortly after its current time and returns
 * that time. The clock runs on while we ask, so aim a little ahead.
 */
export async function pauseClock(page) {
  for (let margin = 500; ; margin *= 4) {
    const target = (await page.evaluate(() => Date.now())) + margin;
    try {
      await page.clock.pauseAt(target);
      return target;
    } catch (e) {
      if (margin > 30000 || !String(e).includes('past')) throw e;
    }
  }
}

export function outputDir() {
  mkdirSync(OUTPUT, { recursive: true });
  return OUTPUT;
}
