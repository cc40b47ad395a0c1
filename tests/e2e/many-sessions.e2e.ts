// Every session reachable: with 200 sessions the rail keeps its 24 and ends with "更多会话", which
// lists the rest page by page, newest first, each with the rail's row actions; every one of the
// 200 opens its own messages.
import type { Page } from '@playwright/test';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invokeOn } from './fakes';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

const COUNT = 200;
let server: Server;

const idOf = (i: number) => `many-${String(i).padStart(3, '0')}`;
// Session i was written i minutes after the first: the newest is the last one.
const at = (i: number) => new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString().replace('.000Z', '+00:00');
const dir = (id: string, home = server.home) => join(home, '.zelvik/work/sessions', id);

function seedAll(home: string) {
  for (let i = 0; i < COUNT; i++) {
    const id = idOf(i);
    mkdirSync(dir(id, home), { recursive: true, mode: 0o700 });
    writeFileSync(join(dir(id, home), 'state.json'), JSON.stringify({ id, state: 'Completed', title: `会话 ${i}`, updated_at: at(i), message_count: 2 }));
    writeFileSync(
      join(dir(id, home), 'messages.jsonl'),
      `${JSON.stringify({ role: 'user', content: `第 ${i} 个会话的问题`, timestamp: at(i) })}\n${JSON.stringify({ role: 'assistant', content: `第 ${i} 个会话的回答`, timestamp: at(i) })}\n`,
    );
  }
}

test.use({ serverOptions: { seed: seedAll } });
test.beforeAll(({ server: s }) => {
  server = s;
});

const dialog = (page: Page) => page.locator('.more-sessions');

async function openMore(page: Page) {
  await page.locator('[data-action="more-sessions"]').click();
  await expect(dialog(page)).toBeVisible();
}

test.describe('200 sessions', () => {
  test('the rail shows 24 and 更多会话 the rest, newest first, each openable, with the row actions', async ({ page }) => {
    test.setTimeout(600_000);
    await openApp(page, server, `/?session=${idOf(COUNT - 1)}`);
    const rail = page.locator('.rail .session-list > .session-row');
    await expect(rail).toHaveCount(24);
    await expect(page.locator('[data-action="more-sessions"]')).toHaveText('更多会话');
    const inRail = await rail.evaluateAll((rows) => rows.map((r) => r.getAttribute('data-session')!));

    // The rest, read page by page.
    await openMore(page);
    const rows = dialog(page).locator('.session-row');
    const more = dialog(page).locator('[data-action="more-load"]');
    let pages = 1;
    await expect.poll(() => rows.count()).toBeGreaterThan(0);
    while (await more.count()) {
      const before = await rows.count();
      await more.click();
      await expect.poll(() => rows.count()).toBeGreaterThan(before);
      pages++;
    }
    // Four pages of 50 hold the 200; the last one says there is nothing after it.
    expect(pages).toBe(4);
    await expect(dialog(page).locator('.rail-empty')).toHaveCount(0);
    const inDialog = await rows.evaluateAll((r) => r.map((x) => x.getAttribute('data-session')!));
    await shotBothThemes(page, 'many-more-sessions');
    const seeded = new Set(Array.from({ length: COUNT }, (_, i) => idOf(i)));
    const reached = new Set([...inRail, ...inDialog].filter((id) => seeded.has(id)));
    expect(reached.size).toBe(COUNT);
    expect(inRail.filter((id) => inDialog.includes(id))).toEqual([]);
    // Newest first.
    const order = inDialog.filter((id) => seeded.has(id)).map((id) => Number(id.slice(5)));
    expect(order).toEqual([...order].sort((a, b) => b - a));
    await dialog(page).locator('[data-action="more-close"]').click();

    // Each one opens its own messages: those of the rail from the rail, the others from the list.
    for (const id of [...seeded]) {
      const i = Number(id.slice(5));
      if (inRail.includes(id)) {
        await page.locator(`.rail .session-row[data-session="${id}"] .session-open`).click();
      } else {
        await openMore(page);
        const target = dialog(page).locator(`.session-row[data-session="${id}"] .session-open`);
        await target.click();
        await expect(dialog(page)).toHaveCount(0);
      }
      await expect(page).toHaveURL(new RegExp(`session=${id}(&|$)`));
      await expect(page.locator('.msg-user .user-text')).toHaveText(`第 ${i} 个会话的问题`);
      await expect(page.locator('.msg-assistant')).toContainText(`第 ${i} 个会话的回答`);
    }

    // The list's rows have the rail's actions: renamed and deleted from there, as the files say.
    await openMore(page);
    const oldest = dialog(page).locator(`.session-row[data-session="${idOf(0)}"]`);
    await oldest.locator('.session-more').click();
    await oldest.getByRole('menuitem', { name: '重命名' }).click();
    await oldest.locator('.session-rename').fill('最早的会话');
    await oldest.locator('.session-rename').press('Enter');
    // Renamed, it is the newest: it moves up into the rail.
    await expect(page.locator(`.session-row[data-session="${idOf(0)}"] .session-title`)).toHaveText('最早的会话');
    expect(JSON.parse(readFileSync(join(dir(idOf(0)), 'state.json'), 'utf8')).title).toBe('最早的会话');
    const second = dialog(page).locator(`.session-row[data-session="${idOf(1)}"]`);
    await second.locator('.session-more').click();
    await second.getByRole('menuitem', { name: '删除' }).click();
    await shotBothThemes(page, 'many-more-delete');
    await second.locator('[data-confirm="delete"]').click();
    await expect(second).toHaveCount(0);
    expect(existsSync(dir(idOf(1)))).toBe(false);
    const listed = await invokeOn<{ id: string }[]>(server, 'list_sessions', { limit: 500 });
    expect(listed.data.map((s) => s.id)).not.toContain(idOf(1));
  });
});
