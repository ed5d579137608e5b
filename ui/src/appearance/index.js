// Appearance and themes: the Appearance record (mode, theme, accent, background
// picture), its storage, its application to the root element in every window,
// adoption of a look shared by the sync group, and the colour helpers.
export { THEMES, ACCENTS, DEFAULT_APPEARANCE, DEFAULT_BACKGROUND, themeById } from './themes.js';
export { hexToRgb, rgbaText, mixColor, lightenColor, isHexColor } from './colors.js';
export {
  loadAppearance, normalizeAppearance, isValidAppearance, saveAppearance, applyAppearance,
  adoptAppearance, accentColors, appearanceStyle, watchSystemScheme, downscaleImage, kMaxSharedImageChars,
  backgroundZoom, kBackgroundZoom,
} from './appearance.js';
