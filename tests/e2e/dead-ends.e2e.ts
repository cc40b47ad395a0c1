// No control that cannot act: a 重试 is offered only where trying again can succeed. A session
// that is gone says so without one; a page reloaded without its token (nothing reaches the program
// until the printed address is opened again) says what to do once, in the message box, and offers
// no 重试 on the chat, the settings or the cat panel.
import { writeSession } from './seeds';
import { expect, openApp, test, type Server } from './server';

const TOKEN_MISSING = '页面地址中没有访问令牌（刷新页面后就会这样）：请重新打开 zelvik --serve 启动时打印的地址';

let server: Server;
test.use({
  serverOptions: {
    seed: (home) =>
      writeSession(home, 'kept', '留着的会话', 1, [
        { role: 'user', content: '在吗' },
        { role: 'assistant', content: '在' },
      ]),
  },
});
test.beforeAll(({ server: s }) => {
  server = s;
});

test.describe('dead ends', () => {
  test('a session that is gone says so, with no 重试', async ({ page }) => {
    await openApp(page, server, '/?session=gone-session');
    await expect(page.locator('.chat-banner-error')).toHaveText('会话未找到: gone-session');
    await expect(page.getByRole('button', { name: '重试' })).toHaveCount(0);
  });

  test('a page reloaded without its token says what to do once, and offers no 重试', async ({ page, pageErrors }) => {
    pageErrors.ignore((e) => e.includes('status of 401'));
    await openApp(page, server, '/?session=kept');
    await expect(page.locator('.msg-user .user-text')).toHaveText('在吗');
    await page.reload();
    await expect(page.locator('.composer-unavailable')).toHaveText(TOKEN_MISSING);
    // The rail's list and the open session met the same refusal; only the box says it.
    await expect(page.getByText(TOKEN_MISSING)).toHaveCount(1);
    await expect(page.getByRole('button', { name: '重试' })).toHaveCount(0);

    for (const address of ['/settings?tab=config', '/purrnest-panel']) {
      await page.goto(`${server.base}${address}`);
      await expect(page.getByText(TOKEN_MISSING)).toHaveCount(1);
      await expect(page.getByRole('button', { name: '重试' })).toHaveCount(0);
    }
  });
});
