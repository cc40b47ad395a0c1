// The chat as a new user meets it, through the real `zelvik --serve` and the fake model provider:
// the first run without any model, adding and binding one in the settings and coming back to the
// same task, a failed turn that does not ride along and is resent from its retry button, a stop
// kept across reopening, tool cards, dialogs that hold focus, the file-access section granting a
// folder that a turn then reads, many turns at once, and a kill while a turn waits.
import type { Page } from '@playwright/test';
import { randomUUID } from 'node:crypto';
import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, openApp, shotBothThemes, startServer, test, type Server } from './server';
import { invokeOn, scriptFakeProvider, type FakeProvider } from './fakes';


let server: Server;
let provider: FakeProvider;

const call = <T = unknown>(cmd: string, args: Record<string, unknown> = {}) => invokeOn<T>(server, cmd, args);

async function script(replies: unknown[], name = 'flow', repeatLast = false) {
  expect(await scriptFakeProvider(provider, name, replies, repeatLast)).toBe(204);
}

// What the model was sent, request by request, of one script.
const sentTo = (name = 'flow') =>
  provider.requests.filter((r) => r.path.startsWith(`/s/${name}/`)).map((r) => JSON.parse(r.body) as { messages: { role: string; content: unknown }[] });
const userTexts = (body: { messages: { role: string; content: unknown }[] }) =>
  body.messages.filter((m) => m.role === 'user').map((m) => JSON.stringify(m.content));

// A route change inside the page, as a link or a button makes it (no reload).
async function go(page: Page, to: string) {
  await page.evaluate((address) => {
    history.pushState(null, '', address);
    window.dispatchEvent(new Event('zelvik:navigate'));
  }, to);
}

const openDescriptors = (pid: number) => readdirSync(`/proc/${pid}/fd`).length;

// Opens event streams in rounds of fifty, reads their first line, and drops them as a reload does.
async function closeStreams(total: number) {
  for (let done = 0; done < total; done += 50) {
    await Promise.all(
      Array.from({ length: 50 }, async () => {
        const stop = new AbortController();
        const res = await fetch(`${server.base}/events?token=${server.token}`, { signal: stop.signal });
        await res.body!.getReader().read();
        stop.abort();
      }),
    );
  }
}

async function type(page: Page, text: string) {
  const box = page.locator('.composer-input');
  await box.fill(text);
  await box.press('Enter');
}

const assistant = (page: Page) => page.locator('.msg-assistant');
const sessionOf = (page: Page) => new URL(page.url()).searchParams.get('session') ?? new URL(page.url()).searchParams.get('new_task');

async function sized(page: Page, name: string) {
  await shotBothThemes(page, `flow-${name}-1280`);
  await page.setViewportSize({ width: 900, height: 600 });
  await shotBothThemes(page, `flow-${name}-900`);
  await page.setViewportSize({ width: 1280, height: 800 });
}

test.use({
  // No sandbox is made ready ahead of a next line here: the one made after the last line keeps
  // its descriptors for its idle time, which the descriptor counts below would take for a leak.
  serverOptions: { env: { ZELVIK_SANDBOX_READY_IDLE_MS: '0' } },
  providerOptions: { delayMs: 1 },
  firstRunDone: false, // done below for every test but the first one's
});
test.beforeAll(({ server: s, provider: p }) => {
  server = s;
  provider = p;
});

// The kill tests go on with a program of their own on the killed one's HOME, stopped here.
let keptHome: string | null = null;

test.afterAll(async () => {
  if (!keptHome) return;
  await server.stop();
  rmSync(keptHome, { recursive: true, force: true });
});

test.describe('the chat flow of a new user', () => {
  test.describe.configure({ mode: 'serial' });

  // Each test has a browser profile of its own; only the first meets the first run.
  test.beforeEach(async ({ page }, info) => {
    if (info.title.startsWith('the first run')) return;
    await page.addInitScript(() => {
      for (const k of ['welcomeShown', 'riskConfirmed', 'greeted']) localStorage.setItem(`zelvik.chat.${k}`, '1');
    });
  });

  test('the first run without a model points to the settings, preselects the stored approval mode and sends nothing', async ({ page }) => {
    await openApp(page, server);
    const welcome = page.locator('.modal', { has: page.locator('#welcome-title') });
    await expect(welcome.locator('[data-welcome="no-model"]')).toBeVisible();
    await expect(welcome).not.toContainText('免费模型可以直接开始使用');
    await expect(welcome.locator('[data-action="welcome-configure"]')).toBeFocused();
    await sized(page, 'welcome-no-model');
    await welcome.locator('[data-action="welcome-close"]').click();
    const risk = page.locator('.modal', { has: page.locator('#risk-title') });
    // Nothing stored yet: the program's own mode, read through the core, not a looser one.
    await expect(risk.locator('[data-preset="conservative"] input')).toBeChecked();
    // The risk confirmation cannot be dismissed: Escape leaves it open.
    await page.keyboard.press('Escape');
    await expect(risk).toBeVisible();
    await risk.locator('[data-action="risk-confirm"]').click();
    await expect(page.locator('.modal')).toHaveCount(0);
    await expect(page.locator('.chat-banner')).toContainText('还没有配置通用模型');
    // No greeting was planned into a missing model: nothing was asked, nothing is in the chat.
    expect(await page.evaluate(() => localStorage.getItem('zelvik.chat.greeted'))).toBeNull();
    expect(provider.requests).toHaveLength(0);
    await expect(page.locator('.msg')).toHaveCount(0);
  });

  test('the first run’s way to the settings leaves them usable; the risk confirmation waits for the chat', async ({ page }) => {
    await openApp(page, server);
    await page.locator('.modal [data-action="welcome-configure"]').click();
    await expect(page.locator('[data-view="settings"]')).toBeVisible();
    // Nothing of the first run sits over the settings, hidden, taking their clicks and keys.
    await expect(page.locator('.modal')).toHaveCount(0);
    await page.locator('[data-section-id="tts"]').click();
    await expect(page.locator('[data-screen="tts"]')).toBeVisible();
    await page.locator('textarea[name="preview-text"]').fill('');
    await page.keyboard.press('Tab');
    await expect(page.locator('textarea[name="preview-text"]')).not.toBeFocused();
    await page.locator('.settings-back').click();
    await expect(page.locator('.modal', { has: page.locator('#risk-title') })).toBeVisible();
  });

  test('a provider added and bound in the settings is used at once on coming back, in the same task', async ({ page }) => {
    await openApp(page, server);
    await expect(page.locator('.chat-banner')).toContainText('还没有配置通用模型');
    await expect(page).toHaveURL(/session=/);
    const before = sessionOf(page);
    await page.locator('.rail-settings').click();
    await go(page, '/settings?tab=providers');
    await page.getByRole('button', { name: '+ 添加服务商' }).click();
    const form = page.getByRole('form', { name: '添加模型服务商' });
    await form.locator('input[name="name"]').fill('Flow');
    await form.locator('input[name="api_key"]').fill('sk-flow-0000');
    await form.locator('input[name="base_url"]').fill(`http://127.0.0.1:${provider.port}/s/flow/openai`);
    await form.locator('input[name="models"]').fill('m-1');
    await form.getByRole('button', { name: '添加', exact: true }).click();
    await expect(page.locator('[data-provider-id="flow"]')).toBeVisible();
    await go(page, '/settings?tab=models&focus=general');
    const general = page.locator('[data-tier="general"]');
    await general.locator('select[name="provider"]').selectOption('flow');
    await general.getByRole('button', { name: '保存绑定' }).click();
    await expect(general.locator('.tag')).toHaveText('flow / m-1');

    await script([{ text: '配置好了，我在。' }]);
    await page.locator('.settings-back').click();
    await expect(page.locator('.chat-banner')).toHaveCount(0);
    expect(sessionOf(page)).toBe(before);
    await type(page, '现在能用了吗');
    await expect(assistant(page).last()).toHaveAttribute('data-stage', 'done');
    await expect(assistant(page).last()).toContainText('配置好了，我在。');
    expect(sessionOf(page)).toBe(before);
  });

  test('a failed turn stays out of the next message, shows one short error, and its retry resends it', async ({ page }) => {
    await openApp(page, server, `/?new_task=${randomUUID()}`);
    await script([
      { status: 400, body: JSON.stringify({ error: { message: 'prompt rejected by upstream', code: 'bad_request' } }) },
      { text: '第二条的回复' },
      { text: '重发后的回复' },
    ]);
    await type(page, 'please fail now');
    const failed = assistant(page).first();
    await expect(failed).toHaveAttribute('data-stage', 'error');
    await expect(failed.locator('.msg-error')).toHaveCount(1);
    await expect(failed.locator('.msg-error-text')).not.toContainText('{');
    await expect(failed.locator('.msg-error-detail pre')).toContainText('prompt rejected by upstream');
    await expect(failed.locator('[data-action="retry"]')).toBeVisible();
    await sized(page, 'failed-turn');

    await type(page, 'tool run to time out');
    await expect(assistant(page).last()).toContainText('第二条的回复');
    const second = sentTo().at(-1)!;
    expect(userTexts(second).join('\n')).not.toContain('please fail now');
    expect(userTexts(second).at(-1)).toContain('tool run to time out');

    await failed.locator('[data-action="retry"]').click();
    await expect(assistant(page).last()).toContainText('重发后的回复');
    const again = sentTo().at(-1)!;
    expect(userTexts(again).at(-1)).toContain('please fail now');
    expect(userTexts(again).join('\n')).not.toContain('tool run to time out\n');
    await expect(page.locator('.msg-assistant[data-stage="error"]')).toHaveCount(0);
  });

  test('a stopped answer keeps its partial text and its one line about the stop when the session is opened again', async ({ page }) => {
    await openApp(page, server, `/?new_task=${randomUUID()}`);
    await script([{ hold: true, text: '这是一半的回答' }]);
    await type(page, '讲一个很长的故事');
    await expect(assistant(page).last()).toContainText('这是一半的回答');
    await page.locator('[data-action="stop"]').click();
    await expect(assistant(page).last().locator('.msg-note')).toHaveText('当前执行已停止');
    await expect(page).toHaveURL(/session=/);
    const id = sessionOf(page)!;
    await openApp(page, server, `/?session=${id}&switch_token=${randomUUID()}`);
    const reopened = assistant(page).last();
    await expect(reopened).toContainText('这是一半的回答');
    // Said once, in the page's own line: the core's notice, kept in the log, is not shown beside it.
    await expect(reopened.locator('.msg-note')).toHaveText('当前执行已停止');
    await expect(reopened).not.toContainText('已停止本次执行');
    const detail = await call<{ messages: { content: string }[] }>('get_session_detail', { sessionId: id });
    expect(detail.data.messages.at(-1)!.content).toBe('这是一半的回答\n\n[已停止本次执行，后续步骤已取消]');
  });

  test('a tool card names its command, and a call waiting for approval says so', async ({ page }) => {
    await call('update_global_config', { req: { approval_mode: 'manual', auto_allow_all_commands: false } });
    await openApp(page, server, `/?new_task=${randomUUID()}`);
    await script([{ tool_calls: [{ id: 'w1', name: 'run_command', arguments: JSON.stringify({ command: 'ls -la\n  /tmp' }) }] }, { text: '看完了' }]);
    await type(page, '列一下');
    const card = page.locator('.tool-card[data-call="w1"]');
    await expect(card).toHaveAttribute('data-status', 'waiting');
    await expect(card.locator('.tool-head')).toContainText('run_command');
    await expect(card.locator('.tool-subject')).toHaveText('· ls -la /tmp');
    await expect(assistant(page).last().locator('.msg-stage')).toHaveText(/等待你的确认/);
    await sized(page, 'tool-waiting');
    await card.locator('[data-approve="once"]').click();
    await expect(assistant(page).last()).toHaveAttribute('data-stage', 'done');
    await call('update_global_config', { req: { approval_mode: 'auto_read', auto_allow_all_commands: true } });
  });

  test('the delete confirmation opens by its row, holds focus, and Escape cancels it', async ({ page }) => {
    await openApp(page, server);
    const row = page.locator('.session-row').first();
    await row.locator('.session-more').click();
    await page.getByRole('menuitem', { name: '删除' }).click();
    const box = row.locator('.rail-confirm');
    await expect(box).toBeVisible();
    await expect(box.getByRole('button', { name: '取消' })).toBeFocused();
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab');
      expect(await box.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    }
    await page.keyboard.press('Shift+Tab');
    expect(await box.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    await shotBothThemes(page, 'flow-delete-by-row-1280');
    await page.keyboard.press('Escape');
    await expect(box).toHaveCount(0);
    await expect(row).toBeVisible();
  });

  test('a folder added in the file-access section can then be read by a turn', async ({ page }) => {
    const outside = join(server.home, 'granted-folder');
    mkdirSync(outside, { recursive: true });
    writeFileSync(join(outside, 'note.txt'), '只在授权目录里的内容');
    await openApp(page, server, '/settings?tab=file-access');
    const card = page.locator('[data-card="default-roots"]');
    await expect(card).toContainText('还没有默认授权目录');
    await card.locator('[data-add-path="default"]').fill(outside);
    await card.locator('[data-add="default"]').click();
    await expect(card.locator(`[data-root="${outside}"]`)).toBeVisible();
    await expect(page.locator('[data-allowed-roots]')).toContainText(outside);
    await sized(page, 'file-access');
    // A path that is not a folder is refused with its reason, and nothing is added.
    await card.locator('[data-add-path="default"]').fill(join(outside, 'note.txt'));
    await card.locator('[data-add="default"]').click();
    await expect(page.locator('.field-error')).toContainText('添加默认授权目录失败');
    await expect(card.locator('[data-root]')).toHaveCount(1);

    await go(page, `/?new_task=${randomUUID()}`);
    await script([
      { tool_calls: [{ id: 'r1', name: 'read_file', arguments: JSON.stringify({ path: join(outside, 'note.txt') }) }] },
      { text: '读到了' },
    ]);
    await type(page, '读一下那个文件');
    const tool = page.locator('.tool-card[data-call="r1"]');
    await expect(tool).toHaveAttribute('data-status', 'done');
    await expect(assistant(page).last()).toContainText('读到了');
    const toolMessage = sentTo().at(-1)!.messages.find((m) => m.role === 'tool');
    expect(JSON.stringify(toolMessage?.content)).toContain('只在授权目录里的内容');
  });

  test('sixty turns at once each deliver every event of their tool calls, and streams closed around them are let go', async ({ page }) => {
    await call('update_global_config', { req: { approval_mode: 'auto_all', auto_allow_all_commands: true } });
    // Each turn has a script of its own, so the sixty do not share one reply list.
    // One turn first, so what the program starts on its first contained command (the sandboxes'
    // proxy and its sockets) is there when the idle count is taken; then the sixty.
    const n = 60;
    for (let i = 0; i <= n; i++) {
      await script([{ tool_calls: [{ id: `c${i}`, name: 'run_command', arguments: JSON.stringify({ command: `echo turn-${i}` }) }] }, { text: `完成 ${i}` }], `load${i}`);
      const added = await call('add_provider_cmd', {
        req: { name: `Load${i}`, api_key: 'sk-load', protocol: 'openai', base_url: `http://127.0.0.1:${provider.port}/s/load${i}/openai`, models: ['m-1'] },
      });
      expect(added.ok, JSON.stringify(added)).toBe(true);
    }
    await openApp(page, server);
    const runTurns = (from: number, count: number) => page.evaluate(async ([from, count]) => {
      const z = window.__zelvik!;
      const names = ['chat-stream-tool-call', 'chat-stream-tool-result', 'chat-stream-done'];
      const turns = Array.from({ length: count }, async (_, k) => {
        const i = from + k;
        const requestId = `chat-${Date.now()}-${(0x10000000 + i).toString(16)}`;
        const seen: string[] = [];
        let done: () => void = () => undefined;
        const ended = new Promise<void>((r) => (done = r));
        const unlistens = await Promise.all(
          names.map((name) =>
            z.listen(name, (p: { request_id?: string }) => {
              if (p.request_id !== requestId) return;
              seen.push(name);
              if (name === 'chat-stream-done') done();
            }),
          ),
        );
        const reply = (await z.invokeEnvelope('chat_assistant_stream', {
          req: {
            content: `第 ${i} 个`,
            mode: 'agent',
            attachments: [],
            session_id: crypto.randomUUID(),
            request_id: requestId,
            history: [],
            character_id: 'zelvik',
            model_binding: { provider_id: `load${i}`, protocol: 'openai', model_id: 'm-1' },
          },
        })) as { ok: boolean; error: string | null };
        // As the chat screen does: the listeners stay until the turn's last event came.
        await Promise.race([ended, new Promise((r) => setTimeout(r, 10_000))]);
        unlistens.forEach((u) => u());
        return { ok: reply.ok, error: reply.error, seen };
      });
      return Promise.all(turns);
    }, [from, count] as const);
    const first = await runTurns(0, 1);
    expect(first[0]!.ok, first[0]!.error ?? '').toBe(true);
    const idle = openDescriptors(server.pid);
    // Streams opened and dropped by "pages" around the turns: each one is let go by the server.
    const churn = closeStreams(500);
    const results = await runTurns(1, n);
    await churn;
    for (const [k, r] of results.entries()) {
      const i = k + 1;
      expect(r.ok, `turn ${i}: ${r.error}`).toBe(true);
      expect(r.seen, `turn ${i}`).toEqual(['chat-stream-tool-call', 'chat-stream-tool-result', 'chat-stream-done']);
    }
    // The page's own stream stays; the dropped ones hold no socket (no CLOSE-WAIT left behind).
    await expect.poll(() => openDescriptors(server.pid), { timeout: 20_000 }).toBeLessThanOrEqual(idle + 4);
    await call('update_global_config', { req: { approval_mode: 'auto_read', auto_allow_all_commands: true } });
  });

  test('a program killed while a turn waits keeps the question, shown as failed with its retry', async ({ page, pageErrors }) => {
    await openApp(page, server, `/?new_task=${randomUUID()}`);
    await script([{ hold: true }]);
    await type(page, '这个问题不能丢');
    await expect(assistant(page).last()).toHaveAttribute('data-stage', 'waiting');
    const id = sessionOf(page)!;
    await expect
      .poll(async () => JSON.stringify(((await call('get_session_detail', { sessionId: id })).data as { messages?: unknown[] } | null)?.messages ?? []))
      .toContain('这个问题不能丢');
    const home = server.home;
    keptHome = home;
    await server.kill();
    pageErrors.ignore(() => true);
    server = await startServer({ home });
    // The restarted program may run its memory upkeep on the same model first: every call gets this.
    await script([{ text: '这次答上了' }], 'flow', true);
    await openApp(page, server, `/?session=${id}&switch_token=${randomUUID()}`);
    await expect(page.locator('.msg-user .user-text')).toHaveText(['这个问题不能丢']);
    const failed = assistant(page).last();
    await expect(failed).toHaveAttribute('data-stage', 'error');
    await expect(failed).toContainText('没有得到回复');
    await failed.locator('[data-action="retry"]').click();
    await expect(assistant(page).last()).toContainText('这次答上了');
  });

  // The end tells the page once the answer and the session's files are written; their syncs come
  // after. A program killed the moment done arrives (no reply awaited) has lost nothing of it.
  test('a program killed the moment a turn is done keeps its answer and its finished session', async () => {
    await script([{ text: '这句答复不能丢' }], 'flow', true);
    const sessionId = randomUUID();
    const requestId = `kill-at-done-${randomUUID()}`;
    const stop = new AbortController();
    const events = await fetch(`${server.base}/events?token=${server.token}`, { signal: stop.signal });
    const reader = events.body!.getReader();
    const decoder = new TextDecoder();
    const sent = call('chat_assistant_stream', {
      req: { content: '记下这一句', mode: 'agent', attachments: [], session_id: sessionId, request_id: requestId, history: [] },
    }).catch(() => null);
    let frames = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) throw new Error('the event stream ended before the turn was done');
      frames += decoder.decode(value, { stream: true });
      if (frames.split('\n\n').some((f) => f.includes('event: chat-stream-done') && f.includes(requestId))) break;
    }
    await server.kill();
    stop.abort();
    await sent;
    const home = server.home;
    keptHome = home;
    server = await startServer({ home });
    const detail = await call<{ info: { state: string; message_count: number }; messages: { role: string; content: unknown }[] }>(
      'get_session_detail',
      { sessionId },
    );
    expect(detail.ok, detail.error ?? '').toBe(true);
    expect(detail.data.messages.map((m) => [m.role, m.content])).toEqual([
      ['user', '记下这一句'],
      ['assistant', '这句答复不能丢'],
    ]);
    expect(detail.data.info).toMatchObject({ state: 'Completed', message_count: 2 });
    const tasks = await call<{ id: string; status: string }[]>('list_tasks', {});
    expect(tasks.data.find((t) => t.id === sessionId)?.status).toBe('completed');
  });
});
