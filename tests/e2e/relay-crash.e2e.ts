// A relayed message survives the program being killed at each moment of its way: in the gathering
// pause, queued behind another chat's running turn, in its own turn, while its reply goes out, and
// just after the platform took the reply. The real `zelvik --serve` runs a role's bot against the
// platform fakes of tests/fixtures/relay: the WeChat iLink server, which hands out every message
// again to a client that polls anew (as the platform does for what it was never told was taken),
// and the Feishu and DingTalk servers, which see the relay acknowledge each event. The fake model
// provider holds or answers the turns. Each test kills the program with SIGKILL at its moment,
// starts it on the same HOME (the relay stays stopped, as relays start only by their commands)
// and starts the relay again, and counts the replies each chat got: exactly one. A reply sent
// again carries the client id it first went out with, which the platform drops as a repeat, so a
// chat's replies are counted by client id.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fillDisk } from '../fixtures/full_disk.mjs';
import { invokeOn, scriptFakeProvider, startRelayFake, type FakeProvider, type RelayFake } from './fakes';
import { expect, startServer, test, type Server } from './server';

const NOTICE = '抱歉，处理这条消息时程序两次意外中断，已放弃处理，请重新发送。';
let provider: FakeProvider;
let cert = '';
let key = '';
let dir = '';

// Each test starts, kills and starts again programs of its own: only the stand-in is the fixture's.
test.use({ providerOptions: {} });
test.beforeAll(({ provider: p }) => {
  provider = p;
  dir = mkdtempSync(join(tmpdir(), 'zelvik-relay-crash-'));
  cert = join(dir, 'cert.pem');
  key = join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
});

test.afterAll(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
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
// For the moment of a kill: looked at every few milliseconds, so the kill follows it closely.
const soon = (what: () => boolean) => expect.poll(what, { timeout: 30_000, intervals: [5] }).toBe(true);

// The program started again on the same home; the home the first one made goes when it stops.
async function restart(server: Server): Promise<Server> {
  await server.kill();
  const next = await startServer({ home: server.home, env: { ZELVIK_CA_FILE: cert } });
  return {
    ...next,
    async stop() {
      await next.stop();
      rmSync(next.home, { recursive: true, force: true });
    },
  };
}

// ---- the WeChat fake in queue mode: messages pushed on its stdin come out of the held poll ----

interface SentMessage {
  to: string;
  clientId: string;
  text: string;
}

// A sent message as the fake answers it; one held until the fake is told to release it.
const SENT = { status: 200, body: { ret: 0 } };
const HELD = { hold: true, release: true };

// `sends`: the fake's answers to the relay's replies, in order (the last one repeats).
async function startQueueFake(name: string, sends: unknown[] = [SENT]): Promise<RelayFake> {
  const script = join(dir, `${name}.json`);
  writeFileSync(script, JSON.stringify({
    '/w/ilink/bot/get_bot_qrcode': [{ status: 200, body: { qrcode: 'ticket-1', qrcode_img_content: 'https://weixin.example/qr/ticket-1' } }],
    '/w/ilink/bot/get_qrcode_status': [{ status: 200, body: { status: 'confirmed', bot_token: 'bot-token', ilink_bot_id: 'bot-1@im.bot', ilink_user_id: 'owner-9' } }],
    '/w/ilink/bot/getupdates': [{ queue: true }],
    '/w/ilink/bot/getconfig': [{ status: 200, body: { ret: 0, typing_ticket: 'typing-1' } }],
    '/w/ilink/bot/sendtyping': [{ status: 200, body: { ret: 0 } }],
    '/w/ilink/bot/sendmessage': sends,
  }));
  return startRelayFake('wechat_fake.mjs', ['--cert', cert, '--key', key, '--script', script]);
}

const wechatMessage = (id: number, from: string, text: string) =>
  ({ message_id: id, from_user_id: from, context_token: `ctx-${from}`, item_list: [{ type: 1, text_item: { text } }] });
const push = (fake: RelayFake, msgs: unknown[]) => fake.proc.stdin!.write(`${JSON.stringify({ push: msgs })}\n`);

function sentMessages(fake: RelayFake): SentMessage[] {
  return calls(fake, 'sendmessage').map((c) => {
    const msg = (JSON.parse(c.body) as { msg: { to_user_id: string; client_id: string; item_list: { text_item: { text: string } }[] } }).msg;
    return { to: msg.to_user_id, clientId: msg.client_id, text: msg.item_list[0]!.text_item.text };
  });
}
// What each chat saw: its replies, one per client id (a repeat under the same id is dropped).
function seenBy(fake: RelayFake): Record<string, string[]> {
  const seen: Record<string, string[]> = {};
  const ids = new Set<string>();
  for (const m of sentMessages(fake)) {
    if (ids.has(m.clientId)) continue;
    ids.add(m.clientId);
    (seen[m.to] ??= []).push(m.text);
  }
  return seen;
}
// The relay took in a poll of `count` messages answered after the fake's line `from`: it polls
// again only once they are recorded.
function takenIn(fake: RelayFake, from: number, count: number): boolean {
  const lines = fake.lines.slice(from);
  const i = lines.findIndex((l) => l.answered === '/w/ilink/bot/getupdates' && l.count === count);
  return i >= 0 && lines.slice(i + 1).some((l) => (l.http as { path?: string } | undefined)?.path === '/w/ilink/bot/getupdates');
}
const answeredSends = (fake: RelayFake) => fake.lines.filter((l) => l.answered === '/w/ilink/bot/sendmessage').length;

async function allowSenders(server: Server, senders: string[]) {
  await ok(server, 'save_remote_binding', { req: { character_id: 'zelvik', platform: 'wechat', allowed_senders: ['owner-9', ...senders] } });
}

test.describe('every message answered once across a kill -9 at each moment', () => {
  // The first chat's turn is held by the model; the others' messages come in one poll behind it.
  for (const row of [
    { name: 'two chats of one bot, the first held', queued: ['chat-b'] },
    { name: 'three messages queued behind a running turn', queued: ['chat-b', 'chat-c', 'chat-d'] },
  ]) {
    test(`${row.name}: each chat gets one reply after the relay is started again`, async () => {
      const script = `queued_${row.queued.length}`;
      const first = `${script} 第一个聊天的问题`;
      expect(await scriptFakeProvider(provider, script, [{ hold: true }, { text: '重启后的回复' }], true)).toBe(204);
      const fake = await startQueueFake(script);
      let server = await startServer({ env: { ZELVIK_CA_FILE: cert } });
      try {
        await setUp(server, fake, script);
        await allowSenders(server, row.queued);
        await start(server);
        push(fake, [wechatMessage(1, 'owner-9', first)]);
        await until(() => turnCalls(first) === 1);
        const from = fake.lines.length;
        push(fake, row.queued.map((chat, i) => wechatMessage(10 + i, chat, `${script} ${chat} 的问题`)));
        await soon(() => takenIn(fake, from, row.queued.length));
        expect(sentMessages(fake)).toEqual([]);
        const restartedAt = fake.lines.length;
        server = await restart(server);
        await start(server);
        const chats = ['owner-9', ...row.queued];
        // The fake hands the new client the same messages again. Once the relay took that poll in,
        // a later message is answered after every batch before it (a bot's batches run in order), so
        // its reply shows that nothing more is coming for the earlier ones, whether the relay met
        // the repeats while their answers were owed or after.
        await until(() => takenIn(fake, restartedAt, chats.length));
        const last = `${script} 最后一条`;
        push(fake, [wechatMessage(99, 'owner-9', last)]);
        await until(() => turnCalls(last) === 1 && (seenBy(fake)['owner-9'] ?? []).length >= 2);
        expect(seenBy(fake)['owner-9']).toEqual(['重启后的回复', '重启后的回复']);
        for (const c of row.queued) expect(seenBy(fake)[c], c).toEqual(['重启后的回复']);
        expect(Object.keys(seenBy(fake)).sort()).toEqual([...chats].sort());
        expect(turnCalls(first)).toBe(2);
        for (const c of row.queued) expect(turnCalls(`${script} ${c} 的问题`), c).toBe(1);
        expect(await statuses(server)).toContain('taken_resumed');
      } finally {
        await server.stop();
        fake.proc.stdin?.end();
      }
    });
  }

  test('killed while the reply goes out, the platform holding its answer: the kept reply is sent again under its id, no turn again', async () => {
    expect(await scriptFakeProvider(provider, 'crash_sending', [{ text: '只有一个回复' }], true)).toBe(204);
    const fake = await startQueueFake('crash_sending', [HELD, SENT]);
    let server = await startServer({ env: { ZELVIK_CA_FILE: cert } });
    try {
      await setUp(server, fake, 'crash_sending');
      await start(server);
      push(fake, [wechatMessage(401, 'owner-9', '回复途中被打断')]);
      await soon(() => sentMessages(fake).length === 1);
      expect(answeredSends(fake)).toBe(0);
      server = await restart(server);
      await start(server);
      await until(() => answeredSends(fake) === 1);
      const sent = sentMessages(fake);
      expect(sent).toHaveLength(2);
      expect(sent[1]).toEqual(sent[0]);  // the same reply under the same client id
      expect(seenBy(fake)).toEqual({ 'owner-9': ['只有一个回复'] });
      expect(turnCalls('回复途中被打断')).toBe(1);
      await until(async () => (await statuses(server)).includes('replied_after_retry'));
    } finally {
      await server.stop();
      fake.proc.stdin?.end();
    }
  });

  test('killed the moment the platform took the reply: the chat sees that one reply only and the turn never runs again', async () => {
    expect(await scriptFakeProvider(provider, 'crash_confirmed', [{ text: '平台收到的回复' }], true)).toBe(204);
    const fake = await startQueueFake('crash_confirmed');
    let server = await startServer({ env: { ZELVIK_CA_FILE: cert } });
    try {
      await setUp(server, fake, 'crash_confirmed');
      await start(server);
      push(fake, [wechatMessage(501, 'owner-9', '刚刚答完的问题')]);
      await soon(() => answeredSends(fake) === 1);
      server = await restart(server);
      await start(server);
      // The message comes out of the new client's first poll again: answered, or its reply sent
      // again under its client id; never a new turn.
      await until(async () => (await ignored(server)) >= 1 || (await statuses(server)).includes('replied_after_retry'));
      expect(seenBy(fake)).toEqual({ 'owner-9': ['平台收到的回复'] });
      expect(new Set(sentMessages(fake).map((m) => m.clientId)).size).toBe(1);
      expect(turnCalls('刚刚答完的问题')).toBe(1);
    } finally {
      await server.stop();
      fake.proc.stdin?.end();
    }
  });
});

// ---- a full disk at a step of a message's way, then a kill ----

// A tmpfs of the test's own for the program's HOME (so as root, as CI runs), filled to its last
// byte and emptied again.
function smallDisk(name: string) {
  const mnt = join(dir, `disk-${name}`);
  mkdirSync(mnt);
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64m,mode=0700', 'none', mnt]);
  const home = join(mnt, 'home');
  mkdirSync(home);
  return {
    home,
    fill: () => fillDisk(mnt),
    free: () => rmSync(join(mnt, 'fill'), { force: true }),
    unmount: () => execFileSync('umount', ['-l', mnt]),
  };
}

test.describe('a full disk at each step of a message, then a kill -9', () => {
  test.skip(process.getuid?.() !== 0 && process.env.CI !== 'true', 'the tmpfs needs root (CI runs as root)');
  // The disk fills before the message comes, while its model answers, or while the platform holds
  // its reply; or not at all. The reply goes out all the same; room comes back and the next
  // message is answered; the program is killed and started again, and its new poll brings every
  // message again. Each chat got one reply, and each message one turn.
  for (const [i, when] of ['before it comes', 'in its turn', 'while its reply goes out', 'never'].entries()) {
    test(`full ${when}: every message answered once after the restart`, async () => {
      const name = `full_${i}`;
      const gate = `${name}-gate-${Date.now()}`;
      // The first turn answers at once; every later one is held at its gate until it opens.
      expect(await scriptFakeProvider(provider, name, [{ text: '先答一条' }, { gate, text: '答', rest: '复' }], true)).toBe(204);
      const open = () => fetch(`http://127.0.0.1:${provider.port}/_open/${gate}`, { method: 'POST' });
      // The second reply (the full disk's message) is held until released.
      const fake = await startQueueFake(name, [SENT, HELD, SENT]);
      const disk = smallDisk(name);
      let server = await startServer({ home: disk.home, env: { ZELVIK_CA_FILE: cert } });
      // The full disk's message is long: its records do not fit in what is left of the journal's
      // last page, so the disk takes part of one, as it does of a record that comes at the wrong
      // moment.
      const texts = { first: `${name} 第一条`, full: `${name} 满盘时的问题 ${'长'.repeat(4000)}`, next: `${name} 腾出空间后的问题`, last: `${name} 重启后的问题` };
      try {
        await setUp(server, fake, name);
        await allowSenders(server, ['chat-b', 'chat-c', 'chat-d']);
        await start(server);
        push(fake, [wechatMessage(801, 'owner-9', texts.first)]);
        await until(() => answeredSends(fake) === 1);

        if (when === 'before it comes') disk.fill();
        push(fake, [wechatMessage(802, 'chat-b', texts.full)]);
        await until(() => turnCalls(texts.full) === 1);
        if (when === 'in its turn') disk.fill();
        await open();
        await until(() => sentMessages(fake).some((m) => m.to === 'chat-b'));
        if (when === 'while its reply goes out') disk.fill();
        fake.proc.stdin!.write(`${JSON.stringify({ release: true })}\n`);
        await until(() => answeredSends(fake) === 2);
        disk.free();
        push(fake, [wechatMessage(803, 'chat-c', texts.next)]);
        await until(() => answeredSends(fake) === 3);

        server = await restart(server);
        await start(server);
        // The new client's first poll brings all three again; a later message's reply shows that
        // the relay is past them.
        push(fake, [wechatMessage(804, 'chat-d', texts.last)]);
        await until(() => (seenBy(fake)['chat-d'] ?? []).length === 1);
        for (const t of Object.values(texts)) expect(turnCalls(t), t).toBe(1);
        const seen = seenBy(fake);
        for (const chat of ['owner-9', 'chat-b', 'chat-c', 'chat-d']) expect(seen[chat], chat).toHaveLength(1);
      } finally {
        await server.stop();
        fake.proc.stdin?.end();
        disk.unmount();
      }
    });
  }
});

// ---- messages the platform got while the relay ran, and no poll handed out before the kill ----

// The platform keeps what comes in (the relay's poll waits for it) or hands it out again.
const keep = (fake: RelayFake, on: boolean) => fake.proc.stdin!.write(`${JSON.stringify({ keep: on })}\n`);
const pushedSoFar = (fake: RelayFake) => Math.max(0, ...fake.lines.map((l) => (typeof l.pushed === 'number' ? l.pushed : 0)));
async function ignoredPreviews(server: Server): Promise<string[]> {
  const page = (await ok(server, 'list_wechat_remote_logs', { req: { limit: 200 } })) as { items: { status: string; preview: string }[] };
  return page.items.filter((i) => i.status === 'ignored').map((i) => i.preview);
}

test.describe('messages the platform got while the relay ran, across a kill -9', () => {
  test('a burst no poll handed out before each kill is answered once after the relay is started again, round after round', async () => {
    const name = 'crash_intake';
    expect(await scriptFakeProvider(provider, name, [{ text: '收到了' }], true)).toBe(204);
    const fake = await startQueueFake(name);
    let server = await startServer({ env: { ZELVIK_CA_FILE: cert } });
    const chats = ['owner-9', 'chat-b', 'chat-c'];
    const texts: string[] = [];
    try {
      await setUp(server, fake, name);
      await allowSenders(server, chats.slice(1));
      await start(server);
      // A first message answered: the relay's polls have been completing.
      texts.push(`${name} 开始`);
      push(fake, [wechatMessage(600, 'owner-9', texts[0]!)]);
      await until(() => (seenBy(fake)['owner-9'] ?? []).length === 1);
      let id = 610;
      const rounds = 3;
      for (let round = 1; round <= rounds; round++) {
        // The platform takes the burst in while the relay's poll waits: no poll hands it out.
        keep(fake, true);
        const burst = chats.map((chat) => wechatMessage(id++, chat, `${name} 第${round}轮 ${chat} 的问题`));
        const before = pushedSoFar(fake);
        push(fake, burst);
        await until(() => pushedSoFar(fake) === before + burst.length);
        server = await restart(server);
        keep(fake, false);
        await start(server);
        for (const m of burst) texts.push(m.item_list[0]!.text_item.text);
        // The new client's first poll brings every message again: the burst gets its turns, what
        // was answered before is a duplicate.
        await until(() => chats.every((c) => (seenBy(fake)[c] ?? []).length === round + (c === 'owner-9' ? 1 : 0)));
      }
      for (const t of texts) expect(turnCalls(t), t).toBe(1);
      expect(seenBy(fake)).toEqual({ 'owner-9': Array(rounds + 1).fill('收到了'), 'chat-b': Array(rounds).fill('收到了'), 'chat-c': Array(rounds).fill('收到了') });
      expect((await ignoredPreviews(server)).filter((p) => p.startsWith('忽略重连前的旧消息'))).toEqual([]);
    } finally {
      await server.stop();
      fake.proc.stdin?.end();
    }
  });

  test('what came before a first start, or while the user had stopped the relay, stays unanswered', async () => {
    const name = 'rule_kept';
    expect(await scriptFakeProvider(provider, name, [{ text: '只答新的' }], true)).toBe(204);
    const fake = await startQueueFake(name);
    const server = await startServer({ env: { ZELVIK_CA_FILE: cert } });
    try {
      await setUp(server, fake, name);
      push(fake, [wechatMessage(700, 'owner-9', `${name} 启动前发的`)]);
      await until(() => pushedSoFar(fake) === 1);
      await start(server);
      await until(async () => (await ignoredPreviews(server)).includes(`忽略重连前的旧消息：${name} 启动前发的`));
      // Sent while the relay ran and not handed out before the user stopped it.
      keep(fake, true);
      push(fake, [wechatMessage(701, 'owner-9', `${name} 停止前发的`)]);
      await until(() => pushedSoFar(fake) === 2);
      await ok(server, 'stop_remote_relay', { req: { character_id: 'zelvik' } });
      keep(fake, false);
      await start(server);
      await until(async () => (await ignoredPreviews(server)).includes(`忽略重连前的旧消息：${name} 停止前发的`));
      push(fake, [wechatMessage(702, 'owner-9', `${name} 新消息`)]);
      await until(() => turnCalls(`${name} 新消息`) === 1 && (seenBy(fake)['owner-9'] ?? []).length === 1);
      expect(turnCalls(`${name} 启动前发的`)).toBe(0);
      expect(turnCalls(`${name} 停止前发的`)).toBe(0);
      expect(seenBy(fake)).toEqual({ 'owner-9': ['只答新的'] });
    } finally {
      await server.stop();
      fake.proc.stdin?.end();
    }
  });
});

// ---- the WebSocket platforms: the event is acknowledged once it is recorded ----

interface Http {
  url: string;
  body: string;
}

// Each platform's fake with one message pushed on the relay's connection (0 is the onboarding
// check) when the test says so, its acknowledgement, and the replies it was sent (a reply sent
// again is its own POST).
const socketPlatforms = [
  {
    platform: 'feishu',
    fixture: 'feishu_fake.mjs',
    sender: 'ou_pause_1',
    script: (text: string) => ({
      endpoint: [{ status: 200, body: { code: 0, data: { URL: '$WS?device_id=d-1&service_id=33' } } }],
      token: [{ status: 200, body: { code: 0, msg: 'ok', tenant_access_token: 't-1', expire: 7200 } }],
      reply: [{ status: 200, body: { code: 0, msg: 'success', data: { message_id: 'om_reply_1' } } }],
      connections: [[], [
        { wait: { type: 'ping', count: 1 } },
        { go: 1 },
        { frame: { method: 1, service: 33, seq_id: 1, log_id: 2, headers: [['type', 'event'], ['message_id', 'ev-p1'], ['sum', '1'], ['seq', '0']],
          payload: JSON.stringify({ schema: '2.0', header: { event_id: 'ev-p1', event_type: 'im.message.receive_v1', app_id: 'cli_pause' },
            event: { sender: { sender_type: 'user', sender_id: { open_id: 'ou_pause_1' } },
              message: { message_id: 'om_pause_1', chat_id: 'oc_pause_1', chat_type: 'p2p', message_type: 'text', content: JSON.stringify({ text }), create_time: '$NOW' } } }) } },
      ]],
    }),
    acked: (fake: RelayFake) => fake.lines.some((l) => {
      const f = l.frame as { conn: number; method: number } | undefined;
      return f?.conn === 1 && f.method === 1;
    }),
    replies: (fake: RelayFake) => fake.lines.filter((l) => (l.http as Http | undefined)?.url.endsWith('/reply')).length,
  },
  {
    platform: 'dingtalk',
    fixture: 'dingtalk_fake.mjs',
    sender: 'staff-pause-1',
    script: (text: string) => ({
      open: [{ status: 200, body: { endpoint: '$WS', ticket: 'tk-1' } }],
      webhook: [{ status: 200, body: { errcode: 0, errmsg: 'ok' } }],
      connections: [[], [
        { wait: { type: 'ping', count: 1 } },
        { go: 1 },
        { frame: { specVersion: '1.0', type: 'CALLBACK', headers: { topic: '/v1.0/im/bot/messages/get', messageId: 'm-p1', contentType: 'application/json' },
          data: JSON.stringify({ msgId: 'msg-p1', conversationId: 'cid-p1', msgtype: 'text', text: { content: text },
            sessionWebhook: '$HOOK', senderStaffId: 'staff-pause-1', createAt: '$NOW' }).replace('"$NOW"', '$NOW') } },
      ]],
    }),
    acked: (fake: RelayFake) => fake.lines.some((l) => (l.ack as { conn: number } | undefined)?.conn === 1),
    replies: (fake: RelayFake) => fake.lines.filter((l) => (l.http as Http | undefined)?.url.startsWith('/robot/')).length,
  },
];

test.describe('a message in the gathering pause across a kill -9', () => {
  for (const p of socketPlatforms) {
    test(`${p.platform}: acknowledged once recorded, killed before its turn: answered once after the relay is started again`, async () => {
      const text = `${p.platform} 暂停中的消息`;
      const name = `pause_${p.platform}`;
      expect(await scriptFakeProvider(provider, name, [{ text: '停顿后的回复' }], true)).toBe(204);
      const script = join(dir, `${name}.json`);
      writeFileSync(script, JSON.stringify(p.script(text)));
      const fake = await startRelayFake(p.fixture, ['--cert', cert, '--key', key, '--script', script]);
      let server = await startServer({ env: { ZELVIK_CA_FILE: cert } });
      try {
        const id = await ok(server, 'add_provider_cmd', {
          req: { name: 'Fake', api_key: 'sk-fake-key-123456', protocol: 'openai', base_url: `http://127.0.0.1:${provider.port}/s/${name}/openai`,
            models: ['m-1'], custom_headers: {} },
        });
        for (const role of ['general', 'fast', 'pro'])
          await ok(server, 'switch_role_cmd', { req: { role, provider_id: id, protocol: 'openai', model_id: 'm-1' } });
        await ok(server, 'onboard_remote_for_character', {
          req: { character_id: 'zelvik', platform: p.platform, app_id: 'app_pause', app_secret: 'pause-secret', open_base_url: `https://127.0.0.1:${fake.port}`, relay_mode: 'chat' },
        });
        await ok(server, 'save_remote_binding', { req: { character_id: 'zelvik', platform: p.platform, allowed_senders: [p.sender] } });
        await start(server);
        fake.proc.stdin!.write('\n');  // the event goes out now
        await soon(() => p.acked(fake));
        server = await restart(server);
        // Killed inside the 300 ms pause: no turn had begun.
        expect(turnCalls(text)).toBe(0);
        expect(p.replies(fake)).toBe(0);
        await start(server);
        await until(() => p.replies(fake) === 1);
        expect(turnCalls(text)).toBe(1);
        await until(async () => (await statuses(server)).includes('replied'));
        expect(await statuses(server)).toContain('taken_resumed');
        expect(p.replies(fake)).toBe(1);
      } finally {
        await server.stop();
        fake.proc.stdin?.end();
      }
    });
  }
});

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
