// The chat screen and the sidebar through the real `zelvik --serve` and the fake model provider:
// a first message in a new task, reasoning and streamed text, approvals, questions, stop, the
// queue, background turns, fork, favourites, archive and delete, the /cron shortcut, and Enter
// while an input method composes. Screens are shot in both themes at 1280×800 and 900×600.
import type { Page } from '@playwright/test';
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, openApp, shotBothThemes, shots, test, type Server } from './server';
import { invokeOn, scriptFakeProvider, type FakeProvider } from './fakes';
import { openNewTask, send } from './chatSteps';


let server: Server;
let provider: FakeProvider;

const call = <T = unknown>(cmd: string, args: Record<string, unknown> = {}) => invokeOn<T>(server, cmd, args);

async function script(replies: unknown[]) {
  expect(await scriptFakeProvider(provider, 'chat', replies)).toBe(204);
}

const toolCall = (id: string, command: string) => ({
  tool_calls: [{ id, name: 'run_command', arguments: JSON.stringify({ command }) }],
  usage: { prompt: 30, completion: 5 },
});

test.use({ providerOptions: { delayMs: 2, general: 'chat' } });
test.beforeAll(({ server: s, provider: p }) => {
  server = s;
  provider = p;
});

// Past the first-run dialogs, but in their own test, whose page marks itself so that its later loads
// meet them (the fixture's first run done would set them on every load).
test.use({ firstRunDone: false });
test.beforeEach(async ({ page }) => {
  await page.addInitScript(() => {
    if (!sessionStorage.getItem('first-run-test')) {
      for (const k of ['welcomeShown', 'riskConfirmed', 'greeted']) localStorage.setItem(`zelvik.chat.${k}`, '1');
    }
  });
});

const newTask = (page: Page) => openNewTask(page, server);
const type = send;

const assistant = (page: Page) => page.locator('.msg-assistant');

async function sized(page: Page, name: string) {
  await shotBothThemes(page, `chat-${name}-1280`);
  await page.setViewportSize({ width: 900, height: 600 });
  await shotBothThemes(page, `chat-${name}-900`);
  await page.setViewportSize({ width: 1280, height: 800 });
}

test.describe('chat', () => {
  test.describe.configure({ mode: 'serial' });

  test('a first message in a new task streams reasoning and text, and the session appears in the sidebar', async ({ page }) => {
    await script([{ thinking: '先想一想用户要什么', text: '**你好**，我在。\n\n```python\nprint("hi")\n```', pieces: 3 }]);
    const id = await newTask(page);
    await type(page, '你好呀');
    const answer = assistant(page).last();
    await expect(answer).toHaveAttribute('data-stage', 'done');
    await expect(answer.locator('.md strong')).toHaveText('你好');
    await expect(answer.locator('.code-block button[data-copy]')).toBeVisible();
    await expect(answer.locator('.thinking-text')).toHaveText('先想一想用户要什么');
    // The page-made id came back as the session's id.
    await expect(page).toHaveURL(new RegExp(`session=${id}`));
    await expect(page.locator(`.session-row[data-session="${id}"]`)).toBeVisible();
    const req = JSON.parse(provider.requests.filter((r) => r.path.startsWith('/s/chat/')).at(-1)!.body);
    expect(req.messages.at(-1).content).toContain('你好呀');
    await answer.locator('.thinking summary').click();
    await sized(page, 'answer');
  });

  test('a tool call approved once and one rejected', async ({ page }) => {
    await script([toolCall('c1', 'echo approved-ok'), toolCall('c2', 'echo never-run'), { text: '两条命令处理完毕' }]);
    await newTask(page);
    await type(page, '运行两条命令');
    const c1 = page.locator('.tool-card[data-call="c1"]');
    await expect(c1).toHaveAttribute('data-status', 'waiting');
    await expect(c1.locator('.tool-icon')).toHaveText('⌨️');
    await sized(page, 'approval');
    await c1.locator('[data-approve="once"]').click();
    await expect(c1).toHaveAttribute('data-status', 'done');
    const c2 = page.locator('.tool-card[data-call="c2"]');
    await expect(c2).toHaveAttribute('data-status', 'waiting');
    await c2.locator('[data-reject]').click();
    await expect(c2).toHaveAttribute('data-status', 'rejected');
    await expect(assistant(page).last()).toHaveAttribute('data-stage', 'done');
    await expect(assistant(page).last()).toContainText('两条命令处理完毕');
    await c1.locator('.tool-head').click();
    await expect(c1.locator('.tool-output')).toContainText('approved-ok');
    await sized(page, 'tools-done');
  });

  test('a clarification answered with an option', async ({ page }) => {
    const ask = { question: '用哪种方案？', clarification_type: 'approach_choice', options: ['方案A', '方案B'], context: '两种都可行' };
    await script([{ tool_calls: [{ id: 'q1', name: 'ask_clarification', arguments: JSON.stringify(ask) }] }, { text: '好的，就用方案A' }]);
    await newTask(page);
    await type(page, '帮我选个方案');
    const card = page.locator('.clarify-card[data-clarification="q1"]');
    await expect(card).toContainText('用哪种方案？');
    await sized(page, 'clarification');
    await card.getByRole('button', { name: '方案A' }).click();
    await expect(card).toHaveAttribute('data-state', 'answered');
    await expect(assistant(page).last()).toContainText('好的，就用方案A');
    const last = JSON.parse(provider.requests.filter((r) => r.path.startsWith('/s/chat/')).at(-1)!.body);
    expect(JSON.stringify(last.messages)).toContain('方案A');
  });

  test('stop in the middle cancels the waiting card', async ({ page }) => {
    await script([toolCall('s1', 'echo wait-for-me')]);
    const id = await newTask(page);
    await type(page, '等我批准');
    const card = page.locator('.tool-card[data-call="s1"]');
    await expect(card).toHaveAttribute('data-status', 'waiting');
    await page.locator('[data-action="stop"]').click();
    await expect(card).toHaveAttribute('data-status', 'cancelled');
    await expect(assistant(page).last().locator('.msg-note')).toHaveText('当前执行已停止');
    // Said once: the core's own notice does not stand beside it.
    await expect(assistant(page).last()).not.toContainText('已停止本次');
    expect(JSON.parse(readFileSync(join(server.home, '.zelvik/work/sessions', id, 'messages.jsonl'), 'utf8').trim().split('\n').at(-1)!).content).toContain(
      '[已停止本次执行，后续步骤已取消]',
    );
    await expect(page.locator('[data-action="stop"]')).toHaveCount(0);
    await sized(page, 'stopped');
  });

  test('two queued messages go one after another', async ({ page }) => {
    await script([toolCall('h1', 'echo hold'), { text: '第一轮完成' }, { text: '第二条的回复' }, { text: '第三条的回复' }]);
    await newTask(page);
    await type(page, '第一条');
    await expect(page.locator('.tool-card[data-call="h1"]')).toHaveAttribute('data-status', 'waiting');
    await type(page, '第二条');
    await type(page, '第三条');
    await expect(page.locator('.queue-list li')).toHaveCount(2);
    await expect(page.locator('.queue-list li').first()).toHaveAttribute('data-queued', '第二条');
    await sized(page, 'queue');
    await page.locator('[data-approve="once"]').click();
    await expect(assistant(page)).toHaveCount(3);
    await expect(assistant(page).nth(2)).toContainText('第三条的回复');
    await expect(assistant(page).nth(1)).toContainText('第二条的回复');
    await expect(page.locator('.queue')).toHaveCount(0);
    const sent = provider.requests
      .filter((r) => r.path.startsWith('/s/chat/'))
      .slice(-3)
      .map((r) => JSON.parse(r.body).messages.filter((m: { role: string }) => m.role === 'user').at(-1).content);
    expect(sent).toEqual(['第一条', '第二条', '第三条']);
  });

  test('a turn keeps running after a switch and its answer is there on coming back', async ({ page }) => {
    await script([toolCall('b1', 'echo background'), { text: '后台完成了' }]);
    const id = await newTask(page);
    await type(page, '后台任务');
    const card = page.locator('.tool-card[data-call="b1"]');
    await expect(card).toHaveAttribute('data-status', 'waiting');
    const requestId = await assistant(page).last().getAttribute('data-request');
    await page.locator('[data-action="new-task"]').click();
    await expect(page.locator('.chat-toast')).toHaveText('已切换任务，原任务在后台继续执行');
    expect((await call('approve_tool_call', { requestId, callId: 'b1' })).ok).toBe(true);
    await page.locator(`.session-row[data-session="${id}"] .session-open`).click();
    await expect(assistant(page).last()).toContainText('后台完成了');
    await expect(page.locator('.tool-card[data-call="b1"]')).toHaveAttribute('data-status', 'done');
  });

  test('fork at a message opens the new session; a favourite appears in the favourites section', async ({ page }) => {
    await script([{ text: '原始回答一' }, { text: '原始回答二' }]);
    const id = await newTask(page);
    await type(page, '问题一');
    await expect(assistant(page).last()).toContainText('原始回答一');
    await type(page, '问题二');
    await expect(assistant(page).last()).toContainText('原始回答二');
    const first = assistant(page).first();
    await first.hover();
    await first.locator('[data-msg-action="favorite"]').click();
    await expect(page.locator('.chat-toast')).toHaveText('已收藏');
    await first.hover();
    await first.locator('[data-msg-action="fork"]').click();
    await expect(page).not.toHaveURL(new RegExp(`session=${id}`));
    await expect(page.locator('.msg')).toHaveCount(2);
    await expect(assistant(page).last()).toContainText('原始回答一');
    const forkId = new URL(page.url()).searchParams.get('session')!;
    await expect(page.locator(`.session-row[data-session="${forkId}"]`)).toBeVisible();

    // Archive and delete from the sidebar: deleting the parent names its branch and takes it along.
    const parent = page.locator(`.session-row[data-session="${id}"]`);
    await parent.locator('.session-more').click();
    await parent.getByRole('menuitem', { name: '删除' }).click();
    await expect(page.locator('.rail-confirm')).toContainText('它的 1 个分支会话也会一并处理');
    await shotBothThemes(page, 'chat-delete-confirm-1280');
    await page.locator('[data-confirm="delete"]').click();
    await expect(parent).toHaveCount(0);
    await expect(page.locator(`.session-row[data-session="${forkId}"]`)).toHaveCount(0);
    await expect(page).toHaveURL(/new_task=/);

    await openApp(page, server, '/settings?tab=favorites');
    await expect(page.locator('[data-view="settings"]')).toContainText('原始回答一');
  });

  test('archive hides a session from the list', async ({ page }) => {
    await script([{ text: '要归档的' }]);
    const id = await newTask(page);
    await type(page, '归档我');
    await expect(assistant(page).last()).toContainText('要归档的');
    const row = page.locator(`.session-row[data-session="${id}"]`);
    await row.locator('.session-more').click();
    await row.getByRole('menuitem', { name: '归档' }).click();
    await page.locator('[data-confirm="archive"]').click();
    await expect(row).toHaveCount(0);
  });

  test('the /cron shortcut creates a task, shows a refused one with its example, and sends nothing to the model', async ({ page }) => {
    const before = provider.requests.length;
    await newTask(page);
    await type(page, '/cron 0 9 * * 1 | 每周一写周报');
    await expect(assistant(page).last()).toContainText('定时任务已创建。');
    await expect(assistant(page).last()).toContainText('0 9 * * 1');
    await type(page, '/cron 0 9 * * 9 | 每周写周报');
    await expect(assistant(page).last()).toContainText('定时任务创建失败：');
    await expect(assistant(page).last()).toContainText('/cron 0 9 * * 1 | 每周一 9 点输出项目周报');
    expect(provider.requests.length).toBe(before);
  });

  test('Enter while an input method composes does not send', async ({ page }) => {
    await script([{ text: '收到' }]);
    await newTask(page);
    const asked = provider.requests.length;
    const box = page.locator('.composer-input');
    await box.fill('にほんご');
    for (const init of [{ isComposing: true }, { keyCode: 229 }]) {
      await box.evaluate((el, i) => el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...i })), init);
    }
    await expect(box).toHaveValue('にほんご');
    await box.press('Shift+Enter');
    await expect(box).toHaveValue('にほんご\n');
    await box.press('Enter');
    await expect(assistant(page).last()).toContainText('收到');
    // Messages go in the order typed: one sent by an earlier Enter would be here before this answer.
    await expect(page.locator('.msg-user')).toHaveCount(1);
    expect(provider.requests.length - asked).toBe(1);
  });

  test('the first run shows the welcome, then the approval presets, and sends nothing on the user’s behalf', async ({ page }) => {
    await page.addInitScript(() => sessionStorage.setItem('first-run-test', '1'));
    await openApp(page, server, `/?new_task=${randomUUID()}`);
    await page.evaluate(() => {
      for (const k of ['welcomeShown', 'riskConfirmed', 'greeted']) localStorage.removeItem(`zelvik.chat.${k}`);
    });
    // A reload drops the access token, so the page is opened again from its printed address.
    await openApp(page, server, `/?new_task=${randomUUID()}`);
    await expect(page.locator('#welcome-title')).toBeVisible();
    await shotBothThemes(page, 'chat-welcome-1280');
    await page.locator('[data-action="welcome-close"]').click();
    await expect(page.locator('#risk-title')).toBeVisible();
    await page.locator('[data-preset="safe"]').click();
    await shotBothThemes(page, 'chat-risk-1280');
    const asked = provider.requests.length;
    await page.locator('[data-action="risk-confirm"]').click();
    await expect(page.locator('.modal')).toHaveCount(0);
    const cfg = (await call('get_global_config')).data as { approval_mode: string; auto_allow_all_commands: boolean };
    expect([cfg.approval_mode, cfg.auto_allow_all_commands]).toEqual(['auto_read', true]);
    // Nothing goes on the user's behalf: the first question the model gets is the user's own.
    await expect(page.locator('.composer-input')).toBeFocused();
    await script([{ text: '第一条回答' }]);
    await type(page, '我的第一条');
    await expect(assistant(page).last()).toContainText('第一条回答');
    await expect(page.locator('.msg-user')).toHaveCount(1);
    expect(provider.requests.length).toBe(asked + 1);
    const users = JSON.parse(provider.requests.at(-1)!.body).messages.filter((m: { role: string }) => m.role === 'user');
    expect(users.map((m: { content: string }) => m.content)).toEqual(['我的第一条']);
    // Opened again, the first run is over: the composer has the focus, which it takes only with no dialog open.
    await openApp(page, server, `/?new_task=${randomUUID()}`);
    await expect(page.locator('.composer-input')).toBeFocused();
    await expect(page.locator('.modal')).toHaveCount(0);
  });
});

test.afterAll(() => {
  console.log(`chat screenshots in ${join(shots)}`);
});
