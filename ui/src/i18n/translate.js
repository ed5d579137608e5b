// The translation engine: the current language and `translate` with its
// placeholder substitution. Pure apart from the one page-wide current
// language.
import { DICTIONARIES, LANGUAGES } from './languages.js';

const hasOwn = (o, k) => o != null && Object.prototype.hasOwnProperty.call(o, k);

let current = 'en';

export function getLang() {
  return current;
}

export function setCurrentLang(code) {
  current = code;
}

/** The locale of the current language for dates and numbers. */
export function currentLocale(lang = current) {
  return LANGUAGES.find((l) => l.code === lang)?.locale ?? 'en-US';
}

/**
 * The text of `key` in the current language, falling back to English and
 * then to the key itself. Each entry of `vars`, in order, replaces every
 * "{name}" literally; text put in by one entry is searched by later ones.
 */
export function translate(key, vars, lang = current, dictionaries = DICTIONARIES) {
  const dict = dictionaries[lang];
  let text;
  if (hasOwn(dict, key)) text = dict[key];
  else if (hasOwn(dictionaries.en, key)) text = dictionaries.en[key];
  else text = String(key);
  if (vars) {
    for (const [name, value] of Object.entries(vars)) {
      text = text.split('{' + name + '}').join(String(value));
    }
  }
  return text;
}

/** Splits a text at "**": pieces at odd positions are bold. */
export function boldPieces(text) {
  return String(text ?? '').split('**').map((piece, i) => ({ text: piece, bold: i % 2 === 1 }));
}
