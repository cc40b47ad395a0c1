// The official OpenAI SDK streaming one answer from the loopback stand-in of `bench_chat_turn
// turn` (a real HTTP server on 127.0.0.1 sending five text deltas): the peer of our agent turn's
// send-to-reply time. Times client.chat.completions.stream(...).finalChatCompletion() with a
// content listener, over Node's own fetch with keep-alive, after two warm-up calls, and checks that
// the SDK assembled the text the stand-in sent.
//
//   node bench/sdk_chat_turn.mjs BASE_URL EXPECTED_TEXT [runs=30]
//
// Prints one line: "sdk-ms" and the times in ms, for bench_chat_turn to read. The SDK comes from
// tests/sdk/node_modules (scripts/setup installs it).
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const sdkDir = join(root, 'tests/sdk/node_modules/openai');
const { default: OpenAI } = await import(pathToFileURL(join(sdkDir, 'index.mjs')).href);

const [baseURL, expected, runsArg] = process.argv.slice(2);
const runs = Number(runsArg ?? 30);
if (!baseURL || expected === undefined || !(runs > 0)) {
  console.error('usage: node bench/sdk_chat_turn.mjs BASE_URL EXPECTED_TEXT [runs]');
  process.exit(2);
}
const client = new OpenAI({ apiKey: 'sk-bench', baseURL, maxRetries: 0 });

async function once() {
  let text = '';
  const stream = client.chat.completions.stream({ model: 'm-1', messages: [{ role: 'user', content: '继续整理文件' }] });
  stream.on('content', (delta) => {
    text += delta;
  });
  const final = await stream.finalChatCompletion();
  if (text !== expected || final.choices[0].message.content !== expected) {
    throw new Error(`the SDK assembled ${JSON.stringify(text)}, the stand-in sent ${JSON.stringify(expected)}`);
  }
}

for (let i = 0; i < 2; ++i) await once();
const ms = [];
for (let i = 0; i < runs; ++i) {
  const t0 = performance.now();
  await once();
  ms.push(performance.now() - t0);
}
console.log(['sdk-ms', ...ms.map((x) => x.toFixed(4))].join(' '));
