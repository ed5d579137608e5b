// How long a toast stays: 2.6 s plus 45 ms per UTF-16 code unit, at most 12 s.
export function toastDuration(text) {
  return Math.min(12000, 2600 + 45 * String(text ?? '').length);
}
