// Start-up of every window (main, pet, floor): language, platform classes,
// stored appearance and its sync, then one root chosen by the fragment.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/app.css';
import { NativeBridge, shellIsFrameless, KEYS, readText, pickRoot, platformClasses } from './bridge/index.js';
import { pickLanguage, setCurrentLang, I18nProvider } from './i18n/index.js';
import { adoptAppearance, applyAppearance, loadAppearance, watchSystemScheme } from './appearance/index.js';
import { AppRoot } from './shell/index.js';
import { PetWindow, FloorWindow } from './pet/index.js';

const root = document.documentElement;

// 1. Language.
const lang = pickLanguage(readText(KEYS.lang), navigator.language);
setCurrentLang(lang);
root.lang = lang;

// 2-3. Platform classes, set once. The pet and floor windows get theirs
// before anything renders, so their first frame is already transparent: set
// later, the body would first be drawn in the theme's colour.
const which = pickRoot(window.location.hash);
const classes = platformClasses(navigator.userAgent, shellIsFrameless());
if (classes.frameless) root.classList.add('frameless');
if (classes.mobile) root.classList.add('mobile');
if (which !== 'app') root.classList.add('pet-window');

// 4. Stored appearance, and again on every system scheme change.
applyAppearance(loadAppearance());
watchSystemScheme(loadAppearance);

// 5. The sync group's appearance, when it differs from ours. Not awaited.
NativeBridge.getAppearanceSync().then((sync) => {
  const text = sync?.appearance;
  if (sync?.group && typeof text === 'string' && text !== '' && text !== JSON.stringify(loadAppearance())) {
    adoptAppearance(text);
  }
}, () => {});

// 6. Appearances that arrive later from the group.
NativeBridge.onAppearanceChanged((text) => { adoptAppearance(text); }).catch(() => {});

// 7. The root for this window.
const Root = which === 'pet' ? PetWindow : which === 'floor' ? FloorWindow : AppRoot;
createRoot(document.getElementById('root')).render(
  <StrictMode>
    <I18nProvider>
      <Root />
    </I18nProvider>
  </StrictMode>,
);
