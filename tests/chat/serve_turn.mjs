#!/usr/bin/env node
// A streamed agent turn end to end through the real `zelvik --serve`: the page's commands over
// POST /invoke, the events over the loopback event stream, the fake provider answering with tool
// calls. One run_command is approved and runs, one is rejected, a second turn is stopped while
// the provider holds its answer open, and a third one held so does not hold the program's exit.
//
//   node serve_turn.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check.

import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, invoke, openEvents, runScript, script, until, useFakeProvider, within } from '../fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');

const toolCall = (id, command) => ({
  tool_calls: [{ id, name: 'run_command', arguments: JSON.stringify({ command }) }],
  usage: { prompt: 30, completion: 5 },
});

await runScript({ prefix: 'zelvik-chat-e2e-', provider: true }, async (ctx) => {
  const { dir: home, provider } = ctx;
  const app = await ctx.start([zelvik], { ...process.env, HOME: home });
  const stream = openEvents(app);
  await within(10000, stream.ready, 'the event stream');
  await useFakeProvider(app, provider, 'e2e');

  // 1. An approved command runs, a rejected one does not, and the turn ends with the model's text.
  await script(provider, 'e2e', [toolCall('c1', 'echo approved-ok'), toolCall('c2', 'echo never-run'), { text: '两条命令处理完毕', usage: { prompt: 40, completion: 6 } }]);
  const turn = invoke(app, 'chat_assistant_stream', {
    req: { content: '运行两条命令', mode: 'agent', session_id: 'e2e-session', request_id: 'e2e-1' },
  });
  const p1 = await stream.next('chat-stream-tool-pending', (p) => p.call_id === 'c1');
  check(p1.payload.request_id === 'e2e-1', 'pending names the turn');
  check((await invoke(app, 'approve_tool_call', { requestId: 'e2e-1', callId: 'c1' })).ok, 'approve c1');
  const r1 = await stream.next('chat-stream-tool-result', (p) => p.call_id === 'c1');
  check(r1.payload.success && r1.payload.output.includes('approved-ok'), `c1 output: ${JSON.stringify(r1.payload)}`);
  await stream.next('chat-stream-tool-pending', (p) => p.call_id === 'c2');
  check((await invoke(app, 'reject_tool_call', { requestId: 'e2e-1', callId: 'c2' })).ok, 'reject c2');
  const rejected = await stream.next('chat-stream-tool-rejected', (p) => p.call_id === 'c2');
  check(rejected.payload.reason === 'user_rejected', 'c2 rejected by the user');
  const done = await within(20000, turn, 'the first turn');
  check(done.ok && done.data.reply === '两条命令处理完毕', `first reply: ${JSON.stringify(done)}`);
  await stream.next('chat-stream-done', (p) => p.request_id === 'e2e-1');
  check(!stream.events.some((e) => e.name === 'chat-stream-tool-result' && e.payload.call_id === 'c2'), 'c2 never ran');
  const chunks = stream.events.filter((e) => e.name === 'chat-stream-chunk' && e.payload.request_id === 'e2e-1');
  check(chunks.map((e) => e.payload.chunk).join('') === '两条命令处理完毕', 'the answer text arrived as chunks');
  const lastRequest = provider.requests.filter((r) => r.path.startsWith('/s/e2e/')).at(-1);
  const toolMessages = JSON.parse(lastRequest.body).messages.filter((m) => m.role === 'tool');
  check(toolMessages.at(-1).content === '用户拒绝了此工具调用', 'the model learned of the rejection');
  const log = readFileSync(path.join(home, '.zelvik', 'work', 'sessions', 'e2e-session', 'messages.jsonl'), 'utf8').trim().split('\n');
  check(log.length === 2 && JSON.parse(log[1]).segments.length === 3, 'the exchange and its tool cards were logged');

  // 2. A stop while the provider holds the answer open ends the turn as cancelled.
  await script(provider, 'e2e', [{ hold: true }]);
  const before = provider.requests.length;
  const held = invoke(app, 'chat_assistant_stream', { req: { content: '慢慢想', mode: 'chat', session_id: 'e2e-session', request_id: 'e2e-2' } });
  await until('the held request', () => provider.requests.length, { timeoutMs: 20000, everyMs: 10, done: (n) => n !== before });
  check((await invoke(app, 'cancel_chat_assistant_stream', { requestId: 'e2e-2' })).ok, 'cancel');
  const stopped = await within(20000, held, 'the cancelled turn');
  check(stopped.ok && stopped.data.cancelled === true && stopped.data.reply === '[已停止本次回答]', `cancelled reply: ${JSON.stringify(stopped)}`);
  await stream.next('chat-stream-done', (p) => p.request_id === 'e2e-2');

  // 3. A turn still waiting for its model when the program is asked to end: the work under way is
  //    given a bound, past which it is left to end with the process, which exits with code 0.
  await script(provider, 'e2e', [{ hold: true }]);
  const beforeExit = provider.requests.length;
  invoke(app, 'chat_assistant_stream', { req: { content: '想到退出', mode: 'chat', session_id: 'e2e-session', request_id: 'e2e-3' } }).catch(
    () => {}, // never answered: the program ends under it
  );
  await until('the request held at the exit', () => provider.requests.length, { timeoutMs: 20000, everyMs: 10, done: (n) => n !== beforeExit });
  const exited = new Promise((r) => app.child.once('exit', (code, signal) => r({ code, signal })));
  app.closeEvents?.();
  app.child.kill('SIGTERM');
  const end = await within(60000, exited, 'the exit with a turn held open');
  check(end.code === 0, `exit with a held turn: ${JSON.stringify(end)}`);
  const logs = path.join(home, '.zelvik', 'work', 'logs');
  const logText = readdirSync(logs).filter((f) => f.endsWith('.log')).map((f) => readFileSync(path.join(logs, f), 'utf8')).join('');
  check(logText.includes('退出时仍有任务未完成，随进程结束'), 'the exit said it left the held turn');
  console.log('serve_turn: ok');
});
