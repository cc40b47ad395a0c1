// Steps the chat flows share: the fake provider bound as the general model through the core's
// commands, a new task opened (the composer has the focus once it is on screen), a message sent.
import { expect, type Page } from '@playwright/test';
import { randomUUID } from 'node:crypto';
import { invokeOn, type FakeProvider } from './fakes';
import { openApp, type Server } from './server';

/** Adds the fake as the OpenAI provider "Fake" answering script `name`, bound as the general model. */
export async function bindGeneralFake(server: Server, provider: FakeProvider, name: string): Promise<string> {
  const added = await invokeOn<string>(server, 'add_provider_cmd', {
    req: { name: 'Fake', api_key: 'sk-e2e-key-0000', protocol: 'openai', base_url: `http://127.0.0.1:${provider.port}/s/${name}/openai`, models: ['m-1'] },
  });
  expect(added.ok, JSON.stringify(added)).toBe(true);
  const switched = await invokeOn(server, 'switch_role_cmd', { req: { role: 'general', provider_id: added.data, protocol: 'openai', model_id: 'm-1' } });
  expect(switched.ok, JSON.stringify(switched)).toBe(true);
  return added.data;
}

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
