import { defineConfig } from '@playwright/test';
import { availableParallelism } from 'node:os';

// Debian's chromium; playwright never downloads a browser here.
export default defineConfig({
  testDir: '.',
  testMatch: '*.e2e.ts',
  // Whole flows on a loaded 2-core machine can take a while; no test asserts a timing.
  timeout: 90_000,
  // One worker per core this process may use: each test file starts its own `zelvik --serve` on its
  // own port and temporary HOME (server.ts), and its own fakes, so files share no program.
  workers: availableParallelism(),
  retries: 0,
  reporter: 'list',
  outputDir: process.env.ZELVIK_E2E_OUT ?? '/tmp/zelvik-e2e-results',
  use: {
    headless: true,
    viewport: { width: 1280, height: 800 },
    locale: 'zh-CN',
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
});
