// Appearance in the browser: light and dark following the system scheme,
// fixed-mode themes, a theme switch that touches only the root's inline
// properties, the background layer, picture downscaling, and the screenshots
// of the main window for review.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';
import { startBrowser, openPage, closePage, emit, outputDir, newContext, WINDOWS_UA } from '../support/browser.js';
import { installFakeBridge } from '../support/fake-bridge.js';
import { noisePicture } from '../support/pictures.js';

let env;
let appearanceModule;
before(async () => {
  env = await startBrowser();
  // The appearance module alone, for the functions no screen reaches yet.
  const out = await build({
    entryPoints: [fileURLToPath(new URL('../../src/appearance/index.js', import.meta.url))],
    bundle: true, format: 'iife', globalName: 'QfAppearance', write: false, target: 'chrome102',
  });
  appearanceModule = out.outputFiles[0].text;
});
after(async () => { await env?.close(); });

const rootState = (page) => page.evaluate(() => {
  const root = document.documentElement;
  return {
    mode: root.dataset.mode,
    bg: root.style.getPropertyValue('--bg'),
    accent: root.style.getPropertyValue('--accent'),
    body: getComputedStyle(document.body).backgroundColor,
  };
});

describe('mode and themes', () => {
  const cases = [
    { why: 'classic in a light system', stored: null, scheme: 'light', want: 'light', body: 'rgb(243, 244, 251)', accent: '#6c5cff' },
    { why: 'classic in a dark system', stored: null, scheme: 'dark', want: 'dark', body: 'rgb(14, 15, 29)', accent: 'rgb(145, 133, 255)' },
    { why: 'midnight with mode light is dark', stored: { theme: 'midnight', mode: 'light' }, scheme: 'light', want: 'dark', body: 'rgb(11, 16, 32)', accent: 'rgb(123, 169, 255)' },
    { why: 'sakura with mode dark is light', stored: { theme: 'sakura', mode: 'dark' }, scheme: 'dark', want: 'light', body: 'rgb(255, 245, 248)', accent: '#ff6f9c' },
    { why: 'classic with mode dark ignores a light system', stored: { theme: 'classic', mode: 'dark' }, scheme: 'light', want: 'dark', body: 'rgb(14, 15, 29)', accent: 'rgb(145, 133, 255)' },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      const storage = c.stored ? { 'marlicot.appearance': JSON.stringify(c.stored) } : undefined;
      const page = await openPage(env, { context: { colorScheme: c.scheme }, bridge: { storage } });
      try {
        await page.waitForFunction((want) => getComputedStyle(document.body).backgroundColor === want, c.body);
        const s = await rootState(page);
        assert.equal(s.mode, c.want);
        assert.equal(s.accent, c.accent);
        const themed = (await page.evaluate(() => window.__qfTest.windowOps)).filter((o) => o.op === 'setTheme').map((o) => o.args[0]);
        assert.equal(themed.at(-1), c.want, 'the shell is told the window theme');
      } finally {
        await closePage(page);
      }
    });
  }

  test('a system scheme change re-applies the stored record', async () => {
    const page = await openPage(env, { context: { colorScheme: 'light' } });
    try {
      assert.equal((await rootState(page)).mode, 'light');
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => document.documentElement.dataset.mode === 'dark');
      // Another window stored a fixed-dark theme meanwhile: picked up at the next change.
      await page.evaluate(() => localStorage.setItem('marlicot.appearance', '{"theme":"solar"}'));
      await page.emulateMedia({ colorScheme: 'light' });
      await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--bg') === '#fdf6e3');
      // The page's own query was made first, so its listener has run by the
      // time one made now hears of the change.
      await page.evaluate(() => {
        const query = window.matchMedia('(prefers-color-scheme: dark)');
        window.__schemeSeen = new Promise((r) => query.addEventListener('change', r, { once: true }));
      });
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.evaluate(() => window.__schemeSeen);
      assert.equal((await rootState(page)).mode, 'light', 'solar fixes the mode');
    } finally {
      await closePage(page);
    }
  });

  test('a theme switch changes only the root\'s inline properties and data-mode', async () => {
    const page = await openPage(env, { context: { colorScheme: 'light' } });
    try {
      const sheet = () => page.evaluate(() => [document.styleSheets.length, document.head.innerHTML]);
      const before = await sheet();
      await emit(page, 'appearance-changed', JSON.stringify({ theme: 'nord' }));
      // The page background fades over 0.2 s.
      await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === 'rgb(46, 52, 64)');
      assert.deepEqual(await rootState(page), { mode: 'dark', bg: '#2e3440', accent: 'rgb(166, 208, 220)', body: 'rgb(46, 52, 64)' });
      await emit(page, 'appearance-changed', JSON.stringify({ theme: 'classic', mode: 'light' }));
      const after = await page.evaluate(() => ['--bg', '--surface', '--surface-2', '--text', '--muted', '--border']
        .map((v) => document.documentElement.style.getPropertyValue(v)));
      assert.deepEqual(after, ['', '', '', '', '', ''], 'back to classic removes the base colours');
      await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === 'rgb(243, 244, 251)');
      assert.deepEqual(await sheet(), before, 'the style sheet is untouched');
    } finally {
      await closePage(page);
    }
  });

  test('the background picture shows in the layer of its scope', async () => {
    const page = await openPage(env);
    try {
      const image = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
      const layer = () => page.evaluate(() => {
        const el = document.querySelector('.app > .bg-layer');
        const cs = getComputedStyle(el);
        return [document.documentElement.dataset.bg, cs.display, cs.opacity, cs.filter];
      });
      await emit(page, 'appearance-changed', JSON.stringify({ bg: { image, scope: 'app', opacity: 2, blur: 40 } }));
      assert.deepEqual(await layer(), ['app', 'block', '0.05', 'blur(20px)']);
      await emit(page, 'appearance-changed', JSON.stringify({ bg: { image, scope: 'chat' } }));
      assert.deepEqual((await layer()).slice(0, 2), ['chat', 'none']);
      await emit(page, 'appearance-changed', JSON.stringify({ bg: { image: null, scope: 'app' } }));
      assert.deepEqual((await layer()).slice(0, 2), ['none', 'none']);
    } finally {
      await closePage(page);
    }
  });
});

describe('downscaleImage', () => {
  const cases = [
    { w: 4000, h: 3000, want: [1280, 960] },
    { w: 3000, h: 4000, want: [960, 1280] },
    { w: 800, h: 600, want: [800, 600], why: 'never enlarged' },
    { w: 1281, h: 3, want: [1280, 3] },
  ];
  let page;
  before(async () => {
    const ctx = await newContext(env);
    page = await ctx.newPage();
    page.ctx = ctx;
    await page.addInitScript(installFakeBridge, {});
    await page.setContent('<!DOCTYPE html><html><body></body></html>');
    await page.addScriptTag({ content: appearanceModule });
  });
  after(async () => { await page?.ctx.close(); });

  for (const c of cases) {
    test(`${c.w} x ${c.h} -> ${c.want.join(' x ')}${c.why ? ` (${c.why})` : ''}`, async () => {
      const got = await page.evaluate(async ([w, h]) => {
        const canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = h;
        canvas.getContext('2d').fillRect(0, 0, w / 2, h / 2);
        const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
        const url = await window.QfAppearance.downscaleImage(new File([blob], 'p.png', { type: 'image/png' }));
        const img = new Image();
        img.src = url;
        await img.decode();
        return [url.slice(0, 23), img.naturalWidth, img.naturalHeight];
      }, [c.w, c.h]);
      assert.deepEqual(got, ['data:image/jpeg;base64,', ...c.want]);
    });
  }

  test('a detailed picture steps its quality down until it fits the shared look', async () => {
    const noise = await page.evaluate(noisePicture, { width: 1280, height: 1280 });
    const got = await page.evaluate(async (png) => {
      const bytes = Uint8Array.from(atob(png.slice(png.indexOf(',') + 1)), (c) => c.charCodeAt(0));
      const blob = new Blob([bytes], { type: 'image/png' });
      const url = await window.QfAppearance.downscaleImage(new File([blob], 'noise.png', { type: 'image/png' }));
      const out = new Image();
      out.src = url;
      await out.decode();
      return { length: url.length, head: url.slice(0, 23), limit: window.QfAppearance.kMaxSharedImageChars, size: [out.naturalWidth, out.naturalHeight] };
    }, noise.png);
    got.atFirstStep = noise.jpegLength;
    assert.ok(got.atFirstStep >= got.limit, `the noise must be too large at 0.78 (${got.atFirstStep})`);
    assert.ok(got.length < got.limit, `fits: ${got.length}`);
    assert.equal(got.limit, 700000);
    assert.equal(got.head, 'data:image/jpeg;base64,');
    assert.ok(got.size[0] > 0 && got.size[0] === got.size[1]);
  });

  test('a file that is no picture rejects', async () => {
    const failed = await page.evaluate(() => window.QfAppearance.downscaleImage(new File(['not an image'], 'x.png')).then(() => false, () => true));
    assert.ok(failed);
  });
});

describe('screenshots for review', () => {
  const shots = [
    { name: 'main-light', context: { colorScheme: 'light' } },
    { name: 'main-dark', context: { colorScheme: 'dark' } },
    { name: 'main-frameless-dark', context: { colorScheme: 'dark', userAgent: WINDOWS_UA } },
  ];
  for (const s of shots) {
    test(s.name, async () => {
      const page = await openPage(env, {
        context: s.context,
        bridge: { responses: { get_update: { result: { version: '1.2.0', current: '0.14.3', notes: { en: 'x' }, size: 1 } } } },
      });
      try {
        await page.locator('.update-banner').waitFor();
        await emit(page, 'notice', 'Files sent: 3');
        await page.locator('.toast').waitFor();
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: `${outputDir()}${s.name}.png`, animations: 'disabled' });
        assert.deepEqual(page.problems, []);
      } finally {
        await closePage(page);
      }
    });
  }
});
