// Scheduled tasks against the real `zelvik --serve` and a fake model provider: a task made in
// the settings, one made by the /cron text command, and a run-now whose result reaches the page.
// The program's clock and the page's are pinned to a morning of the year's last day, so the next
// 9 o'clock the page shows is in the next year, on whatever day the flow runs.
import type { Page } from '@playwright/test';
import { randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { bindFakeProvider, scriptFakeProvider, type FakeProvider } from './fakes';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

let server: Server;
let fake: FakeProvider;
const DAY = { at: '2027-12-31T10:00:00+08:00', tz: 'Asia/Shanghai' };
const SCRIPT = 'e2e-sched';

async function script(replies: unknown[]) {
  expect(await scriptFakeProvider(fake, SCRIPT, replies, true)).toBe(204);
}

async function seen(): Promise<Array<{ body: unknown }>> {
  const r = await fetch(`http://127.0.0.1:${fake.port}/_script/${SCRIPT}`);
  return (await r.json()) as Array<{ body: unknown }>;
}

// The provider the runs use, set through the page's own commands (each test has it, also when a
// failed test made Playwright start the server again).
async function useFakeProvider(page: Page) {
  const providerId = await bindFakeProvider(page, fake, SCRIPT);
  expect(providerId).toBeTruthy();
  await script([
    {
      json: {
        id: 'msg_1',
        type: 'message',
        role: 'assistant',
        model: 'm-1',
        content: [{ type: 'text', text: '本周进展：一切顺利' }],
        stop_reason: 'end_turn',
        usage: { input_tokens: 9, output_tokens: 5 },
      },
    },
  ]);
}

test.use({ day: DAY, firstRunDone: false });
test.beforeAll(({ server: s, provider }) => {
  server = s;
  fake = provider;
});

test.describe('scheduled tasks', () => {
  test('create in the settings and by text command, run one now and see its result', async ({ page }) => {
    await openApp(page, server, '/settings?tab=cron');
    await useFakeProvider(page);

    const card = page.locator('#scheduled-tasks');
    await expect(card).toContainText('还没有定时任务');

    // From the settings: a daily preset, a message, no title (the message gives it).
    await card.getByRole('button', { name: '新建任务' }).click();
    const editor = card.locator('[data-task-editor="new"]');
    await expect(editor.locator('[data-cron-preview]')).toHaveText('0 9 * * 1-5');
    await editor.getByRole('button', { name: /每天 9 点/ }).click();
    await expect(editor.locator('[data-cron-preview]')).toHaveText('0 9 * * *');
    // The one field that is empty is named, and only it.
    await editor.getByRole('button', { name: '保存' }).click();
    await expect(editor.getByRole('alert')).toHaveText('任务消息不能为空');
    await editor.locator('textarea[name="task_prompt"]').fill('总结本周进展');
    await editor.locator('select[name="task_kind"]').selectOption('custom');
    await editor.locator('input[name="task_cron"]').fill('');
    await editor.getByRole('button', { name: '保存' }).click();
    await expect(editor.getByRole('alert')).toHaveText('Cron 不能为空');
    // A custom expression the core refuses shows the core's text where the user acted.
    await editor.locator('input[name="task_cron"]').fill('0 9 * * 8');
    await expect(editor.locator('[data-cron-words]')).toHaveText('自定义规则 · 规则无法解析，不会执行');
    await editor.getByRole('button', { name: '保存' }).click();
    await expect(editor).toContainText("Cron 表达式无效: Days of Week must be less than 8. ('8' specified.)");
    await shotBothThemes(page, 'scheduled-task-editor', editor);
    await editor.locator('input[name="task_cron"]').fill('0 9 * * *');
    await editor.getByRole('button', { name: '保存' }).click();
    await expect(editor).toHaveCount(0);
    const weekly = card.locator('li[data-task-id]').filter({ hasText: '总结本周进展' });
    await expect(weekly).toContainText('0 9 * * *');
    await expect(weekly.locator('[data-task-status]')).toHaveText('未执行');
    // The rule in words, and the next 9 o'clock in the page's format: past 10 o'clock on
    // 31 December, the first morning of the next year.
    await expect(weekly.locator('[data-task-rule]')).toContainText('每天 09:00');
    await expect(weekly.locator('[data-task-next]')).toHaveText('下次执行：2028/01/01 09:00:00');

    // The chat screen's /cron shortcut makes a task and sends nothing to the model (past the
    // first-run dialogs, which have their own test).
    await page.addInitScript(() => {
      for (const k of ['welcomeShown', 'riskConfirmed', 'greeted']) localStorage.setItem(`zelvik.chat.${k}`, '1');
    });
    await openApp(page, server, `/?new_task=${randomUUID()}`);
    const box = page.locator('.composer-input');
    await box.fill('/cron 0 9 * * 1 | 写周报');
    await box.press('Enter');
    await expect(page.locator('.msg-assistant').last()).toContainText('定时任务已创建。');
    expect(await seen()).toHaveLength(0);
    await openApp(page, server, '/settings?tab=cron');
    const shortcut = card.locator('li[data-task-id]').filter({ hasText: '写周报' });
    await expect(shortcut).toContainText('0 9 * * 1');
    await expect(shortcut.locator('[data-task-rule]')).toContainText('每周一 09:00');
    await expect(card.locator('li[data-task-id]')).toHaveCount(2);

    // Run now: the fake model answers, the result and the status reach the page.
    await weekly.getByRole('button', { name: '立即执行' }).click();
    // A whole chat turn: give a loaded machine time.
    await expect(weekly.locator('[data-task-result="success"]')).toContainText('结果已写入会话', { timeout: 30_000 });
    await expect(weekly.locator('[data-task-status]')).toHaveText('成功');
    const requests = await seen();
    expect(requests).toHaveLength(1);
    expect(JSON.stringify(requests[0]!.body)).toContain('总结本周进展');
    const stored = readFileSync(join(server.home, '.zelvik', 'settings', 'scheduled_tasks.toml'), 'utf8');
    expect(stored).toContain('last_run_status = "success"');
    // The last run's time in the page's own language (no "AM"/"PM" in the Chinese page), and
    // the result's session as a link.
    await expect(weekly.locator('.task-last')).toHaveText(/^上次执行.*\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2}/);
    await expect(weekly.locator('.task-last')).not.toContainText(/AM|PM/);
    const result = weekly.locator('[data-result-session]');
    await expect(result).toHaveAttribute('href', /^\/\?session=/);

    // Disable the shortcut's task, then delete it.
    // The switch follows the stored task, so it turns off once the core has answered.
    await shortcut.getByRole('checkbox', { name: '启用' }).click();
    await expect(shortcut.getByRole('checkbox', { name: '启用' })).not.toBeChecked();
    await expect(shortcut).toHaveClass(/task-off/);
    await expect(shortcut.locator('[data-task-next]')).toHaveText('已停用，不会执行');
    await shotBothThemes(page, 'scheduled-tasks', card);
    page.once('dialog', (d) => void d.accept());
    await shortcut.getByRole('button', { name: '删除' }).click();
    await expect(shortcut).toHaveCount(0);
    await expect(card.locator('li[data-task-id]')).toHaveCount(1);
  });

  // The cron thread of `--serve` itself: a task due since long ago runs at the next pass (every
  // 15 s), once, and the page shows its outcome. Its pass is a timed wait of the program's, which
  // libfaketime holds up: scripts/test-dates leaves it out.
  test('the cron thread runs a due task on its own', { tag: '@program-timers' }, async ({ page }) => {
    await openApp(page, server, '/settings?tab=cron');
    await useFakeProvider(page);
    const path = join(server.home, '.zelvik', 'settings', 'scheduled_tasks.toml');
    writeFileSync(
      path,
      [
        '[[tasks]]',
        'id = "due-task"',
        'title = "每分钟问候"',
        'cron = "* * * * *"',
        'prompt = "说一句问候"',
        'mode = "chat"',
        'enabled = true',
        'created_at = "2025-01-01T00:00:00+00:00"',
        'updated_at = "2025-01-01T00:00:00+00:00"',
        '',
      ].join('\n'),
    );
    await expect.poll(() => readFileSync(path, 'utf8'), { timeout: 40_000 }).toContain('last_run_status = "success"');
    const requests = await seen();
    expect(JSON.stringify(requests.at(-1)!.body)).toContain('说一句问候');
    await openApp(page, server, '/settings?tab=cron');
    const row = page.locator('li[data-task-id="due-task"]');
    await expect(row.locator('[data-task-status]')).toHaveText('成功', { timeout: 15_000 });
    await expect(row).toContainText('上次执行');
  });
});
