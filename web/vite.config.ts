import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { FRAME_PATH, RUNTIME_FILES, RUNTIME_PATH } from './src/lib/python/constants';
import { pythonSandbox } from './scripts/python-sandbox-plugin.mjs';

// The output folder is chosen by the caller (`npm run build -- --outDir <dir> --emptyOutDir`);
// `dist` is only the default for a plain build.
export default defineConfig({
  plugins: [react(), pythonSandbox({ framePath: FRAME_PATH, runtimePath: RUNTIME_PATH, runtimeFiles: RUNTIME_FILES })],
  // The Python worker is started from a blob inside the sandbox frame: one classic script.
  worker: { format: 'iife' },
  build: {
    outDir: 'dist',
    target: 'es2022',
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[hash].js',
        chunkFileNames: 'assets/[hash].js',
        assetFileNames: 'assets/[hash][extname]',
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test-setup.ts'],
    // A bound for a test that never ends, not a measure: on a machine busy many times over a
    // test that renders a whole screen can take several seconds.
    testTimeout: 30_000,
  },
});
