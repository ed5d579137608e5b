// The pet window's behaviour without its drawing, over one state: the speech
// bubble and reactions, the greeting, reactions to "pet-event", break
// reminders, clicks, and the storage events of the other windows; the
// motion (petMotion.js), the care game (petCare.js) and its games
// (petGames.js) work on the same state. PetWindow renders the view this
// engine hands to onChange.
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
  const { shell, timers, random, t } = deps;
  const now = () => deps.now();
  const start = now();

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
  const stops = [];

  // ---- the view ----

  function view() {
    const at = now();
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
  const changed = () => { if (!s.stopped) onChange(view()); };

  // ---- say and react ----

  function hideBubble() {
    if (s.bubbleTimer !== null) timers.clearTimeout(s.bubbleTimer);
    s.bubbleTimer = null;
    s.bubble = null;
  }

  function say(text, ms = 7000, open = false) {
    hideBubble();
    s.bubble = { text: textOf(text), open };
    s.bubbleTimer = timers.setTimeout(() => {
      s.bubbleTimer = null;
      s.bubble = null;
      changed();
    }, ms);
    changed();
  }

  // The parts, over the same state; each reaches the others through `pet`.
  const pet = { s, deps, changed, say, hideBubble };
  const motion = createPetMotion(pet);
  pet.setMotion = motion.setMotion;

  function react(pose, prop, ms) {
    const at = now();
    s.lastInteraction = at;
    if (s.motion.mode === 'drag') return;
    motion.setMotion({ mode: 'react', target: s.x, until: at + ms });
    s.pose = pose;
    s.prop = prop;
    changed();
  }
  pet.react = react;
  const care = createPetCare(pet);
  pet.store = care.store;
  pet.setMenu = care.setMenu;
  const games = createPetGames(pet);

  const petName = () => s.settings.name || t('petDefaultName');

  function greet() {
    const met = readText(KEYS.petMet) !== null || !storageWorks();
    if (!met) {
      writeText(KEYS.petMet, '1');
      react('wave', 'none', 2500);
      say(t('petHello', { pet: petName() }), 8000);
    } else {
      react('wave', 'none', 1800);
      say(t(greetingKey(deps.hourOf(now()))));
    }
  }

  // ---- events from the native side ----

  function onPetEvent(payload) {
    const e = payload && typeof payload === 'object' ? payload : {};
    const kind = Object.hasOwn(PET_EVENT_KINDS, e.kind) ? PET_EVENT_KINDS[e.kind] : null;
    if (!kind) return;
    if (kind.coin && s.tama.on) care.store(tamaEventCoin(s.tama, now()));
    if (kind.quiet && !s.settings.events) return;
    react(kind.pose, kind.prop, kind.ms);
    say(kind.text(t, { name: textOf(e.name), text: textOf(e.text) }), kind.say, kind.open);
  }

  function reminderTick() {
    const at = now();
    const minutes = PET_CHATTINESS[s.settings.chatty] ?? PET_CHATTINESS.normal;
    if (!s.settings.reminders || s.motion.mode === 'sleep' || s.bubble !== null) return;
    if (at - s.lastReminder < minutes * 60_000) return;
    s.lastReminder = at;
    react('wave', 'none', 2000);
    say(t(kReminders[Math.floor(random() * kReminders.length)]), 8000);
  }

  // ---- clicks ----

  function click() {
    if (s.suppressClick) {
      s.suppressClick = false;
      return;
    }
    if (s.tama.on) {
      if (tamaStage(s.tama, now()) === 'egg') {
        say(t('tamaEggSoon'), 3000);
        return;
      }
      hideBubble();
      care.setMenu(s.menu === 'none' ? 'main' : 'none');
      return;
    }
    const asleep = s.motion.mode === 'sleep';
    react('happy', 'none', 1400);
    say(asleep ? t('petWoke') : t(kHellos[Math.floor(random() * kHellos.length)]), 4000);
  }

  function showMain() {
    Promise.resolve().then(() => shell.invoke('show_main', {})).catch(() => {});
  }

  function bubbleClick() {
    if (s.bubble?.open) showMain();
    hideBubble();
    changed();
  }

  // ---- storage events of the other windows ----

  function onStorage(key, value) {
    if (key === KEYS.pet || key === null) {
      s.settings = loadPetSettings();
      motion.resize();
      changed();
    }
    if (key === KEYS.petHome && (value === null || value === undefined || value === '')) motion.homeRemoved();
    if (key === KEYS.tama || key === null) care.reload();
  }

  // ---- life ----

  function startEngine() {
    care.tick(true);
    stops.push(deps.watchStorage(onStorage));
    stops.push(motion.start());
    const reminders = timers.setInterval(reminderTick, kReminderCheckMs);
    stops.push(() => timers.clearInterval(reminders));
    stops.push(care.start());
    let unlisten = null;
    let gone = false;
    Promise.resolve().then(() => shell.listen('pet-event', (e) => onPetEvent(e?.payload))).then((stop) => {
      if (gone) stop?.();
      else unlisten = stop;
    }, () => {});
    stops.push(() => { gone = true; unlisten?.(); });
    changed();
    return motion.place().then((placed) => { if (placed) greet(); });
  }

  function stopEngine() {
    s.stopped = true;
    for (const stop of stops.splice(0)) stop();
    motion.unschedule();
    hideBubble();
    care.stop();
    games.stop();
  }

  return {
    start: startEngine,
    stop: stopEngine,
    view,
    say,
    react,
    pointerDown: motion.pointerDown,
    pointerMove: motion.pointerMove,
    pointerUp: motion.pointerUp,
    click,
    doubleClick: showMain,
    bubbleClick,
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
