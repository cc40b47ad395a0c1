// The node side of `bench_chat_turn turn`, in its own process: (1) the official OpenAI SDK
// streaming one answer from the loopback stand-in (a real HTTP server on 127.0.0.1 sending five
// text deltas), the peer of our agent turn; (2) with --serve, our agent turn driven from node as
// the page drives it: a fetch POST of chat_assistant_stream to /invoke of the loopback server,
// its chunks and its end read from the page's event stream (/events), which stays open.
//
//   node bench/sdk_chat_turn.mjs BASE_URL EXPECTED_TEXT [--serve PORT TOKEN]
//
// The SDK call is client.chat.completions.stream(...).finalChatCompletion() with a content
// listener, over Node's own fetch with keep-alive; it checks that the SDK assembled the text the
// stand-in sent. After two warm-up calls it prints "ready"; then each line on its input makes
// one timed call:
//   "go"                 -> "sdk-ms TOTAL first FIRST" (to the final completion; to the first
//                           content delta)
//   "ours SESSION RID [ROLE [history|none]]"
//                        -> "ours-ms TOTAL first FIRST at T0" (to the request's chat-stream-done
//                           frame; to its first chat-stream-chunk frame); ROLE (not "-") is sent
//                           as the page sends its role's id, and with "history" the session's
//                           earlier exchanges go as the page's history
//   "peer PORT SESSION RID [ROLE [history|none]]"
//                        -> "peer-ms TOTAL at T0": the same request's fetch to the peer on PORT
//                           that answers at once, to its answer read (the session's history is
//                           sent as it stands and not added to)
// each time in ms (so bench_chat_turn can alternate them with its own turns, pair by pair); T0,
// the moment the call began on the monotonic clock in ns (the clock of bench_chat_turn's stamps,
// which tells node's own share of a turn from the server's). It ends with its input. The SDK
// comes from tests/sdk/node_modules (scripts/setup installs it).
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const sdkDir = join(root, 'tests/sdk/node_modules/openai');
const { default: OpenAI } = await import(pathToFileURL(join(sdkDir, 'index.mjs')).href);

const args = process.argv.slice(2);
const [baseURL, expected] = args;
if (!baseURL || expected === undefined) {
  console.error('usage: node bench/sdk_chat_turn.mjs BASE_URL EXPECTED_TEXT [--serve PORT TOKEN]');
  process.exit(2);
}
const serveAt = args.indexOf('--serve');
const serve = serveAt >= 0 ? { port: args[serveAt + 1], token: args[serveAt + 2] } : null;
const client = new OpenAI({ apiKey: 'sk-bench', baseURL, maxRetries: 0 });

async function sdkOnce() {
  const t0 = performance.now();
  let first = -1;
  let text = '';
  const stream = client.chat.completions.stream({ model: 'm-1', messages: [{ role: 'user', content: '继续整理文件' }] });
  stream.on('content', (delta) => {
    if (first < 0) first = performance.now() - t0;
    text += delta;
  });
  const final = await stream.finalChatCompletion();
  const total = performance.now() - t0;
  if (text !== expected || final.choices[0].message.content !== expected) {
    throw new Error(`the SDK assembled ${JSON.stringify(text)}, the stand-in sent ${JSON.stringify(expected)}`);
  }
  return { total, first };
}

// The page's event stream: frames "event: NAME\ndata: JSON\n\n"; waiters by request id.
const waiting = new Map();
async function readEvents() {
  const res = await fetch(`http://127.0.0.1:${serve.port}/events?token=${serve.token}`);
  const decoder = new TextDecoder();
  let buf = '';
  for await (const piece of res.body) {
    buf += decoder.decode(piece, { stream: true });
    let end;
    while ((end = buf.indexOf('\n\n')) >= 0) {
      const frame = buf.slice(0, end);
      buf = buf.slice(end + 2);
      const name = /^event: (.*)$/m.exec(frame)?.[1];
      if (name !== 'chat-stream-chunk' && name !== 'chat-stream-done') continue;
      const rid = /"request_id":"([^"]*)"/.exec(frame)?.[1];
      const w = waiting.get(rid);
      if (!w) continue;
      const now = performance.now();
      if (name === 'chat-stream-chunk' && w.first < 0) w.first = now - w.t0;
      if (name === 'chat-stream-done') w.done(now - w.t0);
    }
  }
}

// The exchanges of each session so far, as the page keeps them for its history.
const histories = new Map();
function turnRequest(session, rid, role, keepHistory) {
  const history = keepHistory ? (histories.get(session) ?? []) : [];
  const req = { content: '继续整理文件', mode: 'agent', attachments: [], session_id: session, request_id: rid, history };
  if (role && role !== '-') req.character_id = role;
  return { req, history };
}

// The page's call: a fetch POST to /invoke on `port`, its answer read as JSON.
async function invoke(port, req) {
  const res = await fetch(`http://127.0.0.1:${port}/invoke`, {
    method: 'POST',
    headers: { authorization: `Bearer ${serve.token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ cmd: 'chat_assistant_stream', args: { req } }),
  });
  const answer = await res.json();
  if (answer?.data?.reply !== expected) throw new Error(`the call answered ${JSON.stringify(answer)}`);
}

async function peerOnce(port, session, rid, role, keepHistory) {
  const { req } = turnRequest(session, rid, role, keepHistory);
  const at = process.hrtime.bigint();
  const t0 = performance.now();
  await invoke(port, req);
  return { total: performance.now() - t0, at };
}

async function oursOnce(session, rid, role, keepHistory) {
  const { req, history } = turnRequest(session, rid, role, keepHistory);
  const at = process.hrtime.bigint();
  const w = { t0: performance.now(), first: -1 };
  const done = new Promise((resolve) => (w.done = resolve));
  waiting.set(rid, w);
  await invoke(serve.port, req);
  const total = await Promise.race([done, new Promise((_, no) => setTimeout(() => no(new Error('no chat-stream-done')), 5000))]);
  waiting.delete(rid);
  // The last exchanges only, as the bench's own client keeps them: a longer history has the turn
  // summarised by the model first, a request the SDK's call does not make.
  if (keepHistory) histories.set(session, [...history, { role: 'user', content: req.content }, { role: 'assistant', content: expected }].slice(-30));
  return { total, first: w.first, at };
}

if (serve) readEvents().catch((e) => process.stdout.write(`failed events ${String(e)}\n`));
for (let i = 0; i < 2; ++i) await sdkOnce();
process.stdout.write('ready\n');
for await (const line of createInterface({ input: process.stdin })) {
  const words = line.trim().split(/\s+/);
  try {
    if (words[0] === 'go') {
      const r = await sdkOnce();
      process.stdout.write(`sdk-ms ${r.total.toFixed(4)} first ${r.first.toFixed(4)}\n`);
    } else if (words[0] === 'ours' && serve) {
      const r = await oursOnce(words[1], words[2], words[3], words[4] === 'history');
      process.stdout.write(`ours-ms ${r.total.toFixed(4)} first ${r.first.toFixed(4)} at ${r.at}\n`);
    } else if (words[0] === 'peer' && serve) {
      const r = await peerOnce(words[1], words[2], words[3], words[4], words[5] === 'history');
      process.stdout.write(`peer-ms ${r.total.toFixed(4)} at ${r.at}\n`);
    }
  } catch (e) {
    process.stdout.write(`failed ${String(e).replace(/\n/g, ' ')}\n`);
  }
}
// The event stream would keep node running.
process.exit(0);
