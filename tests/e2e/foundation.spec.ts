// The page against the real `zelvik --serve`: the command path, the event stream, the access
// token, the router and the settings frame.
import { expect, test, type Page } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

declare global {
  interface Window {
    __zelvik?: {
      invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
      invokeEnvelope(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
      listen(name: string, handler: (payload: unknown) => void): Promise<() => void>;
    };
  }
}

const here = dirname(fileURLToPath(import.meta.url));
const bin = process.env.ZELVIK_BIN ?? resolve(here, '../../build/zelvik');
const shots = process.env.ZELVIK_SHOTS ?? '/tmp/zelvik-shots';

let server: ChildProcess | null = null;
let home = '';
let base = '';
let token = '';
let serverLog = '';

function startServer(): Promise<string> {
  home = mkdtempSync(join(tmpdir(), 'zelvik-e2e-'));
  const child = spawn(bin, ['--serve', '--port', '0'], {
    env: { ...process.env, HOME: home, ZELVIK_TEST_COMMANDS: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  server = child;
  child.stderr!.on('data', (chunk: Buffer) => {
    serverLog += chunk.toString();
  });
  return new Promise((resolveLine, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once('line', (line) => resolveLine(line.trim()));
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`zelvik --serve exited (${code}) before printing its address:\n${serverLog}`)));
  });
}

// Page errors and console errors (a script blocked by the content security policy shows up as
// one) fail the test that caused them. A refused command is a 400 that the browser logs too.
function watchErrors(page: Page): string[] {
  const errors: string[] = [];
  page.on('pageerror', (err) => errors.push(`pageerror: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    if (msg.text().includes('status of 400') && msg.location().url.endsWith('/invoke')) return;
    errors.push(`console: ${msg.text()}`);
  });
  return errors;
}

async function openApp(page: Page, path = '/') {
  await page.goto(`${base}${path}#token=${token}`);
  await expect(page.locator('[data-view]').first()).toBeVisible();
}

test.beforeAll(async () => {
  const address = await startServer();
  const match = /^(http:\/\/127\.0\.0\.1:\d+)\/#token=([A-Za-z0-9_-]+)$/.exec(address);
  expect(match, `unexpected address line: ${address}`).not.toBeNull();
  base = match![1]!;
  token = match![2]!;
  mkdirSync(shots, { recursive: true });
});

test.afterAll(async () => {
  if (server && server.exitCode === null) {
    const exited = new Promise((r) => server!.once('exit', r));
    server.kill('SIGTERM');
    await exited;
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

test.describe('foundation', () => {
  let errors: string[] = [];
  test.beforeEach(({ page }) => {
    errors = watchErrors(page);
  });
  test.afterEach(() => {
    expect(errors, `server log:\n${serverLog}`).toEqual([]);
  });

  test('a command goes through the loopback transport and comes back as its envelope', async ({ page }) => {
    await openApp(page);
    const reply = await page.evaluate(() => window.__zelvik!.invoke('zelvik_test_echo', { value: { a: [1, 'x'] } }));
    expect(reply).toEqual({ ok: true, data: { a: [1, 'x'] }, error: null });
  });

  test('an event emitted by the core reaches the listener with its payload', async ({ page }) => {
    await openApp(page);
    const received = await page.evaluate(async () => {
      const zelvik = window.__zelvik!;
      let deliver: (payload: unknown) => void = () => undefined;
      const arrived = new Promise<unknown>((r) => (deliver = r));
      const unlisten = await zelvik.listen('zelvik-test-event', (payload) => deliver(payload));
      await zelvik.invoke('zelvik_test_emit', { name: 'zelvik-test-event', payload: { n: 7 } });
      const payload = await arrived;
      unlisten();
      return payload;
    });
    expect(received).toEqual({ n: 7 });
  });

  test('an unknown command rejects with the dispatcher text; the envelope wrapper turns it into an error envelope', async ({ page }) => {
    await openApp(page);
    const result = await page.evaluate(async () => {
      const zelvik = window.__zelvik!;
      let thrown = '';
      try {
        await zelvik.invoke('no_such_cmd', {});
      } catch (err) {
        thrown = err instanceof Error ? err.message : `not an Error: ${String(err)}`;
      }
      return { thrown, envelope: await zelvik.invokeEnvelope('no_such_cmd', {}) };
    });
    expect(result.thrown).toBe('Command no_such_cmd not found');
    expect(result.envelope).toEqual({ ok: false, data: null, error: 'Command no_such_cmd not found' });
  });

  test('the access token leaves the address bar and is stored nowhere', async ({ page }) => {
    await openApp(page, '/?session=abc');
    const where = await page.evaluate(() => ({
      href: location.href,
      cookie: document.cookie,
      stored: JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }),
    }));
    expect(where.href).toBe(`${base}/?session=abc`);
    expect(where.href).not.toContain(token);
    expect(where.cookie).not.toContain(token);
    expect(where.stored).not.toContain(token);
    await expect(page.locator('.rail')).toBeVisible();
    await page.screenshot({ path: join(shots, 'chat.png') });
  });

  test('settings open the section an alias names and write the tab word back', async ({ page }) => {
    await openApp(page, '/settings?tab=cron');
    const content = page.locator('.settings-content[data-section="characters"]');
    await expect(content.getByRole('heading', { name: '角色与定时任务' })).toBeVisible();
    await expect(page).toHaveURL(`${base}/settings?tab=characters`);
    await expect(page.locator('.rail')).toBeHidden();
    await page.screenshot({ path: join(shots, 'settings.png') });

    await page.locator('[data-section-id="language"]').click();
    await expect(page).toHaveURL(`${base}/settings?tab=language`);
    await page.getByRole('radio', { name: /English/ }).check();
    await expect(page.locator('.settings-content h1')).toHaveText('Language');
    await expect(page.locator('[data-section-id="characters"]')).toHaveText('Roles and scheduled tasks');
    expect(await page.evaluate(() => localStorage.getItem('zelvik.locale'))).toBe('en-US');
    await page.screenshot({ path: join(shots, 'settings-language-en.png') });
    await page.getByRole('radio', { name: /简体中文/ }).check();
    await expect(page.locator('.settings-content h1')).toHaveText('语言');
  });

  test('the inline script runs under the policy and shows the error screen when the app cannot load', async ({ page }) => {
    await page.route('**/assets/*.js', (route) => route.fulfill({ status: 404, body: '' }));
    await page.goto(`${base}/`);
    const alert = page.getByRole('alert');
    await expect(alert.getByRole('heading', { name: '应用加载失败' })).toBeVisible();
    await expect(alert).toContainText('脚本加载错误');
    await expect(alert.getByRole('button', { name: '重新加载' })).toBeVisible();
    // The refused script itself is logged; nothing else may be.
    errors = errors.filter((e) => !e.includes('status of 404'));
  });

  test('old entry points redirect into the settings', async ({ page }) => {
    await openApp(page, '/tasks');
    await expect(page.locator('.settings-content[data-section="characters"]')).toBeVisible();
    await expect(page).toHaveURL(`${base}/settings?tab=characters`);
  });

  test('the legal page renders the terms from the page files and goes back to the settings', async ({ page }) => {
    await openApp(page, '/legal?tab=terms');
    await expect(page.getByRole('heading', { level: 1, name: '泽维克工作台用户协议' })).toBeVisible();
    await expect(page.getByRole('heading', { level: 2, name: '三、模型风险提示' })).toBeVisible();
    await page.screenshot({ path: join(shots, 'legal-terms.png'), fullPage: true });

    await page.getByRole('button', { name: '隐私政策' }).click();
    await expect(page.getByRole('heading', { level: 1, name: '泽维克工作台隐私政策' })).toBeVisible();
    await expect(page).toHaveURL(`${base}/legal?tab=privacy`);

    await page.getByRole('button', { name: /返回设置/ }).click();
    await expect(page).toHaveURL(`${base}/settings?tab=models`);
    await expect(page.locator('.settings-content[data-section="roles"]')).toBeVisible();
  });
});
