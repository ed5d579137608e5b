// The appearance's fixed tables: themes, accent pairs and the defaults.

const base = (bg, surface, surface2, text, muted, border) => ({ bg, surface, surface2, text, muted, border });

export const THEMES = Object.freeze([
  { id: 'classic', name: 'Classic', dark: null, base: null, accent: ['#6c5cff', '#ff5fa2'] },
  { id: 'midnight', name: 'Midnight', dark: true, base: base('#0b1020', '#131a2e', '#1c2540', '#e6ebff', '#8c97bd', '#26304f'), accent: ['#4f8cff', '#9b5cff'] },
  { id: 'nord', name: 'Nord', dark: true, base: base('#2e3440', '#3b4252', '#434c5e', '#eceff4', '#a3adc2', '#4c566a'), accent: ['#88c0d0', '#5e81ac'] },
  { id: 'dracula', name: 'Dracula', dark: true, base: base('#1e1f29', '#282a36', '#343746', '#f8f8f2', '#a4a8c8', '#44475a'), accent: ['#bd93f9', '#ff79c6'] },
  { id: 'forest', name: 'Forest', dark: true, base: base('#0f1a14', '#16241c', '#1f3127', '#e3f2e8', '#8fb09c', '#2a4234'), accent: ['#3ddc84', '#00a896'] },
  { id: 'graphite', name: 'Graphite', dark: true, base: base('#121212', '#1c1c1e', '#2a2a2d', '#f2f2f2', '#9a9aa0', '#333336'), accent: ['#8e8e93', '#48484d'] },
  { id: 'sakura', name: 'Sakura', dark: false, base: base('#fff5f8', '#ffffff', '#ffe8ef', '#3a2230', '#9a7584', '#f6d5e0'), accent: ['#ff6f9c', '#ffa36c'] },
  { id: 'ocean', name: 'Ocean', dark: false, base: base('#eef7fb', '#ffffff', '#dff0f7', '#0f2a36', '#5f7f8c', '#cfe6ef'), accent: ['#00a6d6', '#4361ee'] },
  { id: 'solar', name: 'Solar', dark: false, base: base('#fdf6e3', '#fffbef', '#eee8d5', '#3b4a52', '#7d8b8f', '#e6dfc8'), accent: ['#268bd2', '#2aa198'] },
]);

// The style sheet's own light and dark base colours, which show through under
// classic. Kept here only to compute the translucent variants (style.css
// holds the same values).
export const CLASSIC_BASE = Object.freeze({
  light: base('#f3f4fb', '#ffffff', '#eceefa', '#161827', '#6c7193', '#e2e4f1'),
  dark: base('#0e0f1d', '#181a2e', '#22253f', '#eceefe', '#959bc2', '#2a2d4b'),
});

export const ACCENTS = Object.freeze([
  { id: 'violet', colors: ['#6c5cff', '#ff5fa2'] },
  { id: 'ocean', colors: ['#00b4d8', '#4361ee'] },
  { id: 'sunset', colors: ['#ff7a59', '#ff4f8b'] },
  { id: 'mint', colors: ['#06d6a0', '#118ab2'] },
  { id: 'rose', colors: ['#ef476f', '#b5179e'] },
  { id: 'gold', colors: ['#f9a825', '#ff6f00'] },
  { id: 'lime', colors: ['#43aa8b', '#90be6d'] },
  { id: 'slate', colors: ['#64748b', '#334155'] },
]);

export const DEFAULT_BACKGROUND = Object.freeze({
  image: null, opacity: 35, blur: 0, scope: 'chat', posX: 50, posY: 50, zoom: 100,
});

export const DEFAULT_APPEARANCE = Object.freeze({
  mode: 'system',
  theme: 'classic',
  accent: 'theme',
  custom: Object.freeze(['#6c5cff', '#00c2a8']),
  bg: DEFAULT_BACKGROUND,
});

export function themeById(id) {
  return THEMES.find((t) => t.id === id) ?? THEMES[0];
}
