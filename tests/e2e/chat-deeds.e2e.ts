// The chat's turns checked against what the program kept: the user's words as typed (with the
// line that says who the turn went to), a retried answer that shows what was saved, deletes that
// delete while a turn runs, forks of a question ready to send again, new tasks listed at once, a
// chat that follows the user, and approvals with a clock. Each deed is read back from the session's
// files or through a second command, not only from the page.
import type { Page } from '@playwright/test';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invokeOn, scriptFakeProvider, type FakeProvider } from './fakes';
import { openNewTask, send } from './chatSteps';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

let server: Server;
let provider: FakeProvider;
const SCRIPT = 'deeds';

const call = <T = unknown>(cmd: string, args: Record<string, unknown> = {}) => invokeOn<T>(server, cmd, args);
const sessionDir = (id: string) => join(server.home, '.zelvik/work/sessions', id);
const logLines = (id: string): { role: string; content: string; rejectedReason?: string; [k: string]: unknown }[] => {
  const file = join(sessionDir(id), 'messages.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l));
};
const stateOf = (id: string) => JSON.parse(readFileSync(join(sessionDir(id), 'state.json'), 'utf8')) as { title?: string };
const modelRequests = () => provider.requests.filter((r) => r.path.startsWith(`/s/${SCRIPT}/`));

async function script(replies: unknown[]) {
  expect(await scriptFakeProvider(provider, SCRIPT, replies)).toBe(204);
}

test.use({ providerOptions: { delayMs: 2, general: SCRIPT } });
test.beforeAll(({ server: s, provider: p }) => {
  server = s;
  provider = p;
});

const newTask = (page: Page) => openNewTask(page, server);
const type = send;

const assistant = (page: Page) => page.locator('.msg-assistant');
const row = (page: Page, id: string) => page.locator(`.session-row[data-session="${id}"]`);

async function deleteFromRail(page: Page, id: string) {
  await row(page, id).locator('.session-more').click();
  await row(page, id).getByRole('menuitem', { name: '删除' }).click();
  await page.locator('[data-confirm="delete"]').click();
}

test.describe('the chat’s deeds', () => {
  test.describe.configure({ mode: 'serial' });

  test('a message handed to an assistant is kept and shown as typed, and the answer says who took it', async ({ page }) => {
    const typed = '对比一下方案A和方案B的优缺点';
    await script([{ text: '好的，我来对比。' }]);
    const id = await newTask(page);
    await type(page, typed);
    const answer = assistant(page).last();
    await expect(answer).toHaveAttribute('data-stage', 'done');
    await expect(answer.locator('.msg-handed')).toHaveText('🐾 已交给 猫头鹰分析师');
    await expect(page.locator('.msg-user .user-text')).toHaveText(typed);
    // The model got the dispatch block; the session kept the typed text, and its title is it.
    const sent = JSON.parse(modelRequests().at(-1)!.body);
    expect(sent.messages.at(-1).content).toContain('[智能助手调度任务]');
    const lines = logLines(id);
    expect(lines.map((l) => [l.role, l.content])).toEqual([
      ['user', typed],
      ['assistant', '好的，我来对比。'],
    ]);
    expect(stateOf(id).title).toBe(typed);
    await expect(row(page, id).locator('.session-title')).toHaveText(typed);
    // The export, and the page opened again, hold the same.
    const exported = await call<{ path: string }>('export_session_zvknb', { req: { session_id: id } });
    expect(exported.ok, JSON.stringify(exported)).toBe(true);
    const notebook = readFileSync(exported.data.path, 'utf8');
    expect(notebook).toContain(typed);
    expect(notebook).not.toContain('智能助手调度任务');
    await openApp(page, server, `/?session=${id}`);
    await expect(page.locator('.msg-user .user-text')).toHaveText(typed);
    await expect(assistant(page).last().locator('.msg-handed')).toHaveText('🐾 已交给 猫头鹰分析师');
    await shotBothThemes(page, 'deeds-handed-to');
  });

  test('a stream that fails after its first piece and succeeds on retry shows the saved answer', async ({ page }) => {
    const piece = (text: string) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { role: 'assistant', content: text } }] })}\n\n`;
    const broken = piece('partial ') + piece('synth answer') + `data: ${JSON.stringify({ error: { message: 'overloaded, try again', type: 'server_error' } })}\n\n`;
    await script([{ raw: broken }, { text: 'synth answer', pieces: 4 }]);
    const id = await newTask(page);
    await type(page, '讲个故事');
    const answer = assistant(page).last();
    await expect(answer).toHaveAttribute('data-stage', 'done', { timeout: 60_000 });
    await expect(answer.locator('.md')).toHaveText('synth answer');
    await expect(answer).not.toContainText('partial');
    expect(modelRequests().length).toBeGreaterThanOrEqual(2);
    expect(logLines(id).at(-1)).toMatchObject({ role: 'assistant', content: 'synth answer' });
  });

  test('deleting a session while its turn runs deletes it: in its first turn, in a later one, and twice', async ({ page }) => {
    // In its first turn: the new task is in the rail, running, as soon as its message went.
    await script([{ hold: true, text: '一半的回答' }]);
    const first = await newTask(page);
    await type(page, '讲个长故事');
    await expect(row(page, first).locator('.session-live')).toHaveCount(1);
    await expect(row(page, first).locator('.session-title')).toHaveText('讲个长故事');
    await expect(assistant(page).last()).toContainText('一半的回答');
    await shotBothThemes(page, 'deeds-first-turn-listed');
    await deleteFromRail(page, first);
    await expect(row(page, first)).toHaveCount(0);
    await expect(page).toHaveURL(/new_task=/);
    // The delete waited for the turn's end: the folder is gone and stays gone.
    await expect.poll(() => existsSync(sessionDir(first))).toBe(false);
    // Opened again: the rail has read the list once the role's own session (made by this visit) is in it.
    await openApp(page, server, '/');
    await expect(row(page, 'default_zelvik')).toBeVisible();
    await expect(row(page, first)).toHaveCount(0);
    const listed = await call<{ id: string }[]>('list_sessions', { limit: 500 });
    expect(listed.data.map((s) => s.id)).not.toContain(first);
    expect(existsSync(sessionDir(first))).toBe(false);

    // In a later turn of a session with an answered question.
    await script([{ text: '第一轮的回答' }, { hold: true, text: '第二轮写到一半' }]);
    const later = await newTask(page);
    await type(page, '第一个问题');
    await expect(assistant(page).last()).toHaveAttribute('data-stage', 'done');
    await type(page, '第二个问题');
    await expect(assistant(page).last()).toContainText('第二轮写到一半');
    await deleteFromRail(page, later);
    await expect(row(page, later)).toHaveCount(0);
    await expect.poll(() => existsSync(sessionDir(later))).toBe(false);
    expect((await call('get_session_detail', { sessionId: later })).error).toBe(`会话未找到: ${later}`);

    // From another window while the turn runs in this one: the core cancels the turn and waits for
    // its end before the folder goes, so the turn's end does not bring the session back.
    await script([{ hold: true, text: '别处删除时写到一半' }]);
    const elsewhere = await newTask(page);
    await type(page, '在别处被删');
    await expect(assistant(page).last()).toContainText('别处删除时写到一半');
    await expect.poll(() => logLines(elsewhere).length).toBe(1);
    expect((await call('delete_session_cmd', { sessionId: elsewhere })).ok).toBe(true);
    expect(existsSync(sessionDir(elsewhere))).toBe(false);
    // The page's turn ends (cancelled by the core), the page lets the session go, and it stays gone.
    await expect(page).toHaveURL(/new_task=/);
    await expect(page.locator('[data-action="stop"]')).toHaveCount(0);
    await expect(row(page, elsewhere)).toHaveCount(0);
    expect(existsSync(sessionDir(elsewhere))).toBe(false);
    expect((await call<{ id: string }[]>('list_sessions', { limit: 500 })).data.map((s) => s.id)).not.toContain(elsewhere);

    // Twice: gone already (another window deleted it), the page's delete still says nothing went wrong.
    await script([{ text: '在这' }]);
    const twice = await newTask(page);
    await type(page, '删两次');
    await expect(assistant(page).last()).toHaveAttribute('data-stage', 'done');
    await expect(row(page, twice)).toBeVisible();
    expect((await call('delete_session_cmd', { sessionId: twice })).ok).toBe(true);
    await deleteFromRail(page, twice);
    await expect(row(page, twice)).toHaveCount(0);
    await expect(page.locator('.rail-note')).toHaveCount(0);
    expect((await call('delete_session_cmd', { sessionId: twice })).error).toBe(`删除会话失败: 会话不存在: ${twice}`);
  });

  test('a fork of a question opens with it ready to send again and no failure', async ({ page }) => {
    await script([{ text: '回答一' }, { text: '回答二' }, { text: '分支里的新回答' }]);
    const id = await newTask(page);
    await type(page, '问题一');
    await expect(assistant(page).last()).toContainText('回答一');
    await type(page, '问题二');
    await expect(assistant(page).last()).toContainText('回答二');
    const second = page.locator('.msg-user').nth(1);
    await second.hover();
    await second.locator('[data-msg-action="fork"]').click();
    await expect(page).not.toHaveURL(new RegExp(`session=${id}`));
    const fork = new URL(page.url()).searchParams.get('session')!;
    await expect(page.locator('.composer-input')).toHaveValue('问题二');
    await expect(page.locator('.msg')).toHaveCount(2);
    await expect(page.locator('.msg-error')).toHaveCount(0);
    await expect(page.getByText('这条消息没有得到回复')).toHaveCount(0);
    await shotBothThemes(page, 'deeds-fork-question');
    // The fork kept the log before the question; sent again, the question and its answer follow.
    expect(logLines(fork).map((l) => l.content)).toEqual(['问题一', '回答一']);
    await page.locator('.composer-input').press('Enter');
    await expect(assistant(page).last()).toContainText('分支里的新回答');
    // The answer shows as it streams; its line is in the log once the turn has ended.
    await expect.poll(() => logLines(fork).map((l) => l.content)).toEqual(['问题一', '回答一', '问题二', '分支里的新回答']);
    expect(logLines(id)).toHaveLength(4);

    // The first question of a session: nothing comes before it, so a new task holds it.
    await openApp(page, server, `/?session=${id}`);
    const firstQuestion = page.locator('.msg-user').first();
    await firstQuestion.hover();
    await firstQuestion.locator('[data-msg-action="fork"]').click();
    await expect(page).toHaveURL(/new_task=/);
    await expect(page.locator('.composer-input')).toHaveValue('问题一');
    await expect(page.locator('.msg')).toHaveCount(0);
  });

  test('the chat follows: a sent message in view, scrolled up new text waits behind 回到最新, back from the settings at the end', async ({ page }) => {
    const id = `follow-${randomUUID()}`;
    const dir = sessionDir(id);
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    // Short enough that the turn's history needs no summary first (which would take the script's answer).
    const long = '很长的一段回答。'.repeat(60);
    const lines: string[] = [];
    for (let i = 0; i < 15; i++) {
      lines.push(JSON.stringify({ role: 'user', content: `问题 ${i}`, timestamp: `2026-01-01T00:00:${String(i).padStart(2, '0')}+00:00` }));
      lines.push(JSON.stringify({ role: 'assistant', content: `${long} ${i}`, timestamp: `2026-01-01T00:00:${String(i).padStart(2, '0')}+00:00` }));
    }
    writeFileSync(join(dir, 'messages.jsonl'), lines.join('\n') + '\n');
    writeFileSync(join(dir, 'state.json'), JSON.stringify({ id, state: 'Completed', title: '长会话', message_count: 30, updated_at: '2026-01-01T00:01:00+00:00' }));
    const scroller = page.locator('[data-testid="messages"]');
    const atEnd = () => scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 80);
    // The first row whose top is in view, and where it stands. The view stays when that row keeps
    // its place: the list measures rows as they come into view and moves scrollTop so that what is
    // shown does not move, so scrollTop itself may change meanwhile.
    const firstRowInView = () =>
      scroller.evaluate((el) => {
        const top = el.getBoundingClientRect().top;
        for (const row of el.querySelectorAll<HTMLElement>('.message-row')) {
          const at = row.getBoundingClientRect().top - top;
          if (at >= -1) return { index: row.dataset.index!, at };
        }
        return null;
      });
    const placeOfRow = (index: string) =>
      scroller.evaluate((el, i) => {
        const row = el.querySelector(`.message-row[data-index="${i}"]`);
        return row ? row.getBoundingClientRect().top - el.getBoundingClientRect().top : null;
      }, index);

    await openApp(page, server, `/?session=${id}`);
    await expect(page.locator('.msg-assistant').last()).toContainText(`${long} 14`);
    await expect.poll(atEnd).toBe(true);

    // Sent from far up: the new message comes into view.
    await scroller.evaluate((el) => (el.scrollTop = 0));
    await expect.poll(atEnd).toBe(false);
    await script([{ gate: 'follow', text: '先写一部分。', rest: '再写完剩下的。'.repeat(30), pieces: 100 }]);
    await type(page, '再来一个问题');
    // The sent message itself, by its text: the last user row rendered may be another one.
    const sent = page.locator('.msg-user').filter({ has: page.locator('.user-text', { hasText: /^再来一个问题$/ }) });
    await expect(sent).toHaveCount(1);
    await expect(sent).toBeInViewport();
    await expect(assistant(page).last()).toContainText('先写一部分。');
    await expect.poll(atEnd).toBe(true);

    // Scrolled up while the answer grows: the view stays, the control shows, and leads to the end.
    await scroller.evaluate((el) => (el.scrollTop = el.scrollTop - 1500));
    const shown = await firstRowInView();
    expect(shown).not.toBeNull();
    await fetch(`http://127.0.0.1:${provider.port}/_open/follow`, { method: 'POST' });
    await expect(assistant(page).last()).toHaveAttribute('data-stage', 'done');
    const control = page.locator('[data-action="to-latest"]');
    await expect(control).toHaveText('↓ 回到最新');
    const place = await placeOfRow(shown!.index);
    expect(place).not.toBeNull();
    expect(Math.abs(place! - shown!.at)).toBeLessThan(40);
    await shotBothThemes(page, 'deeds-to-latest');
    await control.click();
    await expect.poll(atEnd).toBe(true);
    await expect(control).toHaveCount(0);

    // Away to the settings and back: the end, and the composer has the focus.
    await scroller.evaluate((el) => (el.scrollTop = 0));
    await page.locator('.rail-settings').click();
    await expect(page.locator('[data-view="settings"]')).toBeVisible();
    await page.locator('.settings-back').click();
    await expect.poll(atEnd).toBe(true);
    await expect(page.locator('.composer-input')).toBeFocused();
    expect(logLines(id).slice(-2).map((l) => l.role)).toEqual(['user', 'assistant']);
    expect(logLines(id).at(-2)!.content).toBe('再来一个问题');
  });

  test('the head names the folder the first turn’s commands run in: being made until the turn is heard from, then the session’s, as pwd prints it', async ({ page }) => {
    // Both answers held at a gate: the first before anything of the turn is streamed, the second
    // after the command ran, so that the turn is still the task's first while the head is read.
    await script([
      { gate: 'pwd_setup', tool_calls: [{ id: 'pwd1', name: 'run_command', arguments: JSON.stringify({ command: 'pwd' }) }] },
      { gate: 'pwd_after', rest: '就在这个文件夹里' },
    ]);
    const open = (gate: string) => fetch(`http://127.0.0.1:${provider.port}/_open/${gate}`, { method: 'POST' });
    const id = await newTask(page);
    const folder = page.locator('.chat-head .workdir-btn');
    const making = page.locator('.chat-head [data-workdir="making"]');
    // No session yet: the shared working folder, as asked without an id.
    const shared = await call<string>('get_working_directory');
    expect(shared.ok, JSON.stringify(shared)).toBe(true);
    await expect(folder).toHaveAttribute('title', shared.data);
    await type(page, '我们现在在哪个文件夹？');
    // The turn runs and nothing of it has come yet: the head says the session's folder is being made.
    await expect(making).toHaveText('📁 正在创建会话文件夹…');
    await expect(folder).toHaveCount(0);
    await shotBothThemes(page, 'deeds-workdir-making');
    await open('pwd_setup');
    const card = page.locator('.tool-card[data-call="pwd1"]');
    await expect(card).toHaveAttribute('data-status', 'waiting');
    // While the approval waits the head already names the session's own folder…
    const own = await call<string>('get_working_directory', { sessionId: id });
    expect(own.ok, JSON.stringify(own)).toBe(true);
    expect(own.data).not.toBe(shared.data);
    await expect(folder).toHaveAttribute('title', own.data);
    await expect(making).toHaveCount(0);
    await card.locator('[data-approve="once"]').click();
    await expect(card).toHaveAttribute('data-status', 'done');
    const head = card.locator('.tool-head');
    if ((await head.getAttribute('aria-expanded')) !== 'true') await head.click();
    await expect(card.locator('.tool-output')).toContainText(own.data);
    // …which is where the command ran: the line pwd printed is the head's folder, the turn still on.
    const printed = /^\/.*$/m.exec((await card.locator('.tool-output').textContent()) ?? '')?.[0]?.trim();
    await expect(assistant(page).last()).not.toHaveAttribute('data-stage', 'done');
    expect(new URL(page.url()).searchParams.get('new_task')).toBe(id);
    await expect(folder).toHaveAttribute('title', printed!);
    await open('pwd_after');
    await expect(assistant(page).last()).toHaveAttribute('data-stage', 'done');
    await expect(folder).toHaveAttribute('title', printed!);
  });

  test('an approval shows the time it still waits, has the focus, and Escape refuses it', async ({ page }) => {
    expect((await call('update_global_config', { req: { approval_timeout_secs: 45 } })).ok).toBe(true);
    await script([
      { tool_calls: [{ id: 'k1', name: 'run_command', arguments: JSON.stringify({ command: 'echo clock' }) }] },
      { text: '好的，不运行了' },
    ]);
    const id = await newTask(page);
    await type(page, '运行一条命令');
    const card = page.locator('.tool-card[data-call="k1"]');
    await expect(card).toHaveAttribute('data-status', 'waiting');
    const clock = card.locator('.approval-clock');
    await expect(clock).toHaveText(/^剩余 \d+ 秒$/);
    const left = Number(await clock.getAttribute('data-seconds-left'));
    expect(left).toBeGreaterThan(30);
    expect(left).toBeLessThanOrEqual(45);
    await expect(card.locator('[data-approve="once"]')).toBeFocused();
    await expect.poll(async () => Number(await clock.getAttribute('data-seconds-left'))).toBeLessThan(left);
    await shotBothThemes(page, 'deeds-approval-clock');
    await page.keyboard.press('Escape');
    await expect(card).toHaveAttribute('data-status', 'rejected');
    await expect(assistant(page).last()).toContainText('好的，不运行了');
    // The core took the refusal: the model was told, and the stored card says so.
    const tool = JSON.parse(modelRequests().at(-1)!.body).messages.find((m: { role: string }) => m.role === 'tool');
    expect(tool.content).toContain('用户拒绝了此工具调用');
    expect(JSON.stringify(logLines(id).at(-1)!.segments)).toContain('"rejectedReason":"user_rejected"');
  });
});
