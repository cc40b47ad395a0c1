// Shared start-up of the real `zelvik --serve` for the browser tests: a fresh temporary HOME per
// test file, the printed address parsed, errors of the page collected, the server stopped after.
// `window.__zelvik`, the page's automation handle, is typed by the page's own client.
/// <reference path="../../web/src/lib/invoke.ts" />
import { expect, test, type Locator, type Page } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const zelvikBin = process.env.ZELVIK_BIN ?? resolve(here, '../../build/zelvik');
// The screenshots the flows take, kept in this checkout (beside the test results).
export const shots = process.env.ZELVIK_SHOTS ?? resolve(here, 'screenshots');

export interface Server {
  base: string; // http://127.0.0.1:PORT
  token: string;
  home: string; // the temporary HOME the server runs on (its data is under .zelvik)
  pid: number;
  // The program's clock now, in milliseconds: a pinned one's (see StartOptions.now), else the real.
  now(): number;
  log(): string; // what the server wrote to standard error
  stop(): Promise<void>;
  kill(): Promise<void>; // SIGKILL, as a crash would end it; the HOME stays
}

export interface StartOptions {
  home?: string; // reuse a prepared HOME (e.g. a fixture database); default: a fresh one
  env?: Record<string, string>;
  // The moment (RFC 3339) the program's clock starts at, running on at the real pace from there, for
  // a flow whose figures depend on the day; `tz` is the program's zone with it. The page's clock is
  // set to follow with pinPageClock, and its zone with the browser context's `timezoneId`.
  now?: string;
  tz?: string;
}

export async function startServer(options: StartOptions = {}): Promise<Server> {
  const home = options.home ?? mkdtempSync(join(tmpdir(), 'zelvik-e2e-'));
  let stderr = '';
  const pinned: Record<string, string> = {};
  if (options.now) pinned.ZELVIK_TEST_NOW = options.now;
  if (options.tz) pinned.TZ = options.tz;
  // Taken just before the start, so the program's clock is at most this far behind the one reckoned
  // here: a start never moves it ahead.
  const startedAt = Date.now();
  const child: ChildProcess = spawn(zelvikBin, ['--serve', '--port', '0'], {
    env: { ...process.env, HOME: home, ZELVIK_TEST_COMMANDS: '1', ...pinned, ...options.env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stderr!.on('data', (chunk: Buffer) => {
    stderr += chunk.toString();
  });
  // A server that goes away during a test says so in the failure message.
  child.on('exit', (code, signal) => {
    stderr += `\n[zelvik --serve exited: code ${code}, signal ${signal}]\n`;
  });
  const address = await new Promise<string>((resolveLine, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once('line', (line) => resolveLine(line.trim()));
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`zelvik --serve exited (${code}) before printing its address:\n${stderr}`)));
  });
  const match = /^(http:\/\/127\.0\.0\.1:\d+)\/#token=([A-Za-z0-9_-]+)$/.exec(address);
  expect(match, `unexpected address line: ${address}`).not.toBeNull();
  mkdirSync(shots, { recursive: true });
  return {
    base: match![1]!,
    token: match![2]!,
    home,
    pid: child.pid!,
    now: () => (options.now ? Date.parse(options.now) + (Date.now() - startedAt) : Date.now()),
    log: () => stderr,
    async stop() {
      // A child that a signal already ended has no exit code but will not exit again.
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await exited;
      }
      if (!options.home) rmSync(home, { recursive: true, force: true });
    },
    async kill() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGKILL');
      await exited;
    },
  };
}

// Sets the page's clock to the program's (a pinned day's), running on from there: call it before
// the page is opened. The browser context's `timezoneId` gives the page the program's zone.
export async function pinPageClock(page: Page, server: Server) {
  await page.clock.install({ time: server.now() });
}

// Page errors and console errors (a script blocked by the content security policy shows up as
// one) fail the test that caused them. A refused command is a 400 that the browser logs too.
export function watchErrors(page: Page): string[] {
  const errors: string[] = [];
  page.on('pageerror', (err) => errors.push(`pageerror: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    if (msg.text().includes('status of 400') && msg.location().url.endsWith('/invoke')) return;
    errors.push(`console: ${msg.text()}`);
  });
  return errors;
}

// Makes every test of the calling describe block fail on a page error or a console error, with the
// server's log in the message. A test that provokes some on purpose drops them with ignore().
export function failOnPageErrors(server: () => Server) {
  let errors: string[] = [];
  test.beforeEach(({ page }) => {
    errors = watchErrors(page);
  });
  test.afterEach(() => {
    expect(errors, `server log:\n${server().log()}`).toEqual([]);
  });
  return {
    ignore(unwanted: (error: string) => boolean) {
      errors = errors.filter((e) => !unwanted(e));
    },
  };
}

// Opens a path of the page with the access token, as the printed address does.
export async function openApp(page: Page, server: Server, path = '/') {
  await page.goto(`${server.base}${path}#token=${server.token}`);
  await expect(page.locator('[data-view]').first()).toBeVisible();
}

// A screenshot in the light theme and one in the dark theme, `<name>-light.png` and
// `<name>-dark.png`, with `show` scrolled into view (the screens scroll inside their own panes);
// the page is left in the light theme.
export async function shotBothThemes(page: Page, name: string, show?: Locator) {
  await show?.scrollIntoViewIfNeeded();
  for (const scheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    // Two frames so that the screen has painted the theme.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: join(shots, `${name}-${scheme}.png`), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}
