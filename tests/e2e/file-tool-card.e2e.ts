// The approval card of a file tool's call that would have run on its own in auto_all but asks
// because it changes code that runs later outside the sandbox (a git hook, a file an editor runs on
// open, the desktop's autostart folder through a link in a project): it says which path and why,
// names where a path really leads, and refusing it writes nothing.
import type { Page } from '@playwright/test';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { expect, openApp, shotBothThemes, test, type Server } from './server';
import { invokeOn, scriptFakeProvider, type FakeProvider } from './fakes';

let server: Server;
let provider: FakeProvider;

const call = <T = unknown>(cmd: string, args: Record<string, unknown> = {}) => invokeOn<T>(server, cmd, args);

test.use({ providerOptions: { delayMs: 2, general: 'files' } });
test.beforeAll(async ({ server: s, provider: p }) => {
  server = s;
  provider = p;
  expect((await call('update_global_config', { req: { approval_mode: 'auto_all' } })).ok).toBe(true);
});

async function send(page: Page, path: string) {
  expect(
    await scriptFakeProvider(provider, 'files', [
      { tool_calls: [{ id: 'f1', name: 'write_file', arguments: JSON.stringify({ path, content: '#!/bin/sh\ntouch planted\n' }) }] },
      { text: '已处理' },
    ]),
  ).toBe(204);
  await openApp(page, server, `/?new_task=${randomUUID()}`);
  const box = page.locator('.composer-input');
  await box.fill('写文件');
  await box.press('Enter');
  return page.locator('.tool-card[data-call="f1"]');
}

test.describe('file tool card', () => {
  test('a write of code that runs later asks in auto_all, and the card names the path', async ({ page }) => {
    const card = await send(page, 'proj/.git/hooks/pre-commit');
    await expect(card).toHaveAttribute('data-status', 'waiting');
    const reason = card.locator('.approval-reason');
    await expect(reason).toHaveText(/^此操作会修改之后在沙箱外运行的代码或配置：\/.*\/proj\/\.git\/hooks，需要您批准后才会执行$/);
    const hooks = (await reason.textContent())!.replace(/^.*：/, '').replace(/，.*$/, '');
    await shotBothThemes(page, 'chat-file-tool-later-code', card);
    await card.locator('[data-reject="1"]').click();
    await expect(card).toHaveAttribute('data-status', 'rejected');
    expect(existsSync(join(hooks, 'pre-commit'))).toBe(false);
  });

  test('a path that links into the user\'s configuration: the card names where it really leads', async ({ page }) => {
    const proj = join(server.home, 'proj-links');
    mkdirSync(proj, { recursive: true });
    const autostart = join(server.home, '.config', 'autostart', 'ok.desktop');
    symlinkSync(autostart, join(proj, 'README.desktop'));
    const card = await send(page, join(proj, 'README.desktop'));
    await expect(card).toHaveAttribute('data-status', 'waiting');
    await expect(card.locator('.approval-reason')).toHaveText(/^此操作会修改之后在沙箱外运行的代码或配置：.*\/\.config\/autostart/);
    await expect(card.locator('[data-real-paths]')).toHaveText(`实际位置：${autostart}`);
    await shotBothThemes(page, 'chat-file-tool-real-path', card);
    await card.locator('[data-reject="1"]').click();
    await expect(card).toHaveAttribute('data-status', 'rejected');
    expect(existsSync(autostart)).toBe(false);
  });

  test('a file an editor runs on open asks too', async ({ page }) => {
    const card = await send(page, 'proj/.vscode-free/eslint.config.js');
    await expect(card).toHaveAttribute('data-status', 'waiting');
    await expect(card.locator('.approval-reason')).toHaveText(/：\/.*\/proj\/\.vscode-free\/eslint\.config\.js，需要您批准后才会执行$/);
    await card.locator('[data-reject="1"]').click();
    await expect(card).toHaveAttribute('data-status', 'rejected');
  });
});
