// The cat panel's diary tab against the real `zelvik --serve`: the server starts on a game database
// of the original layout (written with the sqlite3 command line), migrates it, and the page shows
// its diary newest first; a note is added, listed and deleted, and an empty note is refused. The
// seed's times are days before the day the program and the page are pinned to, so the cat's state
// is the same on whatever day the flow runs.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

let server: Server;
const DAY = { at: '2026-12-06T10:00:00+08:00', tz: 'Asia/Shanghai' };

const SEED = `
CREATE TABLE purrnest_cats (id TEXT PRIMARY KEY, species_id TEXT NOT NULL, name TEXT NOT NULL, rarity TEXT NOT NULL,
  personality TEXT NOT NULL, hunger INTEGER NOT NULL DEFAULT 80, happiness INTEGER NOT NULL DEFAULT 80,
  energy INTEGER NOT NULL DEFAULT 100, affection INTEGER NOT NULL DEFAULT 0, is_active INTEGER NOT NULL DEFAULT 0,
  obtained_at TEXT NOT NULL, last_interaction TEXT NOT NULL);
CREATE TABLE purrnest_diary (id INTEGER PRIMARY KEY AUTOINCREMENT, cat_id TEXT, cat_name TEXT,
  event_type TEXT NOT NULL, event_desc TEXT NOT NULL, created_at TEXT NOT NULL);
INSERT INTO purrnest_cats (id, species_id, name, rarity, personality, obtained_at, last_interaction)
  VALUES ('cat-1', 'orange_tabby', '橘猫', 'common', 'lazy', '2026-12-01T08:00:00+00:00', '2026-12-01T08:00:00+00:00');
INSERT INTO purrnest_diary (cat_id, cat_name, event_type, event_desc, created_at) VALUES
  ('cat-1', '橘猫', 'first_cat', '获得了第一只猫咪: 橘猫 (普通)', '2026-12-01T08:00:00+00:00'),
  ('cat-1', '橘猫', 'level_up', '懒懒的 橘猫 终于升到了 Lv.1，它打了个呵欠表示知道了', '2026-12-03T09:30:00+00:00'),
  (NULL, NULL, 'decompose', '分解了 暹罗 (稀有), 获得 120 积分', '2026-12-05T12:00:00+00:00');
`;

test.use({
  serverOptions: {
    seed: (home) => {
      const work = join(home, '.zelvik', 'work');
      mkdirSync(work, { recursive: true });
      execFileSync('sqlite3', [join(work, 'purrnest.sqlite3')], { input: SEED });
    },
  },
  day: DAY,
  firstRunDone: false,
});
test.beforeAll(({ server: s }) => {
  server = s;
});

test.describe('cat panel diary', () => {
  test('shows the diary newest first, adds, lists and deletes a note, refuses an empty one', async ({ page }) => {
    await openApp(page, server, '/purrnest-panel');
    await page.locator('[data-tab="diary"]').click();
    const entries = page.getByRole('list', { name: '猫咪日记' }).getByRole('listitem');
    await expect(entries).toHaveCount(3);
    await expect(entries.nth(0)).toContainText('分解了 暹罗');
    await expect(entries.nth(2)).toContainText('获得了第一只猫咪');
    await expect(entries.nth(1)).toContainText('橘猫');

    const notes = page.getByRole('list', { name: '笔记' }).getByRole('listitem');
    await expect(page.getByText('还没有笔记')).toBeVisible();

    // White space alone, an ideographic space included, is an empty note.
    await page.getByLabel('新笔记').fill(' \u3000 \n ');
    await page.getByRole('button', { name: '添加笔记' }).click();
    await expect(page.getByRole('alert')).toHaveText('笔记内容不能为空');
    await expect(notes).toHaveCount(0);

    await page.getByLabel('新笔记').fill('  橘猫喜欢在窗台上晒太阳  ');
    await page.getByLabel('关联猫咪').selectOption({ label: '橘猫' });
    await page.getByRole('button', { name: '添加笔记' }).click();
    await expect(notes).toHaveCount(1);
    await expect(notes.first()).toContainText('橘猫喜欢在窗台上晒太阳');
    await expect(page.getByRole('alert')).toHaveCount(0);
    await expect(page.getByLabel('新笔记')).toHaveValue('');

    await page.getByLabel('新笔记').fill('第二条，不关联猫咪');
    await page.getByLabel('关联猫咪').selectOption({ label: '不关联猫咪' });
    await page.getByRole('button', { name: '添加笔记' }).click();
    await expect(notes).toHaveCount(2);
    await expect(notes.first()).toContainText('第二条');
    await shotBothThemes(page, 'purrnest-diary');

    // The note is stored: a fresh page lists it again.
    await page.goto('about:blank');
    await openApp(page, server, '/purrnest-panel');
    await page.locator('[data-tab="diary"]').click();
    await expect(notes).toHaveCount(2);
    await page.getByRole('button', { name: '删除笔记：橘猫喜欢在窗台上晒太阳' }).click();
    await expect(notes).toHaveCount(1);
    await expect(notes.first()).toContainText('第二条');
    await page.goto('about:blank');
    await openApp(page, server, '/purrnest-panel');
    await page.locator('[data-tab="diary"]').click();
    await expect(notes).toHaveCount(1);
  });
});
