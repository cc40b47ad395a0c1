// The SDK loop of `bench_chat_turn tools`: the official OpenAI SDK (tests/sdk) asked with one tool,
// `read_file`, against the loopback stand-in, answering each tool call the stand-in streams with
// the file's text read by a function of its own (fs.readFileSync) and asking again, until the
// stand-in answers with text: the loop an SDK user writes. Prints "ready" after a warm-up loop;
// each "go" line on its input runs one loop and prints "sdk-rounds N". It ends with its input.
//
//   node bench/sdk_tool_round.mjs BASE_URL
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const { default: OpenAI } = await import(pathToFileURL(join(root, 'tests/sdk/node_modules/openai/index.mjs')).href);
const [baseURL] = process.argv.slice(2);
const client = new OpenAI({ apiKey: 'sk-bench', baseURL, maxRetries: 0 });
const tools = [{
  type: 'function',
  function: { name: 'read_file', description: 'Reads a file', parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] } },
}];

async function loop() {
  const messages = [{ role: 'user', content: '逐个读取文件' }];
  for (let rounds = 0; ; ++rounds) {
    const final = await client.chat.completions.stream({ model: 'm-1', messages, tools }).finalChatCompletion();
    const message = final.choices[0].message;
    if (!message.tool_calls?.length) return rounds;
    messages.push(message);
    for (const call of message.tool_calls) {
      const { path } = JSON.parse(call.function.arguments);
      messages.push({ role: 'tool', tool_call_id: call.id, content: readFileSync(path, 'utf8') });
    }
  }
}

await loop();
console.log('ready');
for await (const line of createInterface({ input: process.stdin })) {
  if (line.trim() === 'go') console.log(`sdk-rounds ${await loop()}`);
}
