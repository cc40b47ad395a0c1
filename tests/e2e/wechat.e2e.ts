// The WeChat QR login of a role against the fake iLink server of tests/fixtures/relay (TLS on
// 127.0.0.1 with a throw-away authority the server trusts through ZELVIK_CA_FILE), through the
// real connector of `zelvik --serve`, from the role's bot panel: the binding names the fake under
// a path of its own (the iLink calls are scripted only there), the fake confirms the scan on the
// second status call, the panel shows the bot id and the saved token, and the relay overview
// lists the bot. Then the logged-in bot relays: started from the page, a text message from the
// login's owner comes in on the long poll, becomes a chat turn with the fake model, the reply goes
// out by sendmessage to that user, the relay log shows both, and the relay stops from the page.
import type { Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bindFakeProvider, scriptFakeProvider, startRelayFake, type FakeProvider, type RelayFake } from './fakes';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

let server: Server;
let fake: RelayFake;
let fakeBase = '';
let provider: FakeProvider;
type FakeCall = { path: string; query: Record<string, string>; headers: Record<string, string>; body: string };
// The HTTP requests the fake was sent so far, in order.
const fakeCalls = () => fake.lines.filter((l) => l.http).map((l) => l.http as FakeCall);
const REPLY = '你好，我是微信助手';

async function useFakeProvider(page: Page) {
  expect(await scriptFakeProvider(provider, 'e2e_wechat', [{ text: REPLY, pieces: 2, usage: { prompt: 9, completion: 5 } }], true)).toBe(204);
  await bindFakeProvider(page, provider, 'e2e_wechat');
}

let dir = '';

test.use({ serverOptions: { env: () => ({ ZELVIK_CA_FILE: join(dir, 'cert.pem') }) }, firstRunDone: false });
test.beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'zelvik-wechat-e2e-'));
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  const script = join(dir, 'script.json');
  writeFileSync(script, JSON.stringify({
    '/tenant-7/ilink/bot/get_bot_qrcode': [{ status: 200, body: { qrcode: 'ticket-1', qrcode_img_content: 'https://weixin.example/qr/ticket-1' } }],
    '/tenant-7/ilink/bot/get_qrcode_status': [
      { status: 200, body: { status: 'wait' } },
      { status: 200, body: { status: 'confirmed', bot_token: 'bot-secret-token', ilink_bot_id: 'bot-42@im.bot', ilink_user_id: 'owner-9' } },
    ],
    // The relay's first poll brings the owner's message, the next ones hold until the relay stops.
    '/tenant-7/ilink/bot/getupdates': [
      {
        status: 200,
        body: {
          ret: 0,
          get_updates_buf: 'cursor-1',
          msgs: [{
            message_id: 101, from_user_id: 'owner-9', context_token: 'ctx-1', create_time_ms: '$NOW',
            item_list: [{ type: 1, text_item: { text: '你好，微信' } }],
          }],
        },
      },
      { hold: true },
    ],
    '/tenant-7/ilink/bot/getconfig': [{ status: 200, body: { ret: 0, typing_ticket: 'typing-1' } }],
    '/tenant-7/ilink/bot/sendtyping': [{ status: 200, body: { ret: 0 } }],
    '/tenant-7/ilink/bot/sendmessage': [{ status: 200, body: { ret: 0 } }],
  }));
  fake = await startRelayFake('wechat_fake.mjs', ['--cert', cert, '--key', key, '--script', script]);
  fakeBase = `https://127.0.0.1:${fake.port}/tenant-7`;
});
test.beforeAll(({ server: s, provider: p }) => {
  server = s;
  provider = p;
});

test.afterAll(async () => {
  fake?.proc.stdin?.end();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The relay test goes on from the login the first one made.
test.describe.configure({ mode: 'serial' });

test.describe('WeChat QR login and relay', () => {
  test('a role bot logs in by the code the fake shows, on the address its binding names, and keeps the bot id and token', async ({ page }) => {
    await openApp(page, server, '/settings?tab=characters');
    const bot = page.locator('#role-bot');
    await bot.locator('select[name="bot_platform"]').selectOption('wechat');
    const address = bot.locator('input[name="bot_base_url"]');
    await expect(address).toHaveValue('https://ilinkai.weixin.qq.com');
    await address.fill(`${fakeBase}/`);
    await bot.getByRole('button', { name: '保存机器人设置' }).click();
    await expect(bot).toContainText('已保存');

    // A fresh page reads the address back from the binding and asks the code there.
    await openApp(page, server, '/settings?tab=characters');
    await expect(address).toHaveValue(fakeBase);
    await expect(bot.locator('[data-bot-id]')).toHaveText('—');
    await bot.getByRole('button', { name: '扫码登录' }).click();
    await expect(bot.locator('.relay-qr img')).toBeVisible();
    await bot.getByRole('button', { name: '我已扫码' }).click();
    await expect(bot).toContainText('扫码尚未完成，当前状态：wait。请用微信扫描二维码后确认。');
    await bot.getByRole('button', { name: '我已扫码' }).click();
    await expect(bot).toContainText('微信扫码登录成功，配置已保存');
    await expect(bot.locator('.relay-qr')).toHaveCount(0);
    await expect(bot.locator('[data-bot-id]')).toHaveText('bot-42@im.bot');
    await expect(bot).toContainText('已登录，令牌已保存');
    await shotBothThemes(page, 'wechat-role-bot', bot);
    expect(fakeCalls().map((c) => c.path)).toEqual([
      '/tenant-7/ilink/bot/get_bot_qrcode',
      '/tenant-7/ilink/bot/get_qrcode_status',
      '/tenant-7/ilink/bot/get_qrcode_status',
    ]);
    expect(fakeCalls()[1].query).toEqual({ qrcode: 'ticket-1' });

    // The relay overview lists the role's WeChat bot, ready to start.
    await openApp(page, server, '/settings?tab=remote');
    const item = page.locator('.relay-item[data-relay="zelvik"]');
    await expect(item).toBeVisible();
    await expect(item.getByRole('button', { name: '启动' })).toBeVisible();
    await shotBothThemes(page, 'wechat-relay-item', item);

    const binding = await page.evaluate(async () => {
      const r = await window.__zelvik!.invokeEnvelope<Record<string, unknown>>('get_remote_binding', { req: { character_id: 'zelvik' } });
      return r.data;
    });
    expect(binding).toMatchObject({ platform: 'wechat', bot_id: 'bot-42@im.bot', has_bot_token: true, wechat_base_url: fakeBase, relay_mode: 'agent' });
    expect(JSON.stringify(binding)).not.toContain('bot-secret-token');
  });

  test('the logged-in bot relays its owner\'s message into a chat turn, sends the reply to that user, and stops', async ({ page }) => {
    await openApp(page, server, '/settings?tab=characters');
    await useFakeProvider(page);
    const bot = page.locator('#role-bot');
    // The login's user is the owner, so it is an allowed sender already.
    await expect(bot.locator('textarea[name="bot_allowed_senders"]')).toHaveValue('owner-9');

    await bot.getByRole('button', { name: '启动' }).click();
    await expect(bot.getByRole('button', { name: '停止' })).toBeVisible({ timeout: 20_000 });

    const sent = () => fakeCalls().filter((c) => c.path === '/tenant-7/ilink/bot/sendmessage');
    await expect.poll(() => sent().length, { timeout: 30_000 }).toBe(1);
    const msg = (JSON.parse(sent()[0]!.body) as { msg: Record<string, unknown> }).msg;
    expect(msg).toMatchObject({ to_user_id: 'owner-9', context_token: 'ctx-1', item_list: [{ type: 1, text_item: { text: REPLY } }] });
    // The poll carried the token the login saved, and the cursor the first answer gave.
    const polls = fakeCalls().filter((c) => c.path === '/tenant-7/ilink/bot/getupdates');
    expect(polls.length).toBeGreaterThanOrEqual(2);
    expect(polls[0]!.headers.authorization).toBe('Bearer bot-secret-token');
    expect(JSON.parse(polls[1]!.body)).toMatchObject({ get_updates_buf: 'cursor-1' });

    await openApp(page, server, '/settings?tab=remote');
    const log = page.locator('#relay-logs');
    await expect(log.locator('[data-status="received"]').first()).toContainText('你好，微信', { timeout: 15_000 });
    await expect(log.locator('[data-status="replied"]').first()).toContainText(REPLY);
    await expect(page.locator('body')).not.toContainText('bot-secret-token');
    await shotBothThemes(page, 'wechat-relay-log', log);

    const item = page.locator('.relay-item[data-relay="zelvik"]');
    await item.getByRole('button', { name: '停止' }).click();
    await expect(item.getByRole('button', { name: '启动' })).toBeVisible();
    await expect(item.locator('[data-relay-running="false"]')).toBeVisible();
    await expect(log.locator('[data-status="stopping"]').first()).toBeVisible();
    expect(sent()).toHaveLength(1);
  });
});
