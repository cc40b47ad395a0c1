// The WeChat QR login of a role against the fake iLink server of tests/fixtures/relay (TLS on
// 127.0.0.1 with a throw-away authority the server trusts through ZELVIK_CA_FILE), through the
// real connector of `zelvik --serve`, from the role's bot panel: the binding names the fake under
// a path of its own (the iLink calls are scripted only there), the fake confirms the scan on the
// second status call, the panel shows the bot id and the saved token, and the relay overview
// lists the bot.
import { expect, test } from '@playwright/test';
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { failOnPageErrors, openApp, shotBothThemes, startServer, type Server } from './server';

const here = dirname(fileURLToPath(import.meta.url));
let server: Server;
let fake: ChildProcess;
let fakeBase = '';
const fakeCalls: { path: string; query: Record<string, string> }[] = [];

test.beforeAll(async () => {
  const dir = mkdtempSync(join(tmpdir(), 'zelvik-wechat-e2e-'));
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
  }));
  fake = spawn('node', [resolve(here, '../fixtures/relay/wechat_fake.mjs'), '--cert', cert, '--key', key, '--script', script], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const port = await new Promise<number>((ok) => {
    createInterface({ input: fake.stdout! }).on('line', (line) => {
      const m = JSON.parse(line) as { ready?: number; http?: { path: string; query: Record<string, string> } };
      if (m.ready) ok(m.ready);
      if (m.http) fakeCalls.push(m.http);
    });
  });
  fakeBase = `https://127.0.0.1:${port}/tenant-7`;
  server = await startServer({ env: { ZELVIK_CA_FILE: cert } });
});

test.afterAll(async () => {
  await server?.stop();
  fake?.stdin?.end();
});

test.describe('WeChat QR login', () => {
  failOnPageErrors(() => server);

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
    expect(fakeCalls.map((c) => c.path)).toEqual([
      '/tenant-7/ilink/bot/get_bot_qrcode',
      '/tenant-7/ilink/bot/get_qrcode_status',
      '/tenant-7/ilink/bot/get_qrcode_status',
    ]);
    expect(fakeCalls[1].query).toEqual({ qrcode: 'ticket-1' });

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
});
