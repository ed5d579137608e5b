import { defineConfig } from 'vite';

// One script module and one style sheet for Qt WebEngine 6.4 (Chromium 102):
// syntax is lowered to that engine, and nothing is split into extra chunks,
// because the native build embeds exactly the files of dist/.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        assetFileNames: (asset) =>
          (asset.names ?? []).some((n) => n.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
});
