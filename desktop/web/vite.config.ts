/// <reference types="vitest/config" />
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vite';

// The page applies its stored theme when its script runs; the browser must not
// paint before that, or a dark choice would first flash in the warm palette.
const renderBlockingEntry: Plugin = {
  name: 'render-blocking-entry',
  transformIndexHtml: {
    order: 'post',
    handler: (html) => html.replace(/<script type="module"/g, '<script type="module" blocking="render"'),
  },
};

// The bundle is served from the desktop's own scheme, where every path of the
// origin answers the document; its references are absolute paths of the origin,
// so a document loaded from a nested path still finds its script and styles.
export default defineConfig({
  base: '/',
  plugins: [react(), renderBlockingEntry],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One script and one stylesheet: the document policy lists a hash per
    // script, and the embedded table stays small and predictable.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/testing/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    css: false,
    restoreMocks: true,
    unstubGlobals: true,
    // One jsdom page a worker for all its files: setting up a page took three quarters of the
    // run. What a test leaves behind is undone after each test (src/testing/setup.ts).
    isolate: false,
    // A ceiling for a loaded machine (the whole suite runs beside the C++ tests), not a goal.
    testTimeout: 20000,
  },
});
