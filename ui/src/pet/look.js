// The pet's look: the species and their families, the body colour pairs and
// eye colours the editor offers, the accessories, and the validation of a
// look read from storage.
/** The species in the order the editor shows them. */
export const PET_SPECIES = Object.freeze([
  'blackcat', 'spitz', 'fluff', 'drop', 'floppy', 'sprout', 'star', 'ghost', 'cat', 'bunny', 'bear', 'robot', 'alien',
]);

/** Drawn as animals seen from the side, with fixed colours. */
export const REAL_PETS = Object.freeze(['blackcat', 'spitz']);

/**
 * Body parameters of the blob species in view-box units: eye height, half
 * distance between the eyes, arm centres and height, top of the head (where
 * accessories sit) and whether feet are drawn.
 */
export const BLOB_BODIES = Object.freeze({
  fluff: { eyeY: 92, eyeDx: 13, armL: 22, armR: 98, armY: 100, top: 56, feet: true },
  drop: { eyeY: 100, eyeDx: 13, armL: 22, armR: 98, armY: 106, top: 48, feet: true },
  floppy: { eyeY: 96, eyeDx: 12, armL: 36, armR: 84, armY: 116, top: 62, feet: true },
  sprout: { eyeY: 98, eyeDx: 13, armL: 24, armR: 96, armY: 106, top: 52, feet: true },
  star: { eyeY: 94, eyeDx: 11, armL: 24, armR: 96, armY: 104, top: 50, feet: true },
  ghost: { eyeY: 88, eyeDx: 13, armL: 22, armR: 98, armY: 98, top: 54, feet: false },
});

/** "real", "blob" or "classic"; any species not named is drawn by the classic figure. */
export function petFamily(species) {
  if (REAL_PETS.includes(species)) return 'real';
  if (Object.hasOwn(BLOB_BODIES, species)) return 'blob';
  return 'classic';
}

/** Body colour pairs of the editor; "theme" stands for the theme's own accents. */
export const BODY_PAIRS = Object.freeze([
  { id: 'theme', colors: null },
  { id: 'sky', colors: ['#4fc3f7', '#4361ee'] },
  { id: 'mint', colors: ['#06d6a0', '#118ab2'] },
  { id: 'sunset', colors: ['#ff7a59', '#ff4f8b'] },
  { id: 'lemon', colors: ['#ffd166', '#f9a825'] },
  { id: 'grape', colors: ['#b388ff', '#6a1b9a'] },
  { id: 'rose', colors: ['#ff8fab', '#e5383b'] },
  { id: 'mono', colors: ['#b0b4bb', '#5f6368'] },
]);

export const EYE_COLORS = Object.freeze(['#2fd4ff', '#3ddc84', '#ff5fa2', '#ffc94a', '#ff4d4d', '#c9b6ff', '#ffffff']);

export const PET_ACCESSORIES = Object.freeze(['none', 'hat', 'crown', 'bow', 'glasses', 'headphones', 'scarf', 'hipster']);

export const PET_HEADS = Object.freeze(['light', 'dark', 'body']);

export const PET_MOODS = Object.freeze(['normal', 'happy', 'sad', 'sick']);

export const PET_POSES = Object.freeze(['idle', 'walk', 'sleep', 'carry', 'wave', 'ask', 'happy', 'dance', 'stretch', 'look', 'sit']);

export const PET_PROPS = Object.freeze(['none', 'envelope', 'box', 'camera']);

export const DEFAULT_LOOK = Object.freeze({ species: 'cat', body: null, head: 'light', eyes: '#2fd4ff', accessory: 'none' });

function oneOf(value, allowed, fallback) {
  return allowed.includes(value) ? value : fallback;
}

const isColorText = (value) => typeof value === 'string' && value !== '';

/**
 * The look defaults overlaid by a stored look, each key checked: an unknown
 * species, head or accessory falls back to its default, and so does an eye
 * colour that is no text or a body that is not a pair of texts (a damaged
 * record would otherwise draw a figure from single characters or crash it).
 */
export function normalizePetLook(stored) {
  const look = stored !== null && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
  const body = Array.isArray(look.body) && look.body.length === 2 && look.body.every(isColorText) ? [look.body[0], look.body[1]] : null;
  return {
    species: oneOf(look.species, PET_SPECIES, DEFAULT_LOOK.species),
    body,
    head: oneOf(look.head, PET_HEADS, DEFAULT_LOOK.head),
    eyes: isColorText(look.eyes) ? look.eyes : DEFAULT_LOOK.eyes,
    accessory: oneOf(look.accessory, PET_ACCESSORIES, DEFAULT_LOOK.accessory),
  };
}
