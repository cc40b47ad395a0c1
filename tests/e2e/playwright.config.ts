import { defineConfig } from '@playwright/test';
import { availableParallelism } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// Debian's chromium, in its headless shell (package chromium-headless-shell, the same engine and
// version): playwright never downloads a browser here. The shell draws no browser window around
// the page: on two cores 50 flows took two fifths less CPU with it, browser and all (232 s against
// 382 s), and the screens it draws are the same pixels.
export default defineConfig({
  testDir: '.',
  testMatch: '*.e2e.ts',
  // Whole flows on a loaded 2-core machine can take a while; no test asserts a timing.
  timeout: 90_000,
  // One worker per core this process may use: each test file starts its own `zelvik --serve` on its
  // own port and temporary HOME (server.ts), and its own fakes, so files share no program.
  workers: availableParallelism(),
  retries: 0,
  // A state a test waits for may come late on a busy machine: the bound is generous, and a test
  // that passes never comes near it.
  expect: { timeout: 20_000 },
  reporter: 'list',
  // In this checkout, so runs of two checkouts side by side keep their results apart.
  outputDir: process.env.ZELVIK_E2E_OUT ?? join(here, 'test-results'),
  use: {
    headless: true,
    viewport: { width: 1280, height: 800 },
    locale: 'zh-CN',
    launchOptions: {
      executablePath: '/usr/lib/chromium/chromium-headless-shell',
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
