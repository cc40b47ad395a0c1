// Paths and cards stay readable in a small window: the chat's working folder keeps its own name in
// sight at 800×600 in English (it showed as "./"), a card's title is not squeezed to a character
// a line beside its tags and buttons, and a tag of one word never breaks ("当前使用" did at 1280).
import type { Locator } from '@playwright/test';
import { scriptFakeProvider } from './fakes';
import { openNewTask, send } from './chatSteps';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

let server: Server;

test.use({ providerOptions: { general: 'narrow' } });
test.beforeAll(async ({ server: s, provider }) => {
  server = s;
  expect(await scriptFakeProvider(provider, 'narrow', [{ text: '好的' }], true)).toBe(204);
});

// How many lines an element's text takes as it is laid out.
const lines = (el: Locator) =>
  el.evaluate((e) => {
    const r = document.createRange();
    r.selectNodeContents(e);
    return new Set([...r.getClientRects()].map((rect) => Math.round(rect.top))).size;
  });

test.describe('narrow layouts', () => {
  test.describe(() => {
    test.use({ pageLocale: 'en-US' });
    test('the working folder keeps its own name in sight at 800×600 in English', async ({ page }) => {
      await page.setViewportSize({ width: 800, height: 600 });
      const id = await openNewTask(page, server);
      await send(page, 'hello');
      await expect(page.locator('.msg-assistant').last()).toHaveAttribute('data-stage', 'done');
      await openApp(page, server, `/?session=${id}`);
      const name = page.locator('.workdir-name');
      await expect(name).toHaveText(new RegExp(`^${id}/?$`));
      // At least its first characters show, on one line, inside the head.
      const box = await name.evaluate((e) => {
        const r = e.getBoundingClientRect();
        const head = e.closest('.chat-head')!.getBoundingClientRect();
        return { width: r.width, inside: r.left >= head.left && r.right <= head.right };
      });
      expect(box.inside).toBe(true);
      expect(box.width).toBeGreaterThanOrEqual(80);
      expect(await lines(name)).toBe(1);
      // The full path is one hover away.
      await expect(page.locator('.workdir-btn')).toHaveAttribute('title', new RegExp(`${id}/?$`));
      await shotBothThemes(page, 'narrow-chat-head-en-800');
    });
  });

  for (const [size, lang] of [
    [{ width: 800, height: 600 }, 'en-US'],
    [{ width: 800, height: 600 }, 'zh-CN'],
    [{ width: 1280, height: 800 }, 'zh-CN'],
  ] as const) {
    test.describe(() => {
      test.use({ pageLocale: lang });
      test(`card titles keep a readable width and one-word tags stay whole (${lang}, ${size.width}×${size.height})`, async ({ page }) => {
        await page.setViewportSize(size);
        for (const tab of ['ocr', 'tts']) {
          await openApp(page, server, `/settings?tab=${tab}`);
          const titles = page.locator('.settings-content .form-card-title');
          await expect(titles.first()).toBeVisible();
          for (const title of await titles.all()) {
            const width = await title.evaluate((e) => e.getBoundingClientRect().width);
            expect(width, `${tab}: ${await title.textContent()}`).toBeGreaterThanOrEqual(150);
          }
          for (const tag of await page.locator('.settings-content .tag:not(.tag-long)').all()) {
            if (!(await tag.isVisible())) continue;
            expect(await lines(tag), `${tab}: ${await tag.textContent()}`).toBe(1);
          }
          if (tab === 'ocr' && size.width === 800) await shotBothThemes(page, `narrow-ocr-${lang}-800`);
          if (tab === 'tts' && size.width === 1280) await shotBothThemes(page, 'narrow-tts-zh-1280');
        }
      });
    });
  }
});
