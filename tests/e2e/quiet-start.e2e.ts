// A quiet start: a fresh load of the chat, of the settings and of the providers section (the one
// that shows the free quota) leaves no error in the console, not even a refused call (an HTTP error
// the browser logs by itself), so a real one cannot hide among the expected ones. The update check,
// which reads no release manifest in this run (it is given none), answers as an answer and says
// nothing; the free quota is asked for only while the free route serves the chats, and answers
// then. The update check is asked once a load, not again as the page moves between its screens.
import type { Page } from '@playwright/test';
import { writeSessions } from './seeds';
import { expect, openApp, test, type Server } from './server';

interface Watch {
  errors: string[];
  asked: string[];
  open: number;
}

// Every console error, page error and failed response from the page's start on, and the commands
// it sends.
function watch(page: Page): Watch {
  const w: Watch = { errors: [], asked: [], open: 0 };
  page.on('console', (m) => m.type() === 'error' && w.errors.push(`console: ${m.text()}`));
  page.on('pageerror', (e) => w.errors.push(`pageerror: ${e.message}`));
  page.on('request', (r) => {
    if (!r.url().endsWith('/invoke')) return;
    w.asked.push((r.postDataJSON() as { cmd: string }).cmd);
    w.open += 1;
  });
  const done = (r: { url(): string }) => r.url().endsWith('/invoke') && (w.open -= 1);
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  page.on('response', (r) => r.status() >= 400 && w.errors.push(`HTTP ${r.status()}: ${r.request().postData() ?? r.url()}`));
  return w;
}

const answered = (page: Page, cmd: string) =>
  page.waitForResponse((r) => r.url().endsWith('/invoke') && (r.request().postDataJSON() as { cmd?: string }).cmd === cmd);

// A fresh load of the address, until the given commands have answered and no call is on its way.
async function loadQuietly(page: Page, server: Server, address: string, waitFor: string[]): Promise<Watch> {
  await page.goto('about:blank');
  const w = watch(page);
  const answers = Promise.all(waitFor.map((cmd) => answered(page, cmd)));
  await openApp(page, server, address);
  for (const r of await answers) expect(r.status(), r.request().postData() ?? '').toBe(200);
  await expect.poll(() => w.open).toBe(0);
  return w;
}

// A home of a user who has chatted a while: 300 sessions.
const seed = (home: string) => writeSessions(home, 'quiet', 300);
const noFreeRoute = test.extend({ serverOptions: { seed } });
const freeRoute = test.extend({
  serverOptions: { seed, env: { ZELVIK_FREE_API_SIGNING_KEY: 'e2e-signing-key', ZELVIK_FREE_API_BASE_URL: 'https://127.0.0.1:9/v1' } },
});

test.describe('a quiet start', () => {
  noFreeRoute('the chat, the settings and the providers load without an error in the console', async ({ page, server }) => {
    const chat = await loadQuietly(page, server, '/', ['plugin:updater|check', 'list_sessions']);
    expect(chat.errors).toEqual([]);
    expect(chat.asked.filter((c) => c === 'plugin:updater|check')).toHaveLength(1);
    // To the settings and back inside the page: no second check.
    await page.locator('.rail-settings').click();
    await expect(page.locator('[data-view="settings"]')).toBeVisible();
    await page.locator('.settings-back').click();
    await expect(page.locator('[data-view="chat"]')).toBeVisible();
    await expect.poll(() => chat.open).toBe(0);
    expect(chat.asked.filter((c) => c === 'plugin:updater|check')).toHaveLength(1);
    expect(chat.errors).toEqual([]);

    const settings = await loadQuietly(page, server, '/settings', ['plugin:updater|check', 'get_active_config']);
    expect(settings.errors).toEqual([]);
    const providers = await loadQuietly(page, server, '/settings?tab=providers', ['list_providers', 'get_active_config']);
    expect(providers.errors).toEqual([]);
    // The free quota card is there all the same, saying the general model is not the free one.
    await expect(page.locator('[data-card="free-quota"] [data-free-route-unused]')).toBeVisible();
    expect(providers.errors).toEqual([]);
  });

  freeRoute('with the free route serving the chats the providers section shows its quota, quietly', async ({ page, server }) => {
    const providers = await loadQuietly(page, server, '/settings?tab=providers', ['purrnest_get_free_quota', 'purrnest_get_profile']);
    await expect(page.locator('[data-card="free-quota"] [data-extra-requests]')).toHaveText('0');
    expect(providers.errors).toEqual([]);
    // The chat's start does not ask for it.
    const chat = await loadQuietly(page, server, '/', ['plugin:updater|check', 'list_sessions']);
    expect(chat.errors).toEqual([]);
    expect(chat.asked).not.toContain('purrnest_get_free_quota');
  });
});
