// A relayed message survives the program being killed at each step of its turn. The real
// `zelvik --serve` runs a role's WeChat bot against the fake iLink server of tests/fixtures/relay,
// which pushes the same message again (with its first time) after every restart, as the platform
// does for a message it was never told was answered; the fake model provider holds or answers the
// turn. Each test kills the program with SIGKILL at one step, starts it on the same HOME and the
// relay again, and counts the replies the fake was sent.
import { expect, test } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { invokeOn, scriptFakeProvider, startFakeProvider, startRelayFake, type FakeProvider, type RelayFake } from './fakes';
import { startServer, type Server } from './server';

const NOTICE = '抱歉，处理这条消息时程序两次意外中断，已放弃处理，请重新发送。';
let provider: FakeProvider;
let cert = '';
let key = '';
let dir = '';

test.beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'zelvik-relay-crash-'));
  cert = join(dir, 'cert.pem');
  key = join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  provider = await startFakeProvider();
});

test.afterAll(async () => {
  await provider?.close();
});

// A fake whose polls bring message `id` once per start of the relay (each time with the time of
// the first push), holding in between.
async function startWechatFake(name: string, id: number, text: string): Promise<RelayFake> {
  const push = {
    status: 200,
    body: {
      ret: 0,
      get_updates_buf: `cursor-${id}`,
      msgs: [{ message_id: id, from_user_id: 'owner-9', context_token: `ctx-${id}`, create_time_ms: '$FIRST_NOW',
        item_list: [{ type: 1, text_item: { text } }] }],
    },
  };
  const script = join(dir, `${name}.json`);
  writeFileSync(script, JSON.stringify({
    '/w/ilink/bot/get_bot_qrcode': [{ status: 200, body: { qrcode: 'ticket-1', qrcode_img_content: 'https://weixin.example/qr/ticket-1' } }],
    '/w/ilink/bot/get_qrcode_status': [{ status: 200, body: { status: 'confirmed', bot_token: 'bot-token', ilink_bot_id: 'bot-1@im.bot', ilink_user_id: 'owner-9' } }],
    '/w/ilink/bot/getupdates': [push, { hold: true }, push, { hold: true }, push, { hold: true }],
    '/w/ilink/bot/getconfig': [{ status: 200, body: { ret: 0, typing_ticket: 'typing-1' } }],
    '/w/ilink/bot/sendtyping': [{ status: 200, body: { ret: 0 } }],
    '/w/ilink/bot/sendmessage': [{ status: 200, body: { ret: 0 } }],
  }));
  return startRelayFake('wechat_fake.mjs', ['--cert', cert, '--key', key, '--script', script]);
}

const calls = (fake: RelayFake, path: string) =>
  fake.lines.filter((l) => l.http).map((l) => l.http as { path: string; body: string }).filter((c) => c.path === `/w/ilink/bot/${path}`);
const replies = (fake: RelayFake) => calls(fake, 'sendmessage').map((c) => JSON.parse(c.body).msg.item_list[0].text_item.text as string);

// The model calls of the relayed turn (the program may make others, e.g. its memory upkeep).
function turnCalls(text: string) {
  return provider.requests.filter((r) => {
    try {
      const msgs = (JSON.parse(r.body) as { messages?: { role: string; content: unknown }[] }).messages ?? [];
      const last = msgs[msgs.length - 1];
      return last?.role === 'user' && last.content === text;
    } catch {
      return false;
    }
  }).length;
}

async function ok(server: Server, cmd: string, args: Record<string, unknown>) {
  const r = await invokeOn(server, cmd, args);
  expect(r.ok, `${cmd}: ${r.error}\n${server.log()}`).toBe(true);
  return r.data;
}

// The fake model for every tier, the role's bot logged in at the fake, in chat mode.
async function setUp(server: Server, fake: RelayFake, name: string) {
  const id = await ok(server, 'add_provider_cmd', {
    req: { name: 'Fake', api_key: 'sk-fake-key-123456', protocol: 'openai', base_url: `http://127.0.0.1:${provider.port}/s/${name}/openai`,
      models: ['m-1'], custom_headers: {} },
  });
  for (const role of ['general', 'fast', 'pro'])
    await ok(server, 'switch_role_cmd', { req: { role, provider_id: id, protocol: 'openai', model_id: 'm-1' } });
  const base = `https://127.0.0.1:${fake.port}/w`;
  await ok(server, 'save_remote_binding', { req: { character_id: 'zelvik', platform: 'wechat', open_base_url: base, relay_mode: 'chat' } });
  await ok(server, 'wechat_get_qrcode_for_character', { req: { character_id: 'zelvik', base_url: base } });
  await ok(server, 'wechat_confirm_login_for_character', { req: { character_id: 'zelvik', qrcode_ticket: 'ticket-1', base_url: base } });
}

const start = (server: Server) => ok(server, 'start_remote_relay', { req: { character_id: 'zelvik' } });
async function statuses(server: Server): Promise<string[]> {
  const page = (await ok(server, 'list_wechat_remote_logs', { req: { limit: 200 } })) as { items: { status: string }[] };
  return page.items.map((i) => i.status);
}
// Messages the relay took and did not answer (duplicates, strangers, stale ones).
async function ignored(server: Server): Promise<number> {
  return ((await ok(server, 'get_remote_relay_status', { req: { character_id: 'zelvik' } })) as { ignored_messages: number }).ignored_messages;
}
const until = (what: () => Promise<boolean> | boolean) => expect.poll(what, { timeout: 30_000 }).toBe(true);

async function restart(server: Server): Promise<Server> {
  await server.kill();
  return startServer({ home: server.home, env: { ZELVIK_CA_FILE: cert } });
}

test.describe('a relayed message across a kill -9', () => {
  test('killed while the model answers: the next start runs the turn again and the message gets one reply', async () => {
    const text = '被打断的问题';
    expect(await scriptFakeProvider(provider, 'crash_model', [{ hold: true }, { text: '重启后的回复' }], true)).toBe(204);
    const fake = await startWechatFake('crash_model', 101, text);
    let server = await startServer({ env: { ZELVIK_CA_FILE: cert } });
    try {
      await setUp(server, fake, 'crash_model');
      await start(server);
      await until(() => turnCalls(text) === 1);
      server = await restart(server);
      await start(server);
      await until(() => replies(fake).length === 1);
      expect(replies(fake)).toEqual(['重启后的回复']);
      // The push after the restart (older than this run) is the same message: not answered again.
      await until(async () => (await ignored(server)) >= 1);
      const seen = await statuses(server);
      expect(seen).toContain('taken_resumed');
      expect(seen).not.toContain('ignored');
      expect(replies(fake)).toHaveLength(1);
      expect(turnCalls(text)).toBe(2);
    } finally {
      await server.stop();
      fake.proc.stdin?.end();
    }
  });

  test('killed right after the reply went out: the message pushed again gets no second reply', async () => {
    const text = '答过的问题';
    expect(await scriptFakeProvider(provider, 'crash_sent', [{ text: '唯一的回复' }], true)).toBe(204);
    const fake = await startWechatFake('crash_sent', 201, text);
    let server = await startServer({ env: { ZELVIK_CA_FILE: cert } });
    try {
      await setUp(server, fake, 'crash_sent');
      await start(server);
      await until(async () => (await statuses(server)).includes('replied'));
      server = await restart(server);
      await start(server);
      await until(async () => (await ignored(server)) >= 1);
      expect(replies(fake)).toEqual(['唯一的回复']);
      expect(turnCalls(text)).toBe(1);
    } finally {
      await server.stop();
      fake.proc.stdin?.end();
    }
  });

  test('a turn cut off twice is given up: the chat gets the notice and the message no reply after it', async () => {
    const text = '总是被打断的问题';
    expect(await scriptFakeProvider(provider, 'crash_twice', [{ hold: true }], true)).toBe(204);
    const fake = await startWechatFake('crash_twice', 301, text);
    let server = await startServer({ env: { ZELVIK_CA_FILE: cert } });
    try {
      await setUp(server, fake, 'crash_twice');
      await start(server);
      await until(() => turnCalls(text) === 1);
      server = await restart(server);
      await start(server);
      await until(() => turnCalls(text) === 2);
      server = await restart(server);
      await start(server);
      await until(() => replies(fake).length === 1);
      expect(replies(fake)).toEqual([NOTICE]);
      await until(async () => (await ignored(server)) >= 1);
      expect(await statuses(server)).toContain('taken_given_up');
      expect(turnCalls(text)).toBe(2);
      expect(replies(fake)).toHaveLength(1);
    } finally {
      await server.stop();
      fake.proc.stdin?.end();
    }
  });
});
