import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Dates and times are shown in the web view's zone; tests pin one.
process.env.TZ = 'UTC';

export default defineConfig({
  plugins: [react()],
  resolve: {
    alias: {
      '@velnor/framework': fileURLToPath(new URL('../framework/js/index.js', import.meta.url)),
    },
  },
  server: {
    fs: { allow: ['..'] },
  },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // One bundle and no preload links: the polyfill would only watch the
    // document for links that never come, on every mutation of the first render.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        // Non-ASCII text as \u escapes: one character above Latin-1 makes the
        // web view keep and scan the whole bundle as UTF-16, twice its size.
        minify: { compress: true, mangle: true, codegen: { removeWhitespace: true, asciiOnly: true } },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{js,jsx}'],
    setupFiles: ['src/test/setup.js'],
    restoreMocks: true,
  },
});
