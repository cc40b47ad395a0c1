// The keyboard is never dropped: words typed at 80 ms a key the moment an approval is answered, a
// dialog or menu closes or the view changes land in the message box, every key of them, and are
// the question the model then gets. The answer given (or the cancel) is read back from what the
// program kept.
import type { Page } from '@playwright/test';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invokeOn, scriptFakeProvider, type FakeProvider } from './fakes';
import { openNewTask, send } from './chatSteps';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

let server: Server;
let provider: FakeProvider;
const SCRIPT = 'keys';
// Enough older sessions for the rail to end with 更多会话.
const OLDER = 30;

type Line = { role: string; content: string; segments?: unknown[] };
const sessionDir = (id: string, home = server.home) => join(home, '.zelvik/work/sessions', id);
const logLines = (id: string): Line[] => {
  const file = join(sessionDir(id), 'messages.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l));
};
const modelRequests = () => provider.requests.filter((r) => r.path.startsWith(`/s/${SCRIPT}/`));
const lastQuestion = (): string => {
  const messages = JSON.parse(modelRequests().at(-1)!.body).messages as { role: string; content: unknown }[];
  return String(messages.filter((m) => m.role === 'user').at(-1)!.content);
};

async function script(replies: unknown[]) {
  expect(await scriptFakeProvider(provider, SCRIPT, replies, true)).toBe(204);
}

function seedOlder(home: string) {
  for (let i = 0; i < OLDER; i++) {
    const id = `older-${String(i).padStart(2, '0')}`;
    const at = new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString().replace('.000Z', '+00:00');
    mkdirSync(sessionDir(id, home), { recursive: true, mode: 0o700 });
    writeFileSync(join(sessionDir(id, home), 'state.json'), JSON.stringify({ id, state: 'Completed', title: `旧会话 ${i}`, updated_at: at, message_count: 2 }));
    writeFileSync(
      join(sessionDir(id, home), 'messages.jsonl'),
      `${JSON.stringify({ role: 'user', content: `旧问题 ${i}`, timestamp: at })}\n${JSON.stringify({ role: 'assistant', content: `旧回答 ${i}`, timestamp: at })}\n`,
    );
  }
}

test.use({ serverOptions: { seed: seedOlder }, providerOptions: { delayMs: 2, general: SCRIPT } });
test.beforeAll(({ server: s, provider: p }) => {
  server = s;
  provider = p;
});

const box = (page: Page) => page.locator('.composer-input');
const row = (page: Page, id: string) => page.locator(`.rail .session-row[data-session="${id}"]`);
const lastAnswer = (page: Page) => page.locator('.msg-assistant').last();

// Types at a person's quick pace, starting at once, wherever the focus happens to be.
const typeNow = (page: Page, words: string) => page.keyboard.type(words, { delay: 80 });

// The words are in the box, all of them; sent, they are the model's question and the log's.
async function sendsWhatWasTyped(page: Page, id: string, words: string) {
  await expect(box(page)).toHaveValue(words);
  await expect(box(page)).toBeFocused();
  const before = modelRequests().length;
  await page.keyboard.press('Enter');
  await expect.poll(() => logLines(id).at(-1)?.role === 'assistant' && logLines(id).at(-2)?.content).toBe(words);
  await expect(lastAnswer(page)).toHaveAttribute('data-stage', 'done');
  expect(modelRequests().length).toBeGreaterThan(before);
  expect(lastQuestion()).toBe(words);
}

test.describe('keys typed right after', () => {
  test.describe.configure({ mode: 'serial' });

  for (const { how, answer, status, told, words } of [
    { how: 'allowed with Enter', answer: (page: Page) => page.keyboard.press('Enter'), status: 'done', told: 'keys\n', words: 'then list the files in it' },
    {
      how: 'refused by a click',
      answer: (page: Page) => page.locator('.tool-card[data-call="key1"] [data-reject]').click(),
      status: 'rejected',
      told: '用户拒绝了此工具调用',
      words: 'never mind, explain it instead',
    },
  ]) {
    test(`an approval ${how} reach the message box and are what is sent next`, async ({ page }) => {
      await script([
        { tool_calls: [{ id: 'key1', name: 'run_command', arguments: JSON.stringify({ command: 'echo keys' }) }] },
        { text: '命令这一步做完了' },
      ]);
      const id = await openNewTask(page, server);
      await send(page, '运行一条命令');
      const card = page.locator('.tool-card[data-call="key1"]');
      await expect(card).toHaveAttribute('data-status', 'waiting');
      await expect(card.locator('[data-approve="once"]')).toBeFocused();
      await answer(page);
      await typeNow(page, words);
      await expect(card).toHaveAttribute('data-status', status);
      await expect(lastAnswer(page)).toContainText('命令这一步做完了');
      await expect(lastAnswer(page)).toHaveAttribute('data-stage', 'done');
      if (how === 'allowed with Enter') await shotBothThemes(page, 'keys-after-approval');
      // The core took the answer given: the model was told the command's output or the refusal,
      // and the stored card says the same.
      const toolMessage = JSON.parse(modelRequests().at(-1)!.body).messages.find((m: { role: string }) => m.role === 'tool');
      expect(toolMessage.content).toBe(told);
      const stored = JSON.stringify(logLines(id).at(-1)!.segments);
      if (status === 'rejected') expect(stored).toContain('"rejectedReason":"user_rejected"');
      else expect(stored).not.toContain('rejectedReason');
      await script([{ text: '好的' }]);
      await sendsWhatWasTyped(page, id, words);
    });
  }

  test('a dialog or menu closing, or a change of view, reach the message box and are what is sent next', async ({ page }) => {
    await script([{ text: '好的' }]);
    const id = await openNewTask(page, server);
    await send(page, '第一个问题');
    await expect(lastAnswer(page)).toHaveAttribute('data-stage', 'done');
    await expect(row(page, id)).toBeVisible();
    const more = page.locator('.more-sessions');
    const openMenu = async () => {
      await row(page, id).locator('.session-more').click();
      await expect(row(page, id).getByRole('menuitem', { name: '删除' })).toBeVisible();
    };
    const openDeleteQuestion = async () => {
      await openMenu();
      await row(page, id).getByRole('menuitem', { name: '删除' }).click();
      await expect(page.locator('.rail-confirm')).toBeVisible();
    };
    const openMore = async () => {
      await page.locator('[data-action="more-sessions"]').click();
      await expect(more).toBeVisible();
    };
    const cases: { what: string; close: () => Promise<unknown>; words: string }[] = [
      { what: 'delete question, Escape', close: async () => (await openDeleteQuestion(), page.keyboard.press('Escape')), words: 'kept after escape' },
      { what: 'delete question, 取消', close: async () => (await openDeleteQuestion(), page.locator('.rail-confirm').getByRole('button', { name: '取消' }).click()), words: 'kept after cancel' },
      { what: 'row menu, Escape', close: async () => (await openMenu(), page.keyboard.press('Escape')), words: 'typed after the menu' },
      { what: '更多会话, Escape', close: async () => (await openMore(), page.keyboard.press('Escape')), words: 'typed after more sessions' },
      { what: '更多会话, 关闭', close: async () => (await openMore(), more.getByRole('button', { name: '关闭' }).click()), words: 'closed by its button' },
      {
        what: 'settings, then back to the chat',
        close: async () => {
          await page.locator('.rail-settings').click();
          await expect(page.locator('[data-view="settings"]')).toBeVisible();
          await page.locator('.settings-back').click();
          await expect(page.locator('[data-view="chat"]')).toBeVisible();
        },
        words: 'back from settings',
      },
    ];
    for (const { what, close, words } of cases) {
      await test.step(what, async () => {
        await close();
        await typeNow(page, words);
        await expect(page.locator('.rail-confirm')).toHaveCount(0);
        await expect(more).toHaveCount(0);
        await sendsWhatWasTyped(page, id, words);
      });
    }
    // Every cancel kept the session: the program still lists it, with all its turns.
    const listed = await invokeOn<{ id: string }[]>(server, 'list_sessions', { limit: 96, cursor: 0, characterId: 'zelvik' });
    expect(listed.data!.map((s) => s.id)).toContain(id);
    expect(logLines(id).filter((l) => l.role === 'user').map((l) => l.content)).toEqual(['第一个问题', ...cases.map((c) => c.words)]);
  });

  // The row menu by the usual rules of a menu button, with the keyboard alone; a click outside
  // closes it too. Each deed is read back from the core.
  test('the row menu is a menu by the keyboard, closes from outside, and is never cut by the rail', async ({ page }) => {
    await openApp(page, server, '/?session=older-29');
    // The rail's last row, at the foot of its scrolling list.
    const last = page.locator('.rail .session-list > .session-row').last();
    await expect(last).toBeVisible();
    const id = (await last.getAttribute('data-session'))!;
    await last.scrollIntoViewIfNeeded();
    const more = row(page, id).locator('.session-more');
    const menu = page.locator(`#session-menu-${id}`);
    const item = (name: string) => menu.getByRole('menuitem', { name });
    await row(page, id).locator('.session-open').focus();
    await page.keyboard.press('Tab');
    await expect(more).toBeFocused();
    await expect(more).toHaveAttribute('aria-haspopup', 'menu');

    // Enter opens it on its first item; the arrows, Home and End move within it, round its ends.
    await page.keyboard.press('Enter');
    await expect(more).toHaveAttribute('aria-expanded', 'true');
    await expect(item('重命名')).toBeFocused();
    for (const [key, name] of [
      ['ArrowDown', '置顶'],
      ['ArrowDown', '导出'],
      ['ArrowUp', '置顶'],
      ['End', '删除'],
      ['ArrowDown', '重命名'],
      ['ArrowUp', '删除'],
      ['Home', '重命名'],
    ] as const) {
      await page.keyboard.press(key);
      await expect(item(name), `${key} goes to ${name}`).toBeFocused();
    }
    // Not cut by the rail's scrolling list: every item is where the pointer can reach it.
    const inView = await menu.evaluate((m) =>
      [...m.querySelectorAll('[role="menuitem"]')].every((b) => {
        const r = b.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= innerHeight && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b;
      }),
    );
    expect(inView).toBe(true);
    await shotBothThemes(page, 'rail-row-menu-last-row');
    await page.keyboard.press('Escape');
    await expect(menu).toHaveCount(0);
    await expect(more).toBeFocused();
    // ⋯'s focus ring lies inside the list that scrolls (it was cut at the rail's edge).
    const ring = await more.evaluate((b) => {
      const st = getComputedStyle(b);
      const grow = parseFloat(st.outlineOffset) + parseFloat(st.outlineWidth);
      const r = b.getBoundingClientRect();
      const list = b.closest('.rail-grow')!.getBoundingClientRect();
      return { style: st.outlineStyle, inside: r.left - grow >= list.left && r.right + grow <= list.right };
    });
    expect(ring).toEqual({ style: 'solid', inside: true });

    // ↓ and ↑ on ⋯ open it on its first and its last item; Tab closes it and goes on from ⋯.
    await page.keyboard.press('ArrowUp');
    await expect(item('删除')).toBeFocused();
    await page.keyboard.press('Escape');
    await page.keyboard.press('ArrowDown');
    await expect(item('重命名')).toBeFocused();
    await page.keyboard.press('Tab');
    await expect(menu).toHaveCount(0);
    await expect(page.locator('[data-action="more-sessions"]')).toBeFocused();

    // A click outside (on the chat's empty ground) closes it with the focus back on ⋯.
    await more.click();
    await expect(item('重命名')).toBeFocused();
    await page.locator('.message-pane').click({ position: { x: 5, y: 5 } });
    await expect(menu).toHaveCount(0);
    await expect(more).toBeFocused();

    // Pinned by the keyboard: the core has it pinned, and the focus stays with the row's ⋯.
    await page.keyboard.press('Enter');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await expect(row(page, id).locator('.session-pin')).toBeVisible();
    const state = JSON.parse(readFileSync(join(sessionDir(id), 'state.json'), 'utf8')) as { pinned?: boolean };
    expect(state.pinned).toBe(true);
    await expect(row(page, id).locator('.session-more')).toBeFocused();
    // The delete question, left with Escape: the focus is back on ⋯; the session stays.
    await page.keyboard.press('Enter');
    await page.keyboard.press('End');
    await expect(item('删除')).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(page.locator('.rail-confirm')).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(row(page, id).locator('.session-more')).toBeFocused();
    expect(existsSync(sessionDir(id))).toBe(true);
  });
});
