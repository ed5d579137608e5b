// The pet window's behaviour on a fake clock, a fake shell and a scripted
// random source: layout, placement, greeting, motion, sleep, the cursor and
// click-through loop, dragging, size changes, the home reset, "pet-event",
// the bubble and the break reminders.
import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { petLayout, petBounds, bubbleInsets, petHit } from '../../src/pet/petLayout.js';
import { kSleepAfterMs } from '../../src/pet/petEngine.js';
import { KEYS } from '../../src/bridge/storage.js';
import { newTama } from '../../src/pet/tama.js';
import { bootPet as boot, en, monitor, removeStorage } from '../support/pet-fakes.js';

afterEach(() => removeStorage());

const kStart = Date.UTC(2026, 2, 2, 10, 0, 0);

/** A hatched pet (a day and a half old), its time up to date and today's bonus paid. */
const hatched = () => ({ ...newTama(true, kStart - 36 * 3_600_000), last: kStart, lastDaily: '2026-03-02' });

describe('layout', () => {
  test('sizes, bubble heights and pet rectangles', () => {
    const cases = [
      { size: 's', W: 260, H: 273, bubbleBottom: 123, pet: [95, 161, 70, 112] },
      { size: 'm', W: 270, H: 318, bubbleBottom: 168, pet: [85, 158, 100, 160] },
      { size: 'l', W: 306, H: 363, bubbleBottom: 213, pet: [88, 155, 130, 208] },
      { size: 'xl', W: 342, H: 408, bubbleBottom: 258, pet: [91, 152, 160, 256] },
    ];
    for (const c of cases) {
      const l = petLayout(c.size);
      const round = (v) => Math.round(v * 1000) / 1000;
      assert.deepEqual(
        { W: l.W, H: l.H, bubbleBottom: l.bubbleBottom, pet: [l.pet.x, l.pet.y, l.pet.w, l.pet.h].map(round), bubble: l.bubble },
        { W: c.W, H: c.H, bubbleBottom: c.bubbleBottom, pet: c.pet, bubble: { x: 6, y: 0, w: c.W - 12, h: 150 } },
        c.size,
      );
    }
  });

  test("bounds let the window hang past the edges but keep the pet's drawing and the window bottom on the work area", () => {
    // The drawing's box, 120·k wide, starts 75 logical pixels into a window of size m.
    const l = petLayout('m');
    assert.deepEqual(petBounds({ x: 100, y: 0, w: 1920, h: 1040 }, 2, l), { minX: 100 - 150, maxX: 100 + 1920 - 390, minY: 0, maxY: 1040 - 636 });
  });

  test('bubble insets round up to multiples of 4 logical pixels', () => {
    const work = { x: 0, y: 0, w: 1000, h: 800 };
    const cases = [
      { x: 100, want: { l: 0, r: 0 }, why: 'inside' },
      { x: -1, want: { l: 4, r: 0 }, why: 'one pixel past the left edge' },
      { x: -9, want: { l: 12, r: 0 }, why: 'nine past the left' },
      { x: 1000 - 270 + 5, want: { l: 0, r: 8 }, why: 'five past the right' },
    ];
    for (const c of cases) assert.deepEqual(bubbleInsets(c.x, work, 1, 270), c.want, c.why);
    assert.deepEqual(bubbleInsets(-6, work, 2, 270), { l: 4, r: 0 }, 'physical pixels are halved at scale 2');
  });

  test('hit test: pet rectangle edges, the bubble narrowed by the insets, the ball takes the whole window', () => {
    const layout = petLayout('m');
    const none = { l: 0, r: 0 };
    const cases = [
      { why: 'pet top-left corner', px: 85, py: 158, want: true },
      { why: 'pet bottom-right corner', px: 185, py: 318, want: true },
      { why: 'just left of the pet', px: 84.5, py: 200, want: false },
      { why: 'bubble area without a bubble', px: 100, py: 50, want: false },
      { why: 'bubble area with a bubble', px: 100, py: 50, bubbleShown: true, want: true },
      { why: 'bubble edge at 150', px: 100, py: 150, bubbleShown: true, want: true },
      { why: 'left of the narrowed bubble', px: 10, py: 50, bubbleShown: true, insets: { l: 8, r: 0 }, want: false },
      { why: 'inside the narrowed bubble', px: 14, py: 50, bubbleShown: true, insets: { l: 8, r: 0 }, want: true },
      { why: 'empty corner', px: 2, py: 300, want: false },
      { why: 'empty corner during a ball game', px: 2, py: 300, ball: true, want: true },
      { why: 'empty corner during a drag', px: 2, py: 300, dragging: true, want: true },
    ];
    for (const c of cases) {
      assert.equal(petHit({ layout, insets: c.insets ?? none, bubbleShown: false, ball: false, dragging: false, ...c }), c.want, c.why);
    }
  });
});

describe('start-up', () => {
  test('greeting by the local hour, for the default 7 s', async () => {
    const cases = [
      { at: '04:59', key: 'petNight' },
      { at: '05:00', key: 'petMorning' },
      { at: '12:00', key: 'petAfternoon' },
      { at: '22:59', key: 'petEvening' },
      { at: '23:00', key: 'petNight' },
    ];
    for (const c of cases) {
      const [h, m] = c.at.split(':').map(Number);
      const { s, clock, engine } = await boot({ start: Date.UTC(2026, 2, 2, h, m, 0) });
      assert.equal(s.bubble?.text, en(c.key), c.at);
      assert.equal(s.pose, 'wave', c.at);
      await clock.advance(6999);
      assert.notEqual(s.bubble, null, `${c.at}: still shown before 7 s`);
      await clock.advance(1);
      assert.equal(s.bubble, null, `${c.at}: gone at 7 s`);
      engine.stop();
    }
  });

  test('the first start says hello with the name or the default name for 8 s and stores the met flag', async () => {
    const cases = [
      { why: 'no name', settings: {}, name: 'Tobik' },
      { why: 'a name', settings: { name: 'Mia' }, name: 'Mia' },
    ];
    for (const c of cases) {
      const { s, clock, map, engine } = await boot({ firstStart: true, storage: { [KEYS.pet]: JSON.stringify(c.settings) } });
      assert.equal(s.bubble.text, en('petHello', { pet: c.name }), c.why);
      assert.equal(map.get(KEYS.petMet), '1', c.why);
      await clock.advance(7999);
      assert.notEqual(s.bubble, null, c.why);
      await clock.advance(1);
      assert.equal(s.bubble, null, c.why);
      engine.stop();
    }
  });

  test('unreadable storage counts as met: a greeting, not the hello', async () => {
    const { s, engine } = await boot({ broken: true, start: Date.UTC(2026, 2, 2, 9) });
    assert.equal(s.bubble.text, en('petMorning'));
    engine.stop();
  });

  test('placement: bottom right without a home, the home when it fits, bottom right when it does not (key kept)', async () => {
    const cases = [
      { why: 'no home', home: null, scale: 1, want: [1920 - 195 - 40, 1040 - 318] },
      { why: 'no home at scale 2', home: null, scale: 2, want: [1920 - 390 - 80, 1040 - 636] },
      { why: 'home inside', home: { x: 400, y: 300 }, scale: 1, want: [400, 300] },
      { why: 'home right of the work area', home: { x: 2500, y: 300 }, scale: 1, want: [1685, 722] },
      { why: 'home below the floor', home: { x: 400, y: 900 }, scale: 1, want: [1685, 722] },
      { why: 'home with a text coordinate', home: { x: '400', y: 300 }, scale: 1, want: [1685, 722] },
    ];
    for (const c of cases) {
      const storage = c.home ? { [KEYS.petHome]: JSON.stringify(c.home) } : {};
      const { shell, map, engine } = await boot({ storage, screen: monitor({ scale: c.scale }) });
      assert.deepEqual(shell.callsOf('setSize'), [[270, 318]], c.why);
      assert.deepEqual(shell.callsOf('setPosition'), [c.want], c.why);
      if (c.home) assert.equal(map.get(KEYS.petHome), JSON.stringify(c.home), `${c.why}: the stored home stays`);
      engine.stop();
    }
  });

  test('no monitor: neither sized nor placed, no greeting, the motion loop stands still', async () => {
    const { shell, s, clock, engine } = await boot({ screen: null, random: [0.5, 0.5, 0.9] });
    await clock.advance(20_000);
    assert.deepEqual(shell.callsOf('setSize'), []);
    assert.equal(s.x, 0);
    assert.equal(s.bubble, null);
    assert.ok(shell.callsOf('cursorPosition').length > 100, 'the cursor loop goes on');
    engine.stop();
  });
});

describe('motion', () => {
  // After the greeting's 1.8 s reaction the first decision draws r, then its own values.
  async function firstWalk({ home, scale, draws }) {
    const storage = home ? { [KEYS.petHome]: JSON.stringify(home) } : {};
    const env = await boot({ storage, screen: monitor({ scale }), random: draws });
    await env.clock.advance(1850);
    return env;
  }

  test('walk targets: with a home ±140·scale and 40–180 scaled, without 150–600 scaled', async () => {
    const cases = [
      { why: 'no home, shortest, to the left', scale: 1, draws: [0.5, 0, 0.1], want: (x) => x - 150 },
      { why: 'no home, longest, to the left, scale 2', scale: 2, draws: [0.5, 0.9999999, 0.1], want: (x) => x - 600 * 2 },
      { why: 'no home, to the right: clamped at maxX', scale: 1, draws: [0.5, 0.5, 0.9], want: () => 1920 - 195 },
      { why: 'home, shortest, to the right', scale: 1, home: { x: 800, y: 722 }, draws: [0.5, 0, 0.9], want: (x) => x + 40 },
      { why: 'home, 100·scale to the left at scale 2', scale: 2, home: { x: 800, y: 404 }, draws: [0.5, 60 / 140, 0.1], want: (x) => x - 200 },
      { why: 'home, longest: held to home + 140·scale', scale: 2, home: { x: 800, y: 404 }, draws: [0.5, 0.9999999, 0.9], want: () => 800 + 280 },
    ];
    for (const c of cases) {
      const { s, engine, shell } = await firstWalk(c);
      const x0 = shell.callsOf('setPosition')[0][0];
      assert.equal(s.motion.mode, 'walk', c.why);
      assert.ok(Math.abs(s.motion.target - c.want(x0)) < 0.01, `${c.why}: target ${s.motion.target}, want ${c.want(x0)}`);
      assert.equal(s.facing, s.motion.target < x0 ? -1 : 1, c.why);
      engine.stop();
    }
  });

  test('walking moves only x, writes whole pixels on change, and arrives idle for 3–10 s', async () => {
    const { s, shell, clock, engine } = await firstWalk({ scale: 1, draws: [0.5, 0, 0.1, 0] });
    const y = shell.callsOf('setPosition')[0][1];
    const x0 = shell.callsOf('setPosition')[0][0];
    await clock.advance(10_000);
    const writes = shell.callsOf('setPosition');
    assert.ok(writes.length > 50, 'a write for every pixel or two');
    assert.ok(writes.every(([x, wy]) => Number.isInteger(x) && wy === y), 'whole pixels, y unchanged');
    assert.ok(writes.every((w, i) => i === 0 || w[0] !== writes[i - 1][0]), 'only on change');
    await clock.advance(10_000);
    assert.equal(shell.callsOf('setPosition').at(-1)[0], x0 - 150, 'arrived');
    assert.equal(s.motion.mode, 'idle');
    engine.stop();
  });

  test('sleep after 3 minutes without a mouse move; a move over 3 px wakes it, "Welcome back" only after 2 minutes', async () => {
    const cases = [
      { why: 'a short nap, a big move', asleepFor: 60_000, move: { x: 2, y: 2 }, wakes: true, welcome: false },
      { why: 'a long sleep, a big move', asleepFor: 121_000, move: { x: 4, y: 0 }, wakes: true, welcome: true },
      { why: 'a move of 3 px', asleepFor: 121_000, move: { x: 2, y: 1 }, wakes: false, welcome: false },
    ];
    for (const c of cases) {
      const { s, shell, clock, engine } = await boot({ cursor: { x: 500, y: 500 } });
      await clock.advance(kSleepAfterMs - 1000);
      assert.notEqual(s.motion.mode, 'sleep', `${c.why}: awake before 3 minutes`);
      await clock.advance(15_000);
      assert.equal(s.motion.mode, 'sleep', c.why);
      assert.equal(s.pose, 'sleep', c.why);
      await clock.advance(c.asleepFor);
      shell.cursor = { x: 500 + c.move.x, y: 500 + c.move.y };
      await clock.advance(100);
      assert.equal(s.motion.mode !== 'sleep', c.wakes, c.why);
      if (c.wakes) assert.equal(s.pose, 'wave', c.why);
      assert.equal(s.bubble?.text === en('petWelcome'), c.welcome, c.why);
      engine.stop();
    }
  });
});

describe('cursor and click-through', () => {
  test('flips only on changes; a failed call is retried on the next tick', async () => {
    const { s, shell, clock, engine } = await boot({ cursor: { x: 0, y: 0 } });
    await clock.advance(400);
    assert.deepEqual(shell.callsOf('setIgnoreCursorEvents'), [], 'the window starts ignoring: nothing to send');
    // Over the pet's middle (window at 1685, 722; pet from 85, 158 logical).
    shell.cursor = { x: 1685 + 130, y: 722 + 250 };
    shell.fail.setIgnoreCursorEvents = 1;
    await clock.advance(80);
    assert.deepEqual(shell.callsOf('setIgnoreCursorEvents'), [[false]]);
    assert.equal(engine.clickThrough.ignoring, true, 'set back after the failure');
    await clock.advance(80);
    assert.deepEqual(shell.callsOf('setIgnoreCursorEvents'), [[false], [false]], 'retried');
    assert.equal(engine.clickThrough.ignoring, false);
    await clock.advance(800);
    assert.equal(shell.callsOf('setIgnoreCursorEvents').length, 2, 'no call while nothing changes');
    shell.cursor = { x: 100, y: 100 };
    await clock.advance(80);
    assert.deepEqual(shell.callsOf('setIgnoreCursorEvents').at(-1), [true]);
    void s;
    engine.stop();
  });

  test('a tick is skipped while the previous one still waits for the shell', async () => {
    const { shell, clock, engine } = await boot({ cursor: { x: 1685 + 130, y: 722 + 250 } });
    shell.hold.setIgnoreCursorEvents = true;
    await clock.advance(80);
    const queries = shell.callsOf('cursorPosition').length;
    assert.deepEqual(shell.callsOf('setIgnoreCursorEvents'), [[false]]);
    shell.cursor = { x: 10, y: 10 };
    await clock.advance(800);
    assert.equal(shell.callsOf('cursorPosition').length, queries, 'no new sample while the flip is pending');
    assert.deepEqual(shell.callsOf('setIgnoreCursorEvents'), [[false]]);
    shell.hold.setIgnoreCursorEvents = false;
    shell.release('setIgnoreCursorEvents');
    await clock.advance(160);
    assert.deepEqual(shell.callsOf('setIgnoreCursorEvents'), [[false], [true]], 'the next flip comes after');
    engine.stop();
  });
});

describe('dragging', () => {
  test('under 5 px is a click; from 5 px a drag, clamped to the bounds, dropped as the home', async () => {
    const cases = [
      { why: 'moved 4 px: a click', to: [104, 100], drag: false },
      { why: 'moved 5 px: a drag', to: [103, 96], drag: true },
    ];
    for (const c of cases) {
      const { s, engine, map } = await boot({ random: [0.5, 0.5] });
      engine.pointerDown({ button: 0, screenX: 100, screenY: 100 });
      engine.pointerMove({ screenX: c.to[0], screenY: c.to[1] });
      assert.equal(s.motion.mode === 'drag', c.drag, c.why);
      engine.pointerUp();
      engine.click();
      if (c.drag) {
        assert.equal(s.bubble.text, en('petDropped'), `${c.why}: the click after the drop is suppressed`);
        assert.deepEqual(JSON.parse(map.get(KEYS.petHome)), { x: 1685 + 3, y: 722 - 4 });
      } else {
        assert.equal(s.bubble.text, en('petHi2'), `${c.why}: the click says hello`);
        assert.equal(map.has(KEYS.petHome), false, c.why);
      }
      engine.stop();
    }
  });

  test('a drag at scale 2 follows screenX·scale − offX and is clamped', async () => {
    const { s, engine, shell, map, clock } = await boot({ screen: monitor({ scale: 2 }) });
    const [x0, y0] = shell.callsOf('setPosition')[0];
    engine.pointerDown({ button: 0, screenX: 900, screenY: 300 });
    engine.pointerMove({ screenX: 880, screenY: 250 });
    await clock.settle();
    assert.deepEqual(shell.callsOf('setPosition').at(-1), [x0 - 40, y0 - 100]);
    engine.pointerMove({ screenX: -5000, screenY: 5000 });
    await clock.settle();
    assert.deepEqual(shell.callsOf('setPosition').at(-1), [-150, 1040 - 636], 'clamped to minX and the floor');
    engine.pointerUp();
    assert.deepEqual(JSON.parse(map.get(KEYS.petHome)), { x: -150, y: 404 });
    assert.equal(s.pose, 'happy');
    engine.stop();
  });

  test('only the primary button starts a drag', async () => {
    const { s, engine } = await boot();
    assert.equal(engine.pointerDown({ button: 2, screenX: 0, screenY: 0 }), false);
    engine.pointerMove({ screenX: 100, screenY: 100 });
    assert.notEqual(s.motion.mode, 'drag');
    engine.stop();
  });
});

describe('storage events', () => {
  test('size m → xl grows the window and lifts it by 90·scale so the feet stay', async () => {
    for (const scale of [1, 2]) {
      const { s, engine, shell, bus, map, clock } = await boot({ screen: monitor({ scale }) });
      const [, y0] = shell.callsOf('setPosition')[0];
      map.set(KEYS.pet, JSON.stringify({ size: 'xl' }));
      bus.emit(KEYS.pet, map.get(KEYS.pet));
      await clock.advance(40);
      assert.deepEqual(shell.callsOf('setSize'), [[270, 318], [342, 408]], `scale ${scale}`);
      assert.equal(shell.callsOf('setPosition').at(-1)[1], y0 - 90 * scale, `scale ${scale}`);
      assert.equal(s.y, 1040 - 408 * scale, `scale ${scale}: on the floor`);
      engine.stop();
    }
  });

  test('a size change with a home keeps the new place in memory and leaves the stored home alone', async () => {
    const stored = JSON.stringify({ x: 1700, y: 300 });
    const { s, engine, bus, map } = await boot({ storage: { [KEYS.petHome]: stored } });
    map.set(KEYS.pet, JSON.stringify({ size: 'xl' }));
    bus.emit(KEYS.pet, map.get(KEYS.pet));
    // maxX for xl: 1920 − (75 + 192); y lifted by 90.
    assert.deepEqual(s.home, { x: 1653, y: 210 });
    assert.equal(map.get(KEYS.petHome), stored);
    engine.stop();
  });

  test('removing the home drops the pet to the floor at its x and frees the whole floor', async () => {
    const { s, engine, bus, map, clock, shell } = await boot({ storage: { [KEYS.petHome]: JSON.stringify({ x: 600, y: 200 }) } });
    map.delete(KEYS.petHome);
    bus.emit(KEYS.petHome, null);
    await clock.advance(40);
    assert.equal(s.home, null);
    assert.deepEqual(shell.callsOf('setPosition').at(-1), [600, 722]);
    engine.stop();
  });
});

describe('pet events', () => {
  test('bubbles by kind: text, time and whether a click opens the main window', async () => {
    const cases = [
      { kind: 'notice', text: '📦 Update ready', ms: 12000, open: true, pose: 'wave' },
      { kind: 'ask', text: 'Ann asks: lunch?', ms: 20000, open: true, pose: 'ask' },
      { kind: 'message', text: 'Ann: lunch?', ms: 9000, open: true, pose: 'carry', prop: 'envelope' },
      { kind: 'file', text: 'Ann sent a file: lunch?', ms: 9000, open: true, pose: 'carry', prop: 'box' },
      { kind: 'clip', text: 'From Ann: lunch?', ms: 6000, open: false, pose: 'carry', prop: 'envelope' },
      { kind: 'clip_image', text: en('petClipImage', { name: 'Ann' }), ms: 6000, open: false, pose: 'carry', prop: 'camera' },
      { kind: 'call', text: en('petCall', { name: 'Ann' }), ms: 12000, open: true, pose: 'wave' },
      { kind: 'online', text: en('petOnline', { name: 'Ann' }), ms: 5000, open: false, pose: 'wave' },
    ];
    for (const c of cases) {
      const { s, engine, shell, clock } = await boot();
      shell.emit({ kind: c.kind, name: 'Ann', text: c.kind === 'notice' ? 'Update ready' : 'lunch?' });
      assert.deepEqual(s.bubble, { text: c.text, open: c.open }, c.kind);
      assert.equal(s.pose, c.pose, c.kind);
      assert.equal(s.prop, c.prop ?? 'none', c.kind);
      engine.bubbleClick();
      await clock.settle();
      assert.deepEqual(shell.invoked, c.open ? ['show_main'] : [], `${c.kind}: clickable or not`);
      assert.equal(s.bubble, null, `${c.kind}: hidden by the click`);
      shell.emit({ kind: c.kind, name: 'Ann', text: 'x' });
      await clock.advance(c.ms - 1);
      assert.notEqual(s.bubble, null, c.kind);
      await clock.advance(1);
      assert.equal(s.bubble, null, c.kind);
      engine.stop();
    }
  });

  test('with events off a message still earns a coin but shows nothing; a notice still shows', async () => {
    const { s, engine, shell, map, clock } = await boot({
      storage: { [KEYS.pet]: JSON.stringify({ events: false }), [KEYS.tama]: JSON.stringify(hatched()) },
    });
    await clock.advance(8000);
    const coins = JSON.parse(map.get(KEYS.tama)).coins;
    const pose = s.pose;
    shell.emit({ kind: 'message', name: 'Ann', text: 'hi' });
    assert.equal(JSON.parse(map.get(KEYS.tama)).coins, coins + 1);
    assert.equal(s.bubble, null);
    assert.equal(s.pose, pose, 'no reaction');
    shell.emit({ kind: 'notice', name: '', text: 'hello' });
    assert.equal(s.bubble.text, '📦 hello');
    shell.emit({ kind: 'unknown', name: 'Ann', text: 'hi' });
    assert.equal(s.bubble.text, '📦 hello', 'other kinds are ignored');
    engine.stop();
  });
});

describe('break reminders', () => {
  const reminders = ['petStretch', 'petWater', 'petHome', 'petBreak', 'petEyes'].map((k) => en(k));

  test('after the chattiness interval, not while a bubble shows', async () => {
    const { s, engine, clock, shell } = await boot({ storage: { [KEYS.pet]: JSON.stringify({ chatty: 'often' }) } });
    shell.wander = true;
    await clock.advance(17 * 60_000 + 50_000);
    assert.equal(s.bubble, null, 'nothing before 18 minutes');
    shell.emit({ kind: 'ask', name: 'Ann', text: 'q' });
    await clock.advance(15_000);
    assert.equal(s.bubble.text, en('petAsk', { name: 'Ann', text: 'q' }), 'the reminder waits for the bubble');
    await clock.advance(30_000);
    assert.ok(reminders.includes(s.bubble?.text), `a reminder: ${s.bubble?.text}`);
    engine.stop();
  });

  test('no reminder while the pet sleeps, nor with reminders off', async () => {
    const cases = [
      { why: 'asleep', settings: { chatty: 'often' }, wander: false },
      { why: 'switched off', settings: { chatty: 'often', reminders: false }, wander: true },
    ];
    for (const c of cases) {
      const { s, engine, clock, shell } = await boot({ storage: { [KEYS.pet]: JSON.stringify(c.settings) } });
      shell.wander = c.wander;
      await clock.advance(40 * 60_000);
      assert.equal(s.bubble, null, c.why);
      engine.stop();
    }
  });

  test('the speaking flag blocks reminders while the care menu hides the bubble', async () => {
    const { s, engine, clock, shell } = await boot({
      storage: { [KEYS.pet]: JSON.stringify({ chatty: 'often' }), [KEYS.tama]: JSON.stringify(hatched()) },
    });
    shell.wander = true;
    {
      await clock.advance(17 * 60_000 + 50_000);
      engine.click();
      assert.equal(s.menu, 'main');
      shell.emit({ kind: 'ask', name: 'Ann', text: 'q' });
      assert.notEqual(s.bubble, null, 'the bubble is kept (not drawn while the menu is open)');
      await clock.advance(19_000);
      assert.equal(s.bubble.text, en('petAsk', { name: 'Ann', text: 'q' }), 'no reminder while speaking');
      await clock.advance(25_000);
      assert.equal(s.menu, 'main');
      assert.ok(reminders.includes(s.bubble?.text), `the reminder comes when the bubble is over: ${s.bubble?.text}`);
    }
    engine.stop();
  });
});
