/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The tests of native/: the real web client beside the real native side (desktop_guard_standin,
// named by QV_GUARD_STANDIN) and the development API, on the port of VITE_QORVA_API_URL. The
// guard-page-e2e suite runs them after the Linux build.
export default defineConfig({
  oxc: { jsx: { runtime: 'automatic' } },
  test: {
    environment: 'jsdom',
    include: ['native/**/*.test.tsx'],
    restoreMocks: true,
    setupFiles: ['test/setup.ts'],
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
