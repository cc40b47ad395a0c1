// The official OpenAI SDK streaming one answer from the loopback stand-in of `bench_chat_turn
// turn` (a real HTTP server on 127.0.0.1 sending five text deltas): the peer of our agent turn's
// send-to-reply time, in its own process. Times client.chat.completions.stream(...)
// .finalChatCompletion() with a content listener, over Node's own fetch with keep-alive, and
// checks that the SDK assembled the text the stand-in sent.
//
//   node bench/sdk_chat_turn.mjs BASE_URL EXPECTED_TEXT
//
// After two warm-up calls it prints "ready"; then each line "go" on its input makes one timed
// call, answered with a line "sdk-ms" and its time in ms (so bench_chat_turn can alternate it
// with its own turns, pair by pair). It ends with its input. The SDK comes from
// tests/sdk/node_modules (scripts/setup installs it).
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const sdkDir = join(root, 'tests/sdk/node_modules/openai');
const { default: OpenAI } = await import(pathToFileURL(join(sdkDir, 'index.mjs')).href);

const [baseURL, expected] = process.argv.slice(2);
if (!baseURL || expected === undefined) {
  console.error('usage: node bench/sdk_chat_turn.mjs BASE_URL EXPECTED_TEXT');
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
process.stdout.write('ready\n');
for await (const line of createInterface({ input: process.stdin })) {
  if (line.trim() !== 'go') continue;
  const t0 = performance.now();
  try {
    await once();
  } catch (e) {
    process.stdout.write(`failed ${String(e).replace(/\n/g, ' ')}\n`);
    continue;
  }
  process.stdout.write(`sdk-ms ${(performance.now() - t0).toFixed(4)}\n`);
}
