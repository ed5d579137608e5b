// Turning times, sizes and platform ids into what the screens show.
// Every formatter reads the current language when it runs.
import { currentLocale, translate } from './translate.js';

/** "just now", "{n} min ago", "{n} h ago" or the date, for a Unix time in ms. */
export function formatAgo(ms, now = Date.now()) {
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 60) return translate('justNow');
  if (s < 3600) return translate('minAgo', { n: Math.floor(s / 60) });
  if (s < 86400) return translate('hAgo', { n: Math.floor(s / 3600) });
  return new Date(ms).toLocaleDateString(currentLocale());
}

/** Hour and minute in the current locale's form. */
export function formatClock(ms) {
  return new Date(ms).toLocaleTimeString(currentLocale(), { hour: '2-digit', minute: '2-digit' });
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** "Today", "Yesterday", or the day and full month name. */
export function formatDay(ms, now = Date.now()) {
  const d = new Date(ms);
  if (sameDay(d, new Date(now))) return translate('today');
  if (sameDay(d, new Date(now - 86400000))) return translate('yesterday');
  return d.toLocaleDateString(currentLocale(), { day: 'numeric', month: 'long' });
}

/** B below 1 KiB, whole KB below 1 MiB, MB with at most one decimal above. */
export function formatBytes(n) {
  const locale = currentLocale();
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toLocaleString(locale, { maximumFractionDigits: 0 })} KB`;
  return `${(n / 1048576).toLocaleString(locale, { maximumFractionDigits: 1 })} MB`;
}

export const PLATFORM_LABELS = Object.freeze({
  macos: 'Mac',
  windows: 'Windows',
  ios: 'iPhone',
  android: 'Android',
  linux: 'Linux',
});

export function platformLabel(id) {
  return Object.prototype.hasOwnProperty.call(PLATFORM_LABELS, id) ? PLATFORM_LABELS[id] : id;
}
