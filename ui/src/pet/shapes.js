// Path builders and small helpers shared by the pet drawings.
import { useId } from 'react';

/**
 * A five-pointed star: ten vertices from the top, alternating between the
 * outer radius `R` and the inner radius `r`, one decimal per coordinate.
 */
export function starPath(cx, cy, R, r) {
  const points = [];
  for (let a = 0; a < 10; a++) {
    const angle = ((-90 + 36 * a) * Math.PI) / 180;
    const radius = a % 2 === 0 ? R : r;
    points.push(`${(cx + radius * Math.cos(angle)).toFixed(1)} ${(cy + radius * Math.sin(angle)).toFixed(1)}`);
  }
  return `M${points.join(' L')} Z`;
}

/** The blob species' mouth at height `y`: a frown when sad or sick, a wide smile when happy. */
export function mouthPath(mood, y) {
  if (mood === 'sad' || mood === 'sick') return `M54 ${y + 4} q6 -5 12 0`;
  if (mood === 'happy') return `M52 ${y} q8 9 16 0`;
  return `M54 ${y} q6 5 12 0`;
}

/**
 * An identifier for the gradients of one drawing, unique on the page. React's
 * ids may hold characters that break a `url(#…)` reference, so everything
 * but letters, digits, "_" and "-" becomes "_".
 */
export function useSvgId() {
  return useId().replace(/[^A-Za-z0-9_-]/g, '_');
}

/** Coordinates computed with sines and cosines, rounded so the markup stays short. */
export function round2(n) {
  return Math.round(n * 100) / 100;
}

/** `n` circles of radius `r` whose centres lie on the ellipse rx × ry about (cx, cy), the i-th at i/n of a turn. */
export function ringCircles(cx, cy, rx, ry, n, r) {
  const circles = [];
  for (let i = 0; i < n; i++) {
    const angle = (2 * Math.PI * i) / n;
    circles.push({ cx: round2(cx + rx * Math.cos(angle)), cy: round2(cy + ry * Math.sin(angle)), r });
  }
  return circles;
}
