// Node-side stand-ins for what the pet and floor windows use: a local
// storage on globalThis.window, the storage events of "other windows", a
// shell that records its calls and can fail or hold them, and a scripted
// random source; and a pet window started on all of them.
import { createPetEngine } from '../../src/pet/petEngine.js';
import { translate } from '../../src/i18n/translate.js';
import { KEYS } from '../../src/bridge/storage.js';
import { fakeClock } from './fake-clock.js';

/** The English text of a key. */
export const en = (key, vars) => translate(key, vars, 'en');

/** Installs a Map-backed localStorage with `initial` {key: text}; returns the map. */
export function installStorage(initial = {}) {
  const map = new Map(Object.entries(initial));
  globalThis.window = {
    localStorage: {
      get length() { return map.size; },
      getItem: (k) => (map.has(k) ? map.get(k) : null),
      setItem: (k, v) => { map.set(k, String(v)); },
      removeItem: (k) => { map.delete(k); },
    },
  };
  return map;
}

/** Every storage access throws, as in a browser with storage disabled. */
export function installBrokenStorage() {
  globalThis.window = { get localStorage() { throw new Error('SecurityError'); } };
}

export function removeStorage() {
  delete globalThis.window;
}

/** The storage events another window's writes raise here. */
export function storageBus() {
  const handlers = new Set();
  return {
    watch(handler) {
      handlers.add(handler);
      return () => handlers.delete(handler);
    },
    emit(key, value) { for (const h of [...handlers]) h(key, value); },
    get count() { return handlers.size; },
  };
}

/** A work area of `w`×`h` physical pixels at (x, y) and its scale factor, as the shell reports it. */
export function monitor({ x = 0, y = 0, w = 1920, h = 1040, scale = 1 } = {}) {
  return {
    name: 'fake', scaleFactor: scale, position: { x, y }, size: { width: w, height: h + 40 },
    workArea: { position: { x, y }, size: { width: w, height: h } },
  };
}

/**
 * A shell whose operations record their calls in `calls` ([name, ...args]).
 * `fail[name] = n` makes the next n calls of that operation reject; `hold[name] = true`
 * keeps its calls pending until `release(name)`.
 */
export function fakeShell({ screen = monitor(), cursor = { x: 0, y: 0 } } = {}) {
  const held = [];
  const shell = {
    calls: [],
    screen,
    cursor,
    fail: {},
    hold: {},
    handlers: [],
    invoked: [],
    callsOf: (name) => shell.calls.filter((c) => c[0] === name).map((c) => c.slice(1)),
    release(name) {
      for (let i = held.length - 1; i >= 0; i--) if (held[i].name === name) held.splice(i, 1)[0].resolve(null);
    },
    emit(payload) { for (const h of shell.handlers) h({ event: 'pet-event', id: 1, payload }); },
  };
  const op = (name, answer) => (...args) => {
    shell.calls.push([name, ...args]);
    if (shell.fail[name] > 0) {
      shell.fail[name] -= 1;
      return Promise.reject(`${name} failed`);
    }
    if (shell.hold[name]) return new Promise((resolve) => held.push({ name, resolve }));
    return Promise.resolve(answer ? answer() : null);
  };
  shell.primaryMonitor = op('primaryMonitor', () => shell.screen);
  shell.setSize = op('setSize');
  shell.setPosition = op('setPosition');
  // With `wander` set, every query finds the cursor 10 px further right: a user who keeps the pet awake.
  shell.cursorPosition = op('cursorPosition', () => {
    if (shell.wander) shell.cursor = { x: shell.cursor.x + 10, y: shell.cursor.y };
    return { ...shell.cursor };
  });
  shell.setIgnoreCursorEvents = op('setIgnoreCursorEvents');
  shell.invoke = (name, args) => { shell.invoked.push(name); return Promise.resolve(args && null); };
  shell.listen = (event, handler) => {
    if (event === 'pet-event') shell.handlers.push(handler);
    return Promise.resolve(() => { shell.handlers = shell.handlers.filter((h) => h !== handler); });
  };
  return shell;
}

/** Returns the queued values in order, then `rest` for ever. */
export function scriptedRandom(values = [], rest = 0.9) {
  const queue = [...values];
  const random = () => (queue.length > 0 ? queue.shift() : rest);
  random.push = (...more) => queue.push(...more);
  random.left = () => queue.length;
  return random;
}

/**
 * Starts a pet window on fakes. `storage` is written first; the met flag is
 * set unless `firstStart`; `random` the scripted values (0.9 for ever after:
 * the pet idles); `hourOf` defaults to the UTC hour. Returns the engine, its
 * inner state `s` and the fakes.
 */
export async function bootPet({ storage = {}, firstStart = false, screen = monitor(), random = [], start, hourOf, cursor, broken = false } = {}) {
  const initial = firstStart ? { ...storage } : { [KEYS.petMet]: '1', ...storage };
  let map = null;
  if (broken) installBrokenStorage();
  else map = installStorage(initial);
  const clock = fakeClock(start);
  const shell = fakeShell({ screen, cursor });
  const bus = storageBus();
  const rnd = scriptedRandom(random);
  const engine = createPetEngine({
    shell, timers: clock.timers, now: clock.now, random: rnd, hourOf: hourOf ?? ((ms) => new Date(ms).getUTCHours()),
    watchStorage: bus.watch, t: en,
  });
  await engine.start();
  await clock.settle();
  return { engine, clock, shell, bus, map, rnd, s: engine.inspect() };
}
