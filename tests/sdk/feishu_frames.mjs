#!/usr/bin/env node
// The Feishu SDK's own WebSocket client (@larksuiteoapi/node-sdk, pinned in package.json) against
// the fake open platform of tests/fixtures/relay: the fake hands it event frames written by our
// encoder (one whole, one in two parts with the second part first), the SDK must dispatch both
// events, and our decoder must read the acknowledgements and pings the SDK sent back.
//
//   node feishu_frames.mjs --probe path/to/zelvik_feishu_probe
//
// Exits non-zero with every disagreement.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { until } from '../fixtures/zelvik_serve.mjs';
import { options } from './common.mjs';
import { startPlatformFake, withProbeAuthority } from './platform_fakes.mjs';

const opt = options(process.argv.slice(2), ['probe']);
if (!opt.probe) {
  console.error('feishu_frames: --probe is required');
  process.exit(2);
}

// The SDK's HTTP and WebSocket clients trust the system's authorities plus these extra ones,
// read once at start: this runs again with the throw-away authority added.
const { dir, certs } = withProbeAuthority(opt.probe, 'feishu');

const lark = await import('@larksuiteoapi/node-sdk');
const text = '你好 SDK "quoted" \\ done';
const frames = JSON.parse(execFileSync(opt.probe, ['encode', text], { encoding: 'utf8' }));
const script = {
  endpoint: [{ status: 200, body: { code: 0, data: { URL: '$WS?device_id=d1&service_id=9', ClientConfig: { PingInterval: 120 } } } }],
  connections: [[{ wait: { type: 'ping', count: 1 } }, ...frames.map((raw) => ({ raw })), { wait: { type: 'event', count: 2 } }]],
};
fs.writeFileSync(path.join(dir, 'script.json'), JSON.stringify(script));

const { proc: fake, lines, port } = await startPlatformFake('feishu_fake.mjs', certs, path.join(dir, 'script.json'));

const events = [];
const client = new lark.WSClient({ appId: 'cli_a1b2c3d4e5f6a7b8', appSecret: 'sec', domain: `https://127.0.0.1:${port}`, loggerLevel: lark.LoggerLevel.error });
await client.start({
  eventDispatcher: new lark.EventDispatcher({}).register({ 'im.message.receive_v1': async (data) => { events.push(data); } }),
});

// Both events dispatched and both acknowledged; the checks below judge what came (a wait that
// ran out is told first).
const clientFrames = () => lines.filter((l) => l.frame).map((l) => l.frame);
await until('two events dispatched and two acknowledgements sent',
  () => ({ events: events.length, acks: clientFrames().filter((f) => f.method === 1).length }),
  { timeoutMs: 20000, everyMs: 20, done: (n) => n.events >= 2 && n.acks >= 2 }).catch((e) => console.error(`feishu_frames: ${e.message}`));
client.close?.({ force: true });
fake.stdin.end();

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// The SDK read our frames: both events dispatched, the split one joined in seq order.
const ids = events.map((e) => e.message?.message_id).sort();
check(JSON.stringify(ids) === JSON.stringify(['om_split', 'om_whole']), `events dispatched: ${JSON.stringify(ids)}`);
for (const e of events) check(JSON.parse(e.message.content).text === text, `text of ${e.message?.message_id}: ${e.message?.content}`);

// Our decoder reads what the SDK sent.
const sent = clientFrames();
const decoded = sent.length ? execFileSync(opt.probe, ['decode', ...sent.map((f) => f.raw)], { encoding: 'utf8' })
  .trim().split('\n').map((l) => JSON.parse(l)) : [];
check(decoded.every((d) => !d.error), `undecodable: ${JSON.stringify(decoded.filter((d) => d.error))}`);
const pings = decoded.filter((d) => d.method === 0 && d.type === 'ping');
check(pings.length >= 1 && pings.every((p) => p.service === 9), `pings: ${JSON.stringify(pings)}`);
const acks = decoded.filter((d) => d.method === 1);
check(acks.length === 2, `one acknowledgement per complete event, got ${acks.length}`);
check(JSON.stringify(acks.map((a) => a.seq_id).sort()) === '[1,3]', `acknowledged frames: ${JSON.stringify(acks.map((a) => a.seq_id))}`);
for (const a of acks) {
  check(a.log_id === 77 && a.service === 9, `ids copied: ${JSON.stringify(a)}`);
  check(JSON.parse(a.payload).code === 200, `ack code: ${a.payload}`);
  check(a.headers.at(-1)[0] === 'biz_rt', `biz_rt last: ${JSON.stringify(a.headers)}`);
  // The protobufjs reading of the fake and ours agree on every header.
  const theirs = sent.find((f) => f.raw && execFileSync(opt.probe, ['decode', f.raw], { encoding: 'utf8' }).includes(`"seq_id":${a.seq_id},`));
  check(theirs && JSON.stringify(theirs.headers) === JSON.stringify(a.headers), `headers as protobufjs read them: ${JSON.stringify(theirs?.headers)}`);
}

if (failures.length) {
  for (const f of failures) console.error(`feishu_frames: ${f}`);
  process.exit(1);
}
console.log(`feishu_frames: ${events.length} events, ${acks.length} acknowledgements, ${pings.length} pings agree`);
process.exit(0);
