// The messaging relay against the real `zelvik --serve`: a role's bot on the test connector
// (which talks to no platform), logged in by its QR code, started from the relay overview; a
// message written into the connector's inbox becomes a real chat turn with the fake model, its
// reply reaches the log, and the relay stops.
import type { Page } from '@playwright/test';
import { mkdirSync, readFileSync, renameSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { bindFakeProvider, invokeOn, scriptFakeProvider, type FakeProvider } from './fakes';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

let server: Server;
let fake: FakeProvider;
const SCRIPT = 'e2e_relay';

async function useFakeProvider(page: Page) {
  expect(await scriptFakeProvider(fake, SCRIPT, [{ text: '你好，我是远程助手', pieces: 3, usage: { prompt: 9, completion: 5 } }], true)).toBe(204);
  await bindFakeProvider(page, fake, SCRIPT);
}

test.use({ serverOptions: { env: { ZELVIK_RELAY_TEST_CONNECTOR: '1' } }, firstRunDone: false });
test.beforeAll(({ server: s, provider }) => {
  server = s;
  fake = provider;
});

test.describe('messaging relay', () => {
  test('a role bot logs in, relays a message into a chat turn and back, and stops', async ({ page }) => {
    await openApp(page, server, '/settings?tab=characters');
    await useFakeProvider(page);

    const bot = page.locator('#role-bot');
    await bot.locator('select[name="bot_platform"]').selectOption('wechat');
    await bot.getByRole('button', { name: '扫码登录' }).click();
    await expect(bot.locator('.relay-qr img')).toBeVisible();
    await bot.getByRole('button', { name: '我已扫码' }).click();
    await expect(bot).toContainText('微信扫码登录成功，配置已保存');
    // The account that scanned the code is the first allowed sender.
    await expect(bot.locator('textarea[name="bot_allowed_senders"]')).toHaveValue('owner-1');
    // The approval mode of a fresh home holds remote messages in conversation mode: the card says
    // so once, beside the agent switch it holds off, and offers no tool policy for tools that
    // cannot run.
    const held = bot.locator('[data-agent-held] [data-reason="relay.reason.approval"]');
    await expect(held).toBeVisible();
    await expect(bot.getByRole('checkbox', { name: '允许远程消息使用工具（智能体模式）' })).toBeDisabled();
    await expect(bot.locator('select[name="bot_tool_policy"]')).toHaveCount(0);
    await expect(bot.locator('[data-reason]')).toHaveCount(1);
    const stored = await invokeOn<{ relay_mode_reason: string | null }>(server, 'get_remote_relay_status', { req: { character_id: 'zelvik' } });
    expect(stored.data.relay_mode_reason).toContain('审批策略不是 auto_all');
    await shotBothThemes(page, 'relay-role-bot', bot);

    await openApp(page, server, '/settings?tab=remote');
    const item = page.locator('.relay-item[data-relay="zelvik"]');
    await expect(item).toBeVisible();
    await item.getByRole('button', { name: '启动' }).click();
    await expect(item.locator('[data-relay-running="true"]')).toBeVisible({ timeout: 20_000 });
    // The fallback to conversation mode is said in the page's words, not the core's.
    await expect(item.locator('[data-reason="relay.reason.approval"]')).toBeVisible();
    await expect(item.locator('.relay-status')).not.toContainText(/auto_all|chat 模式|agent/);
    await expect(item.locator('.relay-status [data-mode="chat"]')).toHaveText('对话模式');

    // The platform sends two messages: one from the owner, one from a stranger.
    const inbox = join(server.home, '.zelvik', 'settings', 'relay_test_inbox', 'zelvik');
    mkdirSync(inbox, { recursive: true });
    // Written beside and renamed in, so the connector's look never finds a message half-written.
    const deliver = (name: string, message: object) => {
      writeFileSync(join(inbox, `${name}.part`), JSON.stringify(message));
      renameSync(join(inbox, `${name}.part`), join(inbox, `${name}.json`));
    };
    deliver('1', { message_id: 'm1', chat_id: 'c1', text: '你好', sender_id: 'owner-1' });
    const outbox = join(server.home, '.zelvik', 'settings', 'relay_test_outbox.jsonl');
    await expect.poll(() => (existsSync(outbox) ? readFileSync(outbox, 'utf8') : ''), { timeout: 30_000 }).toContain('你好，我是远程助手');
    deliver('2', { message_id: 'm2', chat_id: 'c2', text: '嗨', sender_id: 'stranger' });

    const log = page.locator('#relay-logs');
    await expect(log.locator('[data-status="replied"]').first()).toContainText('你好，我是远程助手', { timeout: 15_000 });
    const ignored = log.locator('[data-status="ignored"]').first();
    await expect(ignored).toContainText('stranger', { timeout: 15_000 });
    await expect(ignored.getByRole('button', { name: '允许此发送者' })).toBeVisible();
    await shotBothThemes(page, 'relay-overview', page.locator('[data-screen="remote"]'));
    // Only one reply went out: the stranger got none.
    expect(readFileSync(outbox, 'utf8').trim().split('\n')).toHaveLength(1);

    await item.getByRole('button', { name: '停止' }).click();
    await expect(item.locator('[data-relay-running="false"]')).toBeVisible();
    await expect(log.locator('[data-status="stopping"]').first()).toBeVisible();
  });
  test("a platform-wide bot's agent switch warns before it turns on and is kept", async ({ page }) => {
    await openApp(page, server, '/settings?tab=remote');
    const bots = page.locator('#relay-platform-bots');
    const feishu = bots.locator('[data-platform-bot="feishu"]');
    await expect(feishu).toContainText('未接入');
    // Not connected: no switch, but where it is connected, as a link.
    await expect(feishu.getByRole('checkbox')).toHaveCount(0);
    await expect(feishu.getByRole('link', { name: '前往角色设置' })).toHaveAttribute('href', '/settings?tab=characters&focus=role-bot');

    await page.evaluate(async () => {
      const r = await window.__zelvik!.invokeEnvelope('onboard_feishu_websocket_cmd', { req: { app_id: 'cli_e2e', app_secret: 'secret-e2e' } });
      if (!r.ok) throw new Error(r.error ?? 'onboard_feishu_websocket_cmd failed');
      const v = await window.__zelvik!.invokeEnvelope<{ configured: boolean }>('get_feishu_websocket_config', {});
      if (!v.data?.configured) throw new Error(`not configured after onboarding: ${JSON.stringify(r)} ${JSON.stringify(v)}`);
    });
    await openApp(page, server, '/settings?tab=relay');
    await expect(feishu).toContainText('已接入');
    const agent = feishu.getByRole('checkbox');
    const saved = () =>
      page.evaluate(async () => {
        const r = await window.__zelvik!.invokeEnvelope<{ remote_agent: boolean }>('get_feishu_websocket_config', {});
        return r.data?.remote_agent;
      });

    // Dismissing the warning leaves the bot as it was.
    page.once('dialog', (d) => void d.dismiss());
    await agent.click();
    await expect(agent).not.toBeChecked();
    expect(await saved()).toBe(false);

    let warning = '';
    page.once('dialog', (d) => {
      warning = d.message();
      void d.accept();
    });
    await agent.click();
    await expect(agent).toBeChecked();
    expect(warning).toContain('沙箱');
    expect(await saved()).toBe(true);
    // The other platforms' bots are not switched with it.
    await expect(bots.locator('[data-platform-bot="dingtalk"]').getByRole('checkbox')).toHaveCount(0);
    await expect(bots.locator('[data-platform-bot="dingtalk"]')).toContainText('未接入');
    await shotBothThemes(page, 'relay-platform-bots', bots);

    await agent.click();  // turning it off asks nothing
    await expect(agent).not.toBeChecked();
    expect(await saved()).toBe(false);
  });
});

test.describe('the bot card', () => {
  test('a refusal shows beside its button and goes with the platform; 解除绑定 only once bound', async ({ page }) => {
    await openApp(page, server, '/settings?tab=remote');
    await page.locator('[data-platform-bot="dingtalk"]').getByRole('link', { name: '前往角色设置' }).click();
    await expect(page).toHaveURL(/tab=characters/);
    const bot = page.locator('#role-bot');
    await expect(bot).toBeInViewport();
    // A role of its own, so that nothing of the first test's binding is there.
    await page.evaluate(async () => {
      const r = await window.__zelvik!.invokeEnvelope('create_character_cmd', { req: { name: '新角色' } });
      if (!r.ok) throw new Error(r.error ?? 'create_character_cmd failed');
    });
    await openApp(page, server, '/settings?tab=characters');
    await page.locator('.roles-list [data-role-id]', { hasText: '新角色' }).locator('.role-pick').click();
    await expect(bot.locator('select[name="bot_platform"]')).toHaveValue('');
    await bot.locator('select[name="bot_platform"]').selectOption('feishu');
    await expect(bot.locator('[data-action="remove-bot"]')).toHaveCount(0);
    // No secret given and none saved: the check refuses.
    await bot.locator('input[name="bot_app_id"]').fill('cli_x');
    await bot.getByRole('button', { name: '校验并保存' }).click();
    const refusal = bot.locator('.task-actions').first().locator('xpath=following-sibling::*[1]');
    await expect(refusal).toHaveAttribute('role', 'alert');
    await expect(refusal).toContainText(/Secret/i);
    // Right under the row of its button, not at the card's foot.
    const button = await bot.getByRole('button', { name: '校验并保存' }).boundingBox();
    const box = await refusal.boundingBox();
    expect(box!.y - (button!.y + button!.height)).toBeLessThan(40);
    await shotBothThemes(page, 'relay-bot-refusal', bot);
    await bot.locator('select[name="bot_platform"]').selectOption('dingtalk');
    await expect(bot.getByRole('alert')).toHaveCount(0);
  });
});
