// The look of every window: load, check, store and apply the Appearance
// record, adopt one shared by the sync group, and follow the system scheme.
import { KEYS, readText, writeText, currentWindow, PAGE_EVENTS, raise, clamp } from '../bridge/index.js';
import { hexToRgb, isHexColor, lightenColor, mixColor, rgbaText } from './colors.js';
import { ACCENTS, CLASSIC_BASE, DEFAULT_APPEARANCE, DEFAULT_BACKGROUND, themeById } from './themes.js';

const kOk = '#16b37b';
const kError = '#ee4562';
const kWarn = '#f29a1f';

// A background picture is a JPEG data URL of at most 1280 px a side, well
// under 2 MB; anything far larger is not one of ours.
const kMaxImageChars = 8 * 1024 * 1024;
const kMaxRecordChars = kMaxImageChars + 64 * 1024;
const kImageUrl = /^data:image\/(?:jpeg|png|webp|gif);base64,[A-Za-z0-9+/]+={0,2}$/;

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);

/** The background picture's zoom, in per cent: what the settings' slider offers. */
export const kBackgroundZoom = Object.freeze({ min: 100, max: 300 });

/** A zoom as it is applied: a number within kBackgroundZoom, the default for anything else. */
export function backgroundZoom(value) {
  return clamp(numberOr(value, DEFAULT_BACKGROUND.zoom), kBackgroundZoom.min, kBackgroundZoom.max);
}

export function isImageDataUrl(value) {
  return typeof value === 'string' && value.length <= kMaxImageChars && kImageUrl.test(value);
}

/** DEFAULT_APPEARANCE overlaid by the object's fields; bg overlaid field by field. */
export function normalizeAppearance(obj) {
  const src = isPlainObject(obj) ? obj : {};
  const bg = isPlainObject(src.bg) ? { ...DEFAULT_BACKGROUND, ...src.bg } : { ...DEFAULT_BACKGROUND };
  return { ...DEFAULT_APPEARANCE, custom: [...DEFAULT_APPEARANCE.custom], ...src, bg };
}

/**
 * Whether a record from another device is fit to apply: known field types,
 * colours as #rgb/#rrggbb, a data-URL picture of bounded size, numbers that
 * are numbers. Unknown theme and accent ids are allowed (they read as classic
 * and as the theme's own pair), so a newer device's themes do no harm.
 */
export function isValidAppearance(obj) {
  if (!isPlainObject(obj)) return false;
  if ('mode' in obj && !['system', 'light', 'dark'].includes(obj.mode)) return false;
  for (const key of ['theme', 'accent']) {
    if (key in obj && (typeof obj[key] !== 'string' || obj[key].length > 64)) return false;
  }
  if ('custom' in obj && !(Array.isArray(obj.custom) && obj.custom.length === 2 && obj.custom.every(isHexColor))) return false;
  if ('bg' in obj && obj.bg !== null) {
    const bg = obj.bg;
    if (!isPlainObject(bg)) return false;
    if ('image' in bg && bg.image !== null && !isImageDataUrl(bg.image)) return false;
    for (const key of ['opacity', 'blur', 'posX', 'posY', 'zoom']) {
      if (key in bg && !isFiniteNumber(bg[key])) return false;
    }
    if ('scope' in bg && bg.scope !== 'chat' && bg.scope !== 'app') return false;
  }
  return true;
}

export function loadAppearance() {
  const text = readText(KEYS.appearance);
  if (text === null) return normalizeAppearance({});
  try {
    return normalizeAppearance(JSON.parse(text));
  } catch {
    return normalizeAppearance({});
  }
}

export function saveAppearance(record) {
  writeText(KEYS.appearance, JSON.stringify(record));
}

export function accentColors(record) {
  if (record.accent === 'custom') {
    const pair = Array.isArray(record.custom) ? record.custom : [];
    return pair.length === 2 && pair.every(isHexColor) ? [pair[0], pair[1]] : [...DEFAULT_APPEARANCE.custom];
  }
  const accent = ACCENTS.find((a) => a.id === record.accent);
  return [...(accent ? accent.colors : themeById(record.theme).accent)];
}

function rgbTextToHex(rgb) {
  const [r, g, b] = rgb.match(/\d+/g).map(Number);
  return '#' + [r, g, b].map((c) => c.toString(16).padStart(2, '0')).join('');
}

function numberOr(value, fallback) {
  const n = Number(value);
  return value !== null && value !== '' && Number.isFinite(n) ? n : fallback;
}

/**
 * What applying a record sets, without touching the document: the mode, the
 * root's inline variables and the data-bg value. `systemDark` is the system's
 * colour-scheme preference.
 */
export function appearanceStyle(record, systemDark) {
  const theme = themeById(record.theme);
  const dark = theme.dark ?? (record.mode === 'dark' || (record.mode === 'system' && systemDark));
  const [first, second] = accentColors(record);
  const vars = {};
  if (theme.base) {
    Object.assign(vars, {
      '--bg': theme.base.bg,
      '--surface': theme.base.surface,
      '--surface-2': theme.base.surface2,
      '--text': theme.base.text,
      '--muted': theme.base.muted,
      '--border': theme.base.border,
    });
  }
  const accent = dark ? lightenColor(first) : first;
  Object.assign(vars, {
    '--accent': accent,
    '--accent-2': second,
    '--accent-soft': rgbaText(first, dark ? 0.18 : 0.12),
    '--accent-shadow': rgbaText(first, 0.22),
    '--btn': dark ? mixColor(first, '#000000', 0.18) : first,
    '--grad': `linear-gradient(135deg, ${first} 0%, ${second} 100%)`,
    '--glow-1': rgbaText(first, 0.16),
    '--glow-2': rgbaText(second, 0.14),
  });

  // The sheet's "X mixed N % with transparency" colours: the engine has no
  // color-mix(), so they are computed here from the colours in force.
  const b = theme.base ?? CLASSIC_BASE[dark ? 'dark' : 'light'];
  const accentHex = dark ? rgbTextToHex(accent) : accent;
  Object.assign(vars, {
    '--surface-a85': rgbaText(b.surface, 0.85),
    '--surface-a90': rgbaText(b.surface, 0.9),
    '--surface-a94': rgbaText(b.surface, 0.94),
    '--surface-a96': rgbaText(b.surface, 0.96),
    '--bg-a70': rgbaText(b.bg, 0.7),
    '--accent-a35': rgbaText(accentHex, 0.35),
    '--accent-a45': rgbaText(accentHex, 0.45),
    '--ok-border': mixColor(b.border, kOk, 0.35),
    '--error-on-surface-2': mixColor(b.surface2, kError, 0.15),
    '--warn-on-surface': mixColor(b.surface, kWarn, 0.09),
  });

  const bg = isPlainObject(record.bg) ? record.bg : DEFAULT_BACKGROUND;
  const image = isImageDataUrl(bg.image) ? bg.image : null;
  const opacity = clamp(numberOr(bg.opacity, DEFAULT_BACKGROUND.opacity), 5, 100);
  const blur = clamp(numberOr(bg.blur, DEFAULT_BACKGROUND.blur), 0, 20);
  const posX = clamp(numberOr(bg.posX, DEFAULT_BACKGROUND.posX), 0, 100);
  const posY = clamp(numberOr(bg.posY, DEFAULT_BACKGROUND.posY), 0, 100);
  const zoom = backgroundZoom(bg.zoom);
  Object.assign(vars, {
    '--bg-image': image ? `url("${image}")` : 'none',
    '--bg-opacity': String(opacity / 100),
    '--bg-blur': `${blur}px`,
    '--bg-pos': `${posX}% ${posY}%`,
    '--bg-zoom': String((zoom / 100) * 1.03),
  });
  const scope = bg.scope === 'app' ? 'app' : 'chat';
  return { mode: dark ? 'dark' : 'light', vars, dataBg: image ? scope : 'none' };
}

export function systemPrefersDark() {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;
}

let appliedNames = [];

export function applyAppearance(record) {
  const root = document.documentElement;
  const { mode, vars, dataBg } = appearanceStyle(record, systemPrefersDark());
  root.setAttribute('data-mode', mode);
  if (!root.classList.contains('frameless')) currentWindow.setTheme(mode).catch(() => {});
  window.scrollTo(0, 0);
  for (const name of appliedNames) root.style.removeProperty(name);
  root.setAttribute('data-bg', dataBg);
  for (const [name, value] of Object.entries(vars)) root.style.setProperty(name, value);
  appliedNames = Object.keys(vars);
}

/**
 * Takes an appearance shared by the sync group: apply, store, and tell the
 * settings screen. A text that does not parse, or a record unfit to apply,
 * changes nothing and gives null.
 */
export function adoptAppearance(text) {
  if (typeof text !== 'string' || text.length > kMaxRecordChars) return null;
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isValidAppearance(parsed)) return null;
  const record = normalizeAppearance(parsed);
  applyAppearance(record);
  saveAppearance(record);
  raise(PAGE_EVENTS.appearanceAdopted);
  return record;
}

/** Re-applies `getAppearance()` whenever the system's dark preference changes. */
export function watchSystemScheme(getAppearance) {
  if (typeof window.matchMedia !== 'function') return () => {};
  const query = window.matchMedia('(prefers-color-scheme: dark)');
  const onChange = () => applyAppearance(getAppearance());
  query.addEventListener('change', onChange);
  return () => query.removeEventListener('change', onChange);
}

// The look travels to the other devices inside one prefs message whose JSON
// part is limited to 1 MiB; a picture's data URL must leave room for the rest
// of the record and the message, or sharing the look fails on the sender.
export const kMaxSharedImageChars = 700 * 1000;
const kJpegQualities = [0.78, 0.7, 0.62, 0.54, 0.46, 0.38, 0.3];

/**
 * The picture as a JPEG data URL, its longest side at most `longest` px. The
 * JPEG quality steps down from 0.78 until the data URL is shorter than
 * `maxChars`; a picture too detailed even at the lowest step is drawn smaller.
 */
export async function downscaleImage(file, longest = 1280, maxChars = kMaxSharedImageChars) {
  const bitmap = await createImageBitmap(file);
  try {
    let scale = Math.min(1, longest / Math.max(bitmap.width, bitmap.height));
    for (;;) {
      const canvas = document.createElement('canvas');
      canvas.width = Math.max(1, Math.round(bitmap.width * scale));
      canvas.height = Math.max(1, Math.round(bitmap.height * scale));
      canvas.getContext('2d').drawImage(bitmap, 0, 0, canvas.width, canvas.height);
      let url = '';
      for (const quality of kJpegQualities) {
        url = canvas.toDataURL('image/jpeg', quality);
        if (url.length < maxChars) return url;
      }
      if (canvas.width <= 16 && canvas.height <= 16) return url;
      scale *= 0.75;
    }
  } finally {
    bitmap.close?.();
  }
}

export { hexToRgb };
