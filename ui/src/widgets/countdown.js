// A six-digit code shown with the time it stays valid: the group invitation
// and the device-link offer.

/** Whole seconds left of a code, rounded to the nearest, never below 0. */
export function remainingSeconds(expiresAt, now) {
  return Math.max(0, Math.round((Number(expiresAt) - now) / 1000));
}

/** "m:ss". */
export function countdownText(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** The code as "123 456". */
export function splitCode(code) {
  const s = String(code ?? '');
  return `${s.slice(0, 3)} ${s.slice(3)}`;
}
