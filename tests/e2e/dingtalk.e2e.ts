// A role's DingTalk bot against the fake DingTalk platform of tests/fixtures/relay (TLS with a
// throw-away authority that `zelvik --serve` is told to trust): onboarded from the role's bot card,
// started, a robot message pushed on the Stream connection becomes a chat turn with the fake model,
// the reply is posted to the message's session webhook, and the relay stops.
import type { Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { bindFakeProvider, scriptFakeProvider, startRelayFake, type FakeProvider, type RelayFake } from './fakes';
import { expect, openApp, shotBothThemes, test, zelvikBin, type Server } from './server';

interface FakeDingtalk extends RelayFake {
  base: string;
}

const probe = join(dirname(zelvikBin), 'tests', 'sdk', 'zelvik_dingtalk_probe');
const REPLY = '你好，我是钉钉助手';

let server: Server;
let provider: FakeProvider;
let dingtalk: FakeDingtalk;
let certDir: string;
let certs: { ca: string; cert: string; key: string };

async function startDingtalk(certs: { cert: string; key: string }): Promise<FakeDingtalk> {
  const script = join(certDir, 'script.json');
  const robot = {
    specVersion: '1.0',
    type: 'CALLBACK',
    headers: { topic: '/v1.0/im/bot/messages/get', messageId: 'm-1', contentType: 'application/json' },
    data: JSON.stringify({
      msgId: 'msg-1', conversationId: 'cid-1', msgtype: 'text', text: { content: '你好' },
      sessionWebhook: '$HOOK', senderStaffId: 'staff-1', createAt: '$NOW',
    }).replace('"$NOW"', '$NOW'),
  };
  writeFileSync(script, JSON.stringify({
    open: [{ status: 200, body: { endpoint: '$WS', ticket: 'tk-1' } }],
    webhook: [{ status: 200, body: { errcode: 0, errmsg: 'ok' } }],
    // Connection 0 is the onboarding check; the relay's is the next one.
    connections: [[], [{ wait: { type: 'ping', count: 1 } }, { frame: robot }]],
  }));
  const fake = await startRelayFake('dingtalk_fake.mjs', ['--cert', certs.cert, '--key', certs.key, '--script', script]);
  return { ...fake, base: `https://127.0.0.1:${fake.port}` };
}

async function useFakeProvider(page: Page) {
  expect(await scriptFakeProvider(provider, 'e2e_dingtalk', [{ text: REPLY, pieces: 2, usage: { prompt: 9, completion: 5 } }], true)).toBe(204);
  await bindFakeProvider(page, provider, 'e2e_dingtalk');
}

test.use({ serverOptions: { env: () => ({ ZELVIK_CA_FILE: certs.ca }) }, firstRunDone: false });
test.beforeAll(async () => {
  certDir = mkdtempSync(join(tmpdir(), 'zv-e2e-dingtalk-'));
  certs = JSON.parse(execFileSync(probe, ['certs', certDir], { encoding: 'utf8' })) as { ca: string; cert: string; key: string };
  dingtalk = await startDingtalk(certs);
});
test.beforeAll(({ server: s, provider: p }) => {
  server = s;
  provider = p;
});

test.afterAll(async () => {
  dingtalk?.proc.stdin?.end();
  rmSync(certDir, { recursive: true, force: true });
});

test.describe('DingTalk relay', () => {
  test('a role bot is onboarded, relays a robot message into a chat turn and back, and stops', async ({ page }) => {
    await openApp(page, server, '/settings?tab=characters');
    await useFakeProvider(page);

    const bot = page.locator('#role-bot');
    await bot.locator('select[name="bot_platform"]').selectOption('dingtalk');
    await bot.locator('input[name="bot_app_id"]').fill('ding_key');
    await bot.locator('input[name="bot_app_secret"]').fill('ding-app-secret');
    await bot.locator('input[name="bot_base_url"]').fill(dingtalk.base);
    await bot.getByRole('button', { name: '校验并保存' }).click();
    await expect(page.getByText('钉钉 Stream 握手校验成功')).toBeVisible();
    await bot.locator('textarea[name="bot_allowed_senders"]').fill('staff-1');
    await bot.getByRole('button', { name: '保存机器人设置' }).click();
    await expect(bot.locator('textarea[name="bot_allowed_senders"]')).toHaveValue('staff-1');
    await shotBothThemes(page, 'relay-dingtalk-bot', bot);

    await bot.getByRole('button', { name: '启动' }).click();
    await expect(bot.getByRole('button', { name: '停止' })).toBeVisible({ timeout: 20_000 });

    const webhookPosts = () =>
      dingtalk.lines.filter((l) => (l.http as { url?: string } | undefined)?.url?.startsWith('/robot/')).map((l) => l.http as { body: string });
    await expect.poll(() => webhookPosts().length, { timeout: 30_000 }).toBe(1);
    expect(JSON.parse(webhookPosts()[0]!.body)).toEqual({ msgtype: 'text', text: { content: REPLY } });
    const acks = dingtalk.lines.filter((l) => l.ack).map((l) => l.ack as { code: number; headers: { messageId: string } });
    expect(acks.map((a) => [a.code, a.headers.messageId])).toEqual([[200, 'm-1']]);
    // The gateway got the key and secret; the secret never reached the page.
    await expect(page.locator('body')).not.toContainText('ding-app-secret');

    await bot.getByRole('button', { name: '停止' }).click();
    await expect(bot.getByRole('button', { name: '启动' })).toBeVisible();
  });
});
