// Steps the chat flows share: a new task opened (the composer has the focus once it is on screen),
// a message sent.
import { expect, type Page } from '@playwright/test';
import { randomUUID } from 'node:crypto';
import { openApp, type Server } from './server';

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
