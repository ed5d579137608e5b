// The pet in the browser, on the test-only pet page (test/pet-lab/): the
// gallery of every figure in light and dark (screenshots for review with
// QF_REVIEW_SHOTS=1), what the style sheet does to the drawings (pivots,
// placements, mirroring, hiding, theme colours, reduced motion), the colour
// emoji, the care panel on a fake clock, and two pages that see each other's
// care changes.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, closePage, outputDir } from '../support/browser.js';
import { buildPetLab } from '../support/test-pages.js';

let env;
before(async () => { env = await startBrowser({ server: { extra: await buildPetLab() } }); });
after(async () => { await env?.close(); });

const kWide = { width: 1500, height: 900 };

// Some 1,400 animated drawings: a machine busy with builds takes its time
// to lay them out, so the gallery's waits bound only failure, generously.
const kGalleryWaitMs = 180_000;

// Drawing the gallery's sections to files takes minutes of software
// rendering on a small machine and checks nothing the counts and boxes do not:
// the screenshots are drawn for review only when QF_REVIEW_SHOTS is set.
const kReviewShots = Boolean(process.env.QF_REVIEW_SHOTS);

// The gallery's drawings stand still from their first frame: its 1,400
// running animations kept two cores busy for as long as the page was open,
// slowing every test that ran beside it. A test that measures shapes sets
// the moment it measures (freezeAt).
function holdAnimations() {
  document.addEventListener('DOMContentLoaded', () => {
    const style = document.createElement('style');
    style.textContent = '*, *::before, *::after { animation-play-state: paused !important; }';
    document.head.append(style);
  });
}

async function openGallery(context = {}) {
  const page = await openPage(env, {
    path: '/pet-lab.html', hash: '#gallery', context: { viewport: kWide, ...context }, init: [[holdAnimations]],
  });
  page.setDefaultTimeout(kGalleryWaitMs);
  await page.locator('[data-shot="stats"]').waitFor();
  return page;
}

/** Stops every animation of the page at `ms` into it, so shapes hold still to be measured or shot. */
const freezeAt = (page, ms) => page.evaluate((t) => document.getAnimations().forEach((a) => { a.pause(); a.currentTime = t; }), ms);

/**
 * The centre of the first element matching `part` inside the figure of
 * gallery cell `cell`, in the drawing's view-box units (120 × 184 from y -44).
 */
function centre(page, cell, part) {
  return page.evaluate(([cellSel, partSel]) => {
    const svg = document.querySelector(cellSel).querySelector('svg');
    const el = svg.querySelector(partSel);
    const s = svg.getBoundingClientRect();
    const r = el.getBoundingClientRect();
    const x = ((r.left + r.width / 2 - s.left) * 120) / s.width;
    const y = ((r.top + r.height / 2 - s.top) * 184) / s.height - 44;
    return [Math.round(x * 10) / 10, Math.round(y * 10) / 10];
  }, [cell, part]);
}

const cell = (section, row, label) => `[data-shot="${section}"] ${row} figure[data-label="${label}"]`;

describe('gallery', () => {
  for (const scheme of ['light', 'dark']) {
    test(`every figure in ${scheme}`, async () => {
      const page = await openGallery({ colorScheme: scheme });
      try {
        const counts = await page.evaluate(() => {
          const n = (sel) => document.querySelectorAll(sel).length;
          return {
            poses: n('[data-shot^="poses-"] svg.pet-svg'),
            small: n('[data-shot="small"] svg.pet-svg'),
            accessories: n('[data-shot="accessories"] svg.pet-svg'),
            eggs: n('svg.pet-egg'),
          };
        });
        assert.deepEqual(counts, { poses: 13 * 11 * 4, small: 13 * 11 * 4, accessories: 13 * 8, eggs: 4 });
        // Every figure draws something of its size, near its place: a part
        // turned about the wrong point would be flung far out of the box.
        await freezeAt(page, 700);
        const odd = await page.evaluate(() => [...document.querySelectorAll('svg.pet-svg:not(.pet-egg) .pet-jump')]
          .map((g) => g.getBBox())
          .filter((b) => !(b.width > 25 && b.height > 40 && b.x >= -30 && b.x + b.width <= 150 && b.y >= -60 && b.y + b.height <= 160)).length);
        assert.equal(odd, 0);
        assert.equal(await page.evaluate(() => document.documentElement.dataset.mode), scheme);
        if (kReviewShots) {
          await page.evaluate(() => document.fonts.ready);
          for (const shot of ['poses-classic', 'poses-blob', 'poses-real', 'props', 'accessories', 'colours', 'growth', 'small', 'stats']) {
            await page.locator(`[data-shot="${shot}"]`).screenshot({ path: `${outputDir()}pet-${shot}-${scheme}.png` });
          }
        }
        assert.deepEqual(page.problems, []);
      } finally {
        await closePage(page);
      }
    });
  }

  test('the pet\'s emoji are drawn as colour glyphs', async () => {
    const page = await openGallery();
    try {
      await page.evaluate(() => document.fonts.ready);
      // Each emoji as the page shows it: the stat icons and coins in their
      // own elements, the others in body text. Drawn with the element's fonts,
      // a colour glyph has coloured pixels; a plain glyph or a box has none.
      const grey = await page.evaluate(() => {
        const canvas = document.createElement('canvas');
        canvas.width = 48;
        canvas.height = 48;
        const ctx = canvas.getContext('2d', { willReadFrequently: true });
        const shown = [
          ...[...document.querySelectorAll('[data-shot="stats"] .tama-bar > span')].map((el) => [el.textContent, el]),
          ...[...document.querySelectorAll('[data-shot="stats"] .tama-coins')].map((el) => [el.textContent.split(' ')[0], el]),
          ...[...document.querySelectorAll('[data-emoji]')].map((el) => [el.dataset.emoji, el]),
        ];
        return shown.filter(([emoji, el]) => {
          ctx.font = `36px ${getComputedStyle(el).fontFamily}`;
          ctx.textBaseline = 'top';
          ctx.clearRect(0, 0, 48, 48);
          ctx.fillStyle = '#000';
          ctx.fillText(emoji, 4, 4);
          const px = ctx.getImageData(0, 0, 48, 48).data;
          let coloured = 0;
          for (let i = 0; i < px.length; i += 4) {
            if (px[i + 3] > 200 && Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 40) coloured++;
          }
          return coloured < 20;
        }).map(([emoji]) => emoji);
      });
      assert.deepEqual(grey, [], 'emoji without a colour glyph');
    } finally {
      await closePage(page);
    }
  });
});

describe('what the style sheet does to the drawings', () => {
  let page;
  before(async () => {
    page = await openGallery();
    await freezeAt(page, 0);
  });
  after(async () => { await closePage(page); });

  test('animated parts turn about their own box; placed parts keep the view box', async () => {
    const boxes = await page.evaluate(() => {
      const animated = ['pet-bob', 'pet-eye', 'pet-tail', 'pet-arm', 'pet-head', 'pet-leg', 'pet-ear-l', 'pet-ear-r', 'pet-egg-body',
        'growth-sparkle', 'pet-flap', 'q-tail', 'q-leg', 'q-legs', 'q-head', 'q-body', 'q-eye', 'q-ears', 'pet-jump'];
      const wrong = [];
      for (const c of animated) {
        const els = document.querySelectorAll(`.pet-svg .${c}`);
        if (els.length === 0) wrong.push(`${c}: none drawn`);
        for (const el of els) if (getComputedStyle(el).transformBox !== 'fill-box') { wrong.push(`${c}: ${getComputedStyle(el).transformBox}`); break; }
      }
      for (const el of document.querySelectorAll('.pet-svg [transform], .q-hat *')) {
        if (getComputedStyle(el).transformBox !== 'view-box') { wrong.push(`placed ${el.tagName}: ${getComputedStyle(el).transformBox}`); break; }
      }
      return wrong;
    });
    assert.deepEqual(boxes, []);
  });

  // Where a shape lands, in view-box units, against where its coordinates put it.
  const places = [
    { why: 'the bow turned about (86, 22) on the classic head', cell: cell('accessories', '[data-species="cat"]', 'bow'), part: 'circle[fill="#e0407f"]', want: [86, 22] },
    { why: 'the floppy ear turned about (30, 66)', cell: cell('accessories', '[data-species="floppy"]', 'none'), part: '.pet-ear-l', want: [20.7, 90.6] },
    { why: 'the bunny ear turned about its centre', cell: cell('accessories', '[data-species="bunny"]', 'none'), part: 'ellipse[rx="9"]', want: [40, 4] },
    { why: 'the small party hat on the cat\'s head point', cell: cell('accessories', '[data-species="blackcat"]', 'hat'), part: '.q-hat circle', want: [88, 57] },
    { why: 'the hat on the fluff moved down by its top offset', cell: cell('accessories', '[data-species="fluff"]', 'hat'), part: 'circle[r="5"]', want: [60, 25] },
    { why: 'an arm held up turns about its shoulder', cell: cell('poses-classic', '[data-species="cat"][data-mood="normal"]', 'carry'), part: '.pet-arm-l', want: [26.3, 72.6] },
    { why: 'the camera flash over the head', cell: cell('props', '[data-species="cat"]', 'camera 1'), part: '.pet-flash', want: [76, -25] },
    { why: 'the camera flash mirrored', cell: cell('props', '[data-species="cat"]', 'camera -1'), part: '.pet-flash', want: [44, -25] },
    { why: 'the last sleep letter mirrored', cell: cell('props', '[data-species="cat"]', 'sleep −1'), part: '.pet-zzz text:nth-child(3)', want: [120 - 110 - 5.5, -16], tolerance: 4 },
  ];
  for (const c of places) {
    test(c.why, async () => {
      const [x, y] = await centre(page, c.cell, c.part);
      const tol = c.tolerance ?? 1;
      assert.ok(Math.abs(x - c.want[0]) <= tol && Math.abs(y - c.want[1]) <= tol, `at (${x}, ${y}), want (${c.want.join(', ')})`);
    });
  }

  test('the spitz keeps its tongue in while asleep', async () => {
    const display = (label) => page.evaluate((sel) => getComputedStyle(document.querySelector(sel).querySelector('.q-tongue')).display,
      cell('poses-real', '[data-species="spitz"][data-mood="happy"]', label));
    assert.equal(await display('idle'), 'inline');
    assert.equal(await display('sleep'), 'none');
  });

  test('the classic face smiles while waving; a blob keeps its own mouth', async () => {
    const d = (species, pose) => page.evaluate((sel) => getComputedStyle(document.querySelector(sel).querySelector('.pet-mouth')).d,
      cell('poses-' + (species === 'cat' ? 'classic' : 'blob'), `[data-species="${species}"][data-mood="sad"]`, pose));
    // The engine gives the path in absolute commands.
    assert.equal(await d('cat', 'wave'), 'path("M 53 62 Q 60 69 67 62")', 'M53 62 q7 7 14 0');
    assert.equal(await d('cat', 'idle'), 'path("M 55 67 Q 60 63 65 67")', 'M55 67 q5 -4 10 0');
    assert.equal(await d('drop', 'wave'), 'path("M 54 118 Q 60 113 66 118")', 'M54 118 q6 -5 12 0');
  });

  test('a theme accent change recolours the theme-coloured figures and the egg at once', async () => {
    const colours = () => page.evaluate(() => {
      const figure = document.querySelector('[data-shot="accessories"] [data-species="cat"] svg');
      const stop = figure.querySelector('linearGradient stop');
      const spot = document.querySelector('svg.pet-egg circle');
      return [getComputedStyle(stop).stopColor, getComputedStyle(spot).fill];
    });
    assert.deepEqual(await colours(), ['rgb(108, 92, 255)', 'rgb(108, 92, 255)']);
    await page.evaluate(() => window.QfLab.applyAppearance({ accent: 'mint' }));
    assert.deepEqual(await colours(), ['rgb(6, 214, 160)', 'rgb(6, 214, 160)']);
    await page.evaluate(() => window.QfLab.applyAppearance({}));
  });

  test('reduced motion stops every animation inside the drawings', async () => {
    const durations = () => page.evaluate(() => {
      const seen = new Set();
      for (const el of document.querySelectorAll('[data-shot="poses-real"] .pet-svg *, [data-shot="poses-classic"] .pet-svg *, .pet-egg *, .growth-sparkles *')) {
        const cs = getComputedStyle(el);
        if (cs.animationName !== 'none') seen.add(cs.animationDuration);
      }
      return [...seen];
    });
    const moving = await durations();
    assert.ok(moving.some((d) => d !== '0s'), 'animated without the request');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    try {
      assert.deepEqual(await durations(), ['0s']);
    } finally {
      await page.emulateMedia({ reducedMotion: 'no-preference' });
    }
  });
});

describe('care panel', () => {
  const kNow = Date.parse('2026-03-02T10:00:00Z');
  const H = 3_600_000;

  async function openCare(stored) {
    const page = await openPage(env, {
      path: '/pet-lab.html', hash: '#care', clock: true, bridge: stored ? { storage: { 'marlicot.tama': JSON.stringify(stored) } } : {},
    });
    await page.locator('.tama-panel').waitFor();
    return page;
  }
  const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('marlicot.tama')));
  const headText = (page) => page.locator('.tama-head').innerText().then((t) => t.replace(/\s+/g, ' ').trim());

  test('switched on: an egg, then a baby that grows in 24 h; switched off: no time passes', async () => {
    const page = await openCare();
    try {
      assert.equal(await page.locator('.tama-card').count(), 0, 'off: no card');
      assert.equal(await stored(page), null, 'nothing stored until switched');
      await page.locator('.tama-panel .switch').click();
      await page.locator('.tama-card').waitFor();
      const on = await stored(page);
      assert.equal(on.on, true);
      const pageNow = await page.evaluate(() => Date.now());
      assert.ok(on.last >= kNow && on.last <= pageNow, 'last is now');
      assert.equal(await headText(page), 'Egg · 0 days 🪙 10');

      await page.clock.runFor(10 * 60_000);
      await page.waitForFunction(() => document.querySelector('.tama-head').innerText.includes('Baby'));
      assert.equal(await headText(page), 'Baby · 0 days · grows in 24 h 🪙 10');
      const titles = await page.locator('.tama-bar').evaluateAll((bars) => bars.map((b) => b.title));
      assert.deepEqual(titles, ['Fullness: 80%', 'Mood: 80%', 'Energy: 90%', 'Cleanliness: 100%', 'Health: 100%']);

      await page.clock.runFor(H);
      const before = await stored(page);
      await page.locator('.tama-panel .switch').click();
      await page.locator('.tama-card').waitFor({ state: 'detached' });
      const off = await stored(page);
      assert.equal(off.on, false);
      assert.equal(off.born, before.born, 'the pet keeps its age');
      assert.ok(off.last > before.last, 'no time passes for the pet while off');
      assert.deepEqual(page.problems, []);
    } finally {
      await closePage(page);
    }
  });

  test('a grown-up shows its form and no next growth', async () => {
    const page = await openCare({ on: true, born: kNow - 200 * H, last: kNow, form: 'star', coins: 3 });
    try {
      assert.equal(await headText(page), 'Grown-up · ⭐ Starry · 8 days 🪙 3');
    } finally {
      await closePage(page);
    }
  });

  test('the bars: width and status colour by the rounded value', async () => {
    const page = await openCare({ on: true, born: kNow - 30 * H, last: kNow, stats: { hunger: 60.6, happy: 60.4, energy: 30.6, clean: 30.4, health: 0 } });
    try {
      const bars = await page.locator('.tama-bar').evaluateAll((els) => els.map((b) => {
        const fill = b.querySelector('.track > .fill');
        return [b.title, fill.style.width, getComputedStyle(fill).backgroundColor];
      }));
      const ok = 'rgb(22, 179, 123)';
      const warn = 'rgb(242, 154, 31)';
      const error = 'rgb(238, 69, 98)';
      assert.deepEqual(bars, [
        ['Fullness: 61%', '61%', ok], ['Mood: 60%', '60%', warn], ['Energy: 31%', '31%', warn], ['Cleanliness: 30%', '30%', error], ['Health: 0%', '0%', error],
      ]);
    } finally {
      await closePage(page);
    }
  });

  test('start over asks first: No keeps the pet, Yes lays a new egg that is on', async () => {
    const page = await openCare({ on: true, born: kNow - 100 * H, last: kNow, coins: 25, stats: { hunger: 3 } });
    try {
      await page.locator('.tama-restart').click();
      assert.equal(await page.locator('.tama-confirm .muted').innerText(), 'Sure? Your pet will start again from an egg.');
      await page.locator('.tama-confirm button', { hasText: 'No' }).click();
      await page.locator('.tama-restart').waitFor();
      assert.equal((await stored(page)).coins, 25, 'No changes nothing');
      await page.locator('.tama-restart').click();
      await page.locator('.tama-confirm button', { hasText: 'Yes' }).click();
      await page.locator('.tama-restart').waitFor();
      const egg = await stored(page);
      assert.equal(egg.on, true);
      assert.equal(egg.coins, 10);
      assert.equal(egg.stats.hunger, 80);
      assert.ok(egg.born >= kNow, 'born now');
      assert.equal(await headText(page), 'Egg · 0 days 🪙 10');
    } finally {
      await closePage(page);
    }
  });
});

describe('two windows of one origin', () => {
  test('the care panel and a pet window page see each other\'s care changes', async () => {
    const care = await openPage(env, { path: '/pet-lab.html', hash: '#care' });
    const pet = await openPage(env, { path: '/pet-lab.html', hash: '#watch' });
    try {
      await care.locator('.tama-panel').waitFor();
      await pet.locator('.watch').waitFor();
      await care.locator('.tama-panel .switch').click();
      await pet.waitForFunction(() => document.querySelector('.watch').dataset.on === 'true');

      // The pet window stores a care step: the panel shows it.
      await pet.evaluate(() => {
        const { loadTama, saveTama } = window.QfPet;
        const s = loadTama();
        saveTama({ ...s, coins: 42, stats: { ...s.stats, hunger: 20 } });
      });
      await care.waitForFunction(() => document.querySelector('.tama-coins')?.textContent === '🪙 42');
      assert.equal(await care.locator('.tama-bar').first().getAttribute('title'), 'Fullness: 20%');

      // The panel starts over: the pet window's copy follows.
      await care.locator('.tama-restart').click();
      await care.locator('.tama-confirm button', { hasText: 'Yes' }).click();
      await pet.waitForFunction(() => document.querySelector('.watch .tama-coins').textContent === '🪙 10');
      assert.equal(await pet.locator('.tama-bar').first().getAttribute('title'), 'Fullness: 80%');
      assert.deepEqual([...care.problems, ...pet.problems], []);
    } finally {
      await closePage(pet);
      await closePage(care);
    }
  });
});
