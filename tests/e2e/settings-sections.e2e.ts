// Settings sections against the real `zelvik --serve`: role avatars drawn in colour, the sections
// still to come, the about and developer-tools sections, favourites read page by page, a GitHub
// import without network, and a page reloaded without its token. Each changed screen is shot in the light and the dark theme.
import type { Page } from '@playwright/test';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

let server: Server;
const open = (page: Page, path: string) => openApp(page, server, path);

test.use({ serverOptions: {}, firstRunDone: false });
test.beforeAll(({ server: s }) => {
  server = s;
});

test.describe('settings sections', () => {
  test.describe.configure({ mode: 'serial' });

  test('role avatars are drawn as colour emoji, not as empty boxes', async ({ page }) => {
    await open(page, '/settings?tab=characters');
    const avatar = page.locator('[data-role-id="zelvik"] .role-avatar');
    await expect(avatar).toBeVisible();
    // Draws the avatar with its own fonts: a missing emoji font leaves an outlined box in the
    // drawing colour (black) only; a colour emoji brings many coloured pixels.
    const coloured = await avatar.evaluate((el) => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 64;
      const ctx = canvas.getContext('2d')!;
      ctx.font = `48px ${getComputedStyle(el).fontFamily}`;
      ctx.textBaseline = 'top';
      ctx.fillStyle = '#000';
      ctx.fillText(el.textContent!.trim(), 4, 4);
      const px = ctx.getImageData(0, 0, 64, 64).data;
      let n = 0;
      for (let i = 0; i < px.length; i += 4) {
        if (px[i + 3]! > 0 && Math.max(px[i]!, px[i + 1]!, px[i + 2]!) - Math.min(px[i]!, px[i + 1]!, px[i + 2]!) > 40) n++;
      }
      return n;
    });
    expect(coloured).toBeGreaterThan(100);
    await shotBothThemes(page, 'sections-roles-avatars');
  });

  test('the screenshot section gives the text for systems other than macOS', async ({ page }) => {
    const invoked: string[] = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/invoke')) invoked.push(r.postData() ?? '');
    });
    await open(page, '/settings?tab=screenshot-permission');
    await expect(page.locator('[data-not-macos]')).toHaveText('当前系统不是 macOS，请手动前往系统权限设置。');
    expect(invoked.filter((body) => body.includes('macos'))).toEqual([]);
    await shotBothThemes(page, 'sections-screenshot-permission');
  });

  test('every section stands in the same frame as the others, and 技能插件’s form has its 取消 clear of its text area', async ({ page }) => {
    // The section's box and its title, as far as where they stand goes.
    const frame = () =>
      page.locator('.settings-content > *').first().evaluate((e) => {
        const r = e.getBoundingClientRect();
        return { left: r.left, width: r.width, title: e.querySelector('h1')!.getBoundingClientRect().left };
      });
    for (const size of [{ width: 1280, height: 800 }, { width: 800, height: 600 }]) {
      await page.setViewportSize(size);
      await open(page, '/settings?tab=providers');
      await expect(page.locator('.settings-content h1')).toBeVisible();
      const providers = await frame();
      const sections = await page.locator('.settings-list a.settings-item').evaluateAll((as) => as.map((a) => (a as HTMLElement).dataset.sectionId!));
      expect(sections.length).toBeGreaterThan(15);
      const apart: string[] = [];
      for (const id of sections) {
        await page.locator(`.settings-item[data-section-id="${id}"]`).click();
        await expect(page.locator('.settings-content')).toHaveAttribute('data-section', id);
        await expect(page.locator('.settings-content h1')).toBeVisible();
        const f = await frame();
        if (JSON.stringify(f) !== JSON.stringify(providers)) apart.push(`${id} at ${size.width}: ${JSON.stringify(f)} (providers: ${JSON.stringify(providers)})`);
      }
      expect(apart).toEqual([]);
    }
    await open(page, '/settings?tab=characters');
    await expect(page.locator('#role-bot')).toBeVisible();
    await shotBothThemes(page, 'sections-characters-framed');
    await open(page, '/settings?tab=plugins');
    const opener = page.locator('.settings-content .form-header-actions').getByRole('button', { name: '新建技能' });
    await opener.click();
    const form = page.locator('#skill-form');
    const area = await form.locator('textarea').boundingBox();
    const create = await form.getByRole('button', { name: '创建', exact: true }).boundingBox();
    expect(create!.y - (area!.y + area!.height)).toBeGreaterThanOrEqual(8);
    await shotBothThemes(page, 'sections-plugins-create', form);
    // 取消 leaves the form, as every form a button opens can be left.
    await form.getByRole('button', { name: '取消', exact: true }).click();
    await expect(form).toHaveCount(0);
    await expect(opener).toBeVisible();
  });

  test('a section found by the search, or clicked in the list, takes the focus to its title at every width', async ({ page }) => {
    for (const size of [{ width: 1280, height: 800 }, { width: 800, height: 600 }, { width: 320, height: 568 }]) {
      await page.setViewportSize(size);
      await open(page, '/settings?tab=providers');
      await expect(page.locator('.settings-content h1')).toBeVisible();
      const toggle = page.locator('[data-action="sections-open"]');
      const search = page.getByRole('searchbox', { name: '搜索设置' });
      // The list, unfolded where the window folds it, with all its sections.
      const openList = async () => {
        if (await toggle.isVisible()) await toggle.click();
        await search.fill('');
      };
      for (const how of ['the search', 'the search, on the section shown']) {
        await openList();
        await search.fill('网络');
        await search.press('Enter');
        await expect(page.locator('.settings-content'), how).toHaveAttribute('data-section', 'network');
        await expect(page.locator('.settings-content h1'), `${how} at ${size.width}`).toBeFocused();
      }
      await openList();
      await page.locator('.settings-item[data-section-id="about"]').click();
      await expect(page.locator('.settings-content h1'), `a click at ${size.width}`).toBeFocused();
      await expect(page.locator('.settings-content h1')).toHaveText('关于');
    }
  });

  test('the about section shows the version and the feedback link', async ({ page }) => {
    await open(page, '/settings?tab=about');
    await expect(page.locator('[data-app-version]')).toHaveText(/^\d+\.\d+\.\d+$/);
    await expect(page.locator('[data-feedback-link]')).toHaveText('提交反馈');
    await expect(page.locator('[data-feedback-link]')).toHaveAttribute('href', /^https:\/\//);
    await shotBothThemes(page, 'sections-about');
  });

  test('a path is copied through the browser clipboard when the loopback core has none', async ({ page, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
    await open(page, '/settings?tab=developer-tools');
    const row = page.locator('[data-path-row]').first();
    const path = await row.getAttribute('data-path-row');
    expect(path).toContain('.zelvik');
    await expect(row.getByRole('button', { name: '打开文件夹' })).toBeVisible();
    await row.getByRole('button', { name: '复制路径' }).click();
    await expect(row.getByRole('status')).toHaveText('路径已复制');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(path);
    await shotBothThemes(page, 'sections-developer-tools');
  });

  test('favourites are read 20 at a time', async ({ page }) => {
    await open(page, '/settings?tab=favorites');
    const added = await page.evaluate(async () => {
      const zelvik = window.__zelvik!;
      const session = (await zelvik.invokeEnvelope<{ id: string }>('get_default_session_cmd', { characterId: 'zelvik' })).data!;
      let n = 0;
      for (let i = 0; i < 25; i++) {
        const reply = await zelvik.invokeEnvelope('add_favorite_cmd', {
          req: {
            session_id: session.id,
            character_id: 'zelvik',
            message_role: 'assistant',
            message_content: `收藏的回答 ${i}`,
            message_timestamp: new Date(Date.UTC(2025, 0, 1, 0, 0, i)).toISOString(),
          },
        });
        if (reply.ok) n++;
      }
      return n;
    });
    expect(added).toBe(25);
    await page.getByRole('button', { name: '刷新' }).click();
    await expect(page.locator('[data-favorite]')).toHaveCount(20);
    await expect(page.getByRole('heading', { name: '已显示 20 条收藏，还有更多' })).toBeVisible();
    await shotBothThemes(page, 'sections-favorites-first-page', page.getByRole('button', { name: '加载更多' }));
    await page.getByRole('button', { name: '加载更多' }).click();
    await expect(page.locator('[data-favorite]')).toHaveCount(25);
    await expect(page.getByRole('button', { name: '加载更多' })).toHaveCount(0);
    const contents = await page.locator('[data-favorite] .favorite-content').allTextContents();
    expect(new Set(contents).size).toBe(25);
    await shotBothThemes(page, 'sections-favorites');
  });

  test('a GitHub import that cannot reach the network says so instead of blaming the repository', async ({ page }) => {
    await open(page, '/settings?tab=plugins');
    // The import goes the relay's way; a proxy that nobody runs makes the network fail for sure.
    const setProxy = (enabled: boolean) =>
      page.evaluate(async (on) => {
        const zelvik = window.__zelvik!;
        const config = (await zelvik.invokeEnvelope<Record<string, unknown>>('get_global_config')).data!;
        const network_proxy = { ...(config.network_proxy as object), enabled: on, proxy_url: on ? 'http://127.0.0.1:9' : '', use_for_remote_relay: on };
        return (await zelvik.invokeEnvelope('update_global_config', { req: { ...config, network_proxy, tavily_api_key: '', jina_api_key: '' } })).ok;
      }, enabled);
    expect(await setProxy(true)).toBe(true);
    try {
      await page.getByRole('button', { name: '从 GitHub 导入' }).click();
      const form = page.locator('[data-card="skill-form"]');
      await form.locator('input[name="github_url"]').fill('https://github.com/octo/skill');
      await form.getByRole('button', { name: '获取' }).click();
      const error = form.getByRole('alert');
      await expect(error).toContainText('网络请求失败，无法连接 GitHub', { timeout: 20_000 });
      await expect(error).not.toContainText('请确认仓库存在');
      await shotBothThemes(page, 'sections-plugins-import-offline', error);
    } finally {
      expect(await setProxy(false)).toBe(true);
    }
  });

  test('a page reloaded without its token says to open the printed address again', async ({ page, pageErrors }) => {
    await open(page, '/settings?tab=about');
    await expect(page.locator('[data-app-version]')).toHaveText(/^\d/);
    await page.reload();
    await expect(page.getByRole('alert')).toHaveText(
      '页面地址中没有访问令牌（刷新页面后就会这样）：请重新打开 zelvik --serve 启动时打印的地址',
    );
    await expect(page.locator('[data-app-version]')).toHaveText('未知');
    await shotBothThemes(page, 'sections-about-no-token');
    // The page's own check (a call without the token) is refused, as it should be.
    pageErrors.ignore((e) => e.includes('status of 401'));
  });
});
