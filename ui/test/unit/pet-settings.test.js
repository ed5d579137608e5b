// The pet preferences and the look as read from storage: the defaults under
// the stored keys, and a damaged record that falls back key by key instead of
// giving a window without size or a figure drawn from stray values.
import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { normalizePetSettings, loadPetSettings, savePetSettings, DEFAULT_PET_SETTINGS, PET_SIZES, PET_SPEEDS } from '../../src/pet/petSettings.js';
import { normalizePetLook, DEFAULT_LOOK, petFamily, PET_SPECIES } from '../../src/pet/look.js';
import { KEYS } from '../../src/bridge/storage.js';

describe('the look', () => {
  const cases = [
    { why: 'nothing stored', stored: undefined, want: DEFAULT_LOOK },
    { why: 'a partial look keeps the other defaults', stored: { species: 'ghost' }, want: { ...DEFAULT_LOOK, species: 'ghost' } },
    {
      why: 'a whole valid look is kept',
      stored: { species: 'spitz', body: ['#ff7a59', '#ff4f8b'], head: 'dark', eyes: '#C9B6FF', accessory: 'crown' },
      want: { species: 'spitz', body: ['#ff7a59', '#ff4f8b'], head: 'dark', eyes: '#C9B6FF', accessory: 'crown' },
    },
    { why: 'unknown species and accessory', stored: { species: 'dragon', accessory: 'cape' }, want: DEFAULT_LOOK },
    { why: 'unknown head', stored: { head: 'huge' }, want: DEFAULT_LOOK },
    { why: 'a body that is no pair of texts', stored: { body: '#ff0000' }, want: DEFAULT_LOOK },
    { why: 'a body of three colours', stored: { body: ['#a', '#b', '#c'] }, want: DEFAULT_LOOK },
    { why: 'a body with a number', stored: { body: ['#aaaaaa', 7] }, want: DEFAULT_LOOK },
    { why: 'eyes that are no text', stored: { eyes: 12 }, want: DEFAULT_LOOK },
    { why: 'a list instead of a look', stored: ['cat'], want: DEFAULT_LOOK },
  ];
  for (const c of cases) test(c.why, () => assert.deepEqual(normalizePetLook(c.stored), c.want));

  test('families: two real pets, six blobs, the classic figure for the rest and for unknowns', () => {
    const families = Object.fromEntries(PET_SPECIES.map((s) => [s, petFamily(s)]));
    assert.deepEqual(families, {
      blackcat: 'real', spitz: 'real', fluff: 'blob', drop: 'blob', floppy: 'blob', sprout: 'blob', star: 'blob', ghost: 'blob',
      cat: 'classic', bunny: 'classic', bear: 'classic', robot: 'classic', alien: 'classic',
    });
    for (const other of ['dragon', '', undefined, 'toString', '__proto__']) assert.equal(petFamily(other), 'classic', String(other));
  });
});

describe('the pet preferences', () => {
  const cases = [
    { why: 'nothing stored', stored: {}, want: DEFAULT_PET_SETTINGS },
    { why: 'a size and speed unknown to the window', stored: { size: 'huge', speed: 3 }, want: DEFAULT_PET_SETTINGS },
    { why: 'an inherited name is no size', stored: { size: 'toString', speed: 'constructor' }, want: DEFAULT_PET_SETTINGS },
    { why: 'switches that are not booleans', stored: { events: 'no', reminders: 0 }, want: DEFAULT_PET_SETTINGS },
    { why: 'a name that is no text', stored: { name: 5, chatty: 'loud' }, want: DEFAULT_PET_SETTINGS },
    {
      why: 'a valid record is kept',
      stored: { chatty: 'often', events: false, reminders: false, name: 'Rex', size: 'xl', speed: 'slow', look: { species: 'bear' } },
      want: { chatty: 'often', events: false, reminders: false, name: 'Rex', size: 'xl', speed: 'slow', look: { ...DEFAULT_LOOK, species: 'bear' } },
    },
  ];
  for (const c of cases) {
    test(c.why, () => {
      const s = normalizePetSettings(c.stored);
      assert.deepEqual(s, { ...c.want, look: { ...c.want.look } });
      assert.ok(Number.isFinite(PET_SIZES[s.size]) && Number.isFinite(PET_SPEEDS[s.speed]), 'the window gets its factors');
    });
  }

  describe('in storage', () => {
    let store;
    beforeEach(() => {
      store = new Map();
      globalThis.window = { localStorage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, String(v)), removeItem: (k) => store.delete(k) } };
    });
    afterEach(() => { delete globalThis.window; });

    test('saved and loaded again', () => {
      const s = normalizePetSettings({ name: 'Tom', size: 'l', look: { species: 'fluff', accessory: 'hat' } });
      savePetSettings(s);
      assert.deepEqual(loadPetSettings(), s);
    });

    for (const text of ['not json', 'null', '[]', '"m"']) {
      test(`stored ${text} reads as the defaults`, () => {
        store.set(KEYS.pet, text);
        assert.deepEqual(loadPetSettings(), { ...DEFAULT_PET_SETTINGS, look: { ...DEFAULT_LOOK } });
      });
    }
  });
});
