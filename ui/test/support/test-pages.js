// Builds the test-only pages (test/pet-lab/, test/i18n-lab/) in memory for
// the page server: a module with the style sheet, and React in its
// development build so that its warnings reach the console. Never part of
// dist/.
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';

async function buildTestPage(name, title) {
  const entry = fileURLToPath(new URL(`../${name}/main.jsx`, import.meta.url));
  const out = await build({
    entryPoints: [entry],
    bundle: true,
    format: 'esm',
    target: 'chrome102',
    jsx: 'automatic',
    write: false,
    outdir: name,
    entryNames: name,
    logLevel: 'silent',
    define: { 'process.env.NODE_ENV': '"development"' },
  });
  const file = (ext) => out.outputFiles.find((f) => f.path.endsWith(ext)).text;
  const html = `<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"><title>${title}</title>`
    + `<link rel="stylesheet" href="/${name}/${name}.css"><script type="module" src="/${name}/${name}.js"></script>`
    + '</head><body><div id="root"></div></body></html>';
  return {
    [`/${name}.html`]: { type: 'text/html; charset=utf-8', body: html },
    [`/${name}/${name}.js`]: { type: 'text/javascript', body: file('.js') },
    [`/${name}/${name}.css`]: { type: 'text/css', body: file('.css') },
  };
}

/** The pet module's page: /pet-lab.html. */
export const buildPetLab = () => buildTestPage('pet-lab', 'Pet lab');

/** The main window with a language switch at hand: /i18n-lab.html. */
export const buildI18nLab = () => buildTestPage('i18n-lab', 'Language lab');
