// What a newcomer meets on the main window: a long session list that scrolls under a reachable
// settings button, the cat game's door in the rail, primary buttons that stand out, and failed
// turns that say what failed.
import type { Page } from '@playwright/test';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import { bindFakeProvider, invokeOn, scriptFakeProvider, startFakeProvider, type FakeProvider } from './fakes';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

let server: Server;
const SESSIONS = 20;

function seedSession(home: string, id: string, title: string, minute: number) {
  const dir = join(home, '.zelvik/work/sessions', id);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const at = `2026-01-01T00:${String(minute).padStart(2, '0')}:00+00:00`;
  writeFileSync(join(dir, 'state.json'), JSON.stringify({ id, state: 'Active', title, updated_at: at }));
  writeFileSync(join(dir, 'messages.jsonl'), `{"content":"你好","role":"user","timestamp":"${at}"}\n`);
}

test.use({
  serverOptions: {
    seed: (home) => {
      for (let i = 0; i < SESSIONS; i++) seedSession(home, `e2e-s${i}`, `会话 ${i + 1}`, i);
    },
  },
});
test.beforeAll(({ server: s }) => {
  server = s;
});

// Whether the element at the centre of `selector` is that element (or inside it): nothing lies over it.
async function onTop(page: Page, selector: string) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return false;
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && el.contains(hit);
  }, selector);
}

test.describe('the rail', () => {
  for (const size of [
    { width: 1280, height: 800 },
    { width: 900, height: 600 },
  ]) {
    test(`${SESSIONS} sessions at ${size.width} × ${size.height}: every row reachable and the settings clickable`, async ({ page }) => {
      await page.setViewportSize(size);
      await openApp(page, server, '/');
      const rows = page.locator('.session-row');
      await expect.poll(() => rows.count()).toBeGreaterThanOrEqual(SESSIONS);
      for (let i = 0; i < SESSIONS; i++) await expect(page.locator(`.session-row[data-session="e2e-s${i}"]`)).toHaveCount(1);
      expect(await onTop(page, '.rail-settings')).toBe(true);
      // Nothing runs: no session shows the running dot, the pinned default one included.
      await expect(page.locator('.session-live')).toHaveCount(0);
      // The foot stays inside the window.
      const foot = await page.locator('.rail-settings').boundingBox();
      expect(foot!.y + foot!.height).toBeLessThanOrEqual(size.height);

      const count = await rows.count();
      for (let i = 0; i < count; i++) {
        const open = rows.nth(i).locator('.session-open');
        await open.scrollIntoViewIfNeeded();
        const id = await rows.nth(i).getAttribute('data-session');
        expect(await onTop(page, `.session-row[data-session="${id}"] .session-open`), `row ${i}`).toBe(true);
      }
      expect(await onTop(page, '.rail-settings')).toBe(true);
      await shotBothThemes(page, `newcomer-rail-${size.width}x${size.height}`);
      await page.locator('.rail-settings').click();
      await expect(page).toHaveURL(/\/settings/);
    });
  }
});

test.describe('the cat game’s door', () => {
  test('the rail’s cat entry opens the panel, whose back link returns to the same chat', async ({ page }) => {
    await openApp(page, server, '/?session=e2e-s3');
    await expect(page.locator('.session-row[data-session="e2e-s3"]')).toHaveAttribute('aria-current', 'page');
    const door = page.locator('.rail-cat');
    // No cat yet: the nest, with the points the game holds.
    await expect(door.locator('.rail-cat-name')).toHaveText('猫窝');
    const profile = (await invokeOn<unknown>(server, 'purrnest_get_profile')) as unknown as { points: number };
    await expect(door.locator('.rail-cat-points')).toHaveText(`${profile.points} 积分`);
    await shotBothThemes(page, 'newcomer-cat-door');

    await door.click();
    await expect(page.locator('[data-view="purrnest-panel"]')).toBeVisible();
    await page.locator('.purrnest-welcome button').click();
    await expect(page.locator('.purrnest-welcome')).toHaveCount(0);
    await shotBothThemes(page, 'newcomer-cat-panel');
    await page.getByRole('button', { name: '← 返回' }).click();
    await expect(page).toHaveURL(/[?&]session=e2e-s3(&|$)/);
    await expect(page.locator('.session-row[data-session="e2e-s3"]')).toHaveAttribute('aria-current', 'page');
    // Back in the rail: the adopted cat's name in place of the nest.
    const cats = (await invokeOn<unknown>(server, 'purrnest_list_cats')) as unknown as { name: string }[];
    await expect(door.locator('.rail-cat-name')).toHaveText(cats[0]!.name);
  });
});

test.describe('the next step stands out', () => {
  // Its test is of the first run.
  test.use({ firstRunDone: false });

  test('the first run: the primary button’s background differs from a plain button’s', async ({ page }) => {
    await openApp(page, server, '/');
    const welcome = page.locator('.modal', { has: page.locator('#welcome-title') });
    const primary = welcome.locator('[data-action="welcome-configure"]');
    const plain = welcome.locator('[data-action="welcome-close"]');
    await expect(plain).toHaveClass('btn');
    const bg = (l: typeof primary) => l.evaluate((e) => getComputedStyle(e).backgroundColor);
    for (const scheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      expect(await bg(primary)).not.toBe(await bg(plain));
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await shotBothThemes(page, 'newcomer-welcome');

    // No provider yet: "去配置模型" opens the provider form itself.
    await primary.click();
    await expect(page.locator('[data-screen="providers"] form.form-card')).toBeVisible();
    await expect(page).toHaveURL(/tab=providers/);
    await shotBothThemes(page, 'newcomer-provider-form');
    // The empty tier's hint is a link to the same form.
    await page.locator('[data-section-id="roles"]').click();
    const hint = page.locator('[data-tier="general"] [data-hint="no-provider"]');
    await expect(hint).toBeVisible();
    await shotBothThemes(page, 'newcomer-roles-empty');
    await hint.getByRole('link').click();
    await expect(page.locator('[data-screen="providers"] form.form-card')).toBeVisible();
  });
});

test.describe('a failed turn says what failed', () => {
  test.describe.configure({ mode: 'serial' });
  let provider: FakeProvider;
  let providerId: string;

  test.beforeAll(({ provider: p }) => {
    provider = p;
  });

  // One script for every test: the provider "Fake" is added once, with its address.
  async function ask(page: Page, replies: unknown[], options: { clock?: boolean; session?: string } = {}) {
    expect(await scriptFakeProvider(provider, 'fail', replies, true)).toBe(204);
    if (options.clock) await page.clock.install();
    await openApp(page, server, options.session ? `/?session=${options.session}` : `/?new_task=${randomUUID()}`);
    providerId = await bindFakeProvider(page, provider, 'fail');
    await page.locator('.composer-input').fill('你好');
    await page.locator('.composer-input').press('Enter');
  }

  test('a refused key names the provider and links to its settings', async ({ page }) => {
    await ask(page, [{ status: 401, body: JSON.stringify({ error: { message: 'Incorrect API key provided' } }) }]);
    const error = page.locator('.msg-error');
    await expect(error).toHaveAttribute('data-failure', 'auth');
    await expect(error.locator('.msg-error-text')).toContainText('Fake 拒绝了 API 密钥（401），请检查密钥是否正确。');
    // The core's own text stays folded under the sentence.
    await expect(error.locator('details')).not.toHaveAttribute('open', '');
    await expect(error.locator('details pre')).toContainText('Incorrect API key provided');
    await shotBothThemes(page, 'newcomer-failure-401');
    await error.getByRole('link', { name: '打开 Fake 的设置' }).click();
    await expect(page).toHaveURL(new RegExp(`tab=providers&focus=${providerId}`));
    await expect(page.locator(`[data-provider-id="${providerId}"]`)).toHaveAttribute('data-focused', '1');
  });

  for (const [locale, sentence] of [
    ['zh-CN', '模型服务出现故障（500），请稍后重试。'],
    ['en-US', 'The model service failed (500). Try again in a moment.'],
  ] as const) {
    test(`a server failure has a sentence of its own, in the page’s language (${locale})`, async ({ page }) => {
      await page.addInitScript((l) => localStorage.setItem('zelvik.locale', l), locale);
      // retry-after 0: the core's retries of a 500 come at once.
      await ask(page, [{ status: 500, headers: { 'retry-after': '0' }, body: '{"error":{"message":"upstream exploded"}}' }]);
      const error = page.locator('.msg-error');
      await expect(error).toHaveAttribute('data-failure', 'server');
      await expect(error.locator('.msg-error-text')).toHaveText(sentence);
      await expect(error.locator('details pre')).toContainText('upstream exploded');
      await shotBothThemes(page, `newcomer-failure-500-${locale}`);
    });
  }

  test('while no chunk has come for 10 s the waiting line says the turn is still waiting, and for how long', async ({ page }) => {
    // In a listed session, so that its row is in the rail while the turn runs.
    await ask(page, [{ hold: true }], { clock: true, session: 'e2e-s19' });
    const stage = page.locator('.msg-assistant .msg-stage');
    await expect(stage).toHaveText('正在思考…');
    await page.clock.runFor(10_500);
    // Only what the page knows: not that the service has not answered (waiting-lines.e2e.ts
    // holds the count to the second).
    await expect(stage.locator('[aria-live]')).toHaveText(/^仍在等待模型服务（已等待 \d+ 秒）…$/);
    // The running turn's session, and only it, has the running dot.
    await expect(page.locator('.session-live')).toHaveCount(1);
    await expect(page.locator('.session-row[data-session="e2e-s19"] .session-live')).toHaveCount(1);
    await shotBothThemes(page, 'newcomer-waiting-slow');
    await page.locator('[data-action="stop"]').click();
    await expect(stage).toHaveCount(0);
    await expect(page.locator('.session-live')).toHaveCount(0);
  });
});

test.describe('a pasted image', () => {
  test('gets a readable name, a visible thumbnail in the sent bubble and a note that it went as text', async ({ page }) => {
    const provider = await startFakeProvider();
    try {
      await openApp(page, server, `/?new_task=${randomUUID()}`);
      // A provider of its own: the "Fake" one of the failures is gone first.
      await page.evaluate(async () => {
        const z = window.__zelvik!;
        const list = await z.invokeEnvelope<Array<{ id: string; name: string }>>('list_providers', {});
        for (const p of list.data ?? []) if (p.name === 'Fake') await z.invokeEnvelope('delete_provider_cmd', { providerId: p.id });
      });
      expect(await scriptFakeProvider(provider, 'paste', [{ text: '看到了' }], true)).toBe(204);
      await bindFakeProvider(page, provider, 'paste');
      // Seen again on focus: the bound model (m-1, text only) decides how images go.
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      // A picture on the clipboard, pasted into the message box.
      await page.locator('.composer-input').evaluate(async (box) => {
        const canvas = document.createElement('canvas');
        canvas.width = 160;
        canvas.height = 90;
        const g = canvas.getContext('2d')!;
        g.fillStyle = '#3b6fd8';
        g.fillRect(0, 0, 160, 90);
        const blob = await new Promise<Blob>((r) => canvas.toBlob((b) => r(b!), 'image/png'));
        const data = new DataTransfer();
        data.items.add(new File([blob], 'image.png', { type: 'image/png' }));
        box.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      });
      const chip = page.locator('.composer-attachments .attachment');
      await expect(chip.locator('.attachment-name')).toHaveText(/^粘贴图片-\d{8}-\d{6}-\d+\.png$/);
      await page.locator('.composer-input').fill('这张图里有什么？');
      await page.locator('.composer-input').press('Enter');
      const bubble = page.locator('.msg-user').last();
      const thumb = bubble.locator('.attachment-thumb');
      await expect(thumb).toBeVisible();
      const box = await thumb.boundingBox();
      expect(box!.width).toBeGreaterThanOrEqual(96);
      expect(box!.height).toBeGreaterThanOrEqual(48);
      await expect(bubble.locator('[data-ocr-note]')).toHaveText('当前模型不支持图片，图片已识别成文字后发送。');
      await expect(page.locator('.msg-assistant').last()).toContainText('看到了');
      await shotBothThemes(page, 'newcomer-pasted-image');
    } finally {
      await provider.close();
    }
  });
});
