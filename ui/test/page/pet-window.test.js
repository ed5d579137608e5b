// The pet and floor windows in the browser against the fake shell: the pet
// placed on the work area and shown only once placed, kept with its bubble on
// the work area at every edge, its animations stepped by the page, a
// delivery's bubble drawn as text and opening the main window, the editor's changes reaching the pet window through the
// storage event, the care menu's buttons and the ball game, and the floor
// strip with ageing poops that a click cleans.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, closePage, calls, emit, outputDir, pauseClock } from '../support/browser.js';
import { buildPetLab } from '../support/test-pages.js';
import { until } from '../support/until.js';

let env;
before(async () => { env = await startBrowser({ server: { extra: await buildPetLab() } }); });
after(async () => { await env?.close(); });

const kHour = 3_600_000;
const kMonitor = {
  name: 'fake', scaleFactor: 1, position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 },
  workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1040 } },
};
const kWindow = { primaryMonitor: { result: kMonitor }, cursorPosition: { result: { x: 0, y: 0 } } };

/** A hatched pet (36 hours old) with `changes`, its time and today's bonus up to date. */
function tama(changes = {}) {
  const now = Date.now();
  const base = {
    on: true, born: now - 36 * kHour, stats: { hunger: 80, happy: 80, energy: 90, clean: 100, health: 100 }, poops: 0,
    poopList: [], coins: 10, asleep: false, last: now, sincePoop: 0, lastDaily: new Date(now).toISOString().slice(0, 10),
    eventCoinsToday: 0, goodHours: 0, badHours: 0, form: '',
  };
  return { ...base, ...changes, stats: { ...base.stats, ...(changes.stats ?? {}) } };
}

function openPet(storage = {}, extra = {}, init = [], clock = false) {
  return openPage(env, {
    hash: '#pet',
    bridge: { window: kWindow, storage: { 'marlicot.pet.met': '1', ...storage }, ...extra },
    context: { viewport: { width: 400, height: 420 } },
    init,
    clock,
  });
}

// Records the body's background in every frame from the first one after
// start-up until the frame that draws the pet.
function recordBodyFrames() {
  window.__bodyFrames = [];
  document.addEventListener('DOMContentLoaded', () => {
    const frame = () => {
      window.__bodyFrames.push(getComputedStyle(document.body).backgroundColor);
      if (!document.querySelector('.pet-body')) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
}

const ops = (page, op) => page.evaluate((o) => window.__qfTest.opsOf(o), op);
const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);

async function waitForOp(page, op, args) {
  await page.waitForFunction(([o, a]) => window.__qfTest.opsOf(o).some((x) => JSON.stringify(x) === JSON.stringify(a)), [op, args]);
}

describe('pet window', () => {
  test('stands on the bottom right of the work area, transparent around it', async () => {
    const page = await openPet({}, {}, [[recordBodyFrames]]);
    try {
      await page.locator('.pet-body').waitFor();
      // Transparent from the first frame on: never the theme's colour, not
      // even for a fade.
      await page.waitForFunction(() => window.__bodyFrames.length > 0 && document.querySelector('.pet-body'));
      const frames = await page.evaluate(() => window.__bodyFrames);
      assert.deepEqual([...new Set(frames)], ['rgba(0, 0, 0, 0)']);
      await waitForOp(page, 'setPosition', [1685, 722]);
      assert.deepEqual(await ops(page, 'setSize'), [[270, 318]]);
      const look = await page.evaluate(() => ({
        cls: document.documentElement.classList.contains('pet-window'),
        bg: getComputedStyle(document.body).backgroundColor,
        stage: [document.querySelector('.pet-stage').offsetWidth, document.querySelector('.pet-stage').offsetHeight],
      }));
      assert.deepEqual(look, { cls: true, bg: 'rgba(0, 0, 0, 0)', stage: [270, 318] });
      await page.locator('.pet-bubble').waitFor();
      assert.deepEqual(page.problems, []);
    } finally {
      await closePage(page);
    }
  });

  test('a delivery from another device is drawn as text and its bubble opens the main window', async () => {
    const page = await openPet({}, {}, [], true);
    try {
      await page.locator('.pet-body').waitFor();
      await page.waitForFunction(() => window.__qfTest.listenerCount('pet-event') === 1);
      // The clock stands still until the bubble is gone, so its own timer
      // cannot hide it: only the click can.
      await pauseClock(page);
      const name = '<img src=x onerror="window.__pwned=1">';
      const text = '<b>lunch?</b>';
      await emit(page, 'pet-event', { kind: 'message', name, text });
      const bubble = page.locator('.pet-bubble.clickable');
      await bubble.waitFor();
      assert.equal(await bubble.textContent(), `${name}: ${text}`);
      assert.equal(await page.locator('.pet-bubble img, .pet-bubble b').count(), 0);
      await bubble.click();
      assert.equal((await calls(page, 'show_main')).length, 1);
      await page.locator('.pet-bubble').waitFor({ state: 'detached' });
      await page.clock.resume();
      await emit(page, 'pet-event', { kind: 'clip', name: 'Ann', text: 'copied' });
      await page.locator('.pet-bubble:not(.clickable)').click();
      assert.equal((await calls(page, 'show_main')).length, 1, 'a clip bubble does not open the main window');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    } finally {
      await closePage(page);
    }
  });

  test('the editor\'s changes reach the pet window at once through the storage event', async () => {
    const petPage = await openPet();
    const editor = await openPage(env, { path: '/pet-lab.html', hash: '#editor', bridge: { fresh: false } });
    try {
      await petPage.locator('.pet-body').waitFor();
      await editor.locator('.pet-editor').waitFor();
      await editor.locator('.segmented button[data-value="xl"]').click();
      await waitForOp(petPage, 'setSize', [342, 408]);
      assert.equal((await stored(editor, 'marlicot.pet')).size, 'xl');

      const name = editor.locator('input.pet-name');
      await name.fill('');
      await name.pressSequentially('abcdefghijklmnopqrstuvwxy');
      assert.equal(await name.inputValue(), 'abcdefghijklmnopqrstuvwx');
      assert.equal(await editor.locator('.pet-preview-name').textContent(), 'abcdefghijklmnopqrstuvwx');

      await editor.locator('[data-body="custom"]').click();
      assert.deepEqual((await stored(editor, 'marlicot.pet')).look.body, ['#7c5cff', '#00c2a8']);
      assert.equal(await editor.locator('.custom-row input[type="color"]').count(), 2);
      await editor.locator('[data-body="mint"]').click();
      assert.equal(await editor.locator('.custom-row').count(), 0, 'a preset hides the pickers');

      await editor.locator('[data-species="robot"]').click();
      await editor.locator('[data-accessory="crown"]').click();
      const look = (await stored(editor, 'marlicot.pet')).look;
      assert.deepEqual([look.species, look.accessory, look.body], ['robot', 'crown', ['#06d6a0', '#118ab2']]);
      assert.deepEqual([...petPage.problems, ...editor.problems], []);
    } finally {
      await closePage(editor);
      await closePage(petPage);
    }
  });
});

describe('pet window on the screen', () => {
  test('nothing shows until the window has been sent to its place', async () => {
    const page = await openPet({}, { window: { ...kWindow, setPosition: { pending: true } } });
    try {
      await page.waitForFunction(() => window.__qfTest.opsOf('setPosition').length === 1);
      assert.deepEqual(await ops(page, 'setPosition'), [[1685, 722]]);
      assert.equal(await page.locator('.pet-body, .pet-bubble').count(), 0, 'the window stands where the desktop put it');
      await page.evaluate(() => window.__qfTest.settleWindow('setPosition'));
      await page.locator('.pet-body').waitFor();
      await page.locator('.pet-bubble').waitFor();
    } finally {
      await closePage(page);
    }
  });

  // The pet is dragged into each corner of the work area and says a long
  // text there: its drawing and its bubble, placed on the screen by the
  // window's last position (physical pixels) and the page's boxes (logical
  // pixels times the scale), stay inside the work area.
  const kLong = 'A notice long enough to fill the bubble: '.repeat(4);
  const configs = [
    { why: 'size m, scale 1', size: 'm', scale: 1, work: { x: 0, y: 0, w: 1920, h: 1040 } },
    { why: 'size xl, scale 2, work area with a panel on the left and top', size: 'xl', scale: 2, work: { x: 120, y: 60, w: 3000, h: 1900 } },
  ];
  const corners = [
    { name: 'top left', to: [-9000, -9000] },
    { name: 'top right', to: [9000, -9000] },
    { name: 'bottom left', to: [-9000, 9000] },
    { name: 'bottom right', to: [9000, 9000] },
  ];
  for (const c of configs) {
    test(`the pet and its bubble stay on the work area at every edge: ${c.why}`, async () => {
      const { x, y, w, h } = c.work;
      const monitor = {
        name: 'fake', scaleFactor: c.scale, position: { x: 0, y: 0 }, size: { width: x + w, height: y + h + 40 },
        workArea: { position: { x, y }, size: { width: w, height: h } },
      };
      const page = await openPet({ 'marlicot.pet': JSON.stringify({ size: c.size }) }, { window: { ...kWindow, primaryMonitor: { result: monitor } } });
      try {
        await page.locator('.pet-body').waitFor();
        await page.waitForFunction(() => window.__qfTest.listenerCount('pet-event') === 1);
        const outside = [];
        for (const corner of corners) {
          const before = (await ops(page, 'setPosition')).length;
          await page.evaluate(([tx, ty]) => {
            const body = document.querySelector('.pet-body');
            const fire = (type, sx, sy) => body.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, pointerId: 1, screenX: sx, screenY: sy }));
            fire('pointerdown', 500, 500);
            fire('pointermove', tx, ty);
            fire('pointerup', tx, ty);
          }, corner.to);
          await page.waitForFunction((n) => window.__qfTest.opsOf('setPosition').length > n, before);
          await emit(page, 'pet-event', { kind: 'notice', name: '', text: kLong });
          await page.waitForFunction((t) => document.querySelector('.pet-bubble')?.textContent.trim().endsWith(t), kLong.trim());
          const seen = await page.evaluate((s) => {
            const [wx, wy] = window.__qfTest.opsOf('setPosition').at(-1);
            const onScreen = (el) => {
              const r = el.getBoundingClientRect();
              return { left: wx + r.left * s, top: wy + r.top * s, right: wx + r.right * s, bottom: wy + r.bottom * s };
            };
            return { body: onScreen(document.querySelector('.pet-body')), bubble: onScreen(document.querySelector('.pet-bubble')) };
          }, c.scale);
          for (const [part, r] of Object.entries(seen)) {
            if (r.left < x - 0.5 || r.top < y - 0.5 || r.right > x + w + 0.5 || r.bottom > y + h + 0.5) {
              outside.push(`${corner.name}: the ${part} at ${JSON.stringify(r)}`);
            }
          }
        }
        assert.deepEqual(outside, []);
        assert.deepEqual(page.problems, []);
      } finally {
        await closePage(page);
      }
    });
  }

  test('its animations are held by the sheet and moved on a few times a second by the page', async () => {
    const page = await openPet();
    try {
      await page.locator('.pet-body').waitFor();
      const sample = () => page.evaluate(() => document.body.getAnimations({ subtree: true })
        .filter((a) => a instanceof CSSAnimation).map((a) => ({
          name: a.animationName, state: a.playState, time: a.currentTime,
          endless: a.effect.getComputedTiming().iterations === Infinity,
        })));
      const first = await sample();
      assert.ok(first.length > 0, 'the pet breathes, blinks and waves');
      assert.deepEqual(first.filter((a) => a.state !== 'paused'), [], 'none runs at the browser\'s own frame rate');
      // One that never ends (breathing, blinking): a one-off such as the
      // bubble's entrance may be over before it is sampled again.
      const endless = first.filter((a) => a.endless);
      assert.ok(endless.length > 0, 'the pet breathes');
      const name = endless.find((a) => a.time > 0)?.name ?? endless[0].name;
      const later = await until(`${name} moved on`, async () => {
        const now = (await sample()).find((a) => a.name === name);
        return now && now.time > first.find((a) => a.name === name).time && now;
      });
      assert.equal(later.state, 'paused');
    } finally {
      await closePage(page);
    }
  });
});

describe('care menu', () => {
  const buttons = (page) => page.locator('.tama-menu .tama-actions button').evaluateAll((list) => list.map((b) => [b.textContent, b.disabled]));

  test('which buttons are disabled', async () => {
    const cases = [
      { why: 'a well pet', tama: {}, want: [['🍎', false], ['🎾', false], ['🛁', false], ['💤', false], ['💊', true]] },
      // Its clock a minute ahead, so the care loop does not put the tired pet to bed first.
      { why: 'tired and ill', tama: { last: Date.now() + 60_000, stats: { energy: 9, health: 85 } }, want: [['🍎', false], ['🎾', true], ['🛁', false], ['💤', false], ['💊', false]] },
      { why: 'asleep', tama: { asleep: true, stats: { health: 50 } }, want: [['🍎', true], ['🎾', true], ['🛁', true], ['☀️', false], ['💊', false]] },
    ];
    for (const c of cases) {
      const page = await openPet({ 'marlicot.tama': JSON.stringify(tama(c.tama)) });
      try {
        await page.locator('.pet-body').click();
        await page.locator('.tama-menu[data-view="main"]').waitFor();
        assert.deepEqual(await buttons(page), c.want, c.why);
        assert.equal(await page.locator('.pet-bubble').count(), 0, `${c.why}: no bubble while the menu is open`);
        await page.locator('.tama-menu .icon-btn').click();
        await page.locator('.tama-menu').waitFor({ state: 'detached' });
      } finally {
        await closePage(page);
      }
    }
  });

  test('the ball caught five times pays two coins', async () => {
    const page = await openPet({ 'marlicot.tama': JSON.stringify(tama()) });
    try {
      await page.locator('.pet-body').click();
      await page.locator('.tama-menu button[title="Play"]').click();
      await page.locator('[data-game="ball"]').click();
      const ball = page.locator('.tama-ball');
      await ball.waitFor();
      for (let i = 1; i <= 5; i++) {
        if (i < 5) assert.equal(await ball.getAttribute('title'), `${i - 1}/5`);
        await ball.dispatchEvent('pointerdown');
      }
      await ball.waitFor({ state: 'detached' });
      assert.equal(await page.locator('.pet-bubble').textContent(), 'Yay, caught it! +2 🪙');
      assert.equal((await stored(page, 'marlicot.tama')).coins, 12);
    } finally {
      await closePage(page);
    }
  });
});

describe('floor window', () => {
  function openFloor(storage) {
    return openPage(env, {
      hash: '#floor',
      bridge: { window: kWindow, storage },
      context: { viewport: { width: 1920, height: 90 } },
    });
  }

  test('spans the work area, ages its poops and cleans one on a click', async () => {
    const now = Date.now();
    const poopList = [{ x: 0.2, at: now - 30 * 60_000 }, { x: 0.5, at: now - 2 * kHour }, { x: 0.8, at: now - 4 * kHour }];
    const page = await openFloor({ 'marlicot.tama': JSON.stringify(tama({ poopList, poops: 3 })) });
    try {
      await page.locator('.floor-poop').first().waitFor();
      await waitForOp(page, 'setPosition', [0, 950]);
      assert.deepEqual(await ops(page, 'setSize'), [[1920, 90]]);
      const drawn = await page.locator('.floor-poop').evaluateAll((list) => list.map((p) => ({
        left: Math.round(p.getBoundingClientRect().left),
        flies: p.querySelectorAll('.fly').length,
        stink: p.querySelectorAll('.stink span').length,
      })));
      assert.deepEqual(drawn, [
        { left: 384 - 16, flies: 0, stink: 0 },
        { left: 960 - 16, flies: 2, stink: 0 },
        { left: 1536 - 16, flies: 3, stink: 3 },
      ]);
      if (process.env.QF_REVIEW_SHOTS) await page.screenshot({ path: `${outputDir()}floor.png` });
      await page.locator('.floor-poop').nth(1).click();
      await page.waitForFunction(() => JSON.parse(localStorage.getItem('marlicot.tama')).poopList.length === 2);
      assert.deepEqual((await stored(page, 'marlicot.tama')).poopList.map((p) => p.x), [0.2, 0.8]);
      assert.equal(await page.locator('.floor-poop').count(), 2);
      assert.deepEqual(page.problems, []);
    } finally {
      await closePage(page);
    }
  });

  test('with the game off the strip is empty', async () => {
    const page = await openFloor({ 'marlicot.tama': JSON.stringify(tama({ on: false, poopList: [{ x: 0.5, at: Date.now() }], poops: 1 })) });
    try {
      await page.locator('.floor-empty').waitFor({ state: 'attached' });
      await waitForOp(page, 'setSize', [1920, 90]);
      assert.equal(await page.locator('.floor-poop').count(), 0);
    } finally {
      await closePage(page);
    }
  });
});
