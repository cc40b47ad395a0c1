// The update notice against a stand-in release feed on 127.0.0.1: a newer release is offered with
// its download page, and nothing offers to install it (this build has no installer).
import { createServer, type Server as HttpServer } from 'node:http';
import { expect, openApp, shotBothThemes, test, type Server } from './server';
import { invokeOn } from './fakes';

let feed: HttpServer;
let feedUrl: string;
let asked = 0;
let version = '9.9.9';
let server: Server;

test.use({ serverOptions: { env: () => ({ ZELVIK_TEST_UPDATE_FEED: feedUrl }) } });
test.beforeAll(async () => {
  feed = createServer((req, res) => {
    asked += 1;
    const base = `http://127.0.0.1:${(feed.address() as { port: number }).port}`;
    res.setHeader('Content-Type', 'application/json');
    res.end(
      JSON.stringify({
        version,
        notes: '修复若干问题',
        pub_date: '2026-12-01T00:00:00Z',
        platforms: {
          'linux-x86_64': { url: `${base}/zelvik.tar.gz`, signature: 'c2lnbmF0dXJl' },
          'linux-aarch64': { url: `${base}/zelvik.tar.gz`, signature: 'c2lnbmF0dXJl' },
        },
      }),
    );
  });
  await new Promise<void>((r) => feed.listen(0, '127.0.0.1', r));
  feedUrl = `http://127.0.0.1:${(feed.address() as { port: number }).port}/version/linux.json`;
});
test.beforeAll(({ server: s }) => {
  server = s;
});

test.afterAll(async () => {
  await new Promise((r) => feed?.close(r));
});

test.describe('update notice', () => {
  test('a newer release offers its download page and no install step', async ({ page }) => {
    const opened: string[] = [];
    // Opening the page would start a browser on this machine: the call is answered here.
    await page.route('**/invoke', async (route) => {
      const body = route.request().postDataJSON() as { cmd?: string; args?: { url?: string } };
      if (body.cmd !== 'open_external_url_cmd') return route.continue();
      opened.push(body.args?.url ?? '');
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, data: null, error: null }) });
    });
    await openApp(page, server);
    const offer = page.locator('.update-offer');
    await expect(offer).toContainText('新版本 9.9.9 已发布');
    await expect(offer).toContainText('此版本不能自动安装更新，请从下载页获取新版本。');
    expect(asked).toBeGreaterThan(0);
    await expect(page.getByRole('button', { name: /安装/ })).toHaveCount(0);
    await shotBothThemes(page, 'update-offer', offer);
    await offer.getByRole('button', { name: '⬇ 打开下载页' }).click();
    await expect.poll(() => opened).toEqual(['https://zelvik.app/download']);
    await expect(page.getByRole('button', { name: /安装/ })).toHaveCount(0);
    // A page loaded again within the 3 hours is answered from that check: the feed is not asked again.
    const before = asked;
    await page.goto('about:blank');
    await openApp(page, server);
    await expect(offer).toContainText('新版本 9.9.9 已发布');
    expect(asked).toBe(before);
  });

  // On a program of its own: the one above remembers what it found for 3 hours.
  const ownProgram = test.extend({ serverOptions: { env: () => ({ ZELVIK_TEST_UPDATE_FEED: feedUrl }) } });
  ownProgram('the same version offers nothing', async ({ page }) => {
    version = (await invokeOn(server, 'plugin:app|version')) as unknown as string;
    const checked = page.waitForResponse(
      (r) => r.url().endsWith('/invoke') && (r.request().postDataJSON() as { cmd?: string }).cmd === 'plugin:updater|check',
    );
    await openApp(page, server);
    const reply = await checked;
    expect(await reply.json()).toBeNull();
    await expect(page.locator('.update-offer')).toHaveCount(0);
  });
});
