// Pure helpers of the update banner and dialog.

/**
 * The release notes to show: the entry of the interface language, else "ru",
 * else "en", else the first entry; "" when notes is not a record or is empty.
 * An entry that is present but empty is taken as it is.
 */
export function pickUpdateNotes(notes, lang) {
  if (notes === null || typeof notes !== 'object' || Array.isArray(notes)) return '';
  const has = (k) => Object.prototype.hasOwnProperty.call(notes, k);
  for (const k of [lang, 'ru', 'en']) if (has(k)) return String(notes[k] ?? '');
  const first = Object.keys(notes)[0];
  return first === undefined ? '' : String(notes[first] ?? '');
}

/** The installer size in MB with exactly one decimal and a point, whatever the language. */
export function updateSizeText(bytes) {
  const n = Number(bytes);
  return `${(Number.isFinite(n) ? n / 1048576 : 0).toFixed(1)} MB`;
}
