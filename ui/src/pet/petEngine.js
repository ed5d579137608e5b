// The pet window's behaviour without its drawing, over one state: the speech
// bubble and reactions, the greeting, reactions to "pet-event", break
// reminders, clicks, and the storage events of the other windows; the
// motion (petMotion.js), the care game (petCare.js) and its games
// (petGames.js) work on the same state. PetWindow renders the view this
// engine hands to onChange.
//
// The parts reach the state and one another through one record, `pet`:
// {s, deps, changed, say, hideBubble, react, setMotion, store, setMenu, ...}.
import { KEYS, readText, writeText } from '../bridge/index.js';
import { PET_CHATTINESS, loadPetSettings } from './petSettings.js';
import { petLayout } from './petLayout.js';
import { createPetMotion, initialMotion, kSleepAfterMs, loadPetHome } from './petMotion.js';
import { createPetCare, initialCare } from './petCare.js';
import { RPS_SYMBOLS, createPetGames, initialGames } from './petGames.js';
import { stageScale, tamaEventCoin, tamaForm, tamaMood, tamaStage } from './tama.js';

export { kSleepAfterMs, loadPetHome, RPS_SYMBOLS };

export const kReminderCheckMs = 30_000;
export const kHatchMs = 600_000;

/** Poses whose drawing barely moves: a breath, a blink, a slow wag. */
const kRestingPoses = new Set(['idle', 'sleep', 'sit']);
const kReminders = ['petStretch', 'petWater', 'petHome', 'petBreak', 'petEyes'];
const kHellos = ['petHi', 'petHi2', 'petHi3'];

/**
 * Reactions to the kinds of "pet-event": pose, prop and its time, the
 * bubble's text, time and whether a click on it opens the main window, and
 * whether the `events` switch silences it.
 */
export const PET_EVENT_KINDS = Object.freeze({
  notice: { pose: 'wave', prop: 'none', ms: 3000, say: 12000, open: true, quiet: false, text: (t, e) => '📦 ' + e.text },
  ask: { pose: 'ask', prop: 'none', ms: 5000, say: 20000, open: true, quiet: false, text: (t, e) => t('petAsk', { name: e.name, text: e.text }) },
  message: { pose: 'carry', prop: 'envelope', ms: 3200, say: 9000, open: true, quiet: true, coin: true, text: (t, e) => t('petMsg', { name: e.name, text: e.text }) },
  file: { pose: 'carry', prop: 'box', ms: 3200, say: 9000, open: true, quiet: true, coin: true, text: (t, e) => t('petFile', { name: e.name, file: e.text }) },
  clip: { pose: 'carry', prop: 'envelope', ms: 2500, say: 6000, open: false, quiet: true, coin: true, text: (t, e) => t('petClip', { name: e.name, text: e.text }) },
  clip_image: { pose: 'carry', prop: 'camera', ms: 2500, say: 6000, open: false, quiet: true, coin: true, text: (t, e) => t('petClipImage', { name: e.name }) },
  call: { pose: 'wave', prop: 'none', ms: 6000, say: 12000, open: true, quiet: true, text: (t, e) => t('petCall', { name: e.name }) },
  online: { pose: 'wave', prop: 'none', ms: 2500, say: 5000, open: false, quiet: true, text: (t, e) => t('petOnline', { name: e.name }) },
});

const textOf = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));

/** The greeting key for a local hour. */
export function greetingKey(hour) {
  if (hour < 5) return 'petNight';
  if (hour < 12) return 'petMorning';
  if (hour < 18) return 'petAfternoon';
  if (hour < 23) return 'petEvening';
  return 'petNight';
}

// A storage that cannot be read counts as having met the user already.
function storageWorks() {
  try {
    return typeof window !== 'undefined' && !!window.localStorage && (window.localStorage.length, true);
  } catch {
    return false;
  }
}

/**
 * deps: {shell, timers, now, random, hourOf, watchStorage, t} (windowDeps),
 * onChange(view) called whenever something drawn changes.
 */
export function createPetEngine(deps, onChange = () => {}) {
  const start = deps.now();
  // The one state of the window; each part keeps its own fields in it.
  const s = {
    settings: loadPetSettings(),
    bubble: null,
    bubbleTimer: null,
    lastInteraction: start,
    lastReminder: start,
    stopped: false,
    ...initialMotion(start),
    ...initialCare(start),
    ...initialGames(),
  };
  s.layout = petLayout(s.settings.size);
  const pet = { s, deps, stops: [] };
  pet.changed = () => { if (!s.stopped) onChange(view(pet)); };
  pet.say = (text, ms, open) => say(pet, text, ms, open);
  pet.hideBubble = () => hideBubble(pet);
  pet.react = (pose, prop, ms) => react(pet, pose, prop, ms);
  const motion = createPetMotion(pet);
  pet.setMotion = motion.setMotion;
  const care = createPetCare(pet);
  pet.store = care.store;
  pet.setMenu = care.setMenu;
  const games = createPetGames(pet);
  Object.assign(pet, { motion, care, games });

  return {
    start: () => startEngine(pet),
    stop: () => stopEngine(pet),
    view: () => view(pet),
    say: pet.say,
    react: pet.react,
    pointerDown: motion.pointerDown,
    pointerMove: motion.pointerMove,
    pointerUp: motion.pointerUp,
    click: () => click(pet),
    doubleClick: () => showMain(pet),
    bubbleClick: () => bubbleClick(pet),
    setMenu: care.setMenu,
    feed: care.feed,
    wash: care.wash,
    toggleSleep: care.toggleSleep,
    heal: care.heal,
    startBall: games.startBall,
    hitBall: games.hitBall,
    startGuess: games.startGuess,
    guess: games.guess,
    startRps: games.startRps,
    rps: games.rps,
    /** Whether the pet is at rest, so its drawing may be redrawn less often. */
    resting: () => kRestingPoses.has(s.pose) && s.ball === null && s.wash.length === 0,
    /** Read-only peek at the inner state, for tests. */
    inspect: () => s,
    clickThrough: motion.clickThrough,
  };
}

// ---- the view ----

function view({ s, deps }) {
  const at = deps.now();
  const tama = s.tama;
  const stage = tama.on ? tamaStage(tama, at) : null;
  const form = tama.on ? tamaForm(tama, at) : null;
  return {
    layout: s.layout,
    insets: s.insets,
    settings: s.settings,
    placed: s.placed,
    pose: s.pose,
    prop: s.prop,
    facing: s.facing,
    bubble: s.bubble,
    menu: s.menu,
    tama,
    egg: tama.on && stage === 'egg',
    cracking: tama.on && stage === 'egg' && tama.born + kHatchMs - at < 120_000,
    stageScale: tama.on ? stageScale(stage) : 1,
    mood: tama.on ? tamaMood(tama) : 'normal',
    growth: tama.on ? `stage-${stage} ${form ? 'form-' + form : ''}` : '',
    ball: s.ball ? { x: s.ball.x, y: s.ball.y, hits: s.ball.hits } : null,
    guess: s.guess,
    rps: s.rps,
    wash: s.wash,
  };
}

// ---- say and react ----

function hideBubble({ s, deps }) {
  if (s.bubbleTimer !== null) deps.timers.clearTimeout(s.bubbleTimer);
  s.bubbleTimer = null;
  s.bubble = null;
}

function say(pet, text, ms = 7000, open = false) {
  const { s, deps } = pet;
  hideBubble(pet);
  s.bubble = { text: textOf(text), open };
  s.bubbleTimer = deps.timers.setTimeout(() => {
    s.bubbleTimer = null;
    s.bubble = null;
    pet.changed();
  }, ms);
  pet.changed();
}

function react(pet, pose, prop, ms) {
  const { s, deps } = pet;
  const at = deps.now();
  s.lastInteraction = at;
  if (s.motion.mode === 'drag') return;
  pet.setMotion({ mode: 'react', target: s.x, until: at + ms });
  s.pose = pose;
  s.prop = prop;
  pet.changed();
}

function greet(pet) {
  const { s, deps } = pet;
  const { t } = deps;
  const met = readText(KEYS.petMet) !== null || !storageWorks();
  if (!met) {
    writeText(KEYS.petMet, '1');
    react(pet, 'wave', 'none', 2500);
    say(pet, t('petHello', { pet: s.settings.name || t('petDefaultName') }), 8000);
  } else {
    react(pet, 'wave', 'none', 1800);
    say(pet, t(greetingKey(deps.hourOf(deps.now()))));
  }
}

// ---- events from the native side ----

function onPetEvent(pet, payload) {
  const { s, deps } = pet;
  const e = payload && typeof payload === 'object' ? payload : {};
  const kind = Object.hasOwn(PET_EVENT_KINDS, e.kind) ? PET_EVENT_KINDS[e.kind] : null;
  if (!kind) return;
  if (kind.coin && s.tama.on) pet.store(tamaEventCoin(s.tama, deps.now()));
  if (kind.quiet && !s.settings.events) return;
  react(pet, kind.pose, kind.prop, kind.ms);
  say(pet, kind.text(deps.t, { name: textOf(e.name), text: textOf(e.text) }), kind.say, kind.open);
}

function reminderTick(pet) {
  const { s, deps } = pet;
  const at = deps.now();
  const minutes = PET_CHATTINESS[s.settings.chatty] ?? PET_CHATTINESS.normal;
  if (!s.settings.reminders || s.motion.mode === 'sleep' || s.bubble !== null) return;
  if (at - s.lastReminder < minutes * 60_000) return;
  s.lastReminder = at;
  react(pet, 'wave', 'none', 2000);
  say(pet, deps.t(kReminders[Math.floor(deps.random() * kReminders.length)]), 8000);
}

// ---- clicks ----

function click(pet) {
  const { s, deps } = pet;
  const { t } = deps;
  if (s.suppressClick) {
    s.suppressClick = false;
    return;
  }
  if (s.tama.on) {
    if (tamaStage(s.tama, deps.now()) === 'egg') {
      say(pet, t('tamaEggSoon'), 3000);
      return;
    }
    hideBubble(pet);
    pet.setMenu(s.menu === 'none' ? 'main' : 'none');
    return;
  }
  const asleep = s.motion.mode === 'sleep';
  react(pet, 'happy', 'none', 1400);
  say(pet, asleep ? t('petWoke') : t(kHellos[Math.floor(deps.random() * kHellos.length)]), 4000);
}

function showMain({ deps }) {
  Promise.resolve().then(() => deps.shell.invoke('show_main', {})).catch(() => {});
}

function bubbleClick(pet) {
  if (pet.s.bubble?.open) showMain(pet);
  hideBubble(pet);
  pet.changed();
}

// ---- storage events of the other windows ----

function onStorage(pet, key, value) {
  const { s } = pet;
  if (key === KEYS.pet || key === null) {
    s.settings = loadPetSettings();
    pet.motion.resize();
    pet.changed();
  }
  if (key === KEYS.petHome && (value === null || value === undefined || value === '')) pet.motion.homeRemoved();
  if (key === KEYS.tama || key === null) pet.care.reload();
}

// ---- life ----

function startEngine(pet) {
  const { deps, stops } = pet;
  const { timers, shell } = deps;
  pet.care.tick(true);
  stops.push(deps.watchStorage((key, value) => onStorage(pet, key, value)));
  stops.push(pet.motion.start());
  const reminders = timers.setInterval(() => reminderTick(pet), kReminderCheckMs);
  stops.push(() => timers.clearInterval(reminders));
  stops.push(pet.care.start());
  let unlisten = null;
  let gone = false;
  Promise.resolve().then(() => shell.listen('pet-event', (e) => onPetEvent(pet, e?.payload))).then((stop) => {
    if (gone) stop?.();
    else unlisten = stop;
  }, () => {});
  stops.push(() => { gone = true; unlisten?.(); });
  pet.changed();
  return pet.motion.place().then((placed) => { if (placed) greet(pet); });
}

function stopEngine(pet) {
  pet.s.stopped = true;
  for (const stop of pet.stops.splice(0)) stop();
  pet.motion.unschedule();
  hideBubble(pet);
  pet.care.stop();
  pet.games.stop();
}
