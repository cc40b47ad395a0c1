// Paging back through a long chat whose stored count is off. Two sessions hold the same log of
// 360 messages with damaged lines among them; one's state.json counts 100 messages (behind its
// log), the other's 1,000 (ahead of it). Opened in the page, each shows its last messages and
// "加载更早的消息（还有 N 条）" with N the messages its log holds before them; the button, pressed
// until it goes, brings every older message once, in order: read back from the scrolled list,
// the chat holds the log's 360 messages, none twice and none missing.
import type { Page } from '@playwright/test';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, openApp, shotBothThemes, test } from './server';

const MESSAGES = 360;
const text = (i: number) => `第 ${i} 条消息`;

// The log: messages in order, a damaged line after every 17th and a blank one after every 29th.
function log(): string {
  let out = '';
  for (let i = 0; i < MESSAGES; i++) {
    out += `${JSON.stringify({ content: text(i), role: i % 2 ? 'assistant' : 'user', timestamp: '2026-01-01T00:00:00+00:00' })}\n`;
    if (i % 17 === 5) out += '{"role":"user","content":"折断的\n';
    if (i % 29 === 7) out += '   \n';
  }
  return out;
}

function seedBoth(home: string) {
  for (const [id, count] of [['behind', 100], ['ahead', 1000]] as const) {
    const dir = join(home, '.zelvik/work/sessions', id);
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    writeFileSync(join(dir, 'messages.jsonl'), log());
    writeFileSync(join(dir, 'state.json'), JSON.stringify({ id, state: 'Completed', title: `长对话 ${id}`, updated_at: '2026-01-01T00:00:00+00:00', message_count: count }));
  }
}

test.use({ serverOptions: { seed: seedBoth } });

// Every message row's text, by its place in the list, read while the list is scrolled from its
// top to its end (it draws only the rows in view).
async function allRows(page: Page): Promise<string[]> {
  return page.evaluate(async () => {
    const scroller = document.querySelector<HTMLElement>('[data-testid="messages"]')!;
    const rows = new Map<number, string>();
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    scroller.scrollTop = 0;
    await frame();
    for (;;) {
      for (const row of scroller.querySelectorAll<HTMLElement>('.message-row[data-index]')) {
        rows.set(Number(row.dataset.index), row.innerText);
      }
      if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) break;
      scroller.scrollTop += scroller.clientHeight / 2;
      await frame();
    }
    return [...rows.entries()].sort((a, b) => a[0] - b[0]).map(([, t]) => t);
  });
}

test.describe('a long chat with a stored count that is off', () => {
  for (const id of ['behind', 'ahead']) {
    test(`pages back once through every message (${id} of its log)`, async ({ page, server }) => {
      test.setTimeout(180_000);
      await openApp(page, server, `/?session=${id}`);
      const older = page.locator('.load-older button');
      // The last 200 lines hold 189 messages (11 damaged lines among them): 171 before them.
      await expect(older).toHaveText('加载更早的消息（还有 171 条）');
      await expect(page.getByText(text(MESSAGES - 1), { exact: true })).toBeVisible();
      if (id === 'behind') await shotBothThemes(page, 'long-chat-older-button', older);
      let presses = 0;
      while (await older.count()) {
        const label = await older.textContent();
        await older.click();
        await expect(older.filter({ hasText: label! })).toHaveCount(0);
        presses++;
      }
      expect(presses).toBe(4);  // 50, 50, 50 and 21
      if (id === 'behind') await shotBothThemes(page, 'long-chat-paged-back');
      const rows = await allRows(page);
      const found = rows.map((r) => /第 (\d+) 条消息/.exec(r)?.[1]).filter((n) => n !== undefined).map(Number);
      expect(found).toEqual(Array.from({ length: MESSAGES }, (_, i) => i));
    });
  }

  // Pressed by the keyboard, the button leaves the focus on the first message it brought (where it
  // stood), never on the message box at the bottom, also when it goes with the last page.
  test('after 加载更早的消息 the focus is on the first message it brought', async ({ page, server }) => {
    await openApp(page, server, '/?session=ahead');
    const older = page.locator('.load-older button');
    const focusedText = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.closest('.msg')?.textContent ?? document.activeElement?.className ?? 'body');
    for (const [left, first] of [
      [171, 121],
      [121, 71],
      [71, 21],
      [21, 0],
    ]) {
      await expect(older).toHaveText(`加载更早的消息（还有 ${left} 条）`);
      await older.focus();
      await page.keyboard.press('Enter');
      await expect.poll(focusedText).toContain(text(first!));
      await expect(page.locator('.composer-input')).not.toBeFocused();
    }
    await expect(older).toHaveCount(0);
    await shotBothThemes(page, 'long-chat-older-focused');
  });
});
