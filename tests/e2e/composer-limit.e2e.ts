// A message too long for the core is told before it is sent, and one the core refuses comes back
// into the composer: nothing typed is lost, no bubble or retry for what cannot go, and the rail
// shows only the sessions the core lists — checked against list_sessions, the session folders and
// what the provider stand-in was sent, and again after a reload.
import type { Page } from '@playwright/test';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { invokeOn, scriptFakeProvider, type FakeProvider } from './fakes';
import { openNewTask } from './chatSteps';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

let server: Server;
let provider: FakeProvider;
const SCRIPT = 'limit';

test.use({ providerOptions: { general: SCRIPT } });
test.beforeAll(async ({ server: s, provider: p }) => {
  server = s;
  provider = p;
  expect(await scriptFakeProvider(provider, SCRIPT, [{ text: '收到' }], true)).toBe(204);
});

const box = (page: Page) => page.locator('.composer-input');
const sendButton = (page: Page) => page.locator('[data-action="send"]');
const asked = async () => ((await (await fetch(`http://127.0.0.1:${provider.port}/_script/${SCRIPT}`)).json()) as unknown[]).length;

// The rail's rows are the core's sessions of the role, and the new task is not among them.
async function railIsTheCoresList(page: Page, id: string) {
  const listed = await invokeOn<{ id: string }[]>(server, 'list_sessions', { limit: 96, cursor: 0, characterId: 'zelvik' });
  expect(listed.ok).toBe(true);
  const ids = listed.data.map((s) => s.id);
  expect(ids).not.toContain(id);
  await expect(page.locator('.rail .session-row[data-starting]')).toHaveCount(0);
  const rows = await page.locator('.rail .session-row').evaluateAll((rs) => rs.map((r) => (r as HTMLElement).dataset.session));
  expect(rows.sort()).toEqual(ids.sort());
  expect(existsSync(join(server.home, '.zelvik/work/sessions', id))).toBe(false);
}

test.describe('the composer’s limit', () => {
  test('a 1 MB paste and one of 20,001 characters are told over the limit and never sent', async ({ page }) => {
    const before = await asked();
    const id = await openNewTask(page, server);
    const mb = '长文'.repeat(1 << 19); // a million characters
    await page.keyboard.insertText(mb);
    const alert = page.locator('.composer-refusal[role="alert"]');
    await expect(alert).toHaveText(`超出 20000 字的上限 ${mb.length - 20_000} 字，请删减后再发送。`);
    await expect(sendButton(page)).toBeDisabled();
    await box(page).press('Enter');
    await page.locator('[data-action="send"]').click({ force: true });
    await expect(page.locator('.msg-user')).toHaveCount(0);
    await railIsTheCoresList(page, id);
    await shotBothThemes(page, 'composer-over-limit');

    // Kept as the draft: after a reload it is all there, still told.
    await openApp(page, server, `/?new_task=${id}`);
    await expect(box(page)).toHaveValue(mb);
    await expect(alert).toBeVisible();

    // One past the limit, then at it: the count, and the message goes.
    await box(page).fill('字'.repeat(20_001));
    await expect(alert).toHaveText('超出 20000 字的上限 1 字，请删减后再发送。');
    await box(page).press('End');
    await box(page).press('Backspace');
    await expect(alert).toHaveCount(0);
    await expect(page.locator('.composer-count')).toHaveText('20000 / 20000 字');
    expect(await asked()).toBe(before);
    await box(page).press('Enter');
    await expect(page.locator('.msg-assistant').last()).toHaveAttribute('data-stage', 'done');
    expect(await asked()).toBe(before + 1);
    await expect(box(page)).toHaveValue('');
  });

  test('a message the core refuses goes back into the composer with the refusal, and nowhere else', async ({ page }) => {
    // Handed to two assistants, a 15,000-character task is sent twice over: too long for the core,
    // though the typed text is under the limit.
    const before = await asked();
    const id = await openNewTask(page, server);
    const typed = `/pet a,b ${'任务'.repeat(7_500)}`;
    await box(page).fill(typed);
    await expect(page.locator('.composer-count')).toHaveCount(0);
    await box(page).press('Enter');
    const refusal = page.locator('.composer-refusal[data-refusal]');
    await expect(refusal).toHaveText('输入内容过长，请控制在 20000 字以内');
    await expect(box(page)).toHaveValue(typed);
    await expect(box(page)).toBeFocused();
    await expect(page.locator('.msg')).toHaveCount(0);
    await expect(page.locator('[data-action="retry"]')).toHaveCount(0);
    await railIsTheCoresList(page, id);
    expect(await asked()).toBe(before);
    await shotBothThemes(page, 'composer-refused');

    await openApp(page, server, `/?new_task=${id}`);
    await expect(box(page)).toHaveValue(typed);
    await railIsTheCoresList(page, id);
  });

  test.describe(() => {
    test.use({ pageLocale: 'en-US' });
    test('in English at 800×600 the limit reads in English and fits', async ({ page }) => {
      await page.setViewportSize({ width: 800, height: 600 });
      await openApp(page, server, '/?new_task=00000000-0000-4000-8000-000000000800');
      await box(page).fill('x'.repeat(19_000));
      await expect(page.locator('.composer-count')).toHaveText('19000 / 20000 characters');
      await box(page).fill('x'.repeat(20_005));
      await expect(page.locator('.composer-refusal')).toHaveText('5 characters over the 20000-character limit. Shorten it to send.');
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      expect(overflow).toBe(0);
      await shotBothThemes(page, 'composer-over-limit-en-800');
    });
  });
});
