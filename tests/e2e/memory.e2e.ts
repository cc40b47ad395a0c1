// Structured memory against the real `zelvik --serve`: an entry is created, edited, invalidated and
// deleted on the settings page; then a chat turn against a local OpenAI-compatible server is
// followed (after a quiet time shortened for the test) by a maintenance pass whose captured entry
// and memory index the page shows.
import type { Page } from '@playwright/test';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer, type IncomingMessage, type Server as HttpServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { basename, join } from 'node:path';
import { expect, openApp, shotBothThemes, startServer, test, type Server } from './server';

let server: Server;
let model: HttpServer;
let modelPort = 0;
// Each program asks the stand-in under a path of its own (`/<home's name>/v1`), so a test counts the
// calls of its own program only: the shared one's passes come when their quiet time says.
const requests: { kind: 'turn' | 'maintenance'; body: string; from: string }[] = [];
const from = (s: Server) => basename(s.home);
// What the maintainer answers; a test may make it answer nonsense.
let maintainerSays: string | null = null;

const INDEX = '## user-language\n用户希望用中文回答';
const MAINTENANCE_ANSWER = JSON.stringify({
  memory_updated: true,
  memory_index_content: INDEX,
  memory_details: [{ slug: 'user-language', content: '用户要求以后都用中文回答。' }],
  soul_updated: false,
});

const readBody = (req: IncomingMessage) =>
  new Promise<string>((r) => {
    let body = '';
    req.on('data', (c: Buffer) => (body += c.toString()));
    req.on('end', () => r(body));
  });

test.use({ serverOptions: { env: { ZELVIK_TEST_MAINTENANCE_QUIET_SECS: '1' } }, firstRunDone: false });
test.beforeAll(async () => {
  model = createServer((req, res) => {
    void readBody(req).then((body) => {
      const maintenance = body.includes('记忆与个性维护器');
      requests.push({ kind: maintenance ? 'maintenance' : 'turn', body, from: (req.url ?? '').split('/')[1] ?? '' });
      // The maintainer's answer comes wrapped in prose, as models like to do.
      const content = maintenance ? (maintainerSays ?? `好的，更新如下：\n${MAINTENANCE_ANSWER}\n以上。`) : '好的，以后我都用中文回答。';
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ model: 'mem-model', choices: [{ message: { role: 'assistant', content } }] }));
    });
  });
  await new Promise<void>((r) => model.listen(0, '127.0.0.1', r));
  modelPort = (model.address() as AddressInfo).port;
});
test.beforeAll(({ server: s }) => {
  server = s;
});

test.afterAll(async () => {
  await new Promise((r) => model?.close(r));
});

const open = (page: Page) => openApp(page, server, '/settings?tab=memory');
const invoke = (page: Page, cmd: string, args: Record<string, unknown>) =>
  page.evaluate(([c, a]) => window.__zelvik!.invokeEnvelope(c as string, a as Record<string, unknown>), [cmd, args] as const);

// A provider on the local model server, bound to the general and fast tiers.
async function useModelServer(page: Page, on: Server) {
  const added = await invoke(page, 'add_provider_cmd', {
    req: {
      name: 'Mem Fake',
      api_key: 'sk-mem-fake-1234',
      protocol: 'openai',
      base_url: `http://127.0.0.1:${modelPort}/${from(on)}/v1`,
      models: ['mem-model'],
      custom_headers: {},
    },
  });
  expect(added.ok, String(added.error)).toBe(true);
  const providerId = added.data as string;
  for (const role of ['general', 'fast']) {
    const bound = await invoke(page, 'switch_role_cmd', {
      req: { role, provider_id: providerId, protocol: 'openai', model_id: 'mem-model' },
    });
    expect(bound.ok, String(bound.error)).toBe(true);
  }
}

test.describe('memory', () => {
  test('entries are created, edited, invalidated and deleted', async ({ page }) => {
    await open(page);
    const card = page.locator('[data-card="memory-entries"]');
    await expect(card.getByText('还没有结构化记忆。')).toBeVisible();

    await card.locator('[data-action="new-memory"]').click();
    const form = card.locator('[data-form="memory-entry"]');
    // Page-side checks: nothing is sent until they pass.
    await form.locator('[data-action="save-memory"]').click();
    await expect(form.getByText('记忆内容不能为空')).toBeVisible();
    await form.locator('select[name="scope"]').selectOption('workspace');
    await form.locator('textarea[name="content"]').fill('提交信息用英文写');
    await form.locator('[data-action="save-memory"]').click();
    await expect(form.getByText('工作区作用域需要填写 workspace_id')).toBeVisible();
    await form.locator('select[name="scope"]').selectOption('global');
    await form.locator('input[name="title"]').fill('提交信息');
    await form.locator('textarea[name="tags"]').fill('规范，git\n规范');
    await form.locator('select[name="memory_type"]').selectOption('procedural');
    await form.locator('input[name="salience"]').fill('0.9');
    await form.locator('[data-action="save-memory"]').click();

    const item = card.locator('[data-memory]');
    await expect(item).toHaveCount(1);
    await expect(item).toContainText('提交信息用英文写');
    await expect(item).toContainText('标签：规范、git');
    await expect(item).toContainText('规则习惯');
    await shotBothThemes(page, 'memory-entries', card);

    await item.locator('[data-action="edit-memory"]').click();
    await form.locator('textarea[name="content"]').fill('提交信息用英文写，首字母大写');
    await form.locator('[data-action="save-memory"]').click();
    await expect(item).toContainText('首字母大写');

    await item.locator('[data-action="invalidate-memory"]').click();
    await expect(item.locator('[data-state="invalidated"]')).toBeVisible();
    await item.locator('[data-action="restore-memory"]').click();
    await expect(item.locator('[data-state="invalidated"]')).toHaveCount(0);

    // The stored entry is what the page showed.
    const page1 = await invoke(page, 'list_memory_entries_cmd', { includeDisabled: true, limit: 200, cursor: 0 });
    const stored = (page1.data as { items: { content: string; salience: number; enabled: boolean; tags: string[] }[] }).items;
    expect(stored).toHaveLength(1);
    expect(stored[0]).toMatchObject({ content: '提交信息用英文写，首字母大写', salience: 0.9, enabled: true, tags: ['规范', 'git'] });

    await item.locator('[data-action="delete-memory"]').click();
    await item.locator('[data-confirm="delete-memory"]').click();
    await expect(card.locator('[data-memory]')).toHaveCount(0);
    await expect(card.getByText('还没有结构化记忆。')).toBeVisible();
  });

  test('a chat turn is followed by a maintenance pass', async ({ page }) => {
    await open(page);
    await useModelServer(page, server);

    const turn = await invoke(page, 'chat_assistant', {
      req: { content: '以后回答都用中文，记住了', mode: 'chat', character_id: 'zelvik' },
    });
    expect(turn.ok, String(turn.error)).toBe(true);
    const sessionId = (turn.data as { session_id: string }).session_id;
    const marker = join(server.home, '.zelvik', 'work', 'sessions', sessionId, '.pending_maintenance');

    // After the quiet time the pass runs: its model call, then the marker is gone.
    await expect.poll(() => requests.filter((r) => r.kind === 'maintenance' && r.from === from(server)).length, { timeout: 20_000 }).toBe(1);
    await expect.poll(() => existsSync(marker), { timeout: 10_000 }).toBe(false);
    const indexPath = join(server.home, '.zelvik', 'characters', 'zelvik', 'memory', 'index.md');
    await expect.poll(() => (existsSync(indexPath) ? readFileSync(indexPath, 'utf8') : ''), { timeout: 10_000 }).toBe(INDEX);

    // The captured entry is on the settings page, for the role of the turn.
    const card = page.locator('[data-card="memory-entries"]');
    await card.getByRole('button', { name: '刷新' }).click();
    const item = card.locator('[data-memory]');
    await expect(item).toHaveCount(1);
    await expect(item).toContainText('以后回答都用中文，记住了');
    await expect(item).toContainText('自动整理');
    await card.locator('select[name="memory-role"]').selectOption('zelvik');
    await expect(item).toHaveCount(1);
    await shotBothThemes(page, 'memory-entries-after-turn', card);

    // The next turn's system prompt carries the captured entry.
    const next = await invoke(page, 'chat_assistant', {
      req: { content: '今天天气怎么样', mode: 'chat', character_id: 'zelvik', session_id: sessionId },
    });
    expect(next.ok, String(next.error)).toBe(true);
    const lastTurn = requests.filter((r) => r.kind === 'turn' && r.from === from(server)).at(-1)!.body;
    expect(lastTurn).toContain('[structured-memory] 结构化记忆外挂');
    expect(lastTurn).toContain('以后回答都用中文，记住了');

    // The role editor's memory view reads the index the pass wrote.
    const memory = await invoke(page, 'get_character_memory_cmd', { characterId: 'zelvik' });
    expect(memory.ok, String(memory.error)).toBe(true);
    expect(JSON.stringify(memory.data)).toContain('user-language');
  });
  test('写入记忆 says what the store did: nothing is stored when the maintainer answers nonsense', async ({ page }) => {
    await page.addInitScript(() => {
      for (const k of ['welcomeShown', 'riskConfirmed', 'greeted']) localStorage.setItem(`zelvik.chat.${k}`, '1');
    });
    await open(page);
    const turn = await invoke(page, 'chat_assistant', { req: { content: '我最喜欢的颜色是青色', mode: 'chat', character_id: 'zelvik' } });
    expect(turn.ok, String(turn.error)).toBe(true);
    const sessionId = (turn.data as { session_id: string }).session_id;
    await openApp(page, server, `/?session=${sessionId}`);
    const answer = page.locator('.msg-assistant').last();
    await expect(answer).toContainText('好的，以后我都用中文回答。');
    const toast = page.locator('.chat-toast');

    maintainerSays = '当然，我会记住的！';
    await answer.hover();
    await answer.locator('[data-msg-action="remember"]').click();
    await expect(toast).toHaveText('没有写入记忆：后台记忆维护返回内容无法解析为 JSON');
    await expect(toast).toHaveClass(/chat-toast-error/);
    await shotBothThemes(page, 'memory-remember-nothing');

    // An answer that asks for the files as they are: nothing changed, and the toast says so.
    maintainerSays = JSON.stringify({ memory_updated: false, soul_updated: false });
    await answer.locator('[data-msg-action="remember"]').click();
    await expect(toast).toHaveText('记忆没有变化：这条消息里没有需要记住的新内容。');
    maintainerSays = null;
  });

  test('a marker left by an earlier run is resumed at start-up', async ({ browser }) => {
    const home = mkdtempSync(join(tmpdir(), 'zelvik-e2e-resume-'));
    try {
      // A quiet time longer than the run: the pass is still pending when the server stops.
      const first = await startServer({ home, env: { ZELVIK_TEST_MAINTENANCE_QUIET_SECS: '250' } });
      let page = await browser.newPage();
      await openApp(page, first, '/settings?tab=memory');
      await useModelServer(page, first);
      const passes = () => requests.filter((r) => r.kind === 'maintenance' && r.from === from(first)).length;
      expect(passes()).toBe(0);
      const turn = await invoke(page, 'chat_assistant', { req: { content: '我叫小李，以后叫我小李', mode: 'chat' } });
      expect(turn.ok, String(turn.error)).toBe(true);
      const sessionId = (turn.data as { session_id: string }).session_id;
      const marker = join(home, '.zelvik', 'work', 'sessions', sessionId, '.pending_maintenance');
      expect(JSON.parse(readFileSync(marker, 'utf8'))).toMatchObject({
        session_id: sessionId,
        user_content: '我叫小李，以后叫我小李',
      });
      await page.close();
      await first.stop();
      expect(passes()).toBe(0);

      const second = await startServer({ home });
      try {
        await expect.poll(passes, { timeout: 20_000 }).toBe(1);
        await expect.poll(() => existsSync(marker), { timeout: 10_000 }).toBe(false);
        expect(requests.filter((r) => r.from === from(first)).at(-1)!.body).toContain('我叫小李');
        page = await browser.newPage();
        await openApp(page, second, '/settings?tab=memory');
        const item = page.locator('[data-card="memory-entries"] [data-memory]');
        await expect(item).toHaveCount(1);
        await expect(item).toContainText('叫我小李');
        await page.close();
      } finally {
        await second.stop();
      }
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
});
