// The load hook behind jsx-hooks.js: .jsx source in, an ES module out.
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { transform } from 'esbuild';

export async function load(url, context, nextLoad) {
  if (!url.startsWith('file:') || !url.endsWith('.jsx')) return nextLoad(url, context);
  const path = fileURLToPath(url);
  const { code } = await transform(await readFile(path, 'utf8'), {
    loader: 'jsx', jsx: 'automatic', format: 'esm', target: 'node20', sourcefile: path,
  });
  return { format: 'module', source: code, shortCircuit: true };
}
