#!/usr/bin/env node
// A streamed agent turn end to end through the real `zelvik --serve`: the page's commands over
// POST /invoke, the events over the loopback event stream, the fake provider answering with tool
// calls. One run_command is approved and runs, one is rejected, and a second turn is stopped while
// the provider holds its answer open.
//
//   node serve_turn.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { startProviderServer } from '../fixtures/provider_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');

function check(ok, what) {
  if (!ok) throw new Error(`check failed: ${what}`);
}

// A bound for a broken run, so a missing event fails instead of hanging.
function within(ms, promise, what) {
  let timer;
  const bound = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

async function startZelvik(home) {
  const child = spawn(zelvik, ['--serve', '--port', '0'], {
    env: { ...process.env, HOME: home },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (c) => (stderr += c));
  const line = await within(
    20000,
    new Promise((resolve, reject) => {
      createInterface({ input: child.stdout }).once('line', resolve);
      child.once('exit', (code) => reject(new Error(`zelvik exited (${code}): ${stderr}`)));
    }),
    'the address line',
  );
  const m = /^(http:\/\/127\.0\.0\.1:(\d+))\/#token=(\S+)$/.exec(line.trim());
  check(m, `address line ${line}`);
  return { child, base: m[1], port: Number(m[2]), token: m[3], log: () => stderr };
}

// The loopback event stream: every frame kept, waiters woken as frames arrive.
function openEvents(app) {
  const events = [];
  const waiters = [];
  const wake = () => {
    for (const w of [...waiters]) {
      const found = events.find(w.match);
      if (found) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(found);
      }
    }
  };
  const ready = new Promise((resolve, reject) => {
    const req = http.get(`${app.base}/events?token=${app.token}`, (res) => {
      check(res.statusCode === 200, `event stream status ${res.statusCode}`);
      let buffer = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        buffer += chunk;
        let at;
        while ((at = buffer.indexOf('\n\n')) >= 0) {
          const frame = buffer.slice(0, at);
          buffer = buffer.slice(at + 2);
          if (frame.startsWith(':')) {
            resolve();
            continue;
          }
          const name = /^event: (.*)$/m.exec(frame)?.[1];
          const data = /^data: (.*)$/m.exec(frame)?.[1];
          if (name && data) events.push({ name, payload: JSON.parse(data) });
        }
        wake();
      });
    });
    req.on('error', reject);
    app.closeEvents = () => req.destroy();
  });
  return {
    ready,
    events,
    next(name, match = () => true) {
      const m = (e) => e.name === name && match(e.payload);
      const found = events.find(m);
      if (found) return Promise.resolve(found);
      return within(20000, new Promise((resolve) => waiters.push({ match: m, resolve })), name);
    },
  };
}

async function invoke(app, cmd, args) {
  const res = await fetch(`${app.base}/invoke`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${app.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd, args }),
  });
  const text = await res.text();
  check(res.status === 200, `${cmd}: HTTP ${res.status} ${text}`);
  return JSON.parse(text);
}

async function script(provider, name, replies) {
  const res = await fetch(`http://127.0.0.1:${provider.port}/_script/${name}`, {
    method: 'POST',
    body: JSON.stringify({ replies }),
  });
  check(res.status === 204, `script ${name}`);
}

const toolCall = (id, command) => ({
  tool_calls: [{ id, name: 'run_command', arguments: JSON.stringify({ command }) }],
  usage: { prompt: 30, completion: 5 },
});

const home = mkdtempSync(path.join(tmpdir(), 'zelvik-chat-e2e-'));
const provider = await startProviderServer({ delayMs: 0 });
let app;
try {
  app = await startZelvik(home);
  const stream = openEvents(app);
  await within(10000, stream.ready, 'the event stream');

  const added = await invoke(app, 'add_provider_cmd', {
    req: { name: 'Fake', api_key: 'sk-e2e-key-0000', protocol: 'openai', base_url: `http://127.0.0.1:${provider.port}/s/e2e/openai`, models: ['m-1'] },
  });
  check(added.ok, `add_provider_cmd: ${JSON.stringify(added)}`);
  const switched = await invoke(app, 'switch_role_cmd', { req: { role: 'general', provider_id: added.data, protocol: 'openai', model_id: 'm-1' } });
  check(switched.ok, `switch_role_cmd: ${JSON.stringify(switched)}`);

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
  await within(20000, (async () => {
    while (provider.requests.length === before) await new Promise((r) => setImmediate(r));
  })(), 'the held request');
  check((await invoke(app, 'cancel_chat_assistant_stream', { requestId: 'e2e-2' })).ok, 'cancel');
  const stopped = await within(20000, held, 'the cancelled turn');
  check(stopped.ok && stopped.data.cancelled === true && stopped.data.reply === '[已停止本次回答]', `cancelled reply: ${JSON.stringify(stopped)}`);
  await stream.next('chat-stream-done', (p) => p.request_id === 'e2e-2');
  console.log('serve_turn: ok');
} catch (e) {
  console.error(e.stack ?? String(e));
  if (app) console.error(app.log().slice(-4000));
  process.exitCode = 1;
} finally {
  app?.closeEvents?.();
  if (app && app.child.exitCode === null) {
    const exited = new Promise((r) => app.child.once('exit', r));
    app.child.kill('SIGTERM');
    await exited;
  }
  await provider.close();
  rmSync(home, { recursive: true, force: true });
}
