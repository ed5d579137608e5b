// Colour arithmetic on "#rgb" / "#rrggbb" texts. The results are rgb()/rgba()
// texts, because the page's engine has no color-mix().

export function hexToRgb(color) {
  let hex = String(color).replace('#', '');
  if (hex.length === 3) hex = hex.split('').map((d) => d + d).join('');
  const n = parseInt(hex, 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export function rgbaText(color, alpha) {
  const [r, g, b] = hexToRgb(color);
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

export function mixColor(a, b, t) {
  const ca = hexToRgb(a);
  const cb = hexToRgb(b);
  const ch = ca.map((c, i) => Math.round(c + (cb[i] - c) * t));
  return `rgb(${ch.join(', ')})`;
}

export function lightenColor(color) {
  const ch = hexToRgb(color).map((c) => Math.round(c + (255 - c) * 0.25));
  return `rgb(${ch.join(', ')})`;
}

const kHex = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;

/** True for "#rgb" and "#rrggbb"; the only forms these functions read. */
export function isHexColor(value) {
  return typeof value === 'string' && kHex.test(value);
}
