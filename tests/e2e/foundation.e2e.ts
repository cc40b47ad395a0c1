// The page against the real `zelvik --serve`: the command path, the event stream, the access
// token, the router and the settings frame.
import { join } from 'node:path';
import { expect, openApp as open, shots, test, type Server } from './server';

let server: Server;
let base = '';
let token = '';
const openApp = (page: Parameters<typeof open>[0], path = '/') => open(page, server, path);

test.use({ serverOptions: {}, firstRunDone: false });
test.beforeAll(({ server: s }) => {
  server = s;
  base = server.base;
  token = server.token;
});

test.describe('foundation', () => {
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

  test('the inline script runs under the policy and shows the error screen when the app cannot load', async ({ page, pageErrors }) => {
    await page.route('**/assets/*.js', (route) => route.fulfill({ status: 404, body: '' }));
    await page.goto(`${base}/`);
    const alert = page.getByRole('alert');
    await expect(alert.getByRole('heading', { name: '应用加载失败' })).toBeVisible();
    await expect(alert).toContainText('脚本加载错误');
    await expect(alert.getByRole('button', { name: '重新加载' })).toBeVisible();
    // The refused script itself is logged; nothing else may be.
    pageErrors.ignore((e) => e.includes('status of 404'));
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
