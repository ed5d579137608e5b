import en from './dict/en.js';
import ru from './dict/ru.js';
import uk from './dict/uk.js';
import de from './dict/de.js';
import fr from './dict/fr.js';
import es from './dict/es.js';
import it from './dict/it.js';
import pt from './dict/pt.js';
import pl from './dict/pl.js';
import tr from './dict/tr.js';
import zh from './dict/zh.js';
import ja from './dict/ja.js';

/** The interface languages, in the order the language menu shows them. */
export const LANGUAGES = Object.freeze([
  { code: 'en', name: 'English', locale: 'en-US' },
  { code: 'ru', name: 'Русский', locale: 'ru-RU' },
  { code: 'uk', name: 'Українська', locale: 'uk-UA' },
  { code: 'de', name: 'Deutsch', locale: 'de-DE' },
  { code: 'fr', name: 'Français', locale: 'fr-FR' },
  { code: 'es', name: 'Español', locale: 'es-ES' },
  { code: 'it', name: 'Italiano', locale: 'it-IT' },
  { code: 'pt', name: 'Português', locale: 'pt-BR' },
  { code: 'pl', name: 'Polski', locale: 'pl-PL' },
  { code: 'tr', name: 'Türkçe', locale: 'tr-TR' },
  { code: 'zh', name: '中文', locale: 'zh-CN' },
  { code: 'ja', name: '日本語', locale: 'ja-JP' },
]);

export const DICTIONARIES = Object.freeze({ en, ru, uk, de, fr, es, it, pt, pl, tr, zh, ja });

/**
 * The start-up language: the stored code when it has a dictionary, else the
 * first two letters of the browser's tag when they name one, else English.
 */
export function pickLanguage(stored, browserTag, dictionaries = DICTIONARIES) {
  if (typeof stored === 'string' && Object.hasOwn(dictionaries, stored)) return stored;
  const code = String(browserTag || 'en').slice(0, 2).toLowerCase();
  return Object.hasOwn(dictionaries, code) ? code : 'en';
}
