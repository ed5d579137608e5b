// Geometry of the pet window. Sizes and hit tests are in logical pixels; the
// work area, the window position and the cursor are physical pixels, and the
// monitor's scale factor converts between the two.
import { PET_SIZES } from './petSettings.js';

/**
 * Window size, bubble height, the pet's clickable rectangle and the box its
 * drawing fills (120 logical pixels wide at k, centred) for a size ("s" to
 * "xl").
 */
export function petLayout(size) {
  const k = PET_SIZES[size] ?? PET_SIZES.m;
  const W = Math.round(Math.max(260, 120 * k + 150));
  const bubbleBottom = Math.round(150 * k + 18);
  const H = bubbleBottom + 150;
  return {
    k,
    W,
    H,
    bubbleBottom,
    pet: { x: (W - 100 * k) / 2, y: H - 160 * k, w: 100 * k, h: 160 * k },
    body: { x: (W - 120 * k) / 2, w: 120 * k },
    bubble: { x: 6, y: 0, w: W - 12, h: 150 },
  };
}

/** All zero until the monitor is known: the motion loop then stands still. */
export const NO_BOUNDS = Object.freeze({ minX: 0, maxX: 0, minY: 0, maxY: 0 });

/**
 * Where the window's physical top-left corner may go: the pet's drawing
 * stays on the work area horizontally (the window may hang beyond its edge),
 * the whole window vertically; maxY is the floor. The drawing, not the
 * clickable rectangle, sets the sides: ears, waving arms and a dance reach
 * 10·k pixels past that rectangle, and a pet walking to the edge must not
 * lose them off the screen.
 */
export function petBounds(work, scale, layout) {
  return {
    minX: work.x - layout.body.x * scale,
    maxX: work.x + work.w - (layout.body.x + layout.body.w) * scale,
    minY: work.y,
    maxY: work.y + work.h - layout.H * scale,
  };
}

/**
 * How far (logical pixels, rounded up to a multiple of 4 so that walking
 * past an edge re-renders only now and then) the window reaches past the
 * work area's left and right edges.
 */
export function bubbleInsets(x, work, scale, W) {
  const up4 = (v) => 4 * Math.ceil(Math.max(0, v) / 4);
  return {
    l: up4((work.x - x) / scale),
    r: up4((x + W * scale - work.x - work.w) / scale),
  };
}

const inside = (px, py, x, y, w, h) => px >= x && px <= x + w && py >= y && py <= y + h;

/**
 * Whether the cursor (logical pixels relative to the window) is over a part
 * of the window that takes the mouse.
 */
export function petHit({ px, py, layout, insets, dragging, bubbleShown, ball }) {
  if (dragging) return true;
  const p = layout.pet;
  if (inside(px, py, p.x, p.y, p.w, p.h)) return true;
  const b = layout.bubble;
  if (bubbleShown && inside(px, py, b.x + insets.l, b.y, b.w - insets.l - insets.r, b.h)) return true;
  return ball && inside(px, py, 0, 0, layout.W, layout.H);
}
