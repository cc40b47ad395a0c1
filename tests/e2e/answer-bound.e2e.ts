// An answer the provider streams without end (200 MiB offered) through the real `zelvik --serve`
// and a real page: the core stops taking it at its bound, and the page says so in a sentence of its
// own under the text that came, which stays, live and when the session is opened again. Shot in
// both themes.
import { expect, openApp, shotBothThemes, test } from './server';
import { scriptFakeProvider, type FakeProvider } from './fakes';
import { openNewTask, send } from './chatSteps';

const SENTENCE = '回答超过 16 MB，已停止接收。已收到的部分保留在上方；可以请模型分几次回答。';
let provider: FakeProvider;

test.use({ providerOptions: { general: 'bound' } });
test.beforeAll(({ provider: p }) => {
  provider = p;
});

test('an answer stopped at its bound keeps its text on screen with the reason under it', async ({ page, server }) => {
  test.setTimeout(180_000);
  const flood = { flood: { bytes: 200 << 20, piece: 65536, char: '这是一段很长的回答。' } };
  expect(await scriptFakeProvider(provider, 'bound', [flood])).toBe(204);
  const id = await openNewTask(page, server);
  await send(page, '写一个没有尽头的回答');
  const answer = page.locator('.msg-assistant').last();
  await expect(answer).toHaveAttribute('data-stage', 'error', { timeout: 120_000 });
  const error = answer.locator('.msg-error');
  await expect(error.locator('.msg-error-text')).toHaveText(SENTENCE);
  await expect(error).toHaveAttribute('data-failure', 'too-long');
  // All of the text that fits the bound (16 MiB of three-byte characters), the chunks the page had
  // not yet had when the call answered among it.
  const shownChars = (at: typeof answer) => at.locator('.md').first().evaluate((el) => el.textContent!.trim().length);
  expect(await shownChars(answer)).toBe(Math.floor((16 << 20) / 3));
  await expect(answer.locator('[data-action="retry"]')).toBeVisible();
  await shotBothThemes(page, 'chat-answer-bound-live');

  // Opened again from the session's log: the same text, the same sentence.
  await openApp(page, server, `/?session=${id}`);
  const stored = page.locator('.msg-assistant').last();
  await expect(stored).toHaveAttribute('data-stage', 'error', { timeout: 60_000 });
  await expect(stored.locator('.msg-error-text')).toHaveText(SENTENCE);
  expect(await shownChars(stored)).toBe(Math.floor((16 << 20) / 3));
  await shotBothThemes(page, 'chat-answer-bound-stored');
});
