// Builds the test-only pet page (test/pet-lab/) in memory for the page
// server: the pet module with its style sheet, and React in its development
// build so that its warnings reach the console. Never part of dist/.
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';

const kEntry = fileURLToPath(new URL('../pet-lab/main.jsx', import.meta.url));

export async function buildPetLab() {
  const out = await build({
    entryPoints: [kEntry],
    bundle: true,
    format: 'esm',
    target: 'chrome102',
    jsx: 'automatic',
    write: false,
    outdir: 'pet-lab',
    entryNames: 'pet-lab',
    logLevel: 'silent',
    define: { 'process.env.NODE_ENV': '"development"' },
  });
  const file = (ext) => out.outputFiles.find((f) => f.path.endsWith(ext)).text;
  const html = '<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"><title>Pet lab</title>'
    + '<link rel="stylesheet" href="/pet-lab/pet-lab.css"><script type="module" src="/pet-lab/pet-lab.js"></script>'
    + '</head><body><div id="root"></div></body></html>';
  return {
    '/pet-lab.html': { type: 'text/html; charset=utf-8', body: html },
    '/pet-lab/pet-lab.js': { type: 'text/javascript', body: file('.js') },
    '/pet-lab/pet-lab.css': { type: 'text/css', body: file('.css') },
  };
}
