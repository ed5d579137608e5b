// What the bootstrap decides from the user-agent text and the address fragment,
// and what every part of the page reads back from it later.

/** Root classes from the user-agent text; both may be set together. */
export function platformClasses(userAgent, shellFrameless = false) {
  const ua = String(userAgent ?? '');
  return {
    frameless: ua.includes('Windows') || shellFrameless,
    mobile: ua.includes('Android') || ua.includes('iPhone') || ua.includes('iPad'),
  };
}

/** Which root a window mounts: the fragment must match exactly. */
export function pickRoot(hash) {
  if (hash === '#pet') return 'pet';
  if (hash === '#floor') return 'floor';
  return 'app';
}

/**
 * Whether this window runs on a mobile host: the root's "mobile" class, which
 * the start-up sets from platformClasses. False where there is no document
 * (the page's plain modules under node).
 */
export function isMobile() {
  return typeof document !== 'undefined' && document.documentElement.classList.contains('mobile');
}
