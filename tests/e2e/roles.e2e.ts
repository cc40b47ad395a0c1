// Roles against the real `zelvik --serve`: create a role, edit its name (autosaved) and its soul,
// soft-delete it and restore it.
import type { Page } from '@playwright/test';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, openApp, shots, test, type Server } from './server';

let server: Server;
const open = (page: Page) => openApp(page, server, '/settings?tab=characters');

test.use({ serverOptions: {}, firstRunDone: false });
test.beforeAll(({ server: s }) => {
  server = s;
});

test.describe('roles', () => {
  test('create, edit the soul, delete and restore a role', async ({ page }) => {
    await open(page);
    const list = page.getByRole('complementary', { name: '聊天对象列表' });
    await expect(list.locator('[data-role-id="zelvik"]')).toBeVisible();

    await page.locator('input[name="new_role_name"]').fill('Test Bot');
    await page.getByRole('button', { name: '新建', exact: true }).click();
    const row = list.locator('[data-role-id="test_bot"]');
    await expect(row).toBeVisible();
    await expect(row).toHaveClass(/active/);

    // The name is saved by itself shortly after typing stops.
    await page.locator('input[name="name"]').fill('测试助手');
    await expect(page.locator('[data-save-state="saved"]')).toBeVisible();
    await expect(row).toContainText('测试助手');
    await expect
      .poll(() => readFileSync(join(server.home, '.zelvik', 'settings', 'characters.toml'), 'utf8'))
      .toContain('name = "测试助手"');

    // A new role starts with the generic soul; an edit is written to its soul.md.
    const soul = page.locator('textarea[name="soul"]');
    await expect(soul).toHaveValue(/^---\ntitle: "SOUL.md"/);
    await soul.fill('# 我的灵魂\n');
    await page.locator('[data-card="soul"]').getByRole('button', { name: '保存' }).click();
    await expect(page.locator('[data-card="soul"]').getByRole('status')).toHaveText('已保存');
    expect(readFileSync(join(server.home, '.zelvik', 'characters', 'test_bot', 'soul.md'), 'utf8')).toBe('# 我的灵魂\n');
    await page.screenshot({ path: join(shots, 'roles-editor.png'), fullPage: true });

    await page.getByRole('button', { name: '删除聊天对象' }).click();
    await expect(row).toHaveCount(0);
    const deleted = page.locator('[data-deleted-id="test_bot"]');
    await expect(deleted).toContainText('测试助手');
    await page.screenshot({ path: join(shots, 'roles-deleted.png'), fullPage: true });

    await deleted.getByRole('button', { name: '恢复' }).click();
    await expect(deleted).toHaveCount(0);
    await expect(row).toBeVisible();
    // The soul survived the round trip.
    await row.getByRole('button', { name: '测试助手', exact: true }).click();
    await expect(page.locator('textarea[name="soul"]')).toHaveValue('# 我的灵魂\n');
  });

  test('the plugin centre lists the built-in skills and installs a new one', async ({ page }) => {
    await openApp(page, server, '/settings?tab=plugins');
    await expect(page.locator('.plugin-card')).toHaveCount(26);
    await page.getByRole('button', { name: '新建技能' }).click();
    const form = page.locator('[data-card="skill-form"]');
    await form.locator('input[name="skill_name"]').fill('Weekly Notes');
    await form.locator('input[name="display_name"]').fill('周报笔记');
    await form.locator('input[name="category"]').fill('效率');
    await form.locator('input[name="description"]').fill('整理每周笔记');
    await form.locator('textarea[name="skill_content"]').fill('# 目标\n整理笔记\n');
    await form.getByRole('button', { name: '创建' }).click();
    const card = page.locator('[data-plugin-id="user_weekly-notes"]');
    await expect(card).toContainText('自建');
    await expect(card.getByRole('button', { name: '卸载' })).toBeVisible();
    await page.screenshot({ path: join(shots, 'plugins.png'), fullPage: true });
    await card.getByRole('button', { name: '卸载' }).click();
    await expect(card.getByRole('button', { name: '安装' })).toBeVisible();
  });
});
