// A newcomer's first run, from the welcome to a chat that answers: no dead end on the way (the
// provider just added offers to be the general model, and the chat's links lead there until one
// is), the focus where the next keystroke goes, and the risk question starting from the choice the
// program has stored, writing only what the user picks, also with a second browser open.
import type { Browser, Locator, Page } from '@playwright/test';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { invokeOn, scriptFakeProvider, type FakeProvider } from './fakes';
import { expect, openApp, shotBothThemes, startServer, test, type Server } from './server';

let provider: FakeProvider;

// Every test meets the first run, on a program of its own (below).
test.use({ providerOptions: { delayMs: 2 }, firstRunDone: false });
test.beforeAll(async ({ provider: p }) => {
  provider = p;
  expect(await scriptFakeProvider(provider, 'first', [{ text: '你好，我在。' }], true)).toBe(204);
});

const configToml = (server: Server) => join(server.home, '.zelvik', 'config.toml');
const configBytes = (server: Server) => (existsSync(configToml(server)) ? readFileSync(configToml(server)) : null);
const sessionLog = (server: Server, id: string) => {
  const file = join(server.home, '.zelvik/work/sessions', id, 'messages.jsonl');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
};

// A fresh program for each test of the calling block; the page goes before its server, whose end
// would break the page's event stream.
function freshServerEach(): () => Server {
  let server: Server;
  test.beforeEach(async () => {
    server = await startServer();
  });
  test.afterEach(async ({ page }) => {
    await page.close();
    await server?.stop();
  });
  return () => server;
}

test.describe('the first run', () => {
  const server = freshServerEach();

  test('a newcomer reaches a chat that answers from the welcome in at most 8 clicks', async ({ page }) => {
    let clicks = 0;
    const click = async (l: Locator) => {
      clicks++;
      await l.click();
    };
    await openApp(page, server(), '/');
    const welcome = page.locator('.modal', { has: page.locator('#welcome-title') });
    await expect(welcome).toBeVisible();
    await click(welcome.locator('[data-action="welcome-configure"]'));

    // The add form, its first field ready for the keyboard.
    const form = page.locator('[data-screen="providers"] form.form-card');
    await expect(form.locator('select[name="preset"]')).toBeFocused();
    await form.locator('input[name="name"]').fill('Fake');
    await form.locator('input[name="api_key"]').fill('sk-first-run-0000');
    await form.locator('input[name="base_url"]').fill(`http://127.0.0.1:${provider.port}/s/first/openai`);
    await form.locator('input[name="models"]').fill('m-1, m-2');
    await click(form.getByRole('button', { name: '添加', exact: true }));

    // It lands on the new provider's card, which offers to be the general model, its first model picked.
    const offer = page.locator('[data-general-offer]');
    await expect(offer.locator('select')).toHaveValue('m-1');
    await expect(offer.locator('[data-action="set-general"]')).toBeFocused();
    await shotBothThemes(page, 'first-run-offer');
    await click(offer.locator('[data-action="set-general"]'));
    await expect(page.locator('[data-general-offer="done"]')).toBeVisible();
    const active = await invokeOn<{ general: { model_id: string; is_configured: boolean } }>(server(), 'get_active_config');
    expect(active.data.general).toMatchObject({ model_id: 'm-1', is_configured: true });

    // Back in the chat: no banner, the risk question, then the composer has the focus.
    const before = configBytes(server());
    await click(page.locator('.settings-back'));
    await expect(page.locator('[data-view="chat"]')).toBeVisible();
    await expect(page.locator('#risk-title')).toBeVisible();
    await expect(page.locator('[data-action="configure-model"]')).toHaveCount(0);
    await click(page.locator('[data-action="risk-confirm"]'));
    await expect(page.locator('.modal')).toHaveCount(0);
    const box = page.locator('.composer-input');
    await expect(box).toBeFocused();
    await box.fill('你好');
    await click(page.locator('[data-action="send"]'));
    await expect(page.locator('.msg-assistant').last()).toContainText('你好，我在。');
    expect(clicks).toBeLessThanOrEqual(8);
    // The answer is the session's; the risk question confirmed as it stood wrote nothing. The address
    // takes the session's id once the page has handed the new chat over, which may come after the answer.
    await expect(page).toHaveURL(/[?&]session=/);
    const id = new URL(page.url()).searchParams.get('session')!;
    expect(sessionLog(server(), id)).toContain('你好，我在。');
    expect(configBytes(server())).toEqual(before);
  });

  test('until a general model is bound, the banner and ← 返回对话 lead to the card that offers one', async ({ page }) => {
    const added = await invokeOn<string>(server(), 'add_provider_cmd', {
      req: { name: 'Fake', api_key: 'sk-first-run-0000', protocol: 'openai', base_url: `http://127.0.0.1:${provider.port}/s/first/openai`, models: ['m-1'] },
    });
    expect(added.ok, JSON.stringify(added)).toBe(true);
    await page.addInitScript(() => {
      for (const k of ['welcomeShown', 'riskConfirmed']) localStorage.setItem(`zelvik.chat.${k}`, '1');
    });
    await openApp(page, server(), '/');
    await expect(page.locator('.composer-input')).toBeFocused();
    await page.locator('[data-action="configure-model"]').click();
    await expect(page).toHaveURL(new RegExp(`tab=providers&focus=${added.data}`));
    const set = page.locator(`[data-general-offer="${added.data}"] [data-action="set-general"]`);
    await expect(set).toBeFocused();
    // No dead end: back leads to the same offer while nothing is bound.
    await page.locator('.settings-back').click();
    await expect(page.locator('[data-view="settings"]')).toBeVisible();
    await expect(set).toBeFocused();
    await set.click();
    await expect(page.locator('[data-general-offer="done"]')).toBeVisible();
    // The button went with the offer: the focus is on the way back to the chat, not nowhere.
    const back = page.locator('[data-general-offer="done"] [data-action="back-to-chat"]');
    await expect(back).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(page.locator('[data-view="chat"]')).toBeVisible();
    await expect(page.locator('[data-action="configure-model"]')).toHaveCount(0);
    await expect(page.locator('.composer-input')).toBeFocused();
    await page.locator('.composer-input').fill('现在可以了吗');
    await page.locator('.composer-input').press('Enter');
    await expect(page.locator('.msg-assistant').last()).toContainText('你好，我在。');
    const id = new URL(page.url()).searchParams.get('session')!;
    expect(sessionLog(server(), id)).toContain('现在可以了吗');
  });
});

test.describe('the risk question starts from the stored choice', () => {
  const server = freshServerEach();

  async function atRiskQuestion(page: Page) {
    await page.addInitScript(() => localStorage.setItem('zelvik.chat.welcomeShown', '1'));
    await openApp(page, server(), '/');
    await expect(page.locator('#risk-title')).toBeVisible();
  }
  const checked = (page: Page) => page.locator('[data-preset][data-checked="true"]');
  const stored = async () => {
    const c = await invokeOn<{ approval_mode: string; auto_allow_all_commands: boolean }>(server(), 'get_global_config');
    return [c.data.approval_mode, c.data.auto_allow_all_commands];
  };

  for (const [preset, req] of [
    ['conservative', { approval_mode: 'auto_read', auto_allow_all_commands: false }],
    ['safe', { approval_mode: 'auto_read', auto_allow_all_commands: true }],
    ['managed', { approval_mode: 'auto_all', auto_allow_all_commands: true }],
  ] as const) {
    test(`stored ${preset}: preselected, and confirmed unchanged the file stays byte for byte`, async ({ page }) => {
      expect((await invokeOn(server(), 'update_global_config', { req })).ok).toBe(true);
      const before = configBytes(server());
      expect(before).not.toBeNull();
      await atRiskQuestion(page);
      await expect(checked(page)).toHaveAttribute('data-preset', preset);
      // The options line up with the question's text, and the button keeps its distance from them.
      const box = (q: string) => page.locator(q).last().evaluate((e) => e.getBoundingClientRect().toJSON() as DOMRect);
      const [text, option, confirm] = [await box('.modal > p'), await box('.modal [data-preset]'), await box('[data-action="risk-confirm"]')];
      expect(Math.abs(option.left - text.left)).toBeLessThanOrEqual(1);
      expect(Math.abs(option.right - text.right)).toBeLessThanOrEqual(1);
      expect(confirm.top - option.bottom).toBeGreaterThanOrEqual(12);
      await shotBothThemes(page, `first-run-risk-${preset}`);
      await page.locator('[data-action="risk-confirm"]').click();
      await expect(page.locator('.modal')).toHaveCount(0);
      expect(configBytes(server())).toEqual(before);
    });
  }

  test('the safe-commands preset has one name: the risk question’s, in 通用配置 too', async ({ page }) => {
    const name = '自动允许安全命令（推荐）';
    await atRiskQuestion(page);
    const safe = page.locator('[data-preset="safe"]');
    await expect(safe.locator('.choice-name')).toContainText(name);
    await safe.click();
    await page.locator('[data-action="risk-confirm"]').click();
    await expect(page.locator('.modal')).toHaveCount(0);
    expect(await stored()).toEqual(['auto_read', true]);
    await openApp(page, server(), '/settings?tab=config&sub=approval');
    const pressed = page.locator('.preset[aria-pressed="true"]');
    await expect(pressed).toHaveAttribute('data-preset', 'safe_commands');
    await expect(pressed.locator('.preset-name')).toHaveText(name);
    await expect(page.getByText('自动放行安全命令')).toHaveCount(0);
    await shotBothThemes(page, 'first-run-preset-in-settings', pressed);
  });

  test('a looser choice is written only when picked; a second browser open meanwhile does not undo it', async ({ page, browser }) => {
    const before = configBytes(server());
    await atRiskQuestion(page);
    // Nothing stored yet: the program's own choice, the conservative one.
    await expect(checked(page)).toHaveAttribute('data-preset', 'conservative');
    const other = await secondBrowser(browser, server());
    await expect(other.locator('[data-preset][data-checked="true"]')).toHaveAttribute('data-preset', 'conservative');

    await page.locator('[data-preset="managed"]').click();
    await page.locator('[data-action="risk-confirm"]').click();
    await expect(page.locator('.modal')).toHaveCount(0);
    expect(await stored()).toEqual(['auto_all', true]);
    expect(configBytes(server())).not.toEqual(before);
    const written = configBytes(server());

    // The other browser answers the question it showed, unchanged: the stored choice stays.
    await other.locator('[data-action="risk-confirm"]').click();
    await expect(other.locator('.modal')).toHaveCount(0);
    expect(await stored()).toEqual(['auto_all', true]);
    expect(configBytes(server())).toEqual(written);
    await other.context().close();
  });
});

async function secondBrowser(browser: Browser, server: Server): Promise<Page> {
  const context = await browser.newContext({ locale: 'zh-CN' });
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.setItem('zelvik.chat.welcomeShown', '1'));
  await openApp(page, server, '/');
  await expect(page.locator('#risk-title')).toBeVisible();
  return page;
}
