import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';

const root = __dirname;

export default defineConfig({
  root,
  // The shell serves the pages from its own origin (or a folder), so every asset
  // URL must stay relative to the page that names it.
  base: './',
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    outDir: 'dist',
    // The output folder may live outside ui/ (the native build passes its own);
    // stale hashed assets there would otherwise be embedded as well.
    emptyOutDir: true,
    // Fonts and images must be files: the page policy allows no data: fonts and
    // a folder of files is what the shell embeds.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      input: {
        main: resolve(root, 'index.html'),
        overlay: resolve(root, 'overlay.html'),
      },
      output: {
        // What both pages load (runtime, bridge, tokens, fonts) gets a name
        // that says so instead of the name of whichever module came first.
        manualChunks(id) {
          const shared = ['/node_modules/preact/', '/src/bridge.ts', '/src/core/errorText.ts', '/src/styles/'];
          return shared.some((part) => id.includes(part)) ? 'shared' : undefined;
        },
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
});
