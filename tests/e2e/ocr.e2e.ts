// The OCR settings section against the real `zelvik --serve`: a cloud provider added, its secret
// kept write-only through an edit, made current and removed; the built-in engine cannot be removed.
import type { Page } from '@playwright/test';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

let server: Server;
const open = (page: Page) => openApp(page, server, '/settings?tab=ocr');
const storeText = () => readFileSync(join(server.home, '.zelvik', 'settings', 'ocr_providers.toml'), 'utf8');

test.use({ serverOptions: {}, firstRunDone: false });
test.beforeAll(({ server: s }) => {
  server = s;
});

test.describe('OCR settings', () => {
  test.describe.configure({ mode: 'serial' });

  test('a provider is added, edited without showing its secret, made current and deleted', async ({ page }) => {
    await open(page);
    const builtin = page.locator('[data-ocr-provider="builtin"]');
    await expect(builtin).toContainText('内置 OCR (PP-OCRv4，6623 字字符表)');
    await expect(builtin).toContainText('当前');
    await expect(builtin.locator('[data-action="ocr-delete"]')).toHaveCount(0);

    await page.locator('[data-action="ocr-add"]').click();
    const editor = page.locator('[data-ocr-editor="new"]');
    await editor.locator('select[name="ocr_vendor"]').selectOption('baidu');
    await expect(editor.locator('input[name="ocr_endpoint"]')).toHaveValue(/^https:\/\/.*general_basic$/);
    await editor.locator('input[name="ocr_name"]').fill('My Baidu');
    await editor.locator('input[name="ocr_auth_api_key"]').fill('key-id-1');
    await editor.locator('input[name="ocr_auth_secret_key"]').fill('secret-value-1');
    await editor.locator('[data-action="ocr-save"]').click();

    const card = page.locator('[data-ocr-provider="my_baidu"]');
    await expect(card).toContainText('认证信息已填写');
    expect(storeText()).not.toContain('secret-value-1');
    await shotBothThemes(page, 'ocr-providers', card);

    // The edit form never holds the stored secret; an empty one keeps it.
    await card.getByRole('button', { name: '编辑' }).click();
    const edit = page.locator('[data-ocr-editor="my_baidu"]');
    await expect(edit.locator('input[name="ocr_auth_secret_key"]')).toHaveValue('');
    await expect(edit.locator('input[name="ocr_auth_api_key"]')).toHaveValue('');
    await expect(edit).toContainText('已保存；留空则保持不变');
    await shotBothThemes(page, 'ocr-edit', edit);
    await edit.locator('input[name="ocr_name"]').fill('Baidu two');
    // By its key: the add's notice above the cards goes meanwhile and moves them up, so a click
    // at the place the button stood a moment before can miss it on a busy machine.
    await edit.locator('[data-action="ocr-save"]').press('Enter');
    await expect(card).toContainText('Baidu two');
    await expect(card).toContainText('认证信息已填写');
    const html = await page.content();
    expect(html).not.toContain('secret-value-1');
    expect(html).not.toContain('key-id-1');

    await card.getByRole('button', { name: '设为当前' }).click();
    await expect(card).toContainText('当前');
    await expect(builtin.getByRole('button', { name: '设为当前' })).toBeVisible();

    await card.locator('[data-action="ocr-delete"]').click();
    await card.locator('[data-confirm="ocr-delete"]').click();
    await expect(card).toHaveCount(0);
    await expect(builtin).toContainText('当前');
    expect(storeText()).not.toContain('my_baidu');
  });

  test('the built-in engine refuses deletion through the core as well', async ({ page }) => {
    await open(page);
    const reply = await page.evaluate(() => window.__zelvik!.invokeEnvelope('delete_ocr_provider_cmd', { providerId: 'builtin' }));
    expect(reply).toEqual({ ok: false, data: null, error: '删除 OCR 供应商失败: 不能删除内置 OCR 引擎' });
  });
});
