import { createContext, useCallback, useContext, useMemo, useState } from 'react';
import { KEYS, writeText } from '../bridge/index.js';
import { getLang, setCurrentLang, translate } from './translate.js';

const I18nContext = createContext(null);

/** Switches the page's language: current value, storage and the root's lang attribute. */
export function applyLanguage(code) {
  setCurrentLang(code);
  writeText(KEYS.lang, code);
  document.documentElement.lang = code;
}

export function I18nProvider({ children }) {
  const [lang, setLangState] = useState(getLang);
  const setLang = useCallback((code) => {
    applyLanguage(code);
    setLangState(code);
  }, []);
  const value = useMemo(() => ({ lang, setLang, t: (key, vars) => translate(key, vars, lang) }), [lang, setLang]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

/** {lang, setLang, t}; outside a provider the start-up language and a setLang that does nothing. */
export function useI18n() {
  return useContext(I18nContext) ?? { lang: getLang(), setLang: () => {}, t: (key, vars) => translate(key, vars) };
}
