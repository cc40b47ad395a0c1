// The data sections over a prepared session store: clearing the history from the storage section
// empties the session list, and the paths, app information and favourites sections show the core's data.
import type { Page } from '@playwright/test';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { expect, openApp, shots, test, type Server } from './server';

let server: Server;
let home: string;

function seedSession(home: string, id: string, title: string) {
  const dir = join(home, '.zelvik/work/sessions', id);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, 'state.json'), JSON.stringify({ id, state: 'active', title, updated_at: '2026-01-01T00:00:00+00:00' }));
  writeFileSync(join(dir, 'messages.jsonl'), '{"content":"你好","role":"user","timestamp":"2026-01-01T00:00:00+00:00"}\n');
}

test.use({
  serverOptions: {
    seed: (home) => {
      seedSession(home, 'e2e-one', '第一个会话');
      seedSession(home, 'e2e-two', '第二个会话');
    },
  },
  firstRunDone: false,
});
test.beforeAll(({ server: s }) => {
  server = s;
  home = s.home;
});

async function shot(page: Page, name: string) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.screenshot({ path: join(shots, `sessions-${name}.png`), fullPage: true });
}

async function invoke(page: Page, cmd: string, args: Record<string, unknown> = {}) {
  return page.evaluate(([c, a]) => window.__zelvik!.invokeEnvelope(c as string, a as Record<string, unknown>), [cmd, args] as const);
}

test.describe('data sections', () => {
  test.describe.configure({ mode: 'serial' });

  test('the paths, app information and favourites sections show the core data', async ({ page }) => {
    await openApp(page, server, '/settings?tab=developer-tools');
    const tools = page.locator('[data-screen="developer_tools"]');
    await expect(tools.locator('[data-local-paths] tbody tr')).toHaveCount(12);
    await expect(tools.locator('[data-local-paths] tbody tr').first()).toContainText(join(home, '.zelvik/work'));
    await expect(tools.locator('[data-log-files] tbody tr').first()).toBeVisible();
    await shot(page, 'developer-tools');

    await openApp(page, server, '/settings?tab=about');
    await expect(page.locator('[data-app-info]')).toContainText(join(home, '.zelvik/work'));
    await expect(page.locator('[data-app-info]')).toContainText('14 天');
    await shot(page, 'about');

    const added = (await invoke(page, 'add_favorite_cmd', {
      req: { session_id: 'e2e-one', character_id: 'zelvik', message_role: 'assistant', message_content: '收藏的回答', message_timestamp: 't' },
    })) as { ok: boolean };
    expect(added.ok).toBe(true);
    await openApp(page, server, '/settings?tab=favorites');
    const favs = page.locator('[data-screen="favorites"]');
    await expect(favs.locator('[data-favorite]')).toHaveCount(1);
    await expect(favs.locator('[data-favorite]')).toContainText('收藏的回答');
    await shot(page, 'favorites');
    await favs.getByRole('button', { name: '取消收藏' }).click();
    await expect(favs.getByText('还没有收藏的消息')).toBeVisible();
  });

  test('the file access section lists the allowed folders and browses the workspace', async ({ page }) => {
    await openApp(page, server, '/settings?tab=file-access');
    const screen = page.locator('[data-screen="file_access"]');
    await expect(screen.locator('[data-allowed-roots] li').first()).toBeVisible();
    await expect(screen.locator('[data-allowed-roots]')).toContainText(join(home, '.zelvik/work/workspace'));
    await screen.getByLabel('新文件夹名称').fill('../escape');
    await screen.getByRole('button', { name: '新建文件夹' }).click();
    await expect(screen.getByRole('alert')).toHaveText('创建目录失败: 名称不能包含路径分隔符');
    await screen.getByLabel('新文件夹名称').fill('资料');
    await screen.getByRole('button', { name: '新建文件夹' }).click();
    await expect(screen.locator('[data-entries] [data-entry]')).toHaveCount(1);
    await expect(screen.locator('[data-entries]')).toContainText('资料');
    await shot(page, 'file-access');
  });

  test('a relative path added as a protected folder shows the folder the program made of it', async ({ page }) => {
    await openApp(page, server, '/settings?tab=file-access');
    const card = page.locator('[data-card="protected-roots"]');
    // The program was started in this runner's folder: ".." is that folder's parent.
    const parent = realpathSync(resolve(process.cwd(), '..'));
    await card.locator('[data-add-path="protected"]').fill('..');
    await card.locator('[data-add="protected"]').click();
    await expect(card.locator('[data-added-root="protected"]')).toHaveText(`已添加：${parent}`);
    await expect(card.locator(`[data-root="${parent}"]`)).toBeVisible();
    await shot(page, 'file-access-relative-root');
    // The same folder by another relative path: nothing new, and the page says so.
    await card.locator('[data-add-path="protected"]').fill('../.');
    await expect(card.locator('[data-added-root]')).toHaveCount(0);
    await card.locator('[data-add="protected"]').click();
    await expect(card.locator('[data-added-root="protected"]')).toHaveText('../. 已在列表中');
    await expect(card.locator('[data-root]')).toHaveCount(1);
    await card.locator(`[data-remove="${parent}"]`).click();
    await expect(card.locator('[data-root]')).toHaveCount(0);
  });

  test('a folder that holds the data folder cannot be added, and one stored before is marked read-only for the sandbox', async ({ page }) => {
    writeFileSync(join(home, '.zelvik/settings/file_roots.toml'), `default_allowed_roots = [${JSON.stringify(home)}]\n`);
    await openApp(page, server, '/settings?tab=file-access');
    const screen = page.locator('[data-screen="file_access"]');
    const flagged = screen.locator(`[data-read-only-root="${home}"]`);
    await expect(flagged).toHaveText('范围过大：未经确认的命令在沙箱中只能读取此目录');
    await screen.locator('[data-add-path="default"]').fill(join(home, '..'));
    await screen.locator('[data-add="default"]').click();
    await expect(screen.getByRole('alert').first()).toContainText('不能把根目录、用户主目录或包含程序数据目录的文件夹设为授权目录');
    await shot(page, 'file-access-broad-root');
    writeFileSync(join(home, '.zelvik/settings/file_roots.toml'), 'default_allowed_roots = []\n');
  });

  test('clearing the history from the storage section empties the session list', async ({ page }) => {
    await openApp(page, server, '/settings?tab=storage');
    const screen = page.locator('[data-screen="storage"]');
    await expect(screen.locator('[data-session-count]')).toHaveText('2');

    // The first click only asks; cancelling keeps everything.
    await screen.locator('[data-action="history"]').click();
    await expect(screen.getByText('确定清空全部历史会话吗？此操作无法撤销。')).toBeVisible();
    await shot(page, 'storage-confirm');
    await screen.getByRole('button', { name: '取消' }).click();
    await expect(screen.locator('[data-session-count]')).toHaveText('2');

    await screen.locator('[data-action="history"]').click();
    await screen.locator('[data-confirm="history"]').click();
    await expect(screen.getByText('历史会话已清空')).toBeVisible();
    await expect(screen.locator('[data-session-count]')).toHaveText('0');
    const list = (await invoke(page, 'list_sessions')) as { ok: boolean; data: unknown[] };
    expect(list).toEqual({ ok: true, data: [], error: null });
    await shot(page, 'storage');
  });

  test('the full reset deletes the stores and the program comes back on the same address', async ({ page, pageErrors }) => {
    writeFileSync(join(home, '.zelvik/config.toml'), '[general]\nmax_steps = 7\n');
    await openApp(page, server, '/settings?tab=storage');
    const screen = page.locator('[data-screen="storage"]');
    const before = (await invoke(page, 'get_global_config')) as { ok: boolean; data: { max_steps: number } };
    expect(before.data.max_steps).toBe(7);
    const instance = async () => {
      const r = (await invoke(page, 'get_zelvik_info').catch(() => null)) as
        | { ok: boolean; data: { logging: { instance_id: string } } }
        | null;
      return r && r.ok ? r.data.logging.instance_id : null;
    };
    const oldInstance = await instance();
    expect(oldInstance).toBeTruthy();
    await screen.locator('[data-action="reset"]').click();
    await screen.locator('[data-confirm="reset"]').click();
    await expect(screen.getByText('已全部重置，程序正在重启…')).toBeVisible();

    // The restarted program answers on the same port with the same token, from a fresh data folder.
    // The old run may still answer for a moment after the reset, so wait for the new run's answer.
    await expect
      .poll(async () => {
        const now = await instance();
        return now !== null && now !== oldInstance;
      }, { timeout: 60_000 })
      .toBe(true);
    const sessions = (await invoke(page, 'list_sessions')) as { ok: boolean; data: unknown[] };
    expect(sessions.ok, JSON.stringify(sessions)).toBe(true);
    expect(sessions.data).toHaveLength(0);
    const config = (await invoke(page, 'get_global_config')) as { ok: boolean; data: { max_steps: number } };
    expect(config.ok, JSON.stringify(config)).toBe(true);
    expect(config.data.max_steps).not.toBe(7);
    // The page may have logged the moment the server was away.
    pageErrors.ignore((e) => e.includes('Failed to load resource') || e.includes('net::ERR'));
  });
});
