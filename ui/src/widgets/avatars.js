// What an avatar shows for an id and a label: the id's hash picks one of
// eight gradients and the label gives the letter.

export const AVATAR_GRADIENTS = Object.freeze([
  ['#7c5cff', '#c86bfa'],
  ['#ff7a59', '#ff4f8b'],
  ['#00b4d8', '#4361ee'],
  ['#06d6a0', '#118ab2'],
  ['#f9a825', '#ff6f00'],
  ['#ef476f', '#b5179e'],
  ['#43aa8b', '#90be6d'],
  ['#3a86ff', '#8338ec'],
]);

/** h = h * 31 + code unit, wrapped to signed 32 bits; the absolute value. */
export function avatarHash(text) {
  const s = String(text ?? '');
  let h = 0;
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) | 0;
  return Math.abs(h);
}

export function avatarGradient(id) {
  return AVATAR_GRADIENTS[avatarHash(id) % AVATAR_GRADIENTS.length];
}

export function avatarColor(text) {
  return avatarGradient(text)[0];
}

/** The letter of an avatar: the first code unit of the trimmed label, upper-cased, or "?". */
export function avatarLetter(label) {
  const s = String(label ?? '').trim();
  return s === '' ? '?' : s.charAt(0).toUpperCase();
}
