// The floor window on a fake clock and shell (sizing, ageing poops, the
// click-through loop, cleaning from a fresh read) and the pet editor's
// choices (body swatches, the custom pair, the name's length, the markup).
import { test, describe, before, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { KEYS } from '../../src/bridge/storage.js';
import { kHourMs, newTama } from '../../src/pet/tama.js';
import { createFloorEngine, floorHit, poopLook } from '../../src/pet/floorEngine.js';
import { fakeClock } from '../support/fake-clock.js';
import { fakeShell, installStorage, monitor, removeStorage, storageBus } from '../support/pet-fakes.js';
import { loadJsx, parseMarkup, findAll, find, textOf } from '../support/markup.js';

afterEach(() => removeStorage());

const kStart = Date.UTC(2026, 2, 2, 10, 0, 0);
const withPoops = (poopList, on = true) => ({ ...newTama(on, kStart - 36 * kHourMs), last: kStart, poopList, poops: poopList.length });

async function bootFloor({ tama, screen = monitor(), cursor } = {}) {
  const map = installStorage(tama ? { [KEYS.tama]: JSON.stringify(tama) } : {});
  const clock = fakeClock(kStart);
  const shell = fakeShell({ screen, cursor });
  const bus = storageBus();
  const views = [];
  const engine = createFloorEngine({ shell, timers: clock.timers, now: clock.now, watchStorage: bus.watch }, (v) => views.push(v));
  await engine.start();
  await clock.settle();
  return { engine, clock, shell, bus, map, views, s: engine.inspect() };
}

describe('floor', () => {
  test('flies and stink by age', () => {
    const cases = [
      { age: 59 * 60_000, want: { flies: 0, stink: false } },
      { age: 61 * 60_000, want: { flies: 2, stink: false } },
      { age: 3 * kHourMs, want: { flies: 2, stink: false } },
      { age: 3 * kHourMs + 60_000, want: { flies: 3, stink: true } },
    ];
    for (const c of cases) assert.deepEqual(poopLook(c.age), c.want, `${c.age / 60_000} min`);
  });

  test('the hit area is the lower 44 px within ±20 px of a poop', () => {
    const g = { x: 0, y: 950, s: 1, width: 1920 };
    const poops = [{ x: 0.5, at: 0 }];
    const cases = [
      { why: 'on the poop', c: [960, 1030], want: true },
      { why: 'at 47 px down', c: [960, 997], want: true },
      { why: 'at 46 px down', c: [960, 996], want: false },
      { why: '19 px to the side', c: [979, 1030], want: true },
      { why: '20 px to the side', c: [980, 1030], want: false },
      { why: '20 px to the other side', c: [940, 1030], want: false },
    ];
    for (const c of cases) assert.equal(floorHit({ x: c.c[0], y: c.c[1] }, g, poops), c.want, c.why);
    const g2 = { x: 100, y: 1900, s: 2, width: 1920 };
    assert.equal(floorHit({ x: 100 + 2 * 979, y: 1900 + 2 * 47 }, g2, poops), true, 'scale 2: logical pixels');
    assert.equal(floorHit({ x: 100 + 2 * 980, y: 1900 + 2 * 47 }, g2, poops), false, 'scale 2: 20 logical px to the side');
  });

  test('sized to the work area, 90 logical pixels high, on its bottom', async () => {
    const cases = [
      { why: 'scale 1', screen: monitor({ w: 1920, h: 1040 }), size: [1920, 90], pos: [0, 950] },
      { why: 'scale 2 with an offset', screen: monitor({ x: 100, y: 20, w: 3840, h: 2080, scale: 2 }), size: [1920, 90], pos: [100, 1920] },
      { why: 'scale 1.25', screen: monitor({ w: 2400, h: 1300, scale: 1.25 }), size: [1920, 90], pos: [0, 1188] },
    ];
    for (const c of cases) {
      const { shell, engine } = await bootFloor({ screen: c.screen });
      assert.deepEqual(shell.callsOf('setSize'), [c.size], c.why);
      assert.deepEqual(shell.callsOf('setPosition'), [c.pos], c.why);
      engine.stop();
    }
    const { shell, s, engine } = await bootFloor({ screen: null });
    assert.deepEqual(shell.callsOf('setSize'), [], 'no monitor: not sized');
    assert.equal(s.geometry.width, 800);
    engine.stop();
  });

  test('with the game off or no poops the strip never asks for the cursor and lets everything through', async () => {
    for (const tama of [withPoops([{ x: 0.5, at: kStart }], false), withPoops([])]) {
      const { shell, clock, engine } = await bootFloor({ tama });
      await clock.advance(1000);
      assert.deepEqual(shell.callsOf('cursorPosition'), []);
      assert.deepEqual(shell.callsOf('setIgnoreCursorEvents'), []);
      engine.stop();
    }
  });

  test('over a poop the strip takes the mouse; a failed call is retried; a pending call skips ticks', async () => {
    const { shell, clock, engine } = await bootFloor({ tama: withPoops([{ x: 0.5, at: kStart }]), cursor: { x: 960, y: 1030 } });
    shell.fail.setIgnoreCursorEvents = 1;
    await clock.advance(120);
    assert.equal(engine.clickThrough.ignoring, true, 'set back after the failure');
    await clock.advance(120);
    assert.deepEqual(shell.callsOf('setIgnoreCursorEvents'), [[false], [false]]);
    assert.equal(engine.clickThrough.ignoring, false);
    shell.hold.setIgnoreCursorEvents = true;
    shell.cursor = { x: 10, y: 10 };
    await clock.advance(120);
    const queries = shell.callsOf('cursorPosition').length;
    await clock.advance(1200);
    assert.equal(shell.callsOf('cursorPosition').length, queries, 'skipped while the flip is pending');
    engine.stop();
  });

  test('the reload every 10 s and the storage event bring the other windows\' changes', async () => {
    const { s, clock, map, bus, engine } = await bootFloor({ tama: withPoops([]) });
    map.set(KEYS.tama, JSON.stringify(withPoops([{ x: 0.3, at: kStart }])));
    await clock.advance(9_999);
    assert.equal(s.tama.poopList.length, 0);
    await clock.advance(1);
    assert.equal(s.tama.poopList.length, 1);
    map.set(KEYS.tama, JSON.stringify(withPoops([])));
    bus.emit(KEYS.tama, map.get(KEYS.tama));
    assert.equal(s.tama.poopList.length, 0);
    engine.stop();
  });

  test('cleaning uses a fresh read: a poop gone meanwhile changes nothing; one there is cleaned with its bonus', async () => {
    const a = { x: 0.3, at: kStart - 1000 };
    const b = { x: 0.6, at: kStart - 500 };
    const tama = withPoops([a, b]);
    tama.stats = { ...tama.stats, clean: 50, happy: 50 };
    const { s, map, engine } = await bootFloor({ tama });
    // The pet window washed meanwhile and raised its coins; the floor has not reloaded.
    const washed = { ...withPoops([]), coins: 99, stats: { ...tama.stats, clean: 100 } };
    map.set(KEYS.tama, JSON.stringify(washed));
    const text = map.get(KEYS.tama);
    engine.clean(a);
    assert.equal(map.get(KEYS.tama), text, 'nothing written');
    assert.equal(s.tama.poopList.length, 0, 'the copy follows the fresh read');
    map.set(KEYS.tama, JSON.stringify({ ...tama, coins: 99 }));
    engine.clean(b);
    const after = JSON.parse(map.get(KEYS.tama));
    assert.deepEqual(after.poopList, [a]);
    assert.equal(after.coins, 99, 'the other window\'s change is kept');
    assert.deepEqual([after.stats.clean, after.stats.happy], [58, 52]);
    engine.stop();
  });
});

describe('pet editor', () => {
  let m;
  before(async () => { m = await loadJsx('src/pet/index.js'); });

  test('which body swatch is chosen, and the pair the custom swatch shows', () => {
    const cases = [
      { why: 'theme', body: null, want: { selected: 'theme', customPair: ['#7c5cff', '#00c2a8'] } },
      { why: 'a preset', body: ['#4fc3f7', '#4361ee'], want: { selected: 'sky', customPair: ['#7c5cff', '#00c2a8'] } },
      { why: 'a custom pair', body: ['#123456', '#abcdef'], want: { selected: 'custom', customPair: ['#123456', '#abcdef'] } },
      { why: 'half a preset is custom', body: ['#4fc3f7', '#000000'], want: { selected: 'custom', customPair: ['#4fc3f7', '#000000'] } },
    ];
    for (const c of cases) assert.deepEqual(m.bodyChoice(c.body), c.want, c.why);
  });

  test('the name is cut to 24 characters, emoji counted as one', () => {
    assert.equal(m.clipPetName('a'.repeat(25)), 'a'.repeat(24));
    assert.equal(m.clipPetName('🐾'.repeat(30)), '🐾'.repeat(24));
  });

  function render(pet) {
    const settings = { ...m.DEFAULT_PET_SETTINGS, ...pet, look: { ...m.DEFAULT_LOOK, ...(pet.look ?? {}) } };
    return parseMarkup(m.render(m.h(m.PetEditor, { pet: settings, onChange: () => {} })));
  }

  test('markup: 13 species in order, the pickers only for a custom body, the default name in the preview', () => {
    const custom = render({ look: { species: 'robot', body: ['#123456', '#abcdef'] } });
    const species = findAll(custom, (n) => n.attrs?.['data-species']).map((n) => n.attrs['data-species']);
    assert.deepEqual(species, m.PET_SPECIES);
    assert.equal(findAll(custom, (n) => n.attrs?.class === 'species selected')[0].attrs['data-species'], 'robot');
    assert.equal(findAll(custom, (n) => n.attrs?.type === 'color').length, 2);
    const preset = render({ look: { body: ['#4fc3f7', '#4361ee'] } });
    assert.equal(findAll(preset, (n) => n.attrs?.type === 'color').length, 0);
    assert.equal(findAll(preset, (n) => n.attrs?.['data-body'] === 'sky')[0].attrs.class, 'swatch selected');
    assert.equal(textOf(find(preset, '.pet-preview-name')), 'Tobik');
    assert.equal(find(preset, '.pet-name').attrs.maxLength, '24');
    assert.equal(find(preset, '.pet-name').attrs.placeholder, 'Tobik');
  });
});
