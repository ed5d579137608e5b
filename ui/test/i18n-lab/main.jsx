// A test-only page, served by the page tests' server and never built into
// dist/: the main window as the page starts it (stored or browser language,
// stored appearance), with window.QfI18n to switch the language through the
// provider as the settings screen does, and to drop a key from a dictionary.
import { StrictMode, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import '../../src/styles/app.css';
import { KEYS, readText } from '../../src/bridge/storage.js';
import { setCurrentLang } from '../../src/i18n/translate.js';
import { I18nProvider, useI18n } from '../../src/i18n/I18nProvider.jsx';
import { DICTIONARIES, pickLanguage } from '../../src/i18n/languages.js';
import { applyAppearance, loadAppearance } from '../../src/appearance/appearance.js';
import { AppRoot } from '../../src/shell/index.js';

const lang = pickLanguage(readText(KEYS.lang), navigator.language);
setCurrentLang(lang);
document.documentElement.lang = lang;
applyAppearance(loadAppearance());

window.QfI18n = {
  setLang: null,
  forget(code, key) { delete DICTIONARIES[code][key]; },
};

function LanguageHandle() {
  const { setLang } = useI18n();
  useEffect(() => { window.QfI18n.setLang = setLang; }, [setLang]);
  return null;
}

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <I18nProvider>
      <LanguageHandle />
      <AppRoot />
    </I18nProvider>
  </StrictMode>,
);
