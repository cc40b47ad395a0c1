// Paths and cards stay readable in a small window: the chat's working folder keeps its own name in
// sight at 800×600 in English (it showed as "./"), a card's title is not squeezed to a character
// a line beside its tags and buttons, a tag of one word never breaks ("当前使用" did at 1280), and
// many roles scroll in their own list with the rail's foot still in the window.
import type { Locator } from '@playwright/test';
import { invokeOn, scriptFakeProvider } from './fakes';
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

  test('with 17 roles the rail keeps its foot in the window at 800×600; without its token it says the roles could not be read', async ({ page, pageErrors }) => {
    const listed = await invokeOn<unknown[]>(server, 'list_characters_cmd');
    for (let i = listed.data.length; i < 17; i++) {
      const made = await invokeOn(server, 'create_character_cmd', { req: { name: `第${i}位助手`, avatar_emoji: '🦊' } });
      expect(made.ok, JSON.stringify(made)).toBe(true);
    }
    await page.setViewportSize({ width: 800, height: 600 });
    await openApp(page, server, '/');
    const chips = page.locator('.rail .role-chip');
    await expect(chips).toHaveCount(17);
    const foot = [page.locator('.rail .rail-cat'), page.locator('.rail .rail-settings')];
    for (const f of foot) await expect(f).toBeInViewport({ ratio: 1 });
    // The last role is a scroll of the roles' own list away, and the foot stays where it was.
    await chips.last().scrollIntoViewIfNeeded();
    await expect(chips.last()).toBeInViewport({ ratio: 1 });
    for (const f of foot) await expect(f).toBeInViewport({ ratio: 1 });
    await shotBothThemes(page, 'narrow-rail-17-roles-800');
    // Reloaded without its token the page cannot read the roles, nor the sessions: it says so and
    // never that there are none. (The page's own check, a call without the token, is refused.)
    pageErrors.ignore((e) => e.includes('status of 401'));
    await page.reload();
    await expect(page.locator('.composer-unavailable')).toBeVisible();
    await expect(page.locator('.rail-roles .rail-empty')).toHaveText('未能读取角色');
    await expect(page.locator('.rail-grow .rail-empty')).toHaveText('未能读取会话');
    await shotBothThemes(page, 'narrow-rail-no-token-800');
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
