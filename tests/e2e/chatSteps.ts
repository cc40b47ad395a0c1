// Steps the chat flows share: older sessions seeded, a new task opened (the composer has the focus
// once it is on screen), a message sent.
import { expect, type Page } from '@playwright/test';
import { randomUUID } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openApp, type Server } from './server';

/**
 * A seed of `count` finished sessions `older-00`, `older-01`, … (one question and its answer each,
 * a minute apart on the first day of 2026), so that the rail ends with 更多会话.
 */
export function seedOlderSessions(count: number) {
  return (home: string) => {
    for (let i = 0; i < count; i++) {
      const id = `older-${String(i).padStart(2, '0')}`;
      const at = new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString().replace('.000Z', '+00:00');
      const dir = join(home, '.zelvik/work/sessions', id);
      mkdirSync(dir, { recursive: true, mode: 0o700 });
      writeFileSync(join(dir, 'state.json'), JSON.stringify({ id, state: 'Completed', title: `旧会话 ${i}`, updated_at: at, message_count: 2 }));
      writeFileSync(
        join(dir, 'messages.jsonl'),
        `${JSON.stringify({ role: 'user', content: `旧问题 ${i}`, timestamp: at })}\n${JSON.stringify({ role: 'assistant', content: `旧回答 ${i}`, timestamp: at })}\n`,
      );
    }
  };
}

/** A new task, opened by its address; gives its page-made id. */
export async function openNewTask(page: Page, server: Server): Promise<string> {
  const id = randomUUID();
  await openApp(page, server, `/?new_task=${id}`);
  await expect(page.locator('.composer-input')).toBeFocused();
  return id;
}

/** Types a message into the composer and sends it with Enter. */
export async function send(page: Page, text: string) {
  const box = page.locator('.composer-input');
  await box.fill(text);
  await box.press('Enter');
}
