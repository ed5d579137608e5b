// The pet window's behaviour without its drawing: placement on the work
// area's bottom, the motion loop (33 ms), the cursor and click-through loop
// (80 ms), the speech bubble, reactions to "pet-event", break reminders,
// dragging with a home spot, clicks, the storage events of the other
// windows, and the care game: the care loop (20 s), the care menu and its
// three games. PetWindow renders the view this engine hands to onChange.
import { KEYS, readJson, readText, writeJson, writeText } from '../bridge/index.js';
import { PET_CHATTINESS, PET_SPEEDS, loadPetSettings } from './petSettings.js';
import { NO_BOUNDS, bubbleInsets, clamp, petBounds, petHit, petLayout } from './petLayout.js';
import { createClickThrough, primaryWorkArea, quietly, startBusyLoop } from './windowDeps.js';
import {
  loadTama, saveTama, stageScale, tamaAddPoop, tamaDailyBonus, tamaEventCoin, tamaFeed, tamaForm, tamaHeal, tamaMood,
  tamaNeed, tamaPlay, tamaStage, tamaTick, tamaToggleSleep, tamaWash,
} from './tama.js';

export const kMotionMs = 33;
export const kCursorMs = 80;
export const kReminderCheckMs = 30_000;
export const kCareMs = 20_000;
export const kSleepAfterMs = 180_000;
export const kWelcomeAfterMs = 120_000;
export const kNeedRepeatMs = 1_200_000;
export const kBallMs = 15_000;
export const kBallHits = 5;
export const kHatchMs = 600_000;

const kIdleActions = ['dance', 'stretch', 'look', 'sit', 'happy', 'wave', 'look', 'sit'];
const kReminders = ['petStretch', 'petWater', 'petHome', 'petBreak', 'petEyes'];
const kHellos = ['petHi', 'petHi2', 'petHi3'];
const kNeedKeys = { sick: 'tamaSick', hungry: 'tamaHungry', dirty: 'tamaDirty', bored: 'tamaBored', tired: 'tamaTired' };
const kGrewUp = { star: 'tamaGrewUp_star', normal: 'tamaGrewUp_normal', grumpy: 'tamaGrewUp_grumpy' };
export const RPS_SYMBOLS = Object.freeze(['✊', '✌️', '✋']);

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

/** The stored home spot, when both values are numbers. */
export function loadPetHome() {
  const home = readJson(KEYS.petHome, null);
  return home && typeof home === 'object' && Number.isFinite(home.x) && Number.isFinite(home.y) ? { x: home.x, y: home.y } : null;
}

/**
 * deps: {shell, timers, now, random, hourOf, watchStorage, t} (windowDeps),
 * onChange(view) called whenever something drawn changes.
 */
export function createPetEngine(deps, onChange = () => {}) {
  const { shell, timers, random, t } = deps;
  const now = () => deps.now();
  const start = now();

  const s = {
    settings: loadPetSettings(),
    layout: null,
    work: null,
    scale: 1,
    bounds: NO_BOUNDS,
    x: 0,
    y: 0,
    written: null,
    insets: { l: 0, r: 0 },
    home: null,
    motion: { mode: 'idle', target: 0, until: 0 },
    pose: 'idle',
    prop: 'none',
    facing: -1,
    bubble: null,
    bubbleTimer: null,
    lastInteraction: start,
    lastMove: start,
    fellAsleep: 0,
    lastReminder: start,
    cursor: { x: 0, y: 0 },
    drag: null,
    suppressClick: false,
    tama: loadTama(start),
    menu: 'none',
    needSaid: {},
    ball: null,
    ballTimer: null,
    ballFrame: null,
    ballFrameAt: 0,
    guess: null,
    rps: null,
    wash: [],
    washTimer: null,
    lastMotionAt: start,
    stopped: false,
  };
  s.layout = petLayout(s.settings.size);
  const startStage = tamaStage(s.tama, start);
  s.wasEgg = startStage === 'egg';
  s.stage = startStage;

  const clickThrough = createClickThrough((ignore) => shell.setIgnoreCursorEvents(ignore));
  const stops = [];
  const gameTimers = new Set();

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

  function react(pose, prop, ms) {
    const at = now();
    s.lastInteraction = at;
    if (s.motion.mode === 'drag') return;
    s.motion = { mode: 'react', target: s.x, until: at + ms };
    s.pose = pose;
    s.prop = prop;
    changed();
  }

  const petName = () => s.settings.name || t('petDefaultName');

  // ---- position ----

  function writePosition() {
    const x = Math.round(s.x);
    const y = Math.round(s.y);
    if (s.written && s.written.x === x && s.written.y === y) return;
    s.written = { x, y };
    quietly(() => shell.setPosition(x, y));
    if (!s.work) return;
    const insets = bubbleInsets(s.x, s.work, s.scale, s.layout.W);
    if (insets.l !== s.insets.l || insets.r !== s.insets.r) {
      s.insets = insets;
      changed();
    }
  }

  async function place() {
    const area = await primaryWorkArea(shell);
    if (s.stopped || !area) return;
    s.work = area.work;
    s.scale = area.scale;
    quietly(() => shell.setSize(s.layout.W, s.layout.H));
    s.bounds = petBounds(s.work, s.scale, s.layout);
    const b = s.bounds;
    const home = loadPetHome();
    if (home && home.x >= b.minX && home.x <= b.maxX && home.y >= b.minY && home.y <= b.maxY) {
      s.home = home;
      s.x = home.x;
      s.y = home.y;
    } else {
      s.home = null;
      s.x = b.maxX - 40 * s.scale;
      s.y = b.maxY;
    }
    writePosition();
    greet();
  }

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

  // A storage that cannot be read counts as having met the user already.
  function storageWorks() {
    try {
      return typeof window !== 'undefined' && !!window.localStorage && (window.localStorage.length, true);
    } catch {
      return false;
    }
  }

  // ---- motion ----

  function roamRange() {
    const b = s.bounds;
    if (!s.home) return [b.minX, b.maxX];
    return [Math.max(b.minX, s.home.x - 140 * s.scale), Math.min(b.maxX, s.home.x + 140 * s.scale)];
  }

  function decide(at) {
    s.prop = 'none';
    const r = random();
    const tama = s.tama;
    const stage = tama.on ? tamaStage(tama, at) : null;
    if (tama.on && (tama.asleep || stage === 'egg')) {
      if (tama.asleep) {
        s.motion = { mode: 'sleep', target: s.x, until: Infinity };
        s.pose = 'sleep';
      } else {
        s.motion = { mode: 'idle', target: s.x, until: at + 5000 };
        s.pose = 'idle';
      }
    } else if (at - Math.max(s.lastMove, s.lastInteraction) > kSleepAfterMs) {
      s.motion = { mode: 'sleep', target: s.x, until: Infinity };
      s.fellAsleep = at;
      s.pose = 'sleep';
    } else if (r < 0.25) {
      const action = kIdleActions[Math.floor(random() * kIdleActions.length)];
      s.motion = { mode: 'react', target: s.x, until: at + 2500 + random() * 3500 };
      s.pose = action;
    } else if (r < 0.7) {
      const distance = (s.home ? 40 + random() * 140 : 150 + random() * 450) * s.scale;
      const dir = random() < 0.5 ? -1 : 1;
      const [lo, hi] = roamRange();
      const target = clamp(s.x + dir * distance, lo, hi);
      s.facing = target < s.x ? -1 : 1;
      s.motion = { mode: 'walk', target, until: Infinity };
      s.pose = 'walk';
    } else {
      s.motion = { mode: 'idle', target: s.x, until: at + 4000 + random() * 8000 };
      s.pose = 'idle';
    }
    changed();
  }

  function motionTick() {
    const at = now();
    const dt = Math.min(0.1, Math.max(0, (at - s.lastMotionAt) / 1000));
    s.lastMotionAt = at;
    const b = s.bounds;
    if (b.maxX <= b.minX || s.motion.mode === 'drag') return;
    if (s.motion.mode === 'walk') {
      const step = 46 * (PET_SPEEDS[s.settings.speed] ?? 1) * s.scale * dt;
      const target = s.motion.target;
      if (Math.abs(target - s.x) <= step) {
        s.x = target;
        s.motion = { mode: 'idle', target, until: at + 3000 + random() * 7000 };
        s.pose = 'idle';
        changed();
      } else {
        s.x += Math.sign(target - s.x) * step;
      }
    } else if (s.motion.mode !== 'sleep' && at > s.motion.until) {
      decide(at);
    }
    writePosition();
  }

  // ---- cursor and click-through ----

  async function cursorTick() {
    let cursor;
    try {
      cursor = await shell.cursorPosition();
    } catch {
      return;
    }
    if (s.stopped || !cursor || !Number.isFinite(cursor.x) || !Number.isFinite(cursor.y)) return;
    const at = now();
    const moved = Math.abs(cursor.x - s.cursor.x) + Math.abs(cursor.y - s.cursor.y) > 3;
    s.cursor = { x: cursor.x, y: cursor.y };
    if (moved) {
      s.lastMove = at;
      if (s.motion.mode === 'sleep' && !(s.tama.on && s.tama.asleep)) {
        const long = at - s.fellAsleep > kWelcomeAfterMs;
        s.motion = { mode: 'idle', target: s.x, until: 0 };
        react('wave', 'none', 2200);
        if (long) say(t('petWelcome'), 4000);
      }
    }
    const over = petHit({
      px: (cursor.x - s.x) / s.scale,
      py: (cursor.y - s.y) / s.scale,
      layout: s.layout,
      insets: s.insets,
      dragging: s.drag !== null,
      bubbleShown: s.bubble !== null || s.menu !== 'none',
      ball: s.ball !== null,
    });
    await clickThrough.update(over);
  }

  // ---- events from the native side ----

  function onPetEvent(payload) {
    const e = payload && typeof payload === 'object' ? payload : {};
    const kind = Object.hasOwn(PET_EVENT_KINDS, e.kind) ? PET_EVENT_KINDS[e.kind] : null;
    if (!kind) return;
    if (kind.coin && s.tama.on) store(tamaEventCoin(s.tama, now()));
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

  // ---- pointer on the pet ----

  function pointerDown({ button, screenX, screenY }) {
    if (button !== 0) return false;
    s.drag = { offX: screenX * s.scale - s.x, offY: screenY * s.scale - s.y, pressX: screenX, pressY: screenY, moved: false };
    return true;
  }

  function pointerMove({ screenX, screenY }) {
    const d = s.drag;
    if (!d) return;
    if (!d.moved) {
      if (Math.hypot(screenX - d.pressX, screenY - d.pressY) < 5) return;
      d.moved = true;
      s.motion = { mode: 'drag', target: s.x, until: Infinity };
      s.pose = 'carry';
      s.prop = 'none';
      changed();
    }
    const b = s.bounds;
    s.x = clamp(screenX * s.scale - d.offX, b.minX, b.maxX);
    s.y = clamp(screenY * s.scale - d.offY, b.minY, b.maxY);
    writePosition();
  }

  function pointerUp() {
    const d = s.drag;
    s.drag = null;
    if (!d || !d.moved) return;
    s.suppressClick = true;
    s.home = { x: Math.round(s.x), y: Math.round(s.y) };
    writeJson(KEYS.petHome, s.home);
    s.motion = { mode: 'idle', target: s.x, until: 0 };
    react('happy', 'none', 1300);
    say(t('petDropped'), 3000);
  }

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
      setMenu(s.menu === 'none' ? 'main' : 'none');
      return;
    }
    const asleep = s.motion.mode === 'sleep';
    react('happy', 'none', 1400);
    say(asleep ? t('petWoke') : t(kHellos[Math.floor(random() * kHellos.length)]), 4000);
  }

  function showMain() {
    quietly(() => shell.invoke('show_main', {}));
  }

  function bubbleClick() {
    if (s.bubble?.open) showMain();
    hideBubble();
    changed();
  }

  // ---- storage events of the other windows ----

  function onStorage(key, value) {
    if (key === KEYS.pet || key === null) settingsChanged();
    if (key === KEYS.petHome && (value === null || value === undefined || value === '')) homeRemoved();
    if (key === KEYS.tama || key === null) {
      s.tama = loadTama(now());
      if (!s.tama.on) setMenu('none');
      changed();
    }
  }

  function settingsChanged() {
    s.settings = loadPetSettings();
    const old = s.layout;
    const next = petLayout(s.settings.size);
    s.layout = next;
    if (s.work && (next.W !== old.W || next.H !== old.H)) {
      s.y += (old.H - next.H) * s.scale;
      quietly(() => shell.setSize(next.W, next.H));
      s.bounds = petBounds(s.work, s.scale, next);
      const b = s.bounds;
      s.x = clamp(s.x, b.minX, b.maxX);
      s.y = clamp(s.y, b.minY, b.maxY);
      if (s.home) s.home = { x: Math.round(s.x), y: Math.round(s.y) };
      s.insets = bubbleInsets(s.x, s.work, s.scale, next.W);
    }
    changed();
  }

  function homeRemoved() {
    s.home = null;
    s.y = s.bounds.maxY;
  }

  // ---- care game ----

  function store(state) {
    s.tama = state;
    saveTama(state);
    changed();
  }

  function careTick(first) {
    if (!s.tama.on) return;
    const at = now();
    const ticked = tamaTick(s.tama, at);
    let state = ticked.state;
    if (ticked.pooped) {
      const x = s.work && s.work.w > 0 ? (s.x + (s.layout.W / 2) * s.scale - s.work.x) / s.work.w : 0.5;
      state = tamaAddPoop(state, x, at);
    }
    let daily = false;
    if (first) {
      const bonus = tamaDailyBonus(state, at);
      state = bonus.state;
      daily = bonus.given;
    }
    if (daily) say(t('tamaDaily'), 5000);
    store(state);
    const stage = tamaStage(state, at);
    if (s.wasEgg && stage !== 'egg') {
      react('happy', 'none', 2500);
      say(t('tamaHatched'), 8000);
    }
    s.wasEgg = stage === 'egg';
    if (stage !== s.stage && stage !== 'egg' && stage !== 'baby') {
      react('happy', 'none', 2500);
      const form = tamaForm(state, at);
      say(form ? t(kGrewUp[form]) : t('tamaGrew', { stage: t('stage_' + stage) }), 10_000);
    }
    s.stage = stage;
    if (ticked.pooped) say(t('tamaPoop'), 5000);
    const need = tamaNeed(state);
    if (need !== 'none' && !state.asleep && s.bubble === null && !(at - (s.needSaid[need] ?? -Infinity) <= kNeedRepeatMs)) {
      s.needSaid[need] = at;
      say(t(kNeedKeys[need]), 8000);
    }
  }

  function setMenu(menu) {
    s.menu = menu;
    if (menu !== 'guess') s.guess = null;
    if (menu !== 'rps') s.rps = null;
    changed();
  }

  function later(fn, ms) {
    const id = timers.setTimeout(() => { gameTimers.delete(id); fn(); }, ms);
    gameTimers.add(id);
  }

  function feed(foodId) {
    setMenu('none');
    const fed = tamaFeed(s.tama, foodId);
    if (fed) {
      store(fed);
      react('happy', 'none', 1800);
      say(t('tamaYum'), 3000);
    } else {
      say(t(s.tama.asleep ? 'tamaAsleep' : 'tamaNoCoins'), 3000);
    }
  }

  function wash() {
    setMenu('none');
    store(tamaWash(s.tama));
    s.wash = Array.from({ length: 8 }, (_, i) => `${now()}-${i}`);
    if (s.washTimer !== null) timers.clearTimeout(s.washTimer);
    s.washTimer = timers.setTimeout(() => { s.washTimer = null; s.wash = []; changed(); }, 1800);
    react('dance', 'none', 1800);
    say(t('tamaClean'), 3000);
  }

  function toggleSleep() {
    setMenu('none');
    store(tamaToggleSleep(s.tama));
    if (s.tama.asleep) {
      s.motion = { mode: 'sleep', target: s.x, until: Infinity };
      s.pose = 'sleep';
      say(t('tamaGoodnight'), 3000);
    } else {
      s.motion = { mode: 'idle', target: s.x, until: 0 };
      react('stretch', 'none', 2000);
      say(t('petWoke'), 3000);
    }
  }

  function heal() {
    setMenu('none');
    store(tamaHeal(s.tama));
    react('happy', 'none', 1500);
    say(t('tamaHealed'), 3000);
  }

  // A game's result counts against the copy as it is now, so changes other
  // windows made meanwhile (a poop cleaned on the floor) are kept.
  function endGame(won, lostPose, text) {
    store(tamaPlay(s.tama, won));
    react(won ? 'dance' : lostPose, 'none', 2500);
    say(text, 4000);
  }

  function startBall() {
    setMenu('none');
    const at = now();
    s.ball = { x: s.layout.W / 2, y: 30, vx: 140, vy: 110, hits: 0, until: at + kBallMs };
    s.ballFrameAt = at;
    react('happy', 'none', kBallMs);
    say(t('tamaCatch'), 3000);
    s.ballTimer = timers.setTimeout(() => { s.ballTimer = null; endBall(false); }, kBallMs);
    s.ballFrame = timers.requestFrame(ballFrame);
  }

  function ballFrame() {
    s.ballFrame = null;
    const b = s.ball;
    if (!b || s.stopped) return;
    const at = now();
    const dt = Math.min(0.05, Math.max(0, (at - s.ballFrameAt) / 1000));
    s.ballFrameAt = at;
    if (at <= b.until) {
      const { W, H } = s.layout;
      b.x += b.vx * dt;
      b.y += b.vy * dt;
      if (b.x < 4 || b.x > W - 34) b.vx = -b.vx;
      if (b.y < 4 || b.y > H - 60) b.vy = -b.vy;
      b.x = clamp(b.x, 4, W - 34);
      b.y = clamp(b.y, 4, H - 60);
      changed();
    }
    s.ballFrame = timers.requestFrame(ballFrame);
  }

  function hitBall() {
    const b = s.ball;
    if (!b) return;
    b.hits += 1;
    if (b.hits >= kBallHits) {
      endBall(true);
      return;
    }
    const speed = 150 + 35 * b.hits;
    b.vx = (random() < 0.5 ? -1 : 1) * speed;
    b.vy = (random() < 0.5 ? -1 : 1) * 0.8 * speed;
    changed();
  }

  // Once only: a ball won in its last moment is not lost again when its time runs out.
  function endBall(won) {
    if (!s.ball) return;
    s.ball = null;
    if (s.ballTimer !== null) timers.clearTimeout(s.ballTimer);
    s.ballTimer = null;
    if (s.ballFrame !== null) timers.cancelFrame(s.ballFrame);
    s.ballFrame = null;
    endGame(won, 'sit', t(won ? 'tamaWon' : 'tamaLost'));
  }

  function startGuess() {
    setMenu('guess');
    s.guess = { turn: 1, score: 0, note: '' };
    changed();
  }

  function guess(side) {
    const g = s.guess;
    if (!g || g.note) return;
    const petSide = random() < 0.5 ? 'left' : 'right';
    s.facing = petSide === 'left' ? -1 : 1;
    react('look', 'none', 900);
    const right = side === petSide;
    s.guess = { ...g, score: g.score + (right ? 1 : 0), note: t(right ? 'guessRight' : 'guessWrong') };
    changed();
    later(() => {
      const cur = s.guess;
      if (!cur) return;
      if (cur.turn >= 5) {
        setMenu('none');
        endGame(cur.score >= 3, 'sit', t('guessResult', { n: cur.score }));
      } else {
        s.guess = { ...cur, turn: cur.turn + 1, note: '' };
        changed();
      }
    }, 1000);
  }

  function startRps() {
    setMenu('rps');
    s.rps = { me: 0, pet: 0, note: '' };
    changed();
  }

  function rps(mine) {
    const g = s.rps;
    if (!g || g.me >= 2 || g.pet >= 2) return;
    const theirs = Math.floor(random() * 3);
    let result = 'rpsDraw';
    if (theirs !== mine) result = theirs === (mine + 1) % 3 ? 'rpsYou' : 'rpsMe';
    const next = {
      me: g.me + (result === 'rpsYou' ? 1 : 0),
      pet: g.pet + (result === 'rpsMe' ? 1 : 0),
      note: `${RPS_SYMBOLS[mine]} vs ${RPS_SYMBOLS[theirs]} — ${t(result)}`,
    };
    s.rps = next;
    react(result === 'rpsMe' ? 'happy' : 'look', 'none', 900);
    if (next.me >= 2 || next.pet >= 2) {
      later(() => {
        setMenu('none');
        const won = next.me >= 2;
        endGame(won, 'happy', t(won ? 'rpsWin' : 'rpsLose'));
      }, 1200);
    }
    changed();
  }

  // ---- life ----

  function startEngine() {
    careTick(true);
    stops.push(deps.watchStorage(onStorage));
    const motion = timers.setInterval(motionTick, kMotionMs);
    stops.push(() => timers.clearInterval(motion));
    stops.push(startBusyLoop(timers, kCursorMs, cursorTick));
    const reminders = timers.setInterval(reminderTick, kReminderCheckMs);
    stops.push(() => timers.clearInterval(reminders));
    const care = timers.setInterval(() => careTick(false), kCareMs);
    stops.push(() => timers.clearInterval(care));
    let unlisten = null;
    let gone = false;
    Promise.resolve().then(() => shell.listen('pet-event', (e) => onPetEvent(e?.payload))).then((stop) => {
      if (gone) stop?.();
      else unlisten = stop;
    }, () => {});
    stops.push(() => { gone = true; unlisten?.(); });
    changed();
    return place();
  }

  function stopEngine() {
    s.stopped = true;
    for (const stop of stops.splice(0)) stop();
    hideBubble();
    for (const id of gameTimers) timers.clearTimeout(id);
    gameTimers.clear();
    if (s.ballTimer !== null) timers.clearTimeout(s.ballTimer);
    if (s.ballFrame !== null) timers.cancelFrame(s.ballFrame);
    if (s.washTimer !== null) timers.clearTimeout(s.washTimer);
  }

  return {
    start: startEngine,
    stop: stopEngine,
    view,
    say,
    react,
    pointerDown,
    pointerMove,
    pointerUp,
    click,
    doubleClick: showMain,
    bubbleClick,
    setMenu,
    feed,
    wash,
    toggleSleep,
    heal,
    startBall,
    hitBall,
    startGuess,
    guess,
    startRps,
    rps,
    /** Read-only peek at the inner state, for tests. */
    inspect: () => s,
    clickThrough,
  };
}
