// Paging back through a long chat whose stored count is off. Two sessions hold the same log of
// 360 messages with damaged lines among them; one's state.json counts 100 messages (behind its
// log), the other's 1,000 (ahead of it). Opened in the page, each shows its last messages and
// "加载更早的消息（还有 N 条）" with N the messages its log holds before them; the button, pressed
// until it goes, brings every older message once, in order: read back from the scrolled list,
// the chat holds the log's 360 messages, none twice and none missing.
//
// A third session holds a long log copied in from elsewhere (9 MiB, no count beside it, a stored
// count of 1 so listing it counts nothing): opened, it shows its last messages at once while the
// core counts the log, the button saying the count is still being made, and the count when the
// core tells it is done; the first older page is then the 50 messages right before them.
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

// A long log: a damaged line near its start, then messages up to 9 MiB.
function copiedLog(): { text: string; messages: number } {
  const filler = '这是一段从别处复制过来的长对话记录，用来检查打开时不必等待整份记录数完。'.repeat(3);
  const lines = ['{"role":"user","content":"折断的'];
  let bytes = 0;
  for (let i = 0; bytes < 9 << 20; i++) {
    const line = JSON.stringify({ content: `${text(i)}：${filler}`, role: i % 2 ? 'assistant' : 'user', timestamp: '2026-01-01T00:00:00+00:00' });
    lines.push(line);
    bytes += Buffer.byteLength(line) + 1;
  }
  return { text: `${lines.join('\n')}\n`, messages: lines.length - 1 };
}
const copied = copiedLog();

function seed(home: string) {
  for (const [id, count, body] of [['behind', 100, log()], ['ahead', 1000, log()], ['copied', 1, copied.text]] as const) {
    const dir = join(home, '.zelvik/work/sessions', id);
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    writeFileSync(join(dir, 'messages.jsonl'), body);
    writeFileSync(join(dir, 'state.json'), JSON.stringify({ id, state: 'Completed', title: `长对话 ${id}`, updated_at: '2026-01-01T00:00:00+00:00', message_count: count }));
  }
}

test.use({ serverOptions: { seed } });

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

test('a long log copied in from elsewhere shows its last messages before its count, then the count', async ({ page, server }) => {
  test.setTimeout(120_000);
  // The core counts 9 MiB in a few milliseconds, so the page's reads of the session are kept in
  // order here: the chat's first read goes first (the rail's look at the session waits for its
  // answer, or it would start the count), and its second (the one the core's word of the count
  // brings) waits until the screen before it was looked at.
  let letGo = () => {};
  const held = new Promise<void>((resolve) => (letGo = resolve));
  let firstShown = () => {};
  const shown = new Promise<void>((resolve) => (firstShown = resolve));
  let reads = 0;
  await page.route('**/invoke', async (route) => {
    const body = route.request().postDataJSON() as { cmd?: string; args?: { sessionId?: string; messageLimit?: number } };
    if (body.cmd !== 'get_session_detail' || body.args?.sessionId !== 'copied') return route.continue();
    if (body.args.messageLimit !== 200) {
      await shown;
      return route.continue();
    }
    if (++reads === 1) {
      await route.fulfill({ response: await route.fetch() });
      firstShown();
      return;
    }
    if (reads === 2) await held;
    await route.continue();
  });
  await openApp(page, server, '/?session=copied');
  const older = page.locator('.load-older button');
  await expect(older).toHaveText('加载更早的消息（正在统计条数…）');
  await expect(page.getByText(text(copied.messages - 1), { exact: false }).first()).toBeVisible();
  await expect.poll(() => reads).toBe(2);
  await shotBothThemes(page, 'long-chat-counting', older);
  letGo();
  const before = copied.messages - 200;
  await expect(older).toHaveText(`加载更早的消息（还有 ${before} 条）`);
  await older.click();
  await expect(older).toHaveText(`加载更早的消息（还有 ${before - 50} 条）`);
  const rows = await allRows(page);
  const found = rows.map((r) => /第 (\d+) 条消息/.exec(r)?.[1]).filter((n) => n !== undefined).map(Number);
  expect(found).toEqual(Array.from({ length: 250 }, (_, i) => before - 50 + i));
});
