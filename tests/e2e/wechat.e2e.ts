// The WeChat QR login of a role against the fake iLink server of tests/fixtures/relay (TLS on
// 127.0.0.1 with a throw-away authority the server trusts through ZELVIK_CA_FILE), through the
// real connector of `zelvik --serve`: the fake confirms the scan on the second status call, the
// binding has the bot id and a stored token, and the relay overview lists the bot.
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

test.beforeAll(async () => {
  const dir = mkdtempSync(join(tmpdir(), 'zelvik-wechat-e2e-'));
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  const script = join(dir, 'script.json');
  writeFileSync(script, JSON.stringify({
    '/ilink/bot/get_bot_qrcode': [{ status: 200, body: { qrcode: 'ticket-1', qrcode_img_content: 'https://weixin.example/qr/ticket-1' } }],
    '/ilink/bot/get_qrcode_status': [
      { status: 200, body: { status: 'wait' } },
      { status: 200, body: { status: 'confirmed', bot_token: 'bot-secret-token', ilink_bot_id: 'bot-42@im.bot', ilink_user_id: 'owner-9' } },
    ],
  }));
  fake = spawn('node', [resolve(here, '../fixtures/relay/wechat_fake.mjs'), '--cert', cert, '--key', key, '--script', script], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const port = await new Promise<number>((ok) => {
    createInterface({ input: fake.stdout! }).on('line', (line) => {
      const m = JSON.parse(line) as { ready?: number };
      if (m.ready) ok(m.ready);
    });
  });
  fakeBase = `https://127.0.0.1:${port}`;
  server = await startServer({ env: { ZELVIK_CA_FILE: cert } });
});

test.afterAll(async () => {
  await server?.stop();
  fake?.stdin?.end();
});

test.describe('WeChat QR login', () => {
  failOnPageErrors(() => server);

  // The page's role panel sends no base URL and the relay does not yet fall back to the binding's,
  // so the commands are called as the page calls them, with the fake's base URL added.
  test('a role bot logs in by the code the fake shows and keeps the bot id and token', async ({ page }) => {
    await openApp(page, server, '/settings?tab=characters');
    const flow = await page.evaluate(async (base) => {
      const z = window.__zelvik!;
      const qr = await z.invokeEnvelope<{ qrcode_url: string; qrcode_ticket: string; base_url: string }>(
        'wechat_get_qrcode_for_character', { req: { character_id: 'zelvik', base_url: base, relay_mode: 'agent' } });
      if (!qr.ok || !qr.data) return { error: qr.error };
      const confirm = (ticket: string) => z.invokeEnvelope<{ bot_id: string }>('wechat_confirm_login_for_character', {
        req: { character_id: 'zelvik', qrcode_ticket: ticket, base_url: qr.data!.base_url, relay_mode: 'chat' },
      });
      const early = await confirm(qr.data.qrcode_ticket);
      const done = await confirm(qr.data.qrcode_ticket);
      return { qr: qr.data, early: early.error, done: done.data, doneError: done.error };
    }, fakeBase);
    expect(flow).toMatchObject({
      qr: { qrcode_url: 'https://weixin.example/qr/ticket-1', qrcode_ticket: 'ticket-1', base_url: fakeBase },
      early: '扫码尚未完成，当前状态：wait。请用微信扫描二维码后确认。',
      done: { bot_id: 'bot-42@im.bot' },
    });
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
    expect(binding).toMatchObject({ platform: 'wechat', bot_id: 'bot-42@im.bot', has_bot_token: true, wechat_base_url: fakeBase, relay_mode: 'chat' });
    expect(JSON.stringify(binding)).not.toContain('bot-secret-token');
  });
});
