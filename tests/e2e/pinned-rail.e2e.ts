// A pin never hides its session: with 110 and 300 newer sessions the two pinned ones are the
// rail's first rows, pins made and taken away in "更多会话" move sessions into the rail and out of
// it, and the open session is in the rail however old it is. The pins are read back from the
// sessions' files and through list_sessions.
import type { Page } from '@playwright/test';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invokeOn } from './fakes';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

const NEWER = 300;
let server: Server;

const idOf = (i: number) => `s-${String(i).padStart(3, '0')}`;
// Session i is i minutes newer than the oldest: the list holds s-299 first.
const at = (i: number) => new Date(Date.UTC(2026, 0, 1, 1, i)).toISOString().replace('.000Z', '+00:00');
const dir = (id: string, home = server.home) => join(home, '.zelvik/work/sessions', id);
const pinnedOnDisk = (id: string) => JSON.parse(readFileSync(join(dir(id), 'state.json'), 'utf8')).pinned === true;

function seed(home: string, id: string, title: string, updated: string, pinned = false) {
  mkdirSync(dir(id, home), { recursive: true, mode: 0o700 });
  writeFileSync(join(dir(id, home), 'state.json'), JSON.stringify({ id, state: 'Completed', title, updated_at: updated, message_count: 2, pinned }));
  writeFileSync(
    join(dir(id, home), 'messages.jsonl'),
    `${JSON.stringify({ role: 'user', content: `${title}的问题`, timestamp: updated })}\n${JSON.stringify({ role: 'assistant', content: `${title}的回答`, timestamp: updated })}\n`,
  );
}

test.use({
  serverOptions: {
    seed: (home) => {
      // The role's own session, older than all 300, and a pinned one with 110 newer than it.
      seed(home, 'default_zelvik', '🐱 泽维克', '2025-12-31T00:00:00+00:00', true);
      for (let i = 0; i < NEWER; i++) seed(home, idOf(i), `会话 ${i}`, at(i), i === NEWER - 111);
    },
  },
});
test.beforeAll(({ server: s }) => {
  server = s;
});

const railRows = (page: Page) => page.locator('.rail .session-list > .session-row');
const railIds = (page: Page) => railRows(page).evaluateAll((rows) => rows.map((r) => r.getAttribute('data-session')!));
const dialog = (page: Page) => page.locator('.more-sessions');
const PINNED_110 = idOf(NEWER - 111);

async function openMoreUntil(page: Page, id: string) {
  if (!(await dialog(page).count())) await page.locator('[data-action="more-sessions"]').click();
  await expect(dialog(page)).toBeVisible();
  const target = dialog(page).locator(`.session-row[data-session="${id}"]`);
  while (!(await target.count())) await dialog(page).locator('[data-action="more-load"]').click();
  return target;
}

test.describe('pinned sessions with many newer ones', () => {
  test('are the rail’s first rows, and pins from 更多会话 move sessions in and out of the rail', async ({ page }) => {
    test.setTimeout(180_000);
    await openApp(page, server, '/');
    // The chat opens the role's own session, 300 sessions down the list, and the rail shows it.
    await expect(page).toHaveURL(/session=default_zelvik/);
    await expect.poll(() => railIds(page).then((ids) => ids.slice(0, 2))).toEqual([PINNED_110, 'default_zelvik']);
    await expect(railRows(page)).toHaveCount(24);
    await expect(railRows(page).nth(0).locator('.session-pin')).toHaveCount(1);
    await expect(railRows(page).nth(1)).toHaveAttribute('aria-current', 'page');
    await shotBothThemes(page, 'pinned-rail-first');
    // The core's list is as it was: the pinned ones far down, the arguments the rail's.
    const first = await invokeOn<{ id: string }[]>(server, 'list_sessions', { limit: 96, cursor: 0, characterId: 'zelvik' });
    expect(first.data.map((s) => s.id)).not.toContain('default_zelvik');

    // Unpinned in the rail: it leaves the pinned rows, and 更多会话 has it in its place.
    const row = page.locator(`.rail .session-list > .session-row[data-session="${PINNED_110}"]`);
    await row.locator('.session-more').click();
    await row.getByRole('menuitem', { name: '取消置顶' }).click();
    await expect.poll(() => railIds(page)).not.toContain(PINNED_110);
    await expect.poll(() => pinnedOnDisk(PINNED_110)).toBe(false);
    const back = await openMoreUntil(page, PINNED_110);
    await expect(back.locator('.session-pin')).toHaveCount(0);

    // Pinned from 更多会话, 250 sessions down: in the rail at once, first, and out of the list.
    const deep = idOf(49);
    const target = await openMoreUntil(page, deep);
    await target.locator('.session-more').click();
    await target.getByRole('menuitem', { name: '置顶' }).click();
    await expect.poll(() => railIds(page).then((ids) => ids.slice(0, 2))).toEqual([deep, 'default_zelvik']);
    await expect(dialog(page).locator(`.session-row[data-session="${deep}"]`)).toHaveCount(0);
    expect(pinnedOnDisk(deep)).toBe(true);
    const listed = await invokeOn<{ id: string; pinned: boolean }[]>(server, 'list_sessions', { limit: 500, characterId: 'zelvik' });
    expect(listed.data.filter((s) => s.pinned).map((s) => s.id)).toEqual([deep, 'default_zelvik']);
    await dialog(page).locator('[data-action="more-close"]').click();

    // A reload reads them again.
    await openApp(page, server, '/?session=default_zelvik');
    await expect.poll(() => railIds(page).then((ids) => ids.slice(0, 2))).toEqual([deep, 'default_zelvik']);

    // An old unpinned session opened from 更多会话 is in the rail while it is open.
    const old = idOf(3);
    const far = await openMoreUntil(page, old);
    await far.locator('.session-open').click();
    await expect(page).toHaveURL(new RegExp(`session=${old}`));
    const openRow = page.locator(`.rail .session-list > .session-row[data-session="${old}"]`);
    await expect(openRow).toHaveAttribute('aria-current', 'page');
    await expect(openRow.locator('.session-title')).toHaveText('会话 3');
  });
});
