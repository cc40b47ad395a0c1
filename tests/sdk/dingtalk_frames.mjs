#!/usr/bin/env node
// The DingTalk SDK's own Stream client (dingtalk-stream, pinned in package.json) and our loop
// (zelvik_dingtalk_probe) each against the fake platform of tests/fixtures/relay, with the same
// frames: a robot message, a SYSTEM ping and a second robot message. The SDK's fixed gateway call
// is sent to the fake. Both must open the stream the same way, read the same messages, and
// answer each frame with the same acknowledgement.
//
//   node dingtalk_frames.mjs --probe path/to/zelvik_dingtalk_probe
//
// Exits non-zero with every disagreement.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { isDeepStrictEqual } from 'node:util';

import { until } from '../fixtures/zelvik_serve.mjs';
import { options } from './common.mjs';
import { startPlatformFake, withProbeAuthority } from './platform_fakes.mjs';

const opt = options(process.argv.slice(2), ['probe']);
if (!opt.probe) {
  console.error('dingtalk_frames: --probe is required');
  process.exit(2);
}

// Node reads its extra authorities once at start: this runs again with the throw-away one added.
const { dir, certs } = withProbeAuthority(opt.probe, 'dingtalk');

const axios = (await import('axios')).default;
const { DWClient, TOPIC_ROBOT } = await import('dingtalk-stream');
const { GATEWAY_URL } = await import('dingtalk-stream/constants');

const robot = (messageId, msgId, content) => ({
  specVersion: '1.0',
  type: 'CALLBACK',
  headers: { appId: 'app-1', connectionId: 'conn-1', contentType: 'application/json', messageId, time: '1700000000000', topic: TOPIC_ROBOT },
  data: JSON.stringify({
    msgId, conversationId: 'cid-1', msgtype: 'text', text: { content }, sessionWebhook: '$HOOK',
    senderStaffId: 'staff-1', senderId: '$:LWCP_v1:$x', createAt: 1700000000123, conversationType: '1',
  }),
});
const frames = [
  robot('m-robot-1', 'msg-1', ' 你好 "SDK" \\ '),
  { specVersion: '1.0', type: 'SYSTEM', headers: { contentType: 'application/json', messageId: 'm-ping', time: '1', topic: 'ping' }, data: '{"opaque":"abc-123"}' },
  robot('m-robot-2', 'msg-2', 'second'),
];
const script = {
  open: [{ status: 200, body: { endpoint: '$WS', ticket: 'tk-1' } }],
  connections: [[...frames.map((frame) => ({ frame })), { wait: { type: 'ack', count: 3 } }]],
};
const scriptFile = path.join(dir, 'script.json');
fs.writeFileSync(scriptFile, JSON.stringify(script));

async function startFake() {
  const fake = await startPlatformFake('dingtalk_fake.mjs', certs, scriptFile);
  return { ...fake, acks: () => fake.lines.filter((l) => l.ack).map((l) => l.ack) };
}

// Waits for the fake to have three acknowledgements; the checks below judge what came (a wait
// that ran out is told first).
const threeAcks = (fake, who) =>
  until(`${who}: three acknowledgements`, () => fake.acks().length, { timeoutMs: 20000, everyMs: 20, done: (n) => n >= 3 })
    .catch((e) => console.error(`dingtalk_frames: ${e.message}`));

// The SDK's client.
const sdkFake = await startFake();
axios.interceptors.request.use((cfg) => {
  if (cfg.url === GATEWAY_URL) cfg.url = `https://127.0.0.1:${sdkFake.port}/v1.0/gateway/connections/open`;
  return cfg;
});
const sdkRead = [];
const client = new DWClient({ clientId: 'ding_sdk', clientSecret: 'sdk-secret' });
client.registerCallbackListener(TOPIC_ROBOT, (res) => {
  sdkRead.push(JSON.parse(res.data));
  client.socketCallBackResponse(res.headers.messageId, null);
});
await client.connect();
await threeAcks(sdkFake, 'the SDK');
client.disconnect();
sdkFake.proc.stdin.end();

// Our loop.
const ourFake = await startFake();
const probe = spawn(opt.probe, ['run', `https://127.0.0.1:${ourFake.port}`, certs.ca], { stdio: ['pipe', 'pipe', 'inherit'] });
const delivered = [];
readline.createInterface({ input: probe.stdout }).on('line', (l) => {
  const j = JSON.parse(l);
  if (j.delivered) delivered.push(j.delivered);
});
await threeAcks(ourFake, 'our loop');
probe.stdin.end();
await new Promise((r) => probe.on('exit', r));
ourFake.proc.stdin.end();

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// The stream is opened alike: the robot subscription, the JSON Accept header, the ticket on the URL.
const gateway = (fake) => fake.lines.find((l) => l.http?.url === '/v1.0/gateway/connections/open')?.http;
const theirsOpen = gateway(sdkFake);
const oursOpen = gateway(ourFake);
check(theirsOpen && oursOpen, 'both clients asked the gateway');
if (theirsOpen && oursOpen) {
  const tb = JSON.parse(theirsOpen.body);
  const ob = JSON.parse(oursOpen.body);
  for (const key of ['clientId', 'clientSecret', 'subscriptions', 'ua']) check(key in tb && key in ob, `gateway key ${key}`);
  const robotSub = (b) => b.subscriptions.some((s) => s.type === 'CALLBACK' && s.topic === TOPIC_ROBOT);
  check(robotSub(tb) && robotSub(ob), `robot subscription: ${JSON.stringify(tb.subscriptions)} / ${JSON.stringify(ob.subscriptions)}`);
  check(theirsOpen.headers.accept === oursOpen.headers.accept, `Accept: ${theirsOpen.headers.accept} / ${oursOpen.headers.accept}`);
}
const connUrl = (fake) => fake.lines.find((l) => l.connection)?.connection.url;
check(connUrl(sdkFake) === connUrl(ourFake), `stream URL: ${connUrl(sdkFake)} / ${connUrl(ourFake)}`);

// The same robot messages read.
check(sdkRead.length === 2 && delivered.length === 2, `robot messages: SDK ${sdkRead.length}, ours ${delivered.length}`);
for (let i = 0; i < Math.min(sdkRead.length, delivered.length); ++i) {
  const t = sdkRead[i];
  const o = delivered[i];
  check(t.msgId === o.message_id && t.conversationId === o.chat_id && t.text.content.trim() === o.text &&
    t.senderStaffId === o.sender_id && o.reply_target === `https://127.0.0.1:${ourFake.port}/robot/sendBySession?session=s1`,
  `message ${i}: ${JSON.stringify(t)} / ${JSON.stringify(o)}`);
}

// The same acknowledgement for every frame.
const byId = (acks) => Object.fromEntries(acks.map((a) => [a.headers?.messageId, a]));
const theirs = byId(sdkFake.acks());
const ours = byId(ourFake.acks());
for (const f of frames) {
  const id = f.headers.messageId;
  const t = theirs[id];
  const o = ours[id];
  check(t && o, `acknowledged ${id}: SDK ${!!t}, ours ${!!o}`);
  if (!t || !o) continue;
  check(!t.binary && !o.binary, `${id}: text messages`);
  check(t.code === o.code && t.message === o.message, `${id}: ${t.code} ${t.message} / ${o.code} ${o.message}`);
  check(t.headers.contentType === o.headers.contentType, `${id}: contentType ${t.headers.contentType} / ${o.headers.contentType}`);
  check(typeof t.data === 'string' && typeof o.data === 'string' && isDeepStrictEqual(JSON.parse(t.data), JSON.parse(o.data)),
    `${id}: data ${t.data} / ${o.data}`);
}
check(Object.keys(ours).length === frames.length, `our acknowledgements: ${JSON.stringify(Object.keys(ours))}`);

if (failures.length) {
  for (const f of failures) console.error(`dingtalk_frames: ${f}`);
  process.exit(1);
}
console.log(`dingtalk_frames: ${delivered.length} messages and ${Object.keys(ours).length} acknowledgements agree with the SDK`);
process.exit(0);
