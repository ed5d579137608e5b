// The care game in the pet window on a fake clock: the care loop's texts
// (daily bonus, hatching, growing, poops, needs), the care actions and the
// three games with what they pay.
import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { KEYS } from '../../src/bridge/storage.js';
import { kHourMs, newTama } from '../../src/pet/tama.js';
import { petLayout } from '../../src/pet/petLayout.js';
import { bootPet, en, monitor, removeStorage } from '../support/pet-fakes.js';

afterEach(() => removeStorage());

const kStart = Date.UTC(2026, 2, 2, 10, 0, 0);

/** A pet born `ageMs` ago, its time up to date and today's bonus paid, with `changes` over it. */
function pet(ageMs, changes = {}) {
  const base = { ...newTama(true, kStart - ageMs), last: kStart, lastDaily: '2026-03-02' };
  return { ...base, ...changes, stats: { ...base.stats, ...(changes.stats ?? {}) } };
}

const boot = (tama, options = {}) => bootPet({ start: kStart, ...options, storage: { [KEYS.tama]: JSON.stringify(tama), ...(options.storage ?? {}) } });
const stored = (map) => JSON.parse(map.get(KEYS.tama));
const near = (a, b) => Math.abs(a - b) < 0.5;

describe('care loop', () => {
  test('the daily bonus is said in the first run; the greeting replaces it', async () => {
    const tama = pet(36 * kHourMs, { lastDaily: '' });
    const greeted = await boot(tama);
    assert.equal(greeted.s.bubble.text, en('petMorning'));
    assert.equal(stored(greeted.map).coins, tama.coins + 5);
    greeted.engine.stop();
    // Without a monitor there is no greeting: the bonus text stays.
    const alone = await boot(tama, { screen: null });
    assert.equal(alone.s.bubble.text, en('tamaDaily'));
    alone.engine.stop();
  });

  test('hatch and growth texts by stage and form', async () => {
    const cases = [
      { why: 'egg hatches', age: 600_000 - 10_000, text: en('tamaHatched') },
      { why: 'baby becomes a kid', age: 24 * kHourMs - 10_000, text: en('tamaGrew', { stage: en('stage_child') }) },
      { why: 'kid becomes a teen', age: 72 * kHourMs - 10_000, text: en('tamaGrew', { stage: en('stage_teen') }) },
      { why: 'grown up a star', age: 144 * kHourMs - 10_000, changes: { goodHours: 100 }, text: en('tamaGrewUp_star') },
      { why: 'grown up normal', age: 144 * kHourMs - 10_000, text: en('tamaGrewUp_normal') },
      { why: 'grown up grumpy', age: 144 * kHourMs - 10_000, changes: { badHours: 50 }, text: en('tamaGrewUp_grumpy') },
    ];
    for (const c of cases) {
      const { s, engine, clock } = await boot(pet(c.age, c.changes));
      await clock.advance(19_000);
      assert.equal(s.bubble, null, `${c.why}: nothing yet`);
      await clock.advance(1000);
      assert.equal(s.bubble?.text, c.text, c.why);
      assert.equal(s.pose, 'happy', c.why);
      await clock.advance(20_000);
      assert.notEqual(s.bubble?.text, c.text, `${c.why}: said once`);
      engine.stop();
    }
  });

  test('a poop is dropped under the pet, said, and lies at its place on the floor', async () => {
    const { s, engine, clock, map } = await boot(pet(36 * kHourMs, { sincePoop: 3 }));
    await clock.advance(20_000);
    assert.equal(s.bubble.text, en('tamaPoop'));
    const [spot] = stored(map).poopList;
    // The window stands at the bottom right: its centre is at x + W/2.
    assert.ok(near(spot.x * 1920, 1685 + 135), `at ${spot.x}`);
    engine.stop();
  });

  test('a need is said at most every 20 minutes, and not while a bubble shows', async () => {
    const { s, engine, clock, shell } = await boot(pet(36 * kHourMs, { stats: { hunger: 20 } }));
    // The first run said it at the start (then the greeting came); 20 minutes must pass.
    await clock.advance(20 * 60_000);
    assert.notEqual(s.bubble?.text, en('tamaHungry'));
    await clock.advance(10_000);
    shell.emit({ kind: 'notice', name: '', text: 'busy' });
    await clock.advance(10_000);
    assert.equal(s.bubble.text, '📦 busy', 'the run at 20:20 waits for the bubble');
    await clock.advance(20_000);
    assert.equal(s.bubble.text, en('tamaHungry'), 'said at 20:40');
    engine.stop();
  });

  test('no need is said while the pet sleeps', async () => {
    const { s, engine, clock } = await boot(pet(36 * kHourMs, { asleep: true, stats: { hunger: 20 } }), { screen: null });
    await clock.advance(25 * 60_000);
    assert.equal(s.bubble, null);
    engine.stop();
  });
});

describe('care actions', () => {
  test('feeding: yum, asleep or short of coins', async () => {
    const cases = [
      { why: 'an apple is free', tama: {}, food: 'apple', text: 'tamaYum', hunger: +20 },
      { why: 'cake without coins', tama: { coins: 2 }, food: 'cake', text: 'tamaNoCoins', hunger: 0 },
      { why: 'asleep', tama: { asleep: true }, food: 'apple', text: 'tamaAsleep', hunger: 0 },
    ];
    for (const c of cases) {
      const tama = pet(36 * kHourMs, { ...c.tama, stats: { hunger: 50 } });
      const { s, engine, map } = await boot(tama, { screen: null });
      engine.setMenu('food');
      engine.feed(c.food);
      assert.equal(s.menu, 'none', c.why);
      assert.equal(s.bubble.text, en(c.text), c.why);
      assert.ok(near(stored(map).stats.hunger, 50 + c.hunger), c.why);
      engine.stop();
    }
  });

  test('wash, bed and wake, medicine', async () => {
    const { s, engine, map, clock } = await boot(pet(36 * kHourMs, { stats: { clean: 30, health: 50 }, poopList: [{ x: 0.5, at: kStart }], poops: 1 }));
    engine.wash();
    assert.equal(stored(map).stats.clean, 100);
    assert.equal(stored(map).poopList.length, 0);
    assert.equal(s.wash.length, 8);
    assert.equal(s.bubble.text, en('tamaClean'));
    await clock.advance(1800);
    assert.equal(s.wash.length, 0, 'the bubbles are gone after 1.8 s');
    engine.toggleSleep();
    assert.equal(stored(map).asleep, true);
    assert.equal(s.motion.mode, 'sleep');
    assert.equal(s.bubble.text, en('tamaGoodnight'));
    engine.toggleSleep();
    assert.equal(s.pose, 'stretch');
    assert.equal(s.bubble.text, en('petWoke'));
    engine.heal();
    assert.ok(near(stored(map).stats.health, 85));
    assert.equal(s.bubble.text, en('tamaHealed'));
    engine.stop();
  });

  test('a storage event that switches the game off closes the menu', async () => {
    const { s, engine, map, bus } = await boot(pet(36 * kHourMs), { screen: null });
    engine.click();
    assert.equal(s.menu, 'main');
    map.set(KEYS.tama, JSON.stringify({ ...stored(map), on: false }));
    bus.emit(KEYS.tama, map.get(KEYS.tama));
    assert.equal(s.menu, 'none');
    engine.stop();
  });

  test('an egg says it hatches soon instead of opening the menu', async () => {
    const { s, engine } = await boot(pet(60_000), { screen: null });
    engine.click();
    assert.equal(s.menu, 'none');
    assert.equal(s.bubble.text, en('tamaEggSoon'));
    engine.stop();
  });
});

describe('games', () => {
  const stats = { happy: 50, energy: 50, hunger: 50 };

  test('the ball caught 5 times within 15 s pays 2 coins and 25 mood, once', async () => {
    const tama = pet(36 * kHourMs, { stats });
    const { s, engine, clock, map } = await boot(tama, { screen: null });
    engine.startBall();
    for (let i = 0; i < 5; i++) {
      await clock.advance(2000);
      engine.hitBall();
    }
    assert.equal(s.ball, null);
    assert.equal(s.bubble.text, en('tamaWon'));
    assert.equal(s.pose, 'dance');
    await clock.advance(15_000);
    const after = stored(map);
    assert.equal(after.coins, tama.coins + 2, 'not also lost when the time runs out');
    assert.ok(near(after.stats.happy, 75) && near(after.stats.energy, 40) && near(after.stats.hunger, 45), JSON.stringify(after.stats));
    engine.stop();
  });

  test('a ball not caught pays nothing and still costs energy and fullness', async () => {
    const tama = pet(36 * kHourMs, { stats });
    const { s, engine, clock, map } = await boot(tama, { screen: null });
    engine.startBall();
    engine.hitBall();
    await clock.advance(15_000);
    assert.equal(s.ball, null);
    assert.equal(s.bubble.text, en('tamaLost'));
    const after = stored(map);
    assert.equal(after.coins, tama.coins);
    assert.ok(near(after.stats.happy, 58) && near(after.stats.energy, 40) && near(after.stats.hunger, 45), JSON.stringify(after.stats));
    engine.stop();
  });

  test('the ball stays inside the window and speeds up after each catch', async () => {
    const { s, engine, clock, rnd } = await boot(pet(36 * kHourMs, { stats }), { screen: null });
    const { W, H } = petLayout('m');
    engine.startBall();
    let outside = 0;
    for (let i = 0; i < 300; i++) {
      await clock.advance(16);
      const b = s.ball;
      if (b && (b.x < 4 || b.x > W - 34 || b.y < 4 || b.y > H - 60)) outside++;
      if (i === 100) {
        rnd.push(0.9, 0.1);
        engine.hitBall();
        assert.deepEqual([s.ball.vx, s.ball.vy], [185, -0.8 * 185]);
      }
    }
    assert.equal(outside, 0);
    engine.stop();
  });

  test('which way: 3 of 5 wins; a guess while the last one shows is ignored', async () => {
    const cases = [
      { why: 'three right', pet: [0.1, 0.1, 0.1, 0.9, 0.9], won: true, n: 3 },
      { why: 'two right', pet: [0.1, 0.9, 0.1, 0.9, 0.9], won: false, n: 2 },
    ];
    for (const c of cases) {
      const tama = pet(36 * kHourMs, { stats });
      const { s, engine, clock, map, rnd } = await boot(tama, { screen: null });
      engine.startGuess();
      for (const draw of c.pet) {
        rnd.push(draw);
        engine.guess('left');
        const turn = s.guess.turn;
        engine.guess('right');
        assert.equal(s.guess.turn, turn, `${c.why}: no second guess`);
        await clock.advance(1000);
      }
      assert.equal(s.menu, 'none', c.why);
      assert.equal(s.bubble.text, en('guessResult', { n: c.n }), c.why);
      assert.equal(stored(map).coins, tama.coins + (c.won ? 2 : 0), c.why);
      engine.stop();
    }
  });

  test('rock-paper-scissors ends at 2:0, 2:1, 0:2 or 1:2, and draws do not count', async () => {
    // Rock 0, scissors 1, paper 2; [mine, the pet's].
    const cases = [
      { why: '2:0', moves: [[0, 1], [1, 2]], score: [2, 0], won: true },
      { why: '2:1 after a draw', moves: [[0, 0], [0, 1], [1, 0], [2, 0]], score: [2, 1], won: true },
      { why: '0:2', moves: [[0, 2], [1, 0]], score: [0, 2], won: false },
      { why: '1:2 with draws', moves: [[2, 2], [0, 1], [1, 1], [0, 2], [2, 1]], score: [1, 2], won: false },
    ];
    for (const c of cases) {
      const tama = pet(36 * kHourMs, { stats });
      const { s, engine, clock, map, rnd } = await boot(tama, { screen: null });
      engine.startRps();
      for (const [mine, theirs] of c.moves) {
        rnd.push((theirs + 0.5) / 3);
        engine.rps(mine);
      }
      assert.deepEqual([s.rps.me, s.rps.pet], c.score, c.why);
      engine.rps(0);
      assert.deepEqual([s.rps.me, s.rps.pet], c.score, `${c.why}: no turn after the end`);
      await clock.advance(1200);
      assert.equal(s.menu, 'none', c.why);
      assert.equal(s.bubble.text, en(c.won ? 'rpsWin' : 'rpsLose'), c.why);
      assert.equal(stored(map).coins, tama.coins + (c.won ? 2 : 0), c.why);
      engine.stop();
    }
  });
});

describe('poop place', () => {
  test('the pet centre as a fraction of the work area; 0.5 while the work area is unknown', async () => {
    const cases = [
      { why: 'no monitor', screen: null, want: 0.5 },
      { why: 'home at the left edge', screen: monitor(), home: { x: -75, y: 722 }, want: (-75 + 135) / 1920 },
    ];
    for (const c of cases) {
      const storage = c.home ? { [KEYS.petHome]: JSON.stringify(c.home) } : {};
      const { engine, clock, map } = await boot(pet(36 * kHourMs, { sincePoop: 3 }), { screen: c.screen, storage });
      await clock.advance(20_000);
      assert.ok(Math.abs(stored(map).poopList[0].x - c.want) < 0.001, c.why);
      engine.stop();
    }
  });
});
