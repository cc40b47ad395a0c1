// A role's DingTalk bot against the fake DingTalk platform of tests/fixtures/relay (TLS with a
// throw-away authority that `zelvik --serve` is told to trust): onboarded from the role's bot card,
// started, a robot message pushed on the Stream connection becomes a chat turn with the fake model,
// the reply is posted to the message's session webhook, and the relay stops.
import { expect, test, type Page } from '@playwright/test';
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
// @ts-expect-error: a plain JavaScript fixture without type declarations
import { startProviderServer } from '../fixtures/provider_server.mjs';
import { failOnPageErrors, openApp, shotBothThemes, startServer, zelvikBin, type Server } from './server';

interface FakeProvider {
  port: number;
  close(): Promise<void>;
}
interface FakeDingtalk {
  base: string;
  lines: Record<string, unknown>[];
  proc: ChildProcess;
}

const here = dirname(fileURLToPath(import.meta.url));
const probe = join(dirname(zelvikBin), 'tests', 'sdk', 'zelvik_dingtalk_probe');
const REPLY = '你好，我是钉钉助手';

let server: Server;
let provider: FakeProvider;
let dingtalk: FakeDingtalk;
let certDir: string;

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
  const proc = spawn(process.execPath, [resolve(here, '../fixtures/relay/dingtalk_fake.mjs'),
    '--cert', certs.cert, '--key', certs.key, '--script', script], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines: Record<string, unknown>[] = [];
  const port = await new Promise<number>((resolvePort) => {
    createInterface({ input: proc.stdout! }).on('line', (l) => {
      const j = JSON.parse(l) as Record<string, unknown>;
      lines.push(j);
      if (typeof j.ready === 'number') resolvePort(j.ready);
    });
  });
  return { base: `https://127.0.0.1:${port}`, lines, proc };
}

async function useFakeProvider(page: Page) {
  await fetch(`http://127.0.0.1:${provider.port}/_script/e2e_dingtalk`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ replies: [{ text: REPLY, pieces: 2, usage: { prompt: 9, completion: 5 } }], repeat_last: true }),
  });
  await page.evaluate(async (port) => {
    const z = window.__zelvik!;
    const added = await z.invokeEnvelope<string>('add_provider_cmd', {
      req: { name: 'Fake', api_key: 'sk-fake-key-123456', protocol: 'anthropic', base_url: `http://127.0.0.1:${port}/s/e2e_dingtalk/anthropic`, models: ['m-1'], custom_headers: {} },
    });
    if (!added.ok) throw new Error(added.error ?? 'add_provider_cmd failed');
    for (const role of ['general', 'fast', 'pro']) {
      const r = await z.invokeEnvelope('switch_role_cmd', { req: { role, provider_id: added.data, protocol: 'anthropic', model_id: 'm-1' } });
      if (!r.ok) throw new Error(r.error ?? 'switch_role_cmd failed');
    }
  }, provider.port);
}

test.beforeAll(async () => {
  certDir = mkdtempSync(join(tmpdir(), 'zv-e2e-dingtalk-'));
  const certs = JSON.parse(execFileSync(probe, ['certs', certDir], { encoding: 'utf8' })) as { ca: string; cert: string; key: string };
  dingtalk = await startDingtalk(certs);
  provider = (await startProviderServer({ delayMs: 0 })) as FakeProvider;
  server = await startServer({ env: { ZELVIK_CA_FILE: certs.ca } });
});

test.afterAll(async () => {
  await server?.stop();
  await provider?.close();
  dingtalk?.proc.stdin?.end();
  rmSync(certDir, { recursive: true, force: true });
});

test.describe('DingTalk relay', () => {
  failOnPageErrors(() => server);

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
