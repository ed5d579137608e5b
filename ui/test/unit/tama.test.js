// The care model with an injected clock and random source: the tick in its
// order and caps, the care operations, coins by UTC day, mood, need, stages
// and forms, and loading with the migration of old and damaged records.
import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  newTama, tamaStage, hoursToNextStage, formFromHours, tamaForm, tamaTick, tamaFeed, tamaPlay, tamaWash, tamaAddPoop,
  tamaCleanPoop, tamaHeal, tamaToggleSleep, tamaEventCoin, tamaDailyBonus, tamaMood, tamaNeed, tamaAgeDays, loadTama,
  saveTama, normalizeTama, utcDay, kHourMs,
} from '../../src/pet/tama.js';
import { KEYS } from '../../src/bridge/storage.js';

const H = kHourMs;
const T0 = Date.UTC(2026, 2, 2, 10, 0, 0);

/** A hatched pet (a child, born 30 h before T0), last advanced at T0, with changes. */
function pet(changes = {}) {
  const base = newTama(true, T0 - 30 * H);
  return { ...base, last: T0, ...changes, stats: { ...base.stats, ...(changes.stats ?? {}) } };
}

function poops(n, at = T0) {
  return Array.from({ length: n }, (_, i) => ({ x: 0.1 + i * 0.1, at: at - i }));
}

const near = (actual, expected, why) => assert.ok(Math.abs(actual - expected) < 1e-9, `${why ?? ''} ${actual} ≈ ${expected}`);

function deepFreeze(o) {
  for (const v of Object.values(o)) if (v && typeof v === 'object') deepFreeze(v);
  return Object.freeze(o);
}

describe('a fresh pet and its stages', () => {
  test('fresh values, an egg, then a baby that grows in 24 h', () => {
    const s = newTama(true, T0);
    assert.deepEqual(s.stats, { hunger: 80, happy: 80, energy: 90, clean: 100, health: 100 });
    assert.equal(s.coins, 10);
    assert.deepEqual([s.on, s.born, s.last, s.poops, s.poopList, s.asleep, s.form, s.lastDaily], [true, T0, T0, 0, [], false, '', '']);
    assert.equal(tamaStage(s, T0), 'egg');
    const later = T0 + 10 * 60_000;
    assert.equal(tamaStage(s, later), 'baby');
    assert.equal(hoursToNextStage(s, later), 24, '23.8 h rounded up');
    assert.equal(tamaAgeDays(s, later), 0);
  });

  const ages = [
    { age: 0, stage: 'egg', next: 1 },
    { age: 599_999, stage: 'egg', next: 1, why: 'never less than one hour' },
    { age: 600_000, stage: 'baby', next: 24 },
    { age: 24 * H - 1, stage: 'baby', next: 1 },
    { age: 24 * H, stage: 'child', next: 48 },
    { age: 72 * H, stage: 'teen', next: 72 },
    { age: 143.5 * H, stage: 'teen', next: 1 },
    { age: 144 * H, stage: 'adult', next: null },
    { age: 1000 * H, stage: 'adult', next: null },
  ];
  for (const c of ages) {
    test(`age ${c.age / H} h: ${c.stage}, next in ${c.next}${c.why ? ` (${c.why})` : ''}`, () => {
      const s = newTama(true, T0);
      assert.equal(tamaStage(s, T0 + c.age), c.stage);
      assert.equal(hoursToNextStage(s, T0 + c.age), c.next);
    });
  }

  test('age in whole days', () => {
    const s = newTama(true, T0);
    assert.deepEqual([0, 23.99, 24, 71.9, 72].map((h) => tamaAgeDays(s, T0 + h * H)), [0, 0, 1, 2, 3]);
  });
});

describe('tamaTick', () => {
  test('an egg does not change; only last moves', () => {
    const s = newTama(true, T0);
    const { state, pooped } = tamaTick(s, T0 + 9 * 60_000);
    assert.deepEqual(state, { ...s, last: T0 + 9 * 60_000 });
    assert.equal(pooped, false);
  });

  test('no time passed, or the clock went back: only last moves', () => {
    for (const now of [T0, T0 - H]) {
      const s = pet();
      assert.deepEqual(tamaTick(s, now), { state: { ...s, last: now }, pooped: false });
    }
  });

  test('an awake pet left for 3 days is advanced by 48 hours', () => {
    const { state, pooped } = tamaTick(pet({ last: T0 - 72 * H }), T0);
    assert.deepEqual(state.stats, { hunger: 0, happy: 0, energy: 0, clean: 0, health: 0 });
    assert.equal(state.asleep, true, 'falls asleep');
    assert.equal(state.badHours, 48);
    assert.equal(state.goodHours, 0);
    assert.equal(state.last, T0);
    assert.equal(pooped, true);
    assert.equal(state.sincePoop, 0);
  });

  // One step from T0 of `h` hours; each row names the stats it expects.
  const steps = [
    { why: 'awake rates', h: 2, from: {}, want: { hunger: 68, happy: 72, energy: 80, clean: 94, health: 100 } },
    { why: 'asleep rates: +15 energy an hour', h: 2, from: { asleep: true, stats: { energy: 40 } }, want: { hunger: 74, happy: 78, energy: 70, clean: 98 }, asleep: true },
    { why: 'asleep pet wakes at 100', h: 4, from: { asleep: true, stats: { energy: 40 } }, want: { energy: 100 }, asleep: false },
    { why: 'asleep pet at 99 stays asleep', h: 1, from: { asleep: true, stats: { energy: 84 } }, want: { energy: 99 }, asleep: true },
    { why: 'awake pet below 10 energy falls asleep', h: 1, from: { stats: { energy: 14 } }, want: { energy: 9 }, asleep: true },
    { why: 'awake pet at 10 energy stays awake', h: 1, from: { stats: { energy: 15 } }, want: { energy: 10 }, asleep: false },
    { why: 'each poop costs 2 cleanliness an hour', h: 1, from: { poops: 2, poopList: poops(2) }, want: { clean: 93 } },
    { why: 'one bad condition: -3 health an hour', h: 2, from: { stats: { hunger: 25 } }, want: { hunger: 13, health: 94 } },
    { why: 'three poops are a bad condition', h: 1, from: { poops: 3, poopList: poops(3) }, want: { clean: 91, health: 97 } },
    { why: 'two bad conditions', h: 1, from: { stats: { hunger: 10, clean: 15 } }, want: { health: 94 } },
    { why: 'bad counts from the stats after the step', h: 1, from: { stats: { hunger: 21 } }, want: { hunger: 15, health: 97 } },
    { why: 'well fed and clean: +2 health an hour', h: 3, from: { stats: { health: 50 } }, want: { health: 56 } },
    { why: 'neither bad nor well fed: health stays', h: 1, from: { stats: { hunger: 50, health: 50 } }, want: { hunger: 44, health: 50 } },
    { why: 'stats stay within 0..100', h: 10, from: { asleep: true, stats: { energy: 95, hunger: 10 } }, want: { energy: 100, hunger: 0 } },
  ];
  for (const c of steps) {
    test(c.why, () => {
      const { state } = tamaTick(pet(c.from), T0 + c.h * H);
      for (const [k, v] of Object.entries(c.want)) near(state.stats[k], v, k);
      if ('asleep' in c) assert.equal(state.asleep, c.asleep);
    });
  }

  const poopTimes = [
    { why: 'exactly 3 awake hours: not yet', since: 0, h: 3, poops: 0, pooped: false, after: 3 },
    { why: 'more than 3 awake hours: due', since: 2, h: 1.5, poops: 0, pooped: true, after: 0 },
    { why: 'never a seventh poop', since: 2.9, h: 1, poops: 6, pooped: false, after: 3.9 },
    { why: 'five poops: the sixth comes', since: 2.9, h: 1, poops: 5, pooped: true, after: 0 },
    { why: 'none while asleep, the hours do not count', since: 2.9, h: 5, poops: 0, asleep: true, pooped: false, after: 2.9 },
  ];
  for (const c of poopTimes) {
    test(`poops: ${c.why}`, () => {
      const { state, pooped } = tamaTick(pet({ sincePoop: c.since, poops: c.poops, poopList: poops(c.poops), asleep: !!c.asleep, stats: { energy: 50 } }), T0 + c.h * H);
      assert.equal(pooped, c.pooped);
      near(state.sincePoop, c.after, 'sincePoop');
      assert.equal(state.poops, c.poops, 'the caller adds the poop');
    });
  }

  test('the rates follow the asleep flag the step started with', () => {
    // Falls asleep during this step: still awake rates for it, asleep rates for the next.
    const first = tamaTick(pet({ stats: { energy: 12 } }), T0 + H).state;
    assert.equal(first.asleep, true);
    near(first.stats.hunger, 74);
    const second = tamaTick(first, T0 + 2 * H).state;
    near(second.stats.hunger, 71);
    near(second.stats.energy, 22);
  });

  const hours = [
    { why: 'well cared for: good hours', from: {}, good: 2, bad: 0 },
    { why: 'a bad condition: bad hours', from: { stats: { hunger: 15 } }, good: 0, bad: 2 },
    { why: 'mood below 25: bad hours', from: { stats: { happy: 30 } }, good: 0, bad: 2 },
    { why: 'health at 59 after the step is not good enough', from: { stats: { health: 55 } }, good: 0, bad: 0 },
    { why: 'health at 61 after the step is', from: { stats: { health: 57 } }, good: 2, bad: 0 },
  ];
  for (const c of hours) {
    test(`good and bad hours: ${c.why}`, () => {
      const { state } = tamaTick(pet(c.from), T0 + 2 * H);
      near(state.goodHours, c.good, 'good');
      near(state.badHours, c.bad, 'bad');
    });
  }

  test('the adult form is fixed by the first tick at 144 h and kept', () => {
    const born = T0 - 144 * H + 1;
    const teen = { ...pet({ goodHours: 6, badHours: 0 }), born };
    assert.equal(tamaTick(teen, T0 - 1).state.form, '', 'still a teen');
    assert.equal(tamaForm(teen, T0 - 1), null);
    assert.equal(tamaForm(teen, T0 + 1), 'star', 'computed while not stored');
    const adult = tamaTick(teen, T0 + 1).state;
    assert.equal(adult.form, 'star');
    const bad = { ...adult, badHours: 100 };
    assert.equal(tamaTick(bad, T0 + 10 * H).state.form, 'star', 'never changes afterwards');
    assert.equal(tamaForm(bad, T0 + 10 * H), 'star');
  });

  test('the input is left unchanged', () => {
    const s = deepFreeze(pet({ poops: 3, poopList: poops(3), sincePoop: 2 }));
    assert.doesNotThrow(() => tamaTick(s, T0 + 5 * H));
  });
});

describe('forms, mood and need', () => {
  const forms = [
    { good: 6, bad: 0, want: 'star' },
    { good: 10, bad: 3, want: 'normal', why: '10 < 2·3 + 6 and 3 ≤ 10' },
    { good: 12, bad: 3, want: 'star' },
    { good: 4, bad: 5, want: 'grumpy' },
    { good: 5, bad: 5, want: 'normal' },
    { good: 0, bad: 0, want: 'normal' },
  ];
  for (const c of forms) test(`good ${c.good}, bad ${c.bad}: ${c.want}`, () => assert.equal(formFromHours({ goodHours: c.good, badHours: c.bad }), c.want));

  const moods = [
    { stats: { health: 39, happy: 100 }, want: 'sick' },
    { stats: { happy: 29 }, want: 'sad' },
    { stats: { hunger: 19 }, want: 'sad' },
    { stats: { clean: 19 }, want: 'sad' },
    { stats: { happy: 76, hunger: 51 }, want: 'happy' },
    { stats: { happy: 76, hunger: 50 }, want: 'normal' },
    { stats: { happy: 75 }, want: 'normal' },
  ];
  for (const c of moods) test(`mood ${JSON.stringify(c.stats)}: ${c.want}`, () => assert.equal(tamaMood(pet({ stats: c.stats })), c.want));

  const needs = [
    { from: { stats: { health: 39, hunger: 0 } }, want: 'sick' },
    { from: { stats: { hunger: 24, clean: 0 } }, want: 'hungry' },
    { from: { stats: { clean: 24, happy: 0 } }, want: 'dirty' },
    { from: { poops: 2, poopList: poops(2), stats: { clean: 100 } }, want: 'dirty', why: 'two poops even at full cleanliness' },
    { from: { poops: 1, poopList: poops(1) }, want: 'none' },
    { from: { stats: { happy: 24, energy: 0 } }, want: 'bored' },
    { from: { stats: { energy: 19 } }, want: 'tired' },
    { from: { stats: { energy: 19 }, asleep: true }, want: 'none', why: 'a sleeping pet is not tired' },
    { from: {}, want: 'none' },
  ];
  for (const c of needs) test(`need: ${c.want}${c.why ? ` (${c.why})` : ''}`, () => assert.equal(tamaNeed(pet(c.from)), c.want));
});

describe('care operations', () => {
  const feeds = [
    { why: 'the apple is free', from: { coins: 0 }, food: 'apple', coins: 0, hunger: 100, happy: 82 },
    { why: 'fish for 3', from: { coins: 3, stats: { hunger: 10 } }, food: 'fish', coins: 0, hunger: 50, happy: 88 },
    { why: 'cake for 6', from: { coins: 7, stats: { hunger: 10, happy: 10 } }, food: 'cake', coins: 1, hunger: 35, happy: 35 },
    { why: 'the cake with 5 coins is refused', from: { coins: 5 }, food: 'cake', refused: true },
    { why: 'a sleeping pet does not eat', from: { coins: 50, asleep: true }, food: 'apple', refused: true },
    { why: 'an unknown food', from: { coins: 50 }, food: 'pizza', refused: true },
  ];
  for (const c of feeds) {
    test(`feed: ${c.why}`, () => {
      const fed = tamaFeed(deepFreeze(pet(c.from)), c.food);
      if (c.refused) return assert.equal(fed, null);
      assert.deepEqual([fed.coins, fed.stats.hunger, fed.stats.happy], [c.coins, c.hunger, c.happy]);
    });
  }

  test('play, wash, heal and sleep', () => {
    const s = deepFreeze(pet({ coins: 1, poops: 2, poopList: poops(2), stats: { happy: 50, energy: 50, hunger: 50, clean: 30, health: 80 } }));
    const won = tamaPlay(s, true);
    assert.deepEqual([won.coins, won.stats.happy, won.stats.energy, won.stats.hunger], [3, 75, 40, 45]);
    const lost = tamaPlay(s, false);
    assert.deepEqual([lost.coins, lost.stats.happy, lost.stats.energy, lost.stats.hunger], [1, 58, 40, 45]);
    const washed = tamaWash(s);
    assert.deepEqual([washed.poops, washed.poopList, washed.stats.clean, washed.stats.happy], [0, [], 100, 55]);
    const healed = tamaHeal(s);
    assert.deepEqual([healed.stats.health, healed.stats.happy], [100, 45]);
    assert.equal(tamaToggleSleep(s).asleep, true);
    assert.equal(tamaToggleSleep(tamaToggleSleep(s)).asleep, false);
  });

  test('adding poops: x held to the floor, at most six, oldest dropped', () => {
    let s = pet();
    const xs = [0, 0.5, 1.2, 0.3, 0.4, 0.6, 0.7];
    xs.forEach((x, i) => { s = tamaAddPoop(s, x, T0 + i); });
    assert.equal(s.poops, 6);
    assert.deepEqual(s.poopList, [
      { x: 0.5, at: T0 + 1 }, { x: 0.98, at: T0 + 2 }, { x: 0.3, at: T0 + 3 }, { x: 0.4, at: T0 + 4 }, { x: 0.6, at: T0 + 5 }, { x: 0.7, at: T0 + 6 },
    ]);
    assert.deepEqual(tamaAddPoop(pet(), -3, T0).poopList, [{ x: 0.02, at: T0 }]);
  });

  describe('cleaning a poop by what it is', () => {
    const list = [{ x: 0.2, at: T0 - 3 }, { x: 0.5, at: T0 - 2 }, { x: 0.8, at: T0 - 1 }];
    const s = deepFreeze(pet({ poops: 3, poopList: list, stats: { clean: 50, happy: 50 } }));

    test('the clicked poop goes, with the bonuses', () => {
      const cleaned = tamaCleanPoop(s, { x: 0.5, at: T0 - 2 });
      assert.deepEqual(cleaned.poopList, [list[0], list[2]]);
      assert.deepEqual([cleaned.poops, cleaned.stats.clean, cleaned.stats.happy], [2, 58, 52]);
    });

    test('after another window dropped the oldest, the drawn poop is still the one cleaned', () => {
      // The floor drew the list above; the pet window then added a poop at the limit of 6 and the oldest fell off.
      let other = s;
      for (let i = 0; i < 4; i++) other = tamaAddPoop(other, 0.9, T0 + i);
      assert.equal(other.poopList[0].x, 0.5);
      const cleaned = tamaCleanPoop(other, list[2]);
      assert.deepEqual(cleaned.poopList.map((p) => p.x), [0.5, 0.9, 0.9, 0.9, 0.9]);
    });

    const gone = [
      { why: 'a poop already cleaned', spot: list[0], state: () => tamaCleanPoop(s, list[0]) },
      { why: 'a poop washed away', spot: list[1], state: () => tamaWash(s) },
      { why: 'same place, other time', spot: { x: 0.2, at: T0 }, state: () => s },
      { why: 'same time, other place', spot: { x: 0.21, at: T0 - 3 }, state: () => s },
      { why: 'no spot at all', spot: undefined, state: () => s },
    ];
    for (const c of gone) {
      test(`${c.why}: nothing changes, no bonus`, () => {
        const before = c.state();
        assert.equal(tamaCleanPoop(before, c.spot), before);
      });
    }
  });
});

describe('coins by UTC day', () => {
  let tz;
  // A zone 14 hours ahead of UTC: local days and UTC days differ most of the time.
  beforeEach(() => { tz = process.env.TZ; process.env.TZ = 'Pacific/Kiritimati'; });
  afterEach(() => { if (tz === undefined) delete process.env.TZ; else process.env.TZ = tz; });

  const dayStart = Date.UTC(2026, 2, 2);

  test('the day is the UTC calendar day', () => {
    assert.equal(utcDay(dayStart - 1), '2026-03-01');
    assert.equal(utcDay(dayStart), '2026-03-02');
    assert.equal(utcDay(new Date(dayStart + 12 * H)), '2026-03-02');
  });

  test('30 event coins a day; the 31st is refused; at 00:00 UTC the count restarts', () => {
    let s = pet({ coins: 0 });
    for (let i = 0; i < 30; i++) s = tamaEventCoin(s, dayStart + i * 60_000);
    assert.deepEqual([s.coins, s.eventCoinsToday, s.lastDaily], [30, 30, '2026-03-02']);
    const late = deepFreeze(s);
    assert.equal(tamaEventCoin(late, dayStart + 24 * H - 1), late, 'the 31st, at 23:59:59.999 UTC');
    const next = tamaEventCoin(late, dayStart + 24 * H);
    assert.deepEqual([next.coins, next.eventCoinsToday, next.lastDaily], [31, 1, '2026-03-03']);
  });

  const bonuses = [
    { why: 'first visit of a day', lastDaily: '2026-03-01', events: 12, given: true },
    { why: 'a record that never had a day', lastDaily: '', events: 0, given: true },
    { why: 'second visit the same day', lastDaily: '2026-03-02', events: 0, given: false },
  ];
  for (const c of bonuses) {
    test(`daily bonus: ${c.why}`, () => {
      const s = deepFreeze(pet({ coins: 4, lastDaily: c.lastDaily, eventCoinsToday: c.events }));
      const { state, given } = tamaDailyBonus(s, dayStart + 2 * H);
      assert.equal(given, c.given);
      if (c.given) assert.deepEqual([state.coins, state.lastDaily, state.eventCoinsToday], [9, '2026-03-02', 0]);
      else assert.equal(state, s);
    });
  }

  test('a day whose first coin was an event coin pays no bonus', () => {
    const s = tamaEventCoin(pet({ coins: 0, lastDaily: '2026-03-01', eventCoinsToday: 30 }), dayStart + H);
    assert.equal(s.coins, 1);
    assert.equal(tamaDailyBonus(s, dayStart + 2 * H).given, false);
    assert.equal(tamaDailyBonus(s, dayStart + 24 * H).given, true, 'the next day it does');
  });
});

describe('loading and saving', () => {
  let store;
  beforeEach(() => {
    store = new Map();
    globalThis.window = {
      localStorage: { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, String(v)), removeItem: (k) => store.delete(k) },
    };
  });
  afterEach(() => { delete globalThis.window; });

  const randoms = (...values) => () => values.shift();

  test('save and load give back the same record', () => {
    const s = tamaAddPoop(pet({ coins: 17, form: 'grumpy', lastDaily: '2026-03-01', eventCoinsToday: 4 }), 0.4, T0);
    saveTama(s);
    assert.deepEqual(loadTama(T0 + H), s);
  });

  test('nothing stored, or text that is no JSON: a fresh pet with the game off, born at the load', () => {
    assert.deepEqual(loadTama(T0), newTama(false, T0));
    store.set(KEYS.tama, '{"on": tr');
    assert.deepEqual(loadTama(T0 + 5), newTama(false, T0 + 5));
  });

  test('storage that throws reads as fresh and writes nothing', () => {
    globalThis.window = { get localStorage() { throw new Error('SecurityError'); } };
    assert.deepEqual(loadTama(T0), newTama(false, T0));
    assert.doesNotThrow(() => saveTama(pet()));
  });

  test('missing keys take their fresh values', () => {
    store.set(KEYS.tama, JSON.stringify({ on: true, born: T0 - H, stats: { hunger: 5 }, coins: 3 }));
    const s = loadTama(T0);
    assert.deepEqual(s.stats, { hunger: 5, happy: 80, energy: 90, clean: 100, health: 100 });
    assert.deepEqual([s.on, s.born, s.coins, s.last, s.poops, s.poopList, s.form], [true, T0 - H, 3, T0, 0, [], '']);
  });

  test('an old record with a count of 2 and no list gets two poops at random places, dropped now', () => {
    store.set(KEYS.tama, JSON.stringify({ on: true, born: T0 - 50 * H, last: T0 - H, poops: 2 }));
    const s = loadTama(T0, randoms(0, 0.999));
    assert.equal(s.poops, 2);
    assert.deepEqual(s.poopList.map((p) => p.at), [T0, T0]);
    near(s.poopList[0].x, 0.2);
    near(s.poopList[1].x, 0.2 + 0.999 * 0.6);
    const fresh = loadTama(T0, Math.random);
    for (const p of fresh.poopList) assert.ok(p.x >= 0.2 && p.x < 0.8, `x ${p.x} between 0.2 and 0.8`);
  });

  test('the count always follows the list', () => {
    store.set(KEYS.tama, JSON.stringify({ on: true, poops: 5, poopList: [{ x: 0.3, at: T0 - 1 }] }));
    assert.equal(loadTama(T0).poops, 1);
  });

  test('a damaged record loads as defaults, key by key', () => {
    store.set(KEYS.tama, JSON.stringify({
      on: 'yes',
      born: 'yesterday',
      stats: { hunger: '80', happy: null, energy: 250, clean: -4, health: { v: 1 } },
      poops: 'many',
      poopList: [{ x: 0.5, at: T0 - 9 }, { x: 'left', at: T0 }, null, { x: 7, at: T0 - 8 }, { at: T0 }],
      coins: '5',
      asleep: 1,
      last: null,
      sincePoop: -3,
      lastDaily: 'Monday',
      eventCoinsToday: 'x',
      goodHours: '6',
      badHours: -1,
      form: 'dragon',
    }));
    const s = loadTama(T0);
    assert.deepEqual(s.stats, { hunger: 80, happy: 80, energy: 100, clean: 0, health: 100 });
    assert.deepEqual(s.poopList, [{ x: 0.5, at: T0 - 9 }, { x: 0.98, at: T0 - 8 }]);
    assert.deepEqual([s.on, s.born, s.poops, s.coins, s.asleep, s.last, s.sincePoop, s.lastDaily, s.eventCoinsToday, s.goodHours, s.badHours, s.form],
      [false, T0, 2, 10, false, T0, 0, '', 0, 0, 0, '']);
    // Additions stay additions: a stored "80" would have made "8020".
    assert.equal(tamaFeed(s, 'apple').stats.hunger, 100);
    assert.equal(tamaEventCoin(s, T0).coins, 11);
  });

  const shapes = [['[1,2]', 'a list'], ['"text"', 'a text'], ['42', 'a number'], ['null', 'null']];
  for (const [text, why] of shapes) {
    test(`a stored ${why} loads as a fresh pet`, () => {
      store.set(KEYS.tama, text);
      assert.deepEqual(loadTama(T0), newTama(false, T0));
    });
  }

  test('keys this version does not know are kept', () => {
    assert.equal(normalizeTama({ on: true, later: { x: 1 } }, T0).later.x, 1);
  });
});
