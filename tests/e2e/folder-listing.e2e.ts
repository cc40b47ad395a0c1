// A folder of 150,000 files in the file-access section's workspace browser, against the real
// `zelvik --serve`: the page draws a screenful of rows, says how many entries the folder holds,
// reaches the last one by scrolling, and stays answering meanwhile; the core still answers the
// whole list. The listing's times are printed as figures (command time, time to the first row
// drawn); nothing here asserts a time.
import { closeSync, mkdirSync, openSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { invokeOn } from './fakes';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

const FILES = 150_000;
const FOLDERS = 3;

let server: Server;
let big: string;

test.use({ serverOptions: {}, firstRunDone: false });
test.beforeAll(({ server: s }) => {
  server = s;
  // The workspace the section opens on, and in it the long folder (empty files: only names count).
  big = join(server.home, '.zelvik/work/workspace/big');
  mkdirSync(big, { recursive: true });
  for (let i = 0; i < FOLDERS; i++) mkdirSync(join(big, `folder-${i}`));
  for (let i = 0; i < FILES; i++) closeSync(openSync(join(big, `file-${String(i).padStart(6, '0')}.txt`), 'w'));
});

test.describe('a long folder listing', () => {
  test.setTimeout(180_000);

  test('opens a folder of 150,000 files a screenful at a time, with its count, down to the last file', async ({ page }) => {
    await openApp(page, server, '/settings?tab=file-access');
    const screen = page.locator('[data-screen="file_access"]');
    const open = screen.locator('[data-entries] [data-entry="big"]').getByRole('button');
    await expect(open).toBeVisible();

    // The longest stretch the page's main thread is busy while the folder opens.
    await page.evaluate(() => {
      const w = window as unknown as { longest: number };
      w.longest = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) w.longest = Math.max(w.longest, e.duration);
      }).observe({ type: 'longtask', buffered: false });
    });
    const answered = page.waitForResponse(
      (r) => r.url().endsWith('/invoke') && (r.request().postData() ?? '').includes('"list_directory_entries"') && (r.request().postData() ?? '').includes('/big"'),
      { timeout: 120_000 },
    );
    const clicked = Date.now();
    await open.click();
    const reply = await answered;
    await expect(screen.locator('[data-entry-summary]')).toHaveText('共 150,003 项：3 个文件夹，150,000 个文件', { timeout: 60_000 });
    const first = screen.locator('[data-entries] [data-entry="folder-0"]');
    await expect(first).toBeVisible();
    const drawn = Date.now() - clicked;
    const timing = reply.request().timing();
    const longest = await page.evaluate(() => (window as unknown as { longest: number }).longest);
    console.log(
      `listing of ${FILES + FOLDERS} entries: command answered ${Math.round(timing.responseStart - timing.requestStart)} ms after it was sent, ` +
        `reply read ${Math.round(timing.responseEnd - timing.requestStart)} ms; first row drawn ${drawn} ms after the click; ` +
        `longest busy stretch of the page ${Math.round(longest)} ms; load ${loadavg()[0]!.toFixed(1)}`,
    );

    // Only the rows near the visible part are in the page.
    const rows = screen.locator('[data-entries] [data-entry]');
    expect(await rows.count()).toBeLessThan(80);
    await expect(screen.locator('[data-entries]')).toHaveAttribute('data-entry-count', String(FILES + FOLDERS));
    await shotBothThemes(page, 'file-access-long-folder', screen.locator('[data-entries]'));

    // The page answers while the list is there, and the end of the list is reached by scrolling.
    expect(await page.evaluate(() => 1 + 1)).toBe(2);
    await screen.locator('[data-entries]').evaluate((el) => (el.scrollTop = el.scrollHeight));
    const last = screen.locator(`[data-entries] [data-entry="file-${String(FILES - 1).padStart(6, '0')}.txt"]`);
    await expect(last).toBeVisible();
    expect(await rows.count()).toBeLessThan(80);

    // The core answers the whole list, in the order the page shows it.
    const listed = await invokeOn<{ name: string }[]>(server, 'list_directory_entries', { path: big });
    expect(listed.ok).toBe(true);
    expect(listed.data).toHaveLength(FILES + FOLDERS);
    expect(listed.data[0]!.name).toBe('folder-0');
    expect(listed.data.at(-1)!.name).toBe(`file-${String(FILES - 1).padStart(6, '0')}.txt`);

    // And back up: the workspace again, its one folder listed.
    await screen.getByRole('button', { name: '上一级' }).click();
    await expect(screen.locator('[data-entry-summary]')).toHaveText('共 1 项：1 个文件夹，0 个文件');
    await expect(rows).toHaveCount(1);
  });
});
