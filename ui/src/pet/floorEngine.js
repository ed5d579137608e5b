// The floor window's behaviour without its drawing: a strip 90 logical
// pixels high along the bottom of the work area, holding the care game's
// poops; the cursor loop (120 ms) that lets the mouse through everywhere but
// over a poop, the reload every 10 s (poops age: flies, then stink) and
// cleaning a poop on a click. FloorWindow renders the view handed to onChange.
import { KEYS } from '../bridge/index.js';
import { kHourMs, loadTama, saveTama, tamaCleanPoop } from './tama.js';
import { createClickThrough, primaryWorkArea, quietly, startBusyLoop } from './windowDeps.js';

export const kFloorHeight = 90;
export const kFloorCursorMs = 120;
export const kFloorReloadMs = 10_000;
export const kFliesAfterMs = kHourMs;
export const kStinkAfterMs = 3 * kHourMs;
const kDefaultWidth = 800;

/** What a poop of this age shows: the number of flies and whether it stinks. */
export function poopLook(ageMs) {
  const stink = ageMs > kStinkAfterMs;
  return { flies: stink ? 3 : ageMs > kFliesAfterMs ? 2 : 0, stink };
}

/**
 * Whether the cursor (physical) is over a poop: within the lower 44 pixels
 * of the strip and less than 20 pixels to the side of a poop's centre
 * (logical pixels).
 */
export function floorHit(cursor, geometry, poops) {
  const px = (cursor.x - geometry.x) / geometry.s;
  const py = (cursor.y - geometry.y) / geometry.s;
  return py > 46 && poops.some((p) => Math.abs(px - p.x * geometry.width) < 20);
}

export function createFloorEngine(deps, onChange = () => {}) {
  const { shell, timers } = deps;
  const now = () => deps.now();
  const s = {
    tama: loadTama(now()),
    geometry: { x: 0, y: 0, s: 1, width: kDefaultWidth },
    stopped: false,
  };
  const clickThrough = createClickThrough((ignore) => shell.setIgnoreCursorEvents(ignore));
  const stops = [];

  const view = () => ({ tama: s.tama, width: s.geometry.width, now: now() });
  const changed = () => { if (!s.stopped) onChange(view()); };

  function reload() {
    s.tama = loadTama(now());
    changed();
  }

  async function place() {
    const area = await primaryWorkArea(shell);
    if (s.stopped || !area) return;
    const { work, scale } = area;
    const width = work.w / scale;
    const top = work.y + work.h - kFloorHeight * scale;
    s.geometry = { x: work.x, y: top, s: scale, width };
    changed();
    // The size first, then the place; a failure of either is ignored.
    try {
      await shell.setSize(width, kFloorHeight);
    } catch { /* the strip keeps its size */ }
    quietly(() => shell.setPosition(work.x, Math.round(top)));
  }

  async function cursorTick() {
    let over = false;
    const poops = s.tama.on ? s.tama.poopList : [];
    if (poops.length > 0) {
      try {
        const cursor = await shell.cursorPosition();
        over = !!cursor && floorHit(cursor, s.geometry, poops);
      } catch {
        over = false;
      }
    }
    if (!s.stopped) await clickThrough.update(over);
  }

  /**
   * Cleans the poop `spot` from a fresh read of the shared record, so no
   * change another window made since the last reload is undone; a poop that
   * is gone meanwhile changes nothing.
   */
  function clean(spot) {
    const fresh = loadTama(now());
    const next = tamaCleanPoop(fresh, spot);
    s.tama = next;
    if (next !== fresh) saveTama(next);
    changed();
  }

  function start() {
    stops.push(deps.watchStorage((key) => { if (key === KEYS.tama || key === null) reload(); }));
    const id = timers.setInterval(reload, kFloorReloadMs);
    stops.push(() => timers.clearInterval(id));
    stops.push(startBusyLoop(timers, kFloorCursorMs, cursorTick));
    changed();
    return place();
  }

  function stop() {
    s.stopped = true;
    for (const fn of stops.splice(0)) fn();
  }

  return { start, stop, view, clean, inspect: () => s, clickThrough };
}
