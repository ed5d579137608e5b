// Where the pet is and how it moves: placement on the work area's bottom (or
// the home spot), the walks and idle actions, sleep and waking, the cursor
// and click-through loop (80 ms), dragging, and the size and home changes
// other windows make. One of the pet engine's pieces, on its one state.
//
// The motion loop steps only while the pet walks, every 66 ms: each step
// moves the native window, and where the web engine draws in software every
// move costs the program and the engine a redraw; at the pet's walking pace
// of 46 pixels a second a step is 3 pixels. Idle actions, reactions and
// sleep need no steps: a single timer wakes the loop when the current
// action's time is up, and every change of the motion wakes it too.
import { KEYS, clamp, readJson, writeJson } from '../bridge/index.js';
import { PET_SPEEDS } from './petSettings.js';
import { NO_BOUNDS, bubbleInsets, petBounds, petHit, petLayout } from './petLayout.js';
import { createClickThrough, primaryWorkArea, quietly, startBusyLoop } from './windowDeps.js';
import { tamaStage } from './tama.js';

export const kMotionMs = 66;
export const kCursorMs = 80;
export const kSleepAfterMs = 180_000;
export const kWelcomeAfterMs = 120_000;

const kIdleActions = ['dance', 'stretch', 'look', 'sit', 'happy', 'wave', 'look', 'sit'];

/** The stored home spot, when both values are numbers. */
export function loadPetHome() {
  const home = readJson(KEYS.petHome, null);
  return home && typeof home === 'object' && Number.isFinite(home.x) && Number.isFinite(home.y) ? { x: home.x, y: home.y } : null;
}

/** The motion part of the state, as the window starts. */
export function initialMotion(start) {
  return {
    layout: null,
    work: null,
    scale: 1,
    bounds: NO_BOUNDS,
    x: 0,
    y: 0,
    written: null,
    placed: false,
    insets: { l: 0, r: 0 },
    home: null,
    motion: { mode: 'idle', target: 0, until: 0 },
    pose: 'idle',
    prop: 'none',
    facing: -1,
    lastMove: start,
    fellAsleep: 0,
    cursor: { x: 0, y: 0 },
    drag: null,
    suppressClick: false,
    lastMotionAt: start,
    motionWake: null,
  };
}


/**
 * The motion's operations, bound to `pet`; `setMotion` is how every other
 * part changes the motion.
 */
export function createPetMotion(pet) {
  pet.clickThrough = createClickThrough((ignore) => pet.deps.shell.setIgnoreCursorEvents(ignore));
  return {
    place: () => place(pet),
    setMotion: (motion) => setMotion(pet, motion),
    unschedule: () => unschedule(pet),
    start: () => startBusyLoop(pet.deps.timers, kCursorMs, () => cursorTick(pet)),
    pointerDown: (e) => pointerDown(pet, e),
    pointerMove: (e) => pointerMove(pet, e),
    pointerUp: () => pointerUp(pet),
    resize: () => resize(pet),
    homeRemoved: () => homeRemoved(pet),
    clickThrough: pet.clickThrough,
  };
}

function writePosition(pet) {
  const { s, deps } = pet;
  const x = Math.round(s.x);
  const y = Math.round(s.y);
  if (s.written && s.written.x === x && s.written.y === y) return null;
  s.written = { x, y };
  const written = Promise.resolve().then(() => deps.shell.setPosition(x, y)).catch(() => {});
  if (s.work) {
    const insets = bubbleInsets(s.x, s.work, s.scale, s.layout.W);
    if (insets.l !== s.insets.l || insets.r !== s.insets.r) {
      s.insets = insets;
      pet.changed();
    }
  }
  return written;
}

// ---- the loop's schedule ----

function unschedule({ s, deps }) {
  if (s.motionWake !== null) deps.timers.clearTimeout(s.motionWake);
  s.motionWake = null;
}

/** Wakes the loop when the motion next needs a step: every 66 ms while walking, else when the action ends. */
function schedule(pet) {
  const { s, deps } = pet;
  unschedule(pet);
  if (s.stopped) return;
  const b = s.bounds;
  const { mode, until } = s.motion;
  if (b.maxX <= b.minX || mode === 'drag' || mode === 'sleep') return;
  const ms = mode === 'walk' ? kMotionMs : Math.max(kMotionMs, until - deps.now() + 1);
  s.motionWake = deps.timers.setTimeout(() => {
    s.motionWake = null;
    motionTick(pet);
  }, ms);
}

function setMotion(pet, motion) {
  const { s, deps } = pet;
  if (motion.mode === 'walk' && s.motion.mode !== 'walk') s.lastMotionAt = deps.now();
  s.motion = motion;
  schedule(pet);
}

// ---- placement ----

async function place(pet) {
  const { s, deps } = pet;
  const area = await primaryWorkArea(deps.shell);
  if (s.stopped) return false;
  if (!area) {
    s.placed = true;
    pet.changed();
    return false;
  }
  s.work = area.work;
  s.scale = area.scale;
  quietly(() => deps.shell.setSize(s.layout.W, s.layout.H));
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
  // The pet shows once its window has been sent to its place: until then
  // the window stands wherever the desktop first put it.
  await writePosition(pet);
  if (s.stopped) return false;
  s.placed = true;
  schedule(pet);
  pet.changed();
  return true;
}

// ---- motion ----

function roamRange({ s }) {
  const b = s.bounds;
  if (!s.home) return [b.minX, b.maxX];
  return [Math.max(b.minX, s.home.x - 140 * s.scale), Math.min(b.maxX, s.home.x + 140 * s.scale)];
}

function decide(pet, at) {
  const { s, deps } = pet;
  const { random } = deps;
  s.prop = 'none';
  const r = random();
  const tama = s.tama;
  const stage = tama.on ? tamaStage(tama, at) : null;
  if (tama.on && (tama.asleep || stage === 'egg')) {
    if (tama.asleep) {
      setMotion(pet, { mode: 'sleep', target: s.x, until: Infinity });
      s.pose = 'sleep';
    } else {
      setMotion(pet, { mode: 'idle', target: s.x, until: at + 5000 });
      s.pose = 'idle';
    }
  } else if (at - Math.max(s.lastMove, s.lastInteraction) > kSleepAfterMs) {
    setMotion(pet, { mode: 'sleep', target: s.x, until: Infinity });
    s.fellAsleep = at;
    s.pose = 'sleep';
  } else if (r < 0.25) {
    const action = kIdleActions[Math.floor(random() * kIdleActions.length)];
    setMotion(pet, { mode: 'react', target: s.x, until: at + 2500 + random() * 3500 });
    s.pose = action;
  } else if (r < 0.7) {
    const distance = (s.home ? 40 + random() * 140 : 150 + random() * 450) * s.scale;
    const dir = random() < 0.5 ? -1 : 1;
    const [lo, hi] = roamRange(pet);
    const target = clamp(s.x + dir * distance, lo, hi);
    s.facing = target < s.x ? -1 : 1;
    setMotion(pet, { mode: 'walk', target, until: Infinity });
    s.pose = 'walk';
  } else {
    setMotion(pet, { mode: 'idle', target: s.x, until: at + 4000 + random() * 8000 });
    s.pose = 'idle';
  }
  pet.changed();
}

function motionTick(pet) {
  const { s, deps } = pet;
  const at = deps.now();
  const dt = clamp((at - s.lastMotionAt) / 1000, 0, 0.1);
  s.lastMotionAt = at;
  const b = s.bounds;
  if (b.maxX <= b.minX || s.motion.mode === 'drag') return;
  if (s.motion.mode === 'walk') {
    const step = 46 * (PET_SPEEDS[s.settings.speed] ?? 1) * s.scale * dt;
    const target = s.motion.target;
    if (Math.abs(target - s.x) <= step) {
      s.x = target;
      setMotion(pet, { mode: 'idle', target, until: at + 3000 + deps.random() * 7000 });
      s.pose = 'idle';
      pet.changed();
    } else {
      s.x += Math.sign(target - s.x) * step;
      schedule(pet);
    }
  } else if (s.motion.mode !== 'sleep' && at > s.motion.until) {
    decide(pet, at);
  } else {
    schedule(pet);
  }
  writePosition(pet);
}

// ---- cursor and click-through ----

async function cursorTick(pet) {
  const { s, deps } = pet;
  let cursor;
  try {
    cursor = await deps.shell.cursorPosition();
  } catch {
    return;
  }
  if (s.stopped || !cursor || !Number.isFinite(cursor.x) || !Number.isFinite(cursor.y)) return;
  const at = deps.now();
  const moved = Math.abs(cursor.x - s.cursor.x) + Math.abs(cursor.y - s.cursor.y) > 3;
  s.cursor = { x: cursor.x, y: cursor.y };
  if (moved) {
    s.lastMove = at;
    if (s.motion.mode === 'sleep' && !(s.tama.on && s.tama.asleep)) {
      const long = at - s.fellAsleep > kWelcomeAfterMs;
      setMotion(pet, { mode: 'idle', target: s.x, until: 0 });
      pet.react('wave', 'none', 2200);
      if (long) pet.say(deps.t('petWelcome'), 4000);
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
  await pet.clickThrough.update(over);
}

// ---- pointer on the pet ----

function pointerDown({ s }, { button, screenX, screenY }) {
  if (button !== 0) return false;
  s.drag = { offX: screenX * s.scale - s.x, offY: screenY * s.scale - s.y, pressX: screenX, pressY: screenY, moved: false };
  return true;
}

function pointerMove(pet, { screenX, screenY }) {
  const { s } = pet;
  const d = s.drag;
  if (!d) return;
  if (!d.moved) {
    if (Math.hypot(screenX - d.pressX, screenY - d.pressY) < 5) return;
    d.moved = true;
    setMotion(pet, { mode: 'drag', target: s.x, until: Infinity });
    s.pose = 'carry';
    s.prop = 'none';
    pet.changed();
  }
  const b = s.bounds;
  s.x = clamp(screenX * s.scale - d.offX, b.minX, b.maxX);
  s.y = clamp(screenY * s.scale - d.offY, b.minY, b.maxY);
  writePosition(pet);
}

function pointerUp(pet) {
  const { s, deps } = pet;
  const d = s.drag;
  s.drag = null;
  if (!d || !d.moved) return;
  s.suppressClick = true;
  s.home = { x: Math.round(s.x), y: Math.round(s.y) };
  writeJson(KEYS.petHome, s.home);
  setMotion(pet, { mode: 'idle', target: s.x, until: 0 });
  pet.react('happy', 'none', 1300);
  pet.say(deps.t('petDropped'), 3000);
}

// ---- changes made in other windows ----

/** New settings: a new size keeps the feet where they were. */
function resize(pet) {
  const { s, deps } = pet;
  const old = s.layout;
  const next = petLayout(s.settings.size);
  s.layout = next;
  if (s.work && (next.W !== old.W || next.H !== old.H)) {
    s.y += (old.H - next.H) * s.scale;
    quietly(() => deps.shell.setSize(next.W, next.H));
    s.bounds = petBounds(s.work, s.scale, next);
    const b = s.bounds;
    s.x = clamp(s.x, b.minX, b.maxX);
    s.y = clamp(s.y, b.minY, b.maxY);
    if (s.home) s.home = { x: Math.round(s.x), y: Math.round(s.y) };
    s.insets = bubbleInsets(s.x, s.work, s.scale, next.W);
    writePosition(pet);
  }
}

function homeRemoved(pet) {
  const { s } = pet;
  s.home = null;
  s.y = s.bounds.maxY;
  writePosition(pet);
}
