// What is typed and attached but not sent stays with its session: across a switch, a new task and
// a reload, a fork's question only in the fork, gone once sent or deleted. Each deed is checked
// in what the program kept (the sessions' logs, the model's requests) and in the page's storage.
import type { Page } from '@playwright/test';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { scriptFakeProvider, type FakeProvider } from './fakes';
import { openNewTask, send } from './chatSteps';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

let server: Server;
let provider: FakeProvider;
const SCRIPT = 'drafts';

const logLines = (id: string): { role: string; content: string; attachments?: string[] }[] => {
  const file = join(server.home, '.zelvik/work/sessions', id, 'messages.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l));
};
const modelRequests = () => provider.requests.filter((r) => r.path.startsWith(`/s/${SCRIPT}/`));
const storedDraft = (page: Page, id: string) => page.evaluate((key) => localStorage.getItem(key), `zelvik.chat.draft.${id}`);

test.use({ providerOptions: { delayMs: 2, general: SCRIPT } });
test.beforeAll(async ({ server: s, provider: p }) => {
  server = s;
  provider = p;
  expect(await scriptFakeProvider(provider, SCRIPT, [{ text: '收到' }], true)).toBe(204);
});

const box = (page: Page) => page.locator('.composer-input');
const chips = (page: Page) => page.locator('.composer-attachments .attachment');
const row = (page: Page, id: string) => page.locator(`.rail .session-row[data-session="${id}"]`);

// A session with one answered question, made through the page.
async function answeredSession(page: Page, question: string): Promise<string> {
  const id = await openNewTask(page, server);
  await send(page, question);
  await expect(page.locator('.msg-assistant').last()).toHaveAttribute('data-stage', 'done');
  await expect(row(page, id)).toBeVisible();
  return id;
}

async function pasteImage(page: Page) {
  await box(page).evaluate(async (el) => {
    const canvas = document.createElement('canvas');
    canvas.width = 40;
    canvas.height = 30;
    canvas.getContext('2d')!.fillRect(0, 0, 40, 30);
    const blob = await new Promise<Blob>((r) => canvas.toBlob((b) => r(b!), 'image/png'));
    const data = new DataTransfer();
    data.items.add(new File([blob], 'image.png', { type: 'image/png' }));
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await expect(chips(page)).toHaveCount(1);
}

test.describe('drafts', () => {
  test.describe.configure({ mode: 'serial' });

  test('a draft with an attachment stays with its session across a switch, a new task and a reload, and is sent only there', async ({ page }) => {
    const a = await answeredSession(page, 'A 的第一个问题');
    const b = await answeredSession(page, 'B 的第一个问题');

    await row(page, a).locator('.session-open').click();
    await expect(page.locator('.msg-user .user-text')).toHaveText('A 的第一个问题');
    await box(page).fill('A 里写了一半');
    await pasteImage(page);
    const picture = await chips(page).locator('.attachment-name').textContent();

    await row(page, b).locator('.session-open').click();
    await expect(page.locator('.msg-user .user-text')).toHaveText('B 的第一个问题');
    await expect(box(page)).toHaveValue('');
    await expect(chips(page)).toHaveCount(0);
    await box(page).fill('B 里的草稿');
    // Enter in an empty new task sends nothing of another session.
    await page.locator('[data-action="new-task"]').click();
    await expect(page).toHaveURL(/new_task=/);
    await expect(box(page)).toHaveValue('');
    await expect(chips(page)).toHaveCount(0);
    await box(page).press('Enter');

    await row(page, a).locator('.session-open').click();
    await expect(box(page)).toHaveValue('A 里写了一半');
    await expect(chips(page).locator('.attachment-name')).toHaveText(picture!);
    await shotBothThemes(page, 'drafts-kept-with-session');

    // A reload keeps both, each with its own session.
    await openApp(page, server, `/?session=${a}`);
    await expect(box(page)).toHaveValue('A 里写了一半');
    await expect(chips(page)).toHaveCount(1);
    await row(page, b).locator('.session-open').click();
    await expect(box(page)).toHaveValue('B 里的草稿');
    await row(page, a).locator('.session-open').click();
    await expect(box(page)).toHaveValue('A 里写了一半');

    // Sent from A: the model and A's log have it with its picture; B's log has none of it; the
    // draft is gone and B's stays.
    const before = modelRequests().length;
    await box(page).press('Enter');
    await expect(page.locator('.msg-assistant')).toHaveCount(2);
    await expect(page.locator('.msg-assistant').last()).toHaveAttribute('data-stage', 'done');
    await expect(box(page)).toHaveValue('');
    await expect(chips(page)).toHaveCount(0);
    expect(modelRequests()).toHaveLength(before + 1);
    expect(modelRequests().at(-1)!.body).toContain('A 里写了一半');
    const sent = logLines(a).at(-2)!;
    expect(sent.role).toBe('user');
    expect(sent.content.startsWith('A 里写了一半')).toBe(true);
    expect(sent.content).toContain(picture!);
    expect(JSON.stringify(logLines(b))).not.toContain('A 里写了一半');
    expect(await storedDraft(page, a)).toBeNull();
    expect(JSON.parse((await storedDraft(page, b))!).text).toBe('B 里的草稿');
    await openApp(page, server, `/?session=${a}`);
    await expect(box(page)).toHaveValue('');

    // Deleted: its draft goes with it.
    await row(page, b).locator('.session-more').click();
    await row(page, b).getByRole('menuitem', { name: '删除' }).click();
    await page.locator('[data-confirm="delete"]').click();
    await expect(row(page, b)).toHaveCount(0);
    expect(await storedDraft(page, b)).toBeNull();
  });

  test('a fork’s question is the fork’s draft only: a new task after it starts empty and sends its own question', async ({ page }) => {
    const id = await answeredSession(page, '要分支的问题');
    await send(page, '第二个问题');
    await expect(page.locator('.msg-assistant')).toHaveCount(2);
    await expect(page.locator('.msg-assistant').last()).toHaveAttribute('data-stage', 'done');
    const second = page.locator('.msg-user').nth(1);
    await second.hover();
    await second.locator('[data-msg-action="fork"]').click();
    await expect(page).not.toHaveURL(new RegExp(`session=${id}`));
    const fork = new URL(page.url()).searchParams.get('session')!;
    await expect(box(page)).toHaveValue('第二个问题');

    await page.locator('[data-action="new-task"]').click();
    await expect(page).toHaveURL(/new_task=/);
    const fresh = new URL(page.url()).searchParams.get('new_task')!;
    await expect(box(page)).toHaveValue('');
    await send(page, '全新的问题');
    await expect(page.locator('.msg-assistant').last()).toHaveAttribute('data-stage', 'done');
    await expect.poll(() => logLines(fresh).map((l) => l.content)).toEqual(['全新的问题', '收到']);
    await expect(row(page, fresh).locator('.session-title')).toHaveText('全新的问题');
    // The fork kept its question, unsent, for when it is opened again.
    expect(logLines(fork).map((l) => l.content)).toEqual(['要分支的问题', '收到']);
    await row(page, fork).locator('.session-open').click();
    await expect(box(page)).toHaveValue('第二个问题');
  });

  test('a page reloaded without its token cannot send: the composer is off, says why and keeps the draft', async ({ page, pageErrors }) => {
    const id = await answeredSession(page, '有令牌时的问题');
    await box(page).fill('没有令牌时想发的话');
    const before = modelRequests().length;
    await page.reload();
    await expect(box(page)).toBeDisabled();
    await expect(box(page)).toHaveValue('没有令牌时想发的话');
    const why = page.locator('.composer-unavailable');
    await expect(why).toHaveText('页面地址中没有访问令牌（刷新页面后就会这样）：请重新打开 zelvik --serve 启动时打印的地址');
    await expect(page.locator('[data-action="send"]')).toBeDisabled();
    await page.locator('[data-action="send"]').click({ force: true });
    await page.locator('.chat-view').click({ position: { x: 5, y: 5 } });
    await page.keyboard.type('再试', { delay: 80 });
    await page.keyboard.press('Enter');
    await shotBothThemes(page, 'composer-no-token', page.locator('.composer'));
    // Nothing went out and no failure card stands for it; the log holds only the first turn.
    await expect(page.locator('.msg-user')).toHaveCount(0);
    await expect(page.locator('.msg-assistant')).toHaveCount(0);
    expect(modelRequests()).toHaveLength(before);
    expect(logLines(id).map((l) => l.content)).toEqual(['有令牌时的问题', '收到']);
    // With the token again (a fresh load of the printed address) the draft is there to send.
    await page.goto('about:blank');
    await openApp(page, server, `/?session=${id}`);
    await expect(box(page)).toBeEnabled();
    await expect(box(page)).toHaveValue('没有令牌时想发的话');
    await expect(page.locator('.composer-unavailable')).toHaveCount(0);
    pageErrors.ignore((e) => e.includes('status of 401'));
  });
});
