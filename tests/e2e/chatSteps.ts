// Steps the chat flows share: the fake provider bound as the general model through the core's
// commands, a new task opened (the composer has the focus once it is on screen), a message sent.
import { expect, type Page } from '@playwright/test';
import { randomUUID } from 'node:crypto';
import { openApp, type Server } from './server';

export { bindGeneralFake } from './fakes';

/** A new task, opened by its address; gives its page-made id. */
export async function openNewTask(page: Page, server: Server): Promise<string> {
  const id = randomUUID();
  await openApp(page, server, `/?new_task=${id}`);
  await expect(page.locator('.composer-input')).toBeFocused();
  return id;
}

/** Every page of the test opens past the first run's welcome, risk question and greeting. */
export async function pastFirstRun(page: Page) {
  await page.addInitScript(() => {
    if (location.protocol !== 'http:') return;
    for (const k of ['welcomeShown', 'riskConfirmed', 'greeted']) localStorage.setItem(`zelvik.chat.${k}`, '1');
  });
}

/** Types a message into the composer and sends it with Enter. */
export async function send(page: Page, text: string) {
  const box = page.locator('.composer-input');
  await box.fill(text);
  await box.press('Enter');
}
