// A role's Feishu bot against the fake Feishu open platform of tests/fixtures/relay (TLS with a
// throw-away authority that `zelvik --serve` is told to trust): onboarded from the role's bot card,
// started, a message event pushed on the long connection becomes a chat turn with the fake model,
// the reply is posted to the message's reply route, the relay log shows it, and the relay stops.
import type { Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { bindFakeProvider, scriptFakeProvider, startRelayFake, type FakeProvider, type RelayFake } from './fakes';
import { expect, openApp, shotBothThemes, test, zelvikBin, type Server } from './server';

interface FakeFeishu extends RelayFake {
  base: string;
}
interface SeenHttp {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: string;
}

const probe = join(dirname(zelvikBin), 'tests', 'sdk', 'zelvik_feishu_probe');
const REPLY = '你好，我是飞书助手';
const SENDER = 'ou_e2e_7';

let server: Server;
let provider: FakeProvider;
let feishu: FakeFeishu;
let certDir: string;
let certs: { ca: string; cert: string; key: string };

async function startFeishu(certs: { cert: string; key: string }): Promise<FakeFeishu> {
  const script = join(certDir, 'script.json');
  const event = {
    schema: '2.0',
    header: { event_id: 'ev-1', event_type: 'im.message.receive_v1', app_id: 'cli_e2e' },
    event: {
      sender: { sender_type: 'user', sender_id: { open_id: SENDER } },
      message: { message_id: 'om_e2e_1', chat_id: 'oc_e2e_1', chat_type: 'p2p', message_type: 'text', content: JSON.stringify({ text: '你好' }), create_time: '$NOW' },
    },
  };
  writeFileSync(script, JSON.stringify({
    endpoint: [{ status: 200, body: { code: 0, data: { URL: '$WS?device_id=d-1&service_id=33' } } }],
    token: [{ status: 200, body: { code: 0, msg: 'ok', tenant_access_token: 't-e2e-token', expire: 7200 } }],
    reply: [{ status: 200, body: { code: 0, msg: 'success', data: { message_id: 'om_reply_1' } } }],
    // Connection 0 is the onboarding check; the relay's is the next one.
    connections: [[], [
      { wait: { type: 'ping', count: 1 } },
      { frame: { method: 1, service: 33, seq_id: 1, log_id: 2, headers: [['type', 'event'], ['message_id', 'ev-1'], ['sum', '1'], ['seq', '0']], payload: JSON.stringify(event) } },
    ]],
  }));
  const fake = await startRelayFake('feishu_fake.mjs', ['--cert', certs.cert, '--key', certs.key, '--script', script]);
  return { ...fake, base: `https://127.0.0.1:${fake.port}` };
}

async function useFakeProvider(page: Page) {
  expect(await scriptFakeProvider(provider, 'e2e_feishu', [{ text: REPLY, pieces: 2, usage: { prompt: 9, completion: 5 } }], true)).toBe(204);
  await bindFakeProvider(page, provider, 'e2e_feishu');
}

test.use({ serverOptions: { env: () => ({ ZELVIK_CA_FILE: certs.ca }) }, firstRunDone: false });
test.beforeAll(async () => {
  certDir = mkdtempSync(join(tmpdir(), 'zv-e2e-feishu-'));
  certs = JSON.parse(execFileSync(probe, ['certs', certDir], { encoding: 'utf8' })) as { ca: string; cert: string; key: string };
  feishu = await startFeishu(certs);
});
test.beforeAll(({ server: s, provider: p }) => {
  server = s;
  provider = p;
});

test.afterAll(async () => {
  feishu?.proc.stdin?.end();
  rmSync(certDir, { recursive: true, force: true });
});

test.describe('Feishu relay', () => {
  test('a role bot is onboarded, relays a message event into a chat turn and back, and stops', async ({ page }) => {
    await openApp(page, server, '/settings?tab=characters');
    await useFakeProvider(page);

    const bot = page.locator('#role-bot');
    await bot.locator('select[name="bot_platform"]').selectOption('feishu');
    await bot.locator('input[name="bot_app_id"]').fill('cli_e2e');
    await bot.locator('input[name="bot_app_secret"]').fill('feishu-app-secret');
    await bot.locator('input[name="bot_base_url"]').fill(feishu.base);
    await bot.getByRole('button', { name: '校验并保存' }).click();
    await expect(page.getByText('飞书 WebSocket 握手校验成功')).toBeVisible();
    await bot.locator('textarea[name="bot_allowed_senders"]').fill(SENDER);
    await bot.getByRole('button', { name: '保存机器人设置' }).click();
    await expect(bot.locator('textarea[name="bot_allowed_senders"]')).toHaveValue(SENDER);
    await shotBothThemes(page, 'relay-feishu-bot', bot);

    await bot.getByRole('button', { name: '启动' }).click();
    await expect(bot.getByRole('button', { name: '停止' })).toBeVisible({ timeout: 20_000 });

    const http = () => feishu.lines.filter((l) => l.http).map((l) => l.http as SeenHttp);
    const replies = () => http().filter((h) => h.url.endsWith('/reply'));
    await expect.poll(() => replies().length, { timeout: 30_000 }).toBe(1);
    const reply = replies()[0]!;
    expect(reply.url).toBe('/open-apis/im/v1/messages/om_e2e_1/reply');
    expect(reply.headers.authorization).toBe('Bearer t-e2e-token');
    const body = JSON.parse(reply.body) as { content: string; msg_type: string };
    expect(body.msg_type).toBe('text');
    expect(JSON.parse(body.content)).toEqual({ text: REPLY });
    // The app's own credentials bought the token; the endpoint was asked with them too.
    const token = http().find((h) => h.url.endsWith('/tenant_access_token/internal'));
    expect(JSON.parse(token!.body)).toMatchObject({ app_id: 'cli_e2e', app_secret: 'feishu-app-secret' });
    expect(JSON.parse(http().find((h) => h.url === '/callback/ws/endpoint')!.body)).toEqual({ AppID: 'cli_e2e', AppSecret: 'feishu-app-secret' });
    // The event frame was acknowledged on the relay's connection with its own ids.
    const acks = feishu.lines
      .map((l) => l.frame as { conn: number; method: number; seq_id: string; service: number; payload: string } | undefined)
      .filter((f) => f && f.conn === 1 && f.method === 1);
    expect(acks.map((a) => [a!.seq_id, a!.service, (JSON.parse(a!.payload) as { code: number }).code])).toEqual([['1', 33, 200]]);
    await expect(page.locator('body')).not.toContainText('feishu-app-secret');

    // The relay log on the remote overview shows the turn and its reply.
    const overview = await page.context().newPage();
    await openApp(overview, server, '/settings?tab=remote');
    const log = overview.locator('#relay-logs');
    await expect(log.locator('[data-status="replied"]').first()).toContainText(REPLY, { timeout: 15_000 });
    await expect(overview.locator('body')).not.toContainText('feishu-app-secret');
    await shotBothThemes(overview, 'relay-feishu-log', log);
    await overview.close();

    await bot.getByRole('button', { name: '停止' }).click();
    await expect(bot.getByRole('button', { name: '启动' })).toBeVisible();
  });
});
