#!/usr/bin/env node
// Peak memory of a turn whose provider streams without end, beside its peer: the largest answer
// the bound lets through (16 MiB of text, ending by itself). Each run is a fresh `zelvik --serve`
// in a fresh home, its general model the fake provider of tests/fixtures, a page's event stream
// open; one turn, then the program's VmHWM (and VmRSS before the turn). Cases: in chat, the peer,
// a 200 MiB and a 2 GiB stream; through a role's relay on the test connector (an inbox message,
// the reply read from its outbox), a 2 GiB stream on each platform. Alternating: each pair runs
// every case, the order turned by one each pair; the load average beside each run.
//
//   node bench/answer_bound.mjs build/zelvik [pairs=3]

import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import path from 'node:path';

import { check, invoke, openEvents, runScript, script, until, useFakeProvider } from '../tests/fixtures/zelvik_serve.mjs';

const zelvik = path.resolve(process.argv[2] ?? 'build/zelvik');
const pairs = Number(process.argv[3] ?? 3);
const MiB = 1 << 20;
const kib = (pid, key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

const cases = [
  { name: 'chat, 16 MiB answer (peer)', bytes: 16 * MiB },
  { name: 'chat, 200 MiB stream', bytes: 200 * MiB },
  { name: 'chat, 2 GiB stream', bytes: 2048 * MiB },
  { name: 'WeChat relay, 2 GiB stream', bytes: 2048 * MiB, relay: 'wechat' },
  { name: 'Feishu relay, 2 GiB stream', bytes: 2048 * MiB, relay: 'feishu' },
  { name: 'DingTalk relay, 2 GiB stream', bytes: 2048 * MiB, relay: 'dingtalk' },
];

async function bindRelay(app, platform) {
  const ok = async (cmd, req) => {
    const r = await invoke(app, cmd, { req });
    check(r.ok, `${cmd}: ${r.error}`);
  };
  if (platform === 'wechat') {
    await ok('save_remote_binding', { character_id: 'zelvik', platform, relay_mode: 'chat' });
    await ok('wechat_get_qrcode_for_character', { character_id: 'zelvik' });
    await ok('wechat_confirm_login_for_character', { character_id: 'zelvik', qrcode_ticket: 'ticket-1' });
  } else {
    await ok('onboard_remote_for_character', { character_id: 'zelvik', platform, app_id: 'app-1', app_secret: 'secret-1', relay_mode: 'chat' });
  }
  await ok('save_remote_binding', { character_id: 'zelvik', platform, allowed_senders: ['owner-1'], relay_mode: 'chat' });
  await ok('start_remote_relay', { character_id: 'zelvik' });
}

async function run(c) {
  let figure;
  await runScript({ prefix: 'zelvik-answer-bound-', provider: true }, async (ctx) => {
    const home = path.join(ctx.dir, 'home');
    const env = { ...process.env, HOME: home, ZELVIK_TEST_COMMANDS: '1', ZELVIK_RELAY_TEST_CONNECTOR: '1' };
    const app = await ctx.start([zelvik], env);
    await useFakeProvider(app, ctx.provider, 'bound');
    const events = openEvents(app);
    await events.ready;
    await script(ctx.provider, 'bound', [{ flood: { bytes: c.bytes, piece: 65536, char: '答' } }]);
    if (c.relay) await bindRelay(app, c.relay);
    const before = kib(app.child.pid, 'VmRSS');
    const t0 = Date.now();
    let outcome;
    if (c.relay) {
      const settings = path.join(home, '.zelvik', 'settings');
      const inbox = path.join(settings, 'relay_test_inbox', 'zelvik');
      mkdirSync(inbox, { recursive: true });
      writeFileSync(path.join(inbox, 'm1.part'), JSON.stringify({ message_id: 'm1', chat_id: 'c1', text: '写一个很长的回答', sender_id: 'owner-1' }));
      renameSync(path.join(inbox, 'm1.part'), path.join(inbox, 'm1.json'));
      const outbox = path.join(settings, 'relay_test_outbox.jsonl');
      const line = await until('the relayed reply', () => (existsSync(outbox) ? readFileSync(outbox, 'utf8').trim() : ''), { timeoutMs: 600_000 });
      const text = JSON.parse(line.split('\n')[0]).text;
      outcome = `${[...text].length} chars sent, ends "${text.slice(-14)}"`;
    } else {
      const r = await invoke(app, 'chat_assistant_stream', { req: { content: '写一个很长的回答', mode: 'chat', request_id: 'r1', session_id: 's1' } });
      outcome = r.ok ? `ok, ${r.data.reply.length} chars` : `failed: ${r.error}, ${r.data?.reply.length ?? 0} chars kept`;
    }
    const ms = Date.now() - t0;
    const sent = await until('the flood’s end', async () => {
      const reqs = await (await fetch(`http://127.0.0.1:${ctx.provider.port}/_script/bound`)).json();
      return reqs[0]?.flood_sent;
    }, { timeoutMs: 60_000, done: (v) => v !== undefined });
    figure = { hwm: kib(app.child.pid, 'VmHWM'), before, ms, sent, outcome };
  });
  if (!figure) throw new Error(`${c.name}: no figure`);
  return figure;
}

const results = new Map(cases.map((c) => [c.name, []]));
for (let p = 0; p < pairs; p++) {
  const order = cases.map((_, i) => cases[(i + p) % cases.length]);
  for (const c of order) {
    const load = loadavg()[0].toFixed(1);
    const f = await run(c);
    results.get(c.name).push(f.hwm);
    console.log(`pair ${p + 1}  ${c.name.padEnd(30)} VmHWM ${(f.hwm / 1024).toFixed(0).padStart(4)} MiB  (RSS before ${(f.before / 1024).toFixed(0)} MiB)  ` +
      `${f.ms} ms  provider sent ${(f.sent / MiB).toFixed(1)} MiB  ${f.outcome}  load ${load}`);
  }
}
console.log('\nmedian VmHWM:');
for (const [name, all] of results) {
  const s = [...all].sort((a, b) => a - b);
  console.log(`  ${name.padEnd(30)} ${(s[Math.floor(s.length / 2)] / 1024).toFixed(0)} MiB (min ${(s[0] / 1024).toFixed(0)}, max ${(s.at(-1) / 1024).toFixed(0)})`);
}
