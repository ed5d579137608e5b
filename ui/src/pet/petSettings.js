// The user's pet preferences, stored under "marlicot.pet": written by the
// settings screen and its pet editor, read by the pet window and the settings.
import { KEYS, readJson, writeJson } from '../bridge/index.js';
import { DEFAULT_LOOK, normalizePetLook } from './look.js';

/** Size factor of the pet window by size. */
export const PET_SIZES = Object.freeze({ s: 0.7, m: 1, l: 1.3, xl: 1.6 });
/** Walking speed factor by speed. */
export const PET_SPEEDS = Object.freeze({ slow: 0.55, normal: 1, fast: 1.7 });
/** Least minutes between two break reminders by chattiness. */
export const PET_CHATTINESS = Object.freeze({ rare: 60, normal: 35, often: 18 });

export const DEFAULT_PET_SETTINGS = Object.freeze({
  chatty: 'normal',
  events: true,
  reminders: true,
  name: '',
  look: DEFAULT_LOOK,
  size: 'm',
  speed: 'normal',
});

const keyOf = (table, value, fallback) => (typeof value === 'string' && Object.hasOwn(table, value) ? value : fallback);
const boolOr = (value, fallback) => (typeof value === 'boolean' ? value : fallback);

/**
 * The defaults overlaid by a stored record, each key checked: an unknown size
 * or speed would leave the window without a size factor (a NaN size), so it
 * falls back to its default like every other value of the wrong kind.
 */
export function normalizePetSettings(stored) {
  const s = stored !== null && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
  const d = DEFAULT_PET_SETTINGS;
  return {
    ...s,
    chatty: keyOf(PET_CHATTINESS, s.chatty, d.chatty),
    events: boolOr(s.events, d.events),
    reminders: boolOr(s.reminders, d.reminders),
    name: typeof s.name === 'string' ? s.name : d.name,
    look: normalizePetLook(s.look),
    size: keyOf(PET_SIZES, s.size, d.size),
    speed: keyOf(PET_SPEEDS, s.speed, d.speed),
  };
}

export function loadPetSettings() {
  return normalizePetSettings(readJson(KEYS.pet, {}));
}

/** Stores the whole record; a storage failure is ignored. */
export function savePetSettings(settings) {
  writeJson(KEYS.pet, settings);
}
