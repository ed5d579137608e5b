// The virtual pet's care model: one record, TamaState, stored under
// "marlicot.tama" and shared by the pet window, the floor window and the care
// panel. Every operation is pure: it takes a state (and the time, where time
// matters) and returns a new state, leaving its input unchanged. Stats run
// from 0 to 100, high is good.
import { KEYS, clamp, readJson, writeJson } from '../bridge/index.js';

export const kHourMs = 3_600_000;
const kDayMs = 86_400_000;
/** A long absence is caught up by one bounded step. */
export const kMaxStepHours = 48;
export const kMaxPoops = 6;
export const kMaxEventCoinsPerDay = 30;
export const kDailyBonus = 5;
export const kGameWonCoins = 2;

/** The stats in display order, with their icons. */
export const TAMA_STATS = Object.freeze([
  { id: 'hunger', icon: '🍎' },
  { id: 'happy', icon: '😊' },
  { id: 'energy', icon: '⚡' },
  { id: 'clean', icon: '🫧' },
  { id: 'health', icon: '❤️' },
]);

const kFreshStats = Object.freeze({ hunger: 80, happy: 80, energy: 90, clean: 100, health: 100 });

// Change per hour of real time.
const kRates = Object.freeze({
  awake: { hunger: -6, happy: -4, energy: -5, clean: -3, health: 0 },
  asleep: { hunger: -3, happy: -1, energy: 15, clean: -1, health: 0 },
});

/** Growth stages from their age threshold on, with the scale the pet window draws them at. */
export const TAMA_STAGES = Object.freeze([
  { id: 'egg', from: 0, scale: 0.8 },
  { id: 'baby', from: 600_000, scale: 0.6 },
  { id: 'child', from: 24 * kHourMs, scale: 0.76 },
  { id: 'teen', from: 72 * kHourMs, scale: 0.88 },
  { id: 'adult', from: 144 * kHourMs, scale: 1 },
]);

export const TAMA_FORMS = Object.freeze(['star', 'normal', 'grumpy']);

export const TAMA_FOODS = Object.freeze([
  { id: 'apple', icon: '🍎', price: 0, hunger: 20, happy: 2 },
  { id: 'fish', icon: '🐟', price: 3, hunger: 40, happy: 8 },
  { id: 'cake', icon: '🍰', price: 6, hunger: 25, happy: 25 },
]);

export const clampStat = (v) => clamp(v, 0, 100);

function withStats(state, changes) {
  const stats = { ...state.stats };
  for (const [key, delta] of Object.entries(changes)) stats[key] = clampStat(stats[key] + delta);
  return stats;
}

/** A fresh egg; `born` and `last` are now. */
export function newTama(on, now = Date.now()) {
  return {
    on: !!on,
    born: now,
    stats: { ...kFreshStats },
    poops: 0,
    poopList: [],
    coins: 10,
    asleep: false,
    last: now,
    sincePoop: 0,
    lastDaily: '',
    eventCoinsToday: 0,
    goodHours: 0,
    badHours: 0,
    form: '',
  };
}

/** The UTC calendar day of a time (ms or Date) as "YYYY-MM-DD". */
export function utcDay(date) {
  const d = new Date(date);
  const pad = (n, w) => String(n).padStart(w, '0');
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1, 2)}-${pad(d.getUTCDate(), 2)}`;
}

export function tamaStage(state, now = Date.now()) {
  const age = now - state.born;
  let stage = TAMA_STAGES[0].id;
  for (const s of TAMA_STAGES) if (s.from <= age) stage = s.id;
  return stage;
}

export function stageScale(stage) {
  return TAMA_STAGES.find((s) => s.id === stage)?.scale ?? 1;
}

/** Whole hours until the next stage, at least 1; null for an adult. */
export function hoursToNextStage(state, now = Date.now()) {
  const age = now - state.born;
  const next = TAMA_STAGES.find((s) => s.from > age);
  return next ? Math.max(1, Math.ceil((next.from - age) / kHourMs)) : null;
}

export function formFromHours(state) {
  if (state.goodHours >= 2 * state.badHours + 6) return 'star';
  if (state.badHours > state.goodHours) return 'grumpy';
  return 'normal';
}

/** The adult form, stored or (until the next tick stores it) computed; null before adulthood. */
export function tamaForm(state, now = Date.now()) {
  if (tamaStage(state, now) !== 'adult') return null;
  return state.form || formFromHours(state);
}

/**
 * Advances the state to `now`. Returns {state, pooped}: pooped says a poop is
 * due; the caller adds it where the pet stands (tamaAddPoop). An egg does not
 * change, and at most 48 hours are applied in one step.
 */
export function tamaTick(state, now = Date.now()) {
  let h = (now - state.last) / kHourMs;
  if (!(h > 0) || tamaStage(state, now) === 'egg') return { state: { ...state, last: now }, pooped: false };
  h = Math.min(h, kMaxStepHours);

  // The rates follow the asleep flag the step starts with.
  const asleepAtStart = state.asleep;
  const rates = asleepAtStart ? kRates.asleep : kRates.awake;
  const stats = { ...state.stats };
  for (const key of Object.keys(rates)) stats[key] = clampStat(stats[key] + rates[key] * h);
  stats.clean = clampStat(stats.clean - state.poops * 2 * h);

  const bad = [stats.hunger < 20, stats.clean < 20, state.poops >= 3, stats.energy < 10].filter(Boolean).length;
  if (bad > 0) stats.health = clampStat(stats.health - 3 * bad * h);
  else if (stats.hunger > 50 && stats.clean > 50) stats.health = clampStat(stats.health + 2 * h);

  let { sincePoop } = state;
  let pooped = false;
  if (!asleepAtStart) {
    sincePoop += h;
    if (sincePoop > 3 && state.poops < kMaxPoops) {
      sincePoop = 0;
      pooped = true;
    }
  }

  // Falling asleep is tested before waking up.
  let asleep = asleepAtStart;
  if (!asleep && stats.energy < 10) asleep = true;
  if (asleep && stats.energy >= 100) asleep = false;

  const good = stats.hunger > 50 && stats.happy > 50 && stats.clean > 50 && stats.health > 60;
  const next = {
    ...state,
    stats,
    sincePoop,
    asleep,
    goodHours: state.goodHours + (good ? h : 0),
    badHours: state.badHours + (bad > 0 || stats.happy < 25 ? h : 0),
    last: now,
  };
  if (!next.form && tamaStage(next, now) === 'adult') next.form = formFromHours(next);
  return { state: next, pooped };
}

/** The fed state, or null when the pet sleeps, the food is unknown or the coins are short. */
export function tamaFeed(state, foodId) {
  const food = TAMA_FOODS.find((f) => f.id === foodId);
  if (!food || state.asleep || state.coins < food.price) return null;
  return { ...state, coins: state.coins - food.price, stats: withStats(state, { hunger: food.hunger, happy: food.happy }) };
}

export function tamaPlay(state, won) {
  return {
    ...state,
    coins: state.coins + (won ? kGameWonCoins : 0),
    stats: withStats(state, { happy: won ? 25 : 8, energy: -10, hunger: -5 }),
  };
}

export function tamaWash(state) {
  return { ...state, poops: 0, poopList: [], stats: { ...withStats(state, { happy: 5 }), clean: 100 } };
}

/** One more poop at `x` (a fraction of the floor's width); only the last six stay. */
export function tamaAddPoop(state, x, now = Date.now()) {
  const spot = { x: clamp(x, 0.02, 0.98), at: now };
  const poopList = [...state.poopList, spot].slice(-kMaxPoops);
  return { ...state, poopList, poops: poopList.length };
}

/**
 * Cleans the poop dropped at `spot.at` on `spot.x`. The poop is found by what
 * it is, not by its place in a list that another window may have changed
 * since it was drawn; a poop that is gone leaves the state as it is and earns
 * no bonus (the input is returned).
 */
export function tamaCleanPoop(state, spot) {
  const index = state.poopList.findIndex((p) => p.at === spot?.at && p.x === spot?.x);
  if (index < 0) return state;
  const poopList = state.poopList.filter((_, i) => i !== index);
  return { ...state, poopList, poops: poopList.length, stats: withStats(state, { clean: 8, happy: 2 }) };
}

export function tamaHeal(state) {
  return { ...state, stats: withStats(state, { health: 35, happy: -5 }) };
}

export function tamaToggleSleep(state) {
  return { ...state, asleep: !state.asleep };
}

/** One coin for a delivery, at most 30 a UTC day; at the limit the input is returned. */
export function tamaEventCoin(state, date = Date.now()) {
  const day = utcDay(date);
  const newDay = state.lastDaily !== day;
  const count = newDay ? 0 : state.eventCoinsToday;
  if (count >= kMaxEventCoinsPerDay) return state;
  return { ...state, coins: state.coins + 1, eventCoinsToday: count + 1, lastDaily: newDay ? day : state.lastDaily };
}

/**
 * Five coins once a UTC day. A day whose first coin was an event coin has
 * already set `lastDaily`, so it pays no bonus.
 */
export function tamaDailyBonus(state, date = Date.now()) {
  const day = utcDay(date);
  if (state.lastDaily === day) return { state, given: false };
  return { state: { ...state, coins: state.coins + kDailyBonus, lastDaily: day, eventCoinsToday: 0 }, given: true };
}

export function tamaMood(state) {
  const s = state.stats;
  if (s.health < 40) return 'sick';
  if (s.happy < 30 || s.hunger < 20 || s.clean < 20) return 'sad';
  if (s.happy > 75 && s.hunger > 50) return 'happy';
  return 'normal';
}

/** The most pressing need: sick, hungry, dirty, bored, tired, or none. */
export function tamaNeed(state) {
  const s = state.stats;
  if (s.health < 40) return 'sick';
  if (s.hunger < 25) return 'hungry';
  if (s.clean < 25 || state.poops >= 2) return 'dirty';
  if (s.happy < 25) return 'bored';
  if (s.energy < 20 && !state.asleep) return 'tired';
  return 'none';
}

export function tamaAgeDays(state, now = Date.now()) {
  return Math.floor((now - state.born) / kDayMs);
}

// ---- storage ----

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function finiteOr(value, fallback) {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

function countOr(value, fallback, max = Number.MAX_SAFE_INTEGER) {
  return typeof value === 'number' && Number.isFinite(value) ? clamp(Math.floor(value), 0, max) : fallback;
}

const kDayText = /^\d{4}-\d{2}-\d{2}$/;

function poopSpot(entry) {
  if (!isRecord(entry) || !Number.isFinite(entry.x) || !Number.isFinite(entry.at)) return null;
  return { x: clamp(entry.x, 0.02, 0.98), at: entry.at };
}

/**
 * A fresh state overlaid by a stored record, every key checked: a stat that
 * is no finite number (a text would turn additions into concatenation) takes
 * its fresh value, numbers are held to their ranges, an unknown form or day
 * text is dropped; keys this version does not know are kept. A record without a list of poops (an older one kept only
 * their count) gets that many poops at random places, dropped now.
 */
export function normalizeTama(stored, now = Date.now(), random = Math.random) {
  const fresh = newTama(false, now);
  if (!isRecord(stored)) return fresh;
  const stats = { ...fresh.stats };
  if (isRecord(stored.stats)) {
    for (const key of Object.keys(stats)) stats[key] = clampStat(finiteOr(stored.stats[key], stats[key]));
  }
  let poopList;
  if (Array.isArray(stored.poopList)) {
    poopList = stored.poopList.map(poopSpot).filter(Boolean).slice(-kMaxPoops);
  } else {
    const count = countOr(stored.poops, 0, kMaxPoops);
    poopList = Array.from({ length: count }, () => ({ x: 0.2 + random() * 0.6, at: now }));
  }
  return {
    ...stored,
    on: stored.on === true,
    born: finiteOr(stored.born, fresh.born),
    stats,
    poops: poopList.length,
    poopList,
    coins: countOr(stored.coins, fresh.coins),
    asleep: stored.asleep === true,
    last: finiteOr(stored.last, fresh.last),
    sincePoop: Math.max(0, finiteOr(stored.sincePoop, 0)),
    lastDaily: typeof stored.lastDaily === 'string' && kDayText.test(stored.lastDaily) ? stored.lastDaily : '',
    eventCoinsToday: countOr(stored.eventCoinsToday, 0),
    goodHours: Math.max(0, finiteOr(stored.goodHours, 0)),
    badHours: Math.max(0, finiteOr(stored.badHours, 0)),
    form: TAMA_FORMS.includes(stored.form) ? stored.form : '',
  };
}

/** The stored state, or a fresh one with the game off when there is none or it cannot be read. */
export function loadTama(now = Date.now(), random = Math.random) {
  return normalizeTama(readJson(KEYS.tama, null), now, random);
}

/** Stores the whole state; a storage failure is ignored. */
export function saveTama(state) {
  writeJson(KEYS.tama, state);
}

/**
 * Calls `onChange` with the reloaded state whenever another window writes
 * "marlicot.tama" (the storage event never fires for the own writes).
 * Returns the function that stops watching.
 */
export function watchTama(onChange) {
  const handler = (e) => {
    if (e.key === KEYS.tama || e.key === null) onChange(loadTama());
  };
  window.addEventListener('storage', handler);
  return () => window.removeEventListener('storage', handler);
}
