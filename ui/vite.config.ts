import { resolve } from 'node:path';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

const root = __dirname;

// Puts each page's style sheets into its HTML. A linked sheet holds back the
// first paint until it has arrived, and the pages' sheets are small; the
// loading screen in index.html is then painted as soon as the HTML is in.
function inlineStyleSheets(): Plugin {
  const link = /<link rel="stylesheet"[^>]*? href="\.\/(assets\/[^"]+\.css)"[^>]*>/g;
  return {
    name: 'murmurly-inline-style-sheets',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const inlined = new Set<string>();
      for (const page of Object.values(bundle)) {
        if (page.type !== 'asset' || !page.fileName.endsWith('.html')) continue;
        page.source = String(page.source).replace(link, (tag, path: string) => {
          const sheet = bundle[path];
          if (!sheet || sheet.type !== 'asset') return tag;
          inlined.add(path);
          // Addresses in a sheet are relative to the sheet, which lives in assets/.
          const css = String(sheet.source).replace(/url\(\.\//g, 'url(./assets/');
          return `<style>${css}</style>`;
        });
      }
      for (const path of inlined) delete bundle[path];
    },
  };
}

export default defineConfig({
  plugins: [inlineStyleSheets()],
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
    // The scheme the pages come from has no cache to keep a preloaded module
    // in, so a preload would only fetch the same file twice.
    modulePreload: false,
    sourcemap: false,
    rollupOptions: {
      input: {
        main: resolve(root, 'index.html'),
      },
      output: {
        // The runtime and the bridge get a name that says what they are
        // instead of the name of whichever module came first. The style
        // sheets go into the page.
        manualChunks(id) {
          const shared = ['/node_modules/preact/', '/src/bridge.ts', '/src/core/errorText.ts'];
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
