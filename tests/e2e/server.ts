// Shared start-up of the real `zelvik --serve` for the browser tests: a fresh temporary HOME per
// test file, the printed address parsed, errors of the page collected, the server stopped after.
// `test` here is Playwright's with the flows' fixture: each file's program and model provider
// stand-in, the first run done, the page's language when a test asks for one, the page's errors
// failing the test and a pinned day (see below).
// `window.__zelvik`, the page's automation handle, is typed by the page's own client.
/// <reference path="../../web/src/lib/invoke.ts" />
import { expect, test as base, type Locator, type Page } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { bindBackgroundFake, bindGeneralFake, startFakeProvider, type FakeProvider } from './fakes';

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
  // Writes what the program should find in the fresh HOME (sessions, a config) before it starts.
  seed?: (home: string) => void | Promise<void>;
  env?: Record<string, string>;
  // The moment (RFC 3339) the program's clock starts at, running on at the real pace from there, for
  // a flow whose figures depend on the day; `tz` is the program's zone with it. The page's clock is
  // set to follow with pinPageClock, and its zone with the browser context's `timezoneId`.
  now?: string;
  tz?: string;
}

// The server started last in this worker: its log goes with a page error's failure.
let lastStarted: Server | undefined;

export async function startServer(options: StartOptions = {}): Promise<Server> {
  const home = options.home ?? mkdtempSync(join(tmpdir(), 'zelvik-e2e-'));
  try {
    await options.seed?.(home);
  } catch (e) {
    if (!options.home) rmSync(home, { recursive: true, force: true });
    throw e;
  }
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
  const server: Server = {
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
  lastStarted = server;
  return server;
}

// Sets the page's clock to the program's (a pinned day's), running on from there: call it before
// the page is opened. The browser context's `timezoneId` gives the page the program's zone.
export async function pinPageClock(page: Page, server: Server) {
  await page.clock.install({ time: server.now() });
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

// The flows' fixture. A file that needs the program says how at its top with test.use: its server
// (`serverOptions`), its model provider stand-in (`providerOptions`) and the day its clocks are
// pinned to (`day`). Each is worker-scoped and started once, at its first use, for the file: a
// file's own options give it workers of its own, so no other file's tests meet its program, and a
// file that asks for the server without any stops at once (an empty `serverOptions: {}` takes the
// defaults; the same options object given in two files would put them in one worker, which the
// fixture refuses). A table of days gives each day its own `test` with onDay(day): a worker's
// options cannot change inside a file's describe blocks. Every page a test opens starts past the
// first run (unless `firstRunDone` is false), and its page errors and console errors (a script the
// content security policy blocks shows up as one) fail the test, with the server's log in the
// message; a test that provokes some on purpose drops them with the `pageErrors` fixture's ignore().

export interface ServerOptions {
  // Or a function giving it as the server starts: for the address of a stand-in a hook started first.
  env?: Record<string, string> | (() => Record<string, string>);
  // Writes what the program should find in its fresh HOME before it starts (removed after).
  seed?: (home: string) => void | Promise<void>;
  // The zone of the program and of the page, for a flow that shows local times on no day of its own.
  tz?: string;
}

export interface ProviderOptions {
  delayMs?: number; // the pause between the pieces of a streamed answer
  // The script the general role is bound to (as bindGeneralFake binds it) once the server is up; the
  // fast tier then answers from a script of its own (bindBackgroundFake).
  general?: string;
}

// The day the program's clock and the page's start at, in the zone of both.
export interface PinnedDay {
  at: string;
  tz: string;
}

export interface PageErrors {
  // Drops the errors the test provokes on purpose: those so far and those to come that match.
  ignore(unwanted: (error: string) => boolean): void;
}

class PageErrorLog implements PageErrors {
  private seen: string[] = [];
  private unwanted: ((error: string) => boolean)[] = [];
  // Page errors and console errors; a refused command is a 400 that the browser logs too.
  watch(page: Page) {
    page.on('pageerror', (err) => this.seen.push(`pageerror: ${err.message}`));
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      if (msg.text().includes('status of 400') && msg.location().url.endsWith('/invoke')) return;
      this.seen.push(`console: ${msg.text()}`);
    });
  }
  ignore(unwanted: (error: string) => boolean) {
    this.unwanted.push(unwanted);
  }
  get errors() {
    return this.seen.filter((e) => !this.unwanted.some((u) => u(e)));
  }
}

// What a worker started for its file: the server and the provider stand-in, each at its first use.
class Bench {
  file?: string;
  private server?: Promise<Server>;
  private provider?: Promise<FakeProvider>;

  constructor(private readonly options: { server?: ServerOptions; provider?: ProviderOptions; day?: PinnedDay }) {}

  startedFor(file: string) {
    if (!this.server && !this.provider) return true;
    return this.file === file;
  }

  fakeProvider(): Promise<FakeProvider> {
    this.ownOptions();
    return (this.provider ??= startFakeProvider(this.options.provider?.delayMs ?? 0));
  }

  program(): Promise<Server> {
    this.ownOptions();
    return (this.server ??= this.start());
  }

  async close() {
    await (await this.server?.catch(() => undefined))?.stop();
    await (await this.provider?.catch(() => undefined))?.close();
  }

  private ownOptions() {
    const { server, provider, day } = this.options;
    if (!server && !provider && !day)
      throw new Error('this file gives its program no options of its own: add test.use({ serverOptions: {} }) at its top (see server.ts)');
    this.file ??= base.info().file;
  }

  private async start(): Promise<Server> {
    const { server: options, provider, day } = this.options;
    const env = typeof options?.env === 'function' ? options.env() : options?.env;
    const server = await startServer({ seed: options?.seed, env, tz: options?.tz, ...(day && { now: day.at, tz: day.tz }) });
    try {
      if (provider?.general) {
        await bindGeneralFake(server, await this.fakeProvider(), provider.general);
        await bindBackgroundFake(server, await this.fakeProvider(), provider.general);
      }
    } catch (e) {
      await server.stop();
      throw e;
    }
    return server;
  }
}

// The page's language as its own menu stores it (`pageLocale`, for a test or a describe block:
// test.use({ pageLocale: 'en-US' })); unset, the page starts in its default. Playwright's own
// `locale` is the browser's (its Intl formats and Accept-Language), which the flows keep at zh-CN.
export type PageLocale = 'zh-CN' | 'en-US' | 'ja-JP';

export const test = base.extend<
  { firstRunDone: boolean; pageLocale: PageLocale | undefined; pageErrors: PageErrors; _ownBench: void },
  {
    serverOptions: ServerOptions | undefined;
    providerOptions: ProviderOptions | undefined;
    day: PinnedDay | undefined;
    server: Server;
    provider: FakeProvider;
    _bench: Bench;
  }
>({
  serverOptions: [undefined, { scope: 'worker', option: true }],
  providerOptions: [undefined, { scope: 'worker', option: true }],
  day: [undefined, { scope: 'worker', option: true }],
  firstRunDone: [true, { option: true }],
  pageLocale: [undefined, { option: true }],

  _bench: [
    async ({ serverOptions, providerOptions, day }, use) => {
      const bench = new Bench({ server: serverOptions, provider: providerOptions, day });
      await use(bench);
      await bench.close();
    },
    { scope: 'worker' },
  ],
  server: [async ({ _bench }, use) => use(await _bench.program()), { scope: 'worker' }],
  provider: [async ({ _bench }, use) => use(await _bench.fakeProvider()), { scope: 'worker' }],

  // Two files given the same options object would share a worker, and so a program.
  _ownBench: [
    async ({ _bench }, use, testInfo) => {
      if (!_bench.startedFor(testInfo.file)) throw new Error(`${testInfo.file} met the program of ${_bench.file}: give it options of its own`);
      await use();
    },
    { auto: true },
  ],

  timezoneId: async ({ contextOptions, day, serverOptions }, use) => use(day?.tz ?? serverOptions?.tz ?? contextOptions.timezoneId),

  context: async ({ context, firstRunDone, pageLocale }, use) => {
    if (firstRunDone)
      await context.addInitScript(() => {
        if (location.protocol !== 'http:' || window !== window.top) return;
        for (const k of ['welcomeShown', 'riskConfirmed', 'greeted']) localStorage.setItem(`zelvik.chat.${k}`, '1');
      });
    if (pageLocale)
      await context.addInitScript((l) => location.protocol === 'http:' && localStorage.setItem('zelvik.locale', l), pageLocale);
    await use(context);
  },

  pageErrors: async ({}, use) => use(new PageErrorLog()),

  page: async ({ page, pageErrors, day, _bench }, use) => {
    const log = pageErrors as PageErrorLog;
    log.watch(page);
    if (day) await pinPageClock(page, await _bench.program());
    await use(page);
    expect(log.errors, `server log:\n${lastStarted?.log() ?? ''}`).toEqual([]);
  },
});

// The fixture with its clocks pinned to a day, for a table of days: each day's tests run in workers
// of their own, with a program of their own (started with `serverOptions` when given).
export const onDay = (day: PinnedDay, serverOptions?: ServerOptions) =>
  test.extend({ day: { at: day.at, tz: day.tz }, ...(serverOptions && { serverOptions: { ...serverOptions } }) });

export { expect };
