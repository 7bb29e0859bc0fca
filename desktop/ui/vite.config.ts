/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import tailwindcss from '@tailwindcss/vite';

// The native build embeds dist/ and serves it on the web view's own origin;
// the development window loads this server on port 5180 instead.
export default defineConfig({
  plugins: [tailwindcss()],
  base: '/',
  server: { host: '127.0.0.1', port: 5180, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  oxc: { jsx: { runtime: 'automatic' } },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.ts', 'test/**/*.test.tsx'],
    restoreMocks: true,
    setupFiles: ['test/setup.ts'],
    // A cap for a loaded build machine (CI shares two cores with the native builds), not a
    // performance check: no test asserts on time.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
