#!/usr/bin/env node
// An answer shown as done is on the disk. A real `zelvik --serve` runs under strace (its system
// calls on every thread, each descriptor shown as its path) and answers turns from the fake
// provider: a streamed turn in chat mode and one in agent mode, whose `chat-stream-done` the event
// stream carries, and a blocking turn, whose reply is the /invoke answer. For each, the trace shows
// the session's messages.jsonl written with the answer, then an fdatasync of that log returned,
// and only then the socket written with the done event (or the reply): a power cut once the page
// shows the answer done cannot take it back.
//
//   node done_on_disk.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check.

import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, invoke, openEvents, runScript, useFakeProvider, within } from '../fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');

// The traced program's own pid: strace's child.
function tracedPid(strace) {
  for (const task of readdirSync(`/proc/${strace}/task`)) {
    const kids = readFileSync(`/proc/${strace}/task/${task}/children`, 'utf8').trim();
    if (kids) return Number(kids.split(/\s+/)[0]);
  }
  return 0;
}

// One call of the trace: where it began and where it returned (the same line, or the line of its
// "resumed" part on the same thread).
function calls(lines) {
  const out = [];
  const open = new Map();  // pid -> the call begun and not returned
  lines.forEach((line, i) => {
    const m = /^(\d+) +(.*)$/.exec(line);
    if (!m) return;
    const [, pid, rest] = m;
    const resumed = /^<\.\.\. (\w+) resumed>(.*)$/.exec(rest);
    if (resumed) {
      const c = open.get(pid);
      if (c && c.name === resumed[1]) {
        c.text += resumed[2];
        c.returned = i;
        open.delete(pid);
      }
      return;
    }
    const call = /^(\w+)\((.*)$/.exec(rest);
    if (!call) return;
    const c = { name: call[1], text: call[2], began: i, returned: i };
    if (rest.endsWith('<unfinished ...>')) {
      c.returned = -1;
      open.set(pid, c);
    }
    out.push(c);
  });
  return out;
}

const writes = new Set(['write', 'writev', 'sendto', 'sendmsg']);

// In the trace: the log of `session` written with `answer`, then its fdatasync returned, then a
// socket written with every text of `told` (all texts as the trace quotes them), in that order.
function checkOrder(all, session, answer, markers, what) {
  const log = `/${session}/messages.jsonl>`;
  const line = all.find((c) => writes.has(c.name) && c.text.includes(log) && c.text.includes(answer));
  check(line, `${what}: the answer's line written to ${session}'s log`);
  const told = all.find((c) => writes.has(c.name) && c.text.includes('<socket:[') && markers.every((m) => c.text.includes(m)));
  check(told, `${what}: the socket written with ${markers.join(' and ')}`);
  const synced = all.filter((c) => c.name === 'fdatasync' && c.text.includes(log) && c.began > line.returned && c.returned >= 0);
  check(synced.length >= 1, `${what}: an fdatasync of the log after its answer's line`);
  check(synced[0].returned < told.began, `${what}: the log's fdatasync returned (trace line ${synced[0].returned + 1}) ` +
    `before the socket was told (trace line ${told.began + 1})`);
}

await runScript({ prefix: 'zelvik-done-on-disk-', provider: true }, async (ctx) => {
  const { dir: home, provider } = ctx;
  const trace = path.join(home, 'trace.txt');
  const script = async (text, reply = { text }) => {
    const res = await fetch(`http://127.0.0.1:${provider.port}/_script/done`, { method: 'POST', body: JSON.stringify({ replies: [reply] }) });
    check(res.status === 204, 'script the provider');
  };
  // The program runs under strace. The checks' own end stops the traced program, so that its tracer
  // writes out the whole trace; a run cut short kills the tracer.
  const app = await ctx.start(['strace', '-f', '-qq', '-y', '-x', '-s', '65536', '-e', 'trace=fdatasync,write,writev,sendto,sendmsg', '-o', trace,
    zelvik], { ...process.env, HOME: home }, { stop: (traced) => traced.child.kill('SIGKILL') });
  await useFakeProvider(app, provider, 'done');
  const events = openEvents(app);
  await within(30000, events.ready, 'the event stream');
  const turns = [
    { mode: 'chat', session: 'done-chat', request: 'done-r1', answer: '答案一号已写好' },
    { mode: 'agent', session: 'done-agent', request: 'done-r2', answer: '答案二号已写好' },
  ];
  for (const t of turns) {
    await script(t.answer);
    const reply = await invoke(app, 'chat_assistant_stream', { req: { content: `问 ${t.request}`, mode: t.mode, session_id: t.session, request_id: t.request } });
    check(reply.ok, `${t.request}: ${JSON.stringify(reply)}`);
    await events.next('chat-stream-done', (p) => p.request_id === t.request);
  }
  // A blocking call gets one whole JSON answer.
  await script(undefined, { json: { id: 'c-3', object: 'chat.completion', model: 'm-1',
    choices: [{ index: 0, message: { role: 'assistant', content: '答案三号已写好' }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 3, completion_tokens: 4, total_tokens: 7 } } });
  const blocking = await invoke(app, 'chat_assistant', { req: { content: '问 done-r3', mode: 'chat', session_id: 'done-sync' } });
  check(blocking.ok && blocking.data.reply === '答案三号已写好', `the blocking turn: ${JSON.stringify(blocking)}`);

  // The program ends before the trace is read, so every call of the turns is in it.
  const pid = tracedPid(app.child.pid);
  check(pid > 0, 'the traced program');
  app.closeEvents?.();
  const exited = new Promise((r) => app.child.once('exit', r));
  process.kill(pid, 'SIGTERM');
  await within(60000, exited, 'the program and its tracer ending');
  const all = calls(readFileSync(trace, 'utf8').split('\n'));
  // strace writes non-ASCII bytes as \x escapes (the answers are in Chinese) and quotes as \":
  // match them so.
  const quoted = (text) => [...Buffer.from(text, 'utf8')].map((b) => `\\x${b.toString(16).padStart(2, '0')}`).join('');
  for (const t of turns)
    checkOrder(all, t.session, quoted(t.answer), ['event: chat-stream-done', `\\"request_id\\":\\"${t.request}\\"`], `${t.mode} turn`);
  checkOrder(all, 'done-sync', quoted('答案三号已写好'), [quoted('答案三号已写好')], 'blocking turn');
  console.log('ok  each answer synced in its log before the page is told it is done');
});
