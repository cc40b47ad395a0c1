// A running turn seen from a view that did not send it: a second tab on the session, the sending
// tab reloaded, a tab whose session is deleted in another. Each shows the turn running (the text
// so far and a stop), never the card of a question that got no answer, stops it in the core, and
// shows the answer in place when it ends, as the session's files and the core's detail say.
import type { Page } from '@playwright/test';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { invokeOn, scriptFakeProvider, type FakeProvider } from './fakes';
import { openNewTask, send } from './chatSteps';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

let server: Server;
let provider: FakeProvider;
const SCRIPT = 'views';
const UNANSWERED = '这条消息没有得到回复';
const STOP_NOTICE = '[已停止本次执行，后续步骤已取消]';

const sessionDir = (id: string) => join(server.home, '.zelvik/work/sessions', id);
const logLines = (id: string): { role: string; content: string }[] => {
  const file = join(sessionDir(id), 'messages.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l));
};
const runningTurn = async (id: string) =>
  (await invokeOn<{ running_turn: { request_id: string } | null }>(server, 'get_session_detail', { sessionId: id, messageLimit: 1 })).data?.running_turn ?? null;
const openGate = (gate: string) => fetch(`http://127.0.0.1:${provider.port}/_open/${gate}`, { method: 'POST' });

async function script(replies: unknown[]) {
  expect(await scriptFakeProvider(provider, SCRIPT, replies)).toBe(204);
}

test.use({ providerOptions: { delayMs: 2, general: SCRIPT } });
test.beforeAll(({ server: s, provider: p }) => {
  server = s;
  provider = p;
});

const answer = (page: Page) => page.locator('.msg-assistant').last();

// The view shows the turn running: its text so far, a stop, and nothing that says it failed.
async function expectRunning(page: Page, text: string) {
  await expect(answer(page)).toContainText(text);
  await expect(answer(page)).not.toHaveAttribute('data-stage', /done|error|cancelled/);
  await expect(page.locator('[data-action="stop"]')).toBeVisible();
  await expect(page.getByText(UNANSWERED)).toHaveCount(0);
  await expect(page.locator('.msg-error')).toHaveCount(0);
}

test.describe('a running turn from a view that did not send it', () => {
  test.describe.configure({ mode: 'serial' });

  test('a second tab shows it running and the answer in place, and its stop stops the turn in the core', async ({ page, context }) => {
    await script([{ gate: 'second-tab', text: '第一部分。', rest: '第二部分。', pieces: 100 }, { gate: 'stop-there', text: '写到一半', pieces: 100 }]);
    const id = await openNewTask(page, server);
    await send(page, '讲一个长故事');
    await expect(answer(page)).toContainText('第一部分。');
    await expect.poll(() => logLines(id).length).toBe(1);

    const second = await context.newPage();
    await openApp(second, server, `/?session=${id}`);
    await expect(second.locator('.msg-user .user-text')).toHaveText('讲一个长故事');
    await expectRunning(second, '第一部分。');
    await shotBothThemes(second, 'views-second-tab-running');

    // The answer ends: both views show it in place, the second without a reload.
    await openGate('second-tab');
    for (const view of [page, second]) {
      await expect(answer(view)).toHaveAttribute('data-stage', 'done');
      await expect(answer(view).locator('.md')).toHaveText('第一部分。第二部分。');
      await expect(view.locator('[data-action="stop"]')).toHaveCount(0);
    }
    await expect(second.locator('.msg-error')).toHaveCount(0);
    await expect(second.locator('.msg')).toHaveCount(2);
    expect(logLines(id).map((l) => l.content)).toEqual(['讲一个长故事', '第一部分。第二部分。']);

    // A turn sent from the first tab, stopped from the second: the core stops it.
    await send(page, '再讲一个');
    await expect(answer(page)).toContainText('写到一半');
    await expectRunning(second, '写到一半');
    await second.locator('[data-action="stop"]').click();
    await expect.poll(() => runningTurn(id)).toBeNull();
    await expect.poll(() => logLines(id).at(-1)?.content).toBe(`写到一半\n\n${STOP_NOTICE}`);
    for (const view of [page, second]) {
      await expect(answer(view)).toHaveAttribute('data-stage', 'cancelled');
      await expect(answer(view)).toContainText('当前执行已停止');
      await expect(view.locator('[data-action="stop"]')).toHaveCount(0);
    }
    await second.close();
  });

  test('a reload of the sending tab shows the turn running, and its answer when it ends', async ({ page }) => {
    await script([{ gate: 'reload', text: '重新加载之前写的。', rest: '之后写的。', pieces: 100 }]);
    const id = await openNewTask(page, server);
    await send(page, '刷新也在');
    await expect(answer(page)).toContainText('重新加载之前写的。');
    await expect.poll(() => logLines(id).length).toBe(1);
    await openApp(page, server, `/?session=${id}`);
    await expectRunning(page, '重新加载之前写的。');
    await openGate('reload');
    await expect(answer(page)).toHaveAttribute('data-stage', 'done');
    await expect(answer(page).locator('.md')).toHaveText('重新加载之前写的。之后写的。');
    await expect(page.locator('.msg-error')).toHaveCount(0);
    expect(await runningTurn(id)).toBeNull();
    expect(logLines(id).at(-1)?.content).toBe('重新加载之前写的。之后写的。');
  });

  test('a session deleted in one tab while another shows it running is let go there too', async ({ page, context }) => {
    await script([{ gate: 'deleted', text: '删除前的回答', pieces: 100 }]);
    const id = await openNewTask(page, server);
    await send(page, '会被删除');
    await expect(answer(page)).toContainText('删除前的回答');
    await expect.poll(() => logLines(id).length).toBe(1);
    const second = await context.newPage();
    await openApp(second, server, `/?session=${id}`);
    await expectRunning(second, '删除前的回答');

    const row = page.locator(`.session-row[data-session="${id}"]`);
    await row.locator('.session-more').click();
    await row.getByRole('menuitem', { name: '删除' }).click();
    await page.locator('[data-confirm="delete"]').click();
    await expect.poll(() => existsSync(sessionDir(id))).toBe(false);
    // The other tab follows: a new task, and nothing of the deleted session comes back.
    await expect(second).toHaveURL(/new_task=/);
    await expect(second.locator(`.session-row[data-session="${id}"]`)).toHaveCount(0);
    await expect(second.locator('[data-action="stop"]')).toHaveCount(0);
    expect(existsSync(sessionDir(id))).toBe(false);
    expect((await invokeOn(server, 'get_session_detail', { sessionId: id })).error).toBe(`会话未找到: ${id}`);
    await second.close();
  });
});
