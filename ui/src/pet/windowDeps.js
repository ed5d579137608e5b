// What the pet and floor windows take from their surroundings, each part
// replaceable in tests: the shell's operations on the own window, timers,
// the clock, the random source, the storage event and the translation.
import { currentWindow, invoke, listen } from '../bridge/index.js';
import { translate } from '../i18n/index.js';

export const realShell = Object.freeze({
  primaryMonitor: () => currentWindow.primaryMonitor(),
  setSize: (w, h) => currentWindow.setSize(w, h),
  setPosition: (x, y) => currentWindow.setPosition(x, y),
  cursorPosition: () => currentWindow.cursorPosition(),
  setIgnoreCursorEvents: (ignore) => currentWindow.setIgnoreCursorEvents(ignore),
  listen: (event, handler) => listen(event, handler),
  invoke: (name, args) => invoke(name, args),
});

export const realTimers = Object.freeze({
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id),
  requestFrame: (fn) => requestAnimationFrame(fn),
  cancelFrame: (id) => cancelAnimationFrame(id),
});

/** Calls handler(key, newValue) for every other window's storage write; returns the stop function. */
export function watchStorageEvents(handler) {
  const listener = (e) => handler(e.key, e.newValue);
  window.addEventListener('storage', listener);
  return () => window.removeEventListener('storage', listener);
}

export function windowDeps(overrides = {}) {
  return {
    shell: realShell,
    timers: realTimers,
    now: () => Date.now(),
    random: Math.random,
    hourOf: (ms) => new Date(ms).getHours(),
    watchStorage: watchStorageEvents,
    t: translate,
    ...overrides,
  };
}

/**
 * The primary monitor's work area {x, y, w, h} in physical pixels and its
 * scale factor, or null when there is no monitor or the query fails.
 */
export async function primaryWorkArea(shell) {
  let monitor;
  try {
    monitor = await shell.primaryMonitor();
  } catch {
    return null;
  }
  const wa = monitor?.workArea;
  if (!wa?.position || !wa?.size) return null;
  const scale = Number(monitor.scaleFactor) > 0 ? Number(monitor.scaleFactor) : 1;
  return { work: { x: wa.position.x, y: wa.position.y, w: wa.size.width, h: wa.size.height }, scale };
}

/** Runs a shell call whose failure the window ignores (a size or position is sent again on its next change). */
export function quietly(call) {
  Promise.resolve().then(call).catch(() => {});
}

/**
 * The click-through state of a window that starts out ignoring the mouse.
 * The shell is told only on a flip. The flag flips before the call (a tick
 * that runs meanwhile must not send the same flip again) and flips back when
 * the call fails, so the next tick tries again instead of leaving a window
 * that swallows clicks or cannot be clicked.
 */
export function createClickThrough(setIgnore) {
  let ignoring = true;
  return {
    get ignoring() { return ignoring; },
    async update(over) {
      if (over !== ignoring) return;
      ignoring = !over;
      try {
        await setIgnore(ignoring);
      } catch {
        ignoring = over;
      }
    },
  };
}

/**
 * Runs `tick` every `ms`, skipping a run while the previous one still waits
 * for the shell, so that shell calls cannot land out of order. Returns the
 * stop function.
 */
export function startBusyLoop(timers, ms, tick) {
  let busy = false;
  const id = timers.setInterval(() => {
    if (busy) return;
    busy = true;
    Promise.resolve().then(tick).catch(() => {}).finally(() => { busy = false; });
  }, ms);
  return () => timers.clearInterval(id);
}
