// The chat screen under the user's bad timing, through the real `zelvik --serve` and the fake model
// provider: leaving for the settings while an answer streams, a session deleted while the settings
// are open, the model unbound while the chat is open, and a dialog's opener pressed twice. After
// each the screen is coherent and nothing typed is lost.
import type { Page } from '@playwright/test';
import { randomUUID } from 'node:crypto';
import { expect, openApp, shotBothThemes, test, type Server } from './server';
import { invokeOn, scriptFakeProvider, type FakeProvider } from './fakes';


let server: Server;
let provider: FakeProvider;

const call = <T = unknown>(cmd: string, args: Record<string, unknown> = {}) => invokeOn<T>(server, cmd, args);

async function script(replies: unknown[]) {
  expect(await scriptFakeProvider(provider, 'bad', replies)).toBe(204);
}

async function openGate(name: string) {
  const res = await fetch(`http://127.0.0.1:${provider.port}/_open/${name}`, { method: 'POST' });
  expect(res.status).toBe(204);
}

// Another window (or the remote bot) binding and unbinding the general model.
async function bindModel() {
  const added = await call<string>('add_provider_cmd', {
    req: { name: 'Bad', api_key: 'sk-bad-0000', protocol: 'openai', base_url: `http://127.0.0.1:${provider.port}/s/bad/openai`, models: ['m-1'] },
  });
  expect(added.ok, JSON.stringify(added)).toBe(true);
  const bound = await call('switch_role_cmd', { req: { role: 'general', provider_id: added.data, protocol: 'openai', model_id: 'm-1' } });
  expect(bound.ok, JSON.stringify(bound)).toBe(true);
}
async function unbindModel() {
  const removed = await call('delete_provider_cmd', { providerId: 'bad' });
  expect(removed.ok, JSON.stringify(removed)).toBe(true);
}

const modelRequests = () => provider.requests.filter((r) => r.path.startsWith('/s/bad/'));
const composer = (page: Page) => page.locator('.composer-input');
const assistant = (page: Page) => page.locator('.msg-assistant');
const sessionOf = (page: Page) => new URL(page.url()).searchParams.get('session');

async function type(page: Page, text: string) {
  await composer(page).fill(text);
  await composer(page).press('Enter');
}

// The session's log as the core keeps it: role and text of each message.
async function logOf(id: string) {
  const detail = await call<{ messages: { role: string; content: unknown }[] } | null>('get_session_detail', { sessionId: id });
  expect(detail.ok, JSON.stringify(detail)).toBe(true);
  return detail.data!.messages.map((m) => `${m.role}: ${typeof m.content === 'string' ? m.content : JSON.stringify(m.content)}`);
}

async function toSettings(page: Page) {
  await page.locator('.rail-settings').click();
  await expect(page.locator('[data-view="settings"]')).toBeVisible();
}
async function backToChat(page: Page) {
  await page.locator('.settings-back').click();
  await expect(page.locator('[data-view="chat"]')).toBeVisible();
}

async function sized(page: Page, name: string) {
  await shotBothThemes(page, `flow-bad-${name}-1280`);
  await page.setViewportSize({ width: 900, height: 600 });
  await shotBothThemes(page, `flow-bad-${name}-900`);
  await page.setViewportSize({ width: 1280, height: 800 });
}

// The general model is "Bad", which the tests unbind and bind again as another window would.
test.use({ providerOptions: { delayMs: 1 } });
test.beforeAll(async ({ server: s, provider: p }) => {
  server = s;
  provider = p;
  await bindModel();
});

test.describe('the chat under bad timing', () => {
  test.describe.configure({ mode: 'serial' });

  // The answer ends while the settings are shown, or after coming back.
  for (const ends of ['away', 'back'] as const) {
    test(`leaving for the settings mid-answer: the answer completes into its session once (ends ${ends})`, async ({ page }) => {
      const gate = `mid-${ends}`;
      await script([
        { gate, text: '前半段，', rest: '后半段。' },
        { text: '第二条的回复' },
      ]);
      const task = randomUUID();
      await openApp(page, server, `/?new_task=${task}`);
      await type(page, '讲一个长的');
      await expect(assistant(page).last()).toContainText('前半段');
      // Typed but not sent when the user leaves: it must be there on coming back.
      await composer(page).fill('回来再发的话');
      await toSettings(page);
      if (ends === 'away') {
        await openGate(gate);
        // The core has the whole answer before the chat is shown again.
        await expect.poll(async () => (await logOf(task)).join('\n')).toContain('后半段');
      }
      await backToChat(page);
      await expect(composer(page)).toHaveValue('回来再发的话');
      if (ends === 'back') {
        await expect(assistant(page).last()).toHaveAttribute('data-stage', /streaming|waiting/);
        await openGate(gate);
      }
      await expect(assistant(page).last()).toHaveAttribute('data-stage', 'done');
      await expect(assistant(page).last()).toContainText('前半段，后半段。');
      await expect(page).toHaveURL(/session=/);
      const id = sessionOf(page)!;
      expect(id).toBe(task);
      await expect(page.locator('.msg-user')).toHaveCount(1);
      await expect(assistant(page)).toHaveCount(1);
      if (ends === 'back') await sized(page, 'mid-answer-back');

      // The composer still works, into the same session.
      await composer(page).press('Enter');
      await expect(assistant(page).last()).toContainText('第二条的回复');
      await expect(composer(page)).toHaveValue('');
      expect(sessionOf(page)).toBe(id);
      await expect.poll(() => logOf(id)).toEqual([
        'user: 讲一个长的',
        'assistant: 前半段，后半段。',
        'user: 回来再发的话',
        'assistant: 第二条的回复',
      ]);
      // Opened afresh, the screen shows the log as it is: nothing twice, nothing missing.
      await openApp(page, server, `/?session=${id}&switch_token=${randomUUID()}`);
      await expect(page.locator('.msg-user .user-text')).toHaveText(['讲一个长的', '回来再发的话']);
      await expect(assistant(page)).toHaveCount(2);
    });
  }

  test('a session deleted while the settings are open is not shown nor written to on coming back', async ({ page }) => {
    await script([{ text: '第一轮的回复' }, { text: '新任务里的回复' }]);
    await openApp(page, server, `/?new_task=${randomUUID()}`);
    await type(page, '这个会话将被删除');
    await expect(assistant(page).last()).toHaveAttribute('data-stage', 'done');
    await expect(page).toHaveURL(/session=/);
    const gone = sessionOf(page)!;
    await composer(page).fill('删除之后要发的话');
    await toSettings(page);
    // Deleted elsewhere (another window, the remote bot) while the settings are shown.
    const deleted = await call('delete_session_cmd', { sessionId: gone, cascade: false });
    expect(deleted.ok, JSON.stringify(deleted)).toBe(true);
    await backToChat(page);

    await expect.poll(() => sessionOf(page) ?? new URL(page.url()).searchParams.get('new_task')).not.toBe(gone);
    await expect(page.locator('.msg')).toHaveCount(0);
    await expect(page.locator('.chat-banner-error')).toHaveCount(0);
    await expect(page.locator(`.session-row[data-session="${gone}"]`)).toHaveCount(0);
    await expect(composer(page)).toHaveValue('删除之后要发的话');
    await sized(page, 'session-deleted');

    await composer(page).press('Enter');
    await expect(assistant(page).last()).toContainText('新任务里的回复');
    await expect(page).toHaveURL(/session=/);
    const now = sessionOf(page)!;
    expect(now).not.toBe(gone);
    await expect.poll(() => logOf(now)).toEqual(['user: 删除之后要发的话', 'assistant: 新任务里的回复']);
    // The deleted one stays deleted: the message did not bring it back.
    const detail = await call('get_session_detail', { sessionId: gone });
    expect(detail.ok).toBe(false);
  });

  // Unbound by another window while the chat is shown, or in this page's settings.
  for (const where of ['elsewhere', 'in the settings'] as const) {
    test(`the model unbound ${where}: the banner and the send guard follow and the typed text stays`, async ({ page }) => {
      await openApp(page, server, `/?new_task=${randomUUID()}`);
      await expect(page.locator('.chat-banner')).toHaveCount(0);
      await composer(page).fill('模型没了也别丢我的字');
      const asked = modelRequests().length;
      if (where === 'elsewhere') await unbindModel();
      else {
        await toSettings(page);
        await page.locator('[data-section-id="providers"]').click();
        const card = page.locator('[data-provider-id="bad"]');
        await card.locator('.btn-danger', { hasText: '删除' }).click();
        await card.locator('.btn-danger', { hasText: '确认删除' }).click();
        await expect(page.locator('[data-provider-id="bad"]')).toHaveCount(0);
        await backToChat(page);
        await expect(page.locator('.chat-banner')).toContainText('还没有配置通用模型');
      }
      await composer(page).press('Enter');
      await expect(page.locator('.chat-banner')).toContainText('还没有配置通用模型');
      await expect(page.locator('.chat-toast-error')).toContainText('还没有配置通用模型');
      await expect(composer(page)).toHaveValue('模型没了也别丢我的字');
      await expect(page.locator('.msg')).toHaveCount(0);
      expect(modelRequests()).toHaveLength(asked);
      if (where === 'elsewhere') await sized(page, 'model-unbound');

      // Bound again: the same text goes out as it was typed.
      await bindModel();
      await script([{ text: '又能用了' }]);
      await composer(page).press('Enter');
      await expect(assistant(page).last()).toContainText('又能用了');
      await expect(page.locator('.chat-banner')).toHaveCount(0);
      await expect(page.locator('.msg-user .user-text')).toHaveText(['模型没了也别丢我的字']);
      await expect(composer(page)).toHaveValue('');
    });
  }

  // The opener of the delete confirmation pressed twice, by mouse and by keyboard. The second
  // Enter lands on the focused "取消", the safe choice, and closes the one dialog again.
  for (const { how, staysOpen } of [
    { how: 'double-click', staysOpen: true },
    { how: 'Enter twice', staysOpen: false },
  ] as const) {
    test(`the delete confirmation opened by ${how}: one dialog, focus inside, none left after closing`, async ({ page }) => {
      await script([{ text: '留一个会话' }]);
      await openApp(page, server, `/?new_task=${randomUUID()}`);
      await type(page, '给删除确认用的会话');
      await expect(assistant(page).last()).toHaveAttribute('data-stage', 'done');
      await expect(page).toHaveURL(/session=/);
      const id = sessionOf(page)!;
      const row = page.locator(`.session-row[data-session="${id}"]`);
      await expect(row).toBeVisible();
      const before = page.url();
      // Counts every confirmation that appears, however briefly.
      await page.evaluate(() => {
        const w = window as unknown as { opened: number };
        w.opened = 0;
        new MutationObserver((changes) => {
          for (const c of changes)
            for (const n of c.addedNodes) if (n instanceof HTMLElement && n.matches('.rail-confirm')) w.opened++;
        }).observe(document.body, { childList: true, subtree: true });
      });
      await row.locator('.session-more').click();
      const item = page.getByRole('menuitem', { name: '删除' });
      if (how === 'double-click') await item.dblclick();
      else {
        await item.focus();
        await page.keyboard.press('Enter');
        await page.keyboard.press('Enter');
      }
      const box = page.locator('.rail-confirm');
      await expect(page.getByRole('menu')).toHaveCount(0);
      if (staysOpen) {
        await expect(box).toHaveCount(1);
        await expect(box.getByRole('button', { name: '取消' })).toBeFocused();
        await shotBothThemes(page, 'flow-bad-confirm-twice-1280');
        await page.keyboard.press('Escape');
      }
      await expect(page.locator('.rail-confirm, [role="dialog"], [role="alertdialog"]')).toHaveCount(0);
      expect(await page.evaluate(() => (window as unknown as { opened: number }).opened)).toBe(1);
      // The second press went nowhere else, and focus is back by the row, not lost to the page.
      expect(page.url()).toBe(before);
      expect(await row.evaluate((el) => el.contains(document.activeElement))).toBe(true);
      await expect(row).toBeVisible();
      expect((await call('get_session_detail', { sessionId: id })).ok).toBe(true);
    });
  }
});
