// The official OpenAI SDK reading the same chat-completions stream as bench_llm_stream_parse:
// the very bytes, cut into the very chunks, handed to the SDK through a fetch that answers from
// memory (no network). Times client.chat.completions.stream(...).finalChatCompletion() with a
// content listener, and checks that the SDK assembled the same reply as our reader did.
//
//   build/bench/bench_llm_stream_parse --write /tmp/zv-stream
//   node bench/sdk_stream_parse.mjs /tmp/zv-stream [runs=9]
//
// The SDK comes from tests/sdk/node_modules (scripts/setup installs it).
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const sdkDir = join(root, 'tests/sdk/node_modules/openai');
const { default: OpenAI } = await import(pathToFileURL(join(sdkDir, 'index.mjs')).href);
const sdkVersion = JSON.parse(readFileSync(join(sdkDir, 'package.json'), 'utf8')).version;

const dir = process.argv[2];
const runs = Number(process.argv[3] ?? 9);
if (!dir || !(runs > 0)) {
  console.error('usage: node bench/sdk_stream_parse.mjs DIR [runs]');
  process.exit(2);
}
const bytes = readFileSync(join(dir, 'openai.sse'));
const expect = JSON.parse(readFileSync(join(dir, 'openai.expect.json'), 'utf8'));
const chunks = [];
let at = 0;
for (const line of readFileSync(join(dir, 'openai.chunks'), 'utf8').split('\n')) {
  if (!line) continue;
  const n = Number(line);
  chunks.push(new Uint8Array(bytes.buffer, bytes.byteOffset + at, n));
  at += n;
}
if (at !== bytes.length) throw new Error(`chunk list covers ${at} of ${bytes.length} bytes`);

// A fresh body per call: the chunks in order, one per pull, as a socket would deliver them.
const fetch = async () => {
  let i = 0;
  const body = new ReadableStream({
    pull(controller) {
      if (i < chunks.length) controller.enqueue(chunks[i++]);
      else controller.close();
    },
  });
  return new Response(body, { status: 200, headers: { 'content-type': 'text/event-stream' } });
};
const client = new OpenAI({ apiKey: 'sk-bench', baseURL: 'http://127.0.0.1:9/v1', fetch, maxRetries: 0 });

async function once() {
  let seen = 0;
  const stream = client.chat.completions.stream({
    model: 'gpt-4.1',
    messages: [{ role: 'user', content: '写一份周报' }],
    stream_options: { include_usage: true },
  });
  stream.on('content', (delta) => {
    seen += delta.length;
  });
  const final = await stream.finalChatCompletion();
  return { final, seen };
}

// The SDK's reply must be ours, or the two figures are not about the same work.
function check({ final }) {
  const msg = final.choices[0].message;
  const calls = (msg.tool_calls ?? []).map((c) => ({ id: c.id, name: c.function.name, arguments: c.function.arguments }));
  const same =
    msg.content === expect.content &&
    JSON.stringify(calls) === JSON.stringify(expect.tool_calls) &&
    final.usage?.prompt_tokens === expect.prompt_tokens &&
    final.usage?.completion_tokens === expect.completion_tokens;
  if (!same) throw new Error('the SDK assembled a different reply than bench_llm_stream_parse');
}

for (let i = 0; i < 2; ++i) check(await once()); // warm-up
const ms = [];
for (let i = 0; i < runs; ++i) {
  const t0 = performance.now();
  const r = await once();
  ms.push(performance.now() - t0);
  check(r);
}
ms.sort((a, b) => a - b);
const median = ms[Math.floor((ms.length - 1) / 2)];
const mbps = (x) => (bytes.length / 1e6 / (x / 1000)).toFixed(1);
console.log(
  `openai@${sdkVersion} chat.completions.stream on ${(bytes.length / 1e6).toFixed(2)} MB in ${chunks.length} chunks: ` +
    `median ${median.toFixed(1)} ms (${mbps(median)} MB/s), min ${ms[0].toFixed(1)} ms, max ${ms[ms.length - 1].toFixed(1)} ms over ${runs} runs`,
);
