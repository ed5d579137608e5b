// Translations and formatting: the twelve languages, `translate` with its
// fallbacks, the language context every screen reads, BoldText and the
// formatters of times, sizes and platforms. Each window runs its own copy.
export { LANGUAGES, DICTIONARIES, pickLanguage } from './languages.js';
export { translate, currentLocale, getLang, setCurrentLang, boldPieces } from './translate.js';
export { formatAgo, formatClock, formatDay, formatBytes, PLATFORM_LABELS, platformLabel } from './format.js';
export { I18nProvider, useI18n, applyLanguage } from './I18nProvider.jsx';
export { BoldText } from './components.jsx';
