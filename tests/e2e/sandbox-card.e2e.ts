// The approval card of a command that would have run on its own but asks because the command
// sandbox cannot start: it says why, and approving it once runs the line.
import { expect, test } from '@playwright/test';
import { randomUUID } from 'node:crypto';
import { openApp, shotBothThemes, startServer, failOnPageErrors, type Server } from './server';
import { invokeOn, startFakeProvider, type FakeProvider } from './fakes';


let server: Server;
let provider: FakeProvider;

const call = <T = unknown>(cmd: string, args: Record<string, unknown> = {}) => invokeOn<T>(server, cmd, args);

test.beforeAll(async () => {
  provider = await startFakeProvider(2);
  server = await startServer({ env: { ZELVIK_BWRAP_PATH: '/nonexistent/bwrap' } });
  const added = await call('add_provider_cmd', {
    req: { name: 'Fake', api_key: 'sk-e2e-key-0000', protocol: 'openai', base_url: `http://127.0.0.1:${provider.port}/s/sandbox/openai`, models: ['m-1'] },
  });
  expect(added.ok, JSON.stringify(added)).toBe(true);
  const switched = await call('switch_role_cmd', { req: { role: 'general', provider_id: added.data, protocol: 'openai', model_id: 'm-1' } });
  expect(switched.ok, JSON.stringify(switched)).toBe(true);
  expect((await call('update_global_config', { req: { approval_mode: 'auto_all' } })).ok).toBe(true);
});

test.afterAll(async () => {
  await server?.stop();
  await provider?.close();
});

test.beforeEach(async ({ page }) => {
  await page.addInitScript(() => {
    for (const k of ['welcomeShown', 'riskConfirmed', 'greeted']) localStorage.setItem(`zelvik.chat.${k}`, '1');
  });
});

test.describe('sandbox card', () => {
  failOnPageErrors(() => server);

  test('an unasked command asks when bubblewrap cannot start, and the card says why', async ({ page }) => {
    const res = await fetch(`http://127.0.0.1:${provider.port}/_script/sandbox`, {
      method: 'POST',
      body: JSON.stringify({
        replies: [
          { tool_calls: [{ id: 's1', name: 'run_command', arguments: JSON.stringify({ command: 'echo asked-ok' }) }] },
          { text: '命令已运行' },
        ],
      }),
    });
    expect(res.status).toBe(204);
    await openApp(page, server, `/?new_task=${randomUUID()}`);
    const box = page.locator('.composer-input');
    await box.fill('运行命令');
    await box.press('Enter');
    const card = page.locator('.tool-card[data-call="s1"]');
    await expect(card).toHaveAttribute('data-status', 'waiting');
    await expect(card.locator('.approval-reason')).toHaveText(
      '沙箱不可用：找不到 bubblewrap（/nonexistent/bwrap），此命令需要您批准后才会运行',
    );
    await shotBothThemes(page, 'chat-sandbox-unavailable', card);
    await card.locator('[data-approve="once"]').click();
    await expect(card).toHaveAttribute('data-status', 'done');
    await card.locator('.tool-head').click();
    await expect(card.locator('.tool-output')).toContainText('asked-ok');
  });
});
