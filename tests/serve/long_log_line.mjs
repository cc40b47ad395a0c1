#!/usr/bin/env node
// Sessions whose logs hold one very long line open at once and leave the program idle. A real
// `zelvik --serve` starts on a home with three sessions: one with a 40 MB message among 280
// short ones, one with a 300 MB line among its last 12 and one with a 500 MB line among its last
// 12 (both with a memory maintenance marker, so the resume at start reads those last lines too;
// one state.json without a count, so the list counts that log). Finding line ends searched each
// line again at every read, so such lines took the square of their length (a 500 MB line never
// finished, two cores busy for many minutes after every start). Each session's detail answers in
// time (a bound a busy machine keeps: the searched-again lines took many minutes); every older
// page is there; the 40 MB message is read whole; the lines over 64 MiB are skipped as damaged
// lines, each told once in the log with its session and offset, the files left as they were; the
// program's processor time then stops growing, all its start's work done. (Under
// the 64 MiB a line is kept to, a scan that searched again at every read still answers here in
// time: that each byte is searched once is held by the session tests' count of the bytes searched,
// BackwardReader.ALongLineIsSearchedOnceWhicheverWayItIsRead.)
//
//   node long_log_line.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check.

import { closeSync, mkdirSync, openSync, readdirSync, readFileSync, statSync, writeFileSync, writeSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, invoke, runScript, until, within } from '../fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MB = 1_000_000;
// How long an answer or the start's work may take here: far past what it takes on a machine busy
// many times over, far short of the minutes the fault took.
const BOUND = 120000;

const line = (role, content) => `${JSON.stringify({ content, role, timestamp: '2026-01-01T00:00:00+00:00' })}\n`;

// In the sessions folder, a log of `before` short messages, one message of `bytes` bytes of
// content, then `after` short ones; the short ones' contents, and the long line's offset.
function writeLog(sessions, id, before, bytes, after, { count, marker }) {
  const dir = path.join(sessions, id);
  mkdirSync(dir, { recursive: true });
  const fd = openSync(path.join(dir, 'messages.jsonl'), 'w');
  const shorts = [];
  let at = 0;
  const put = (text) => {
    writeSync(fd, text);
    at += Buffer.byteLength(text);
  };
  const short = (i) => {
    const content = `${id} 第 ${i} 条`;
    shorts.push(content);
    put(line(i % 2 ? 'assistant' : 'user', content));
  };
  for (let i = 0; i < before; i++) short(i);
  const longAt = at;
  put('{"content":"');
  const chunk = Buffer.alloc(16 << 20, 'x');
  for (let left = bytes; left > 0; left -= chunk.length) writeSync(fd, chunk, 0, Math.min(left, chunk.length));
  at += bytes;
  put('","role":"user","timestamp":"2026-01-01T00:00:00+00:00"}\n');
  for (let i = before; i < before + after; i++) short(i);
  closeSync(fd);
  const state = { id, state: 'Active', created_at: '2026-01-01T00:00:00+00:00', updated_at: '2026-01-01T00:00:00+00:00', title: id };
  if (count) state.message_count = before + after + 1;
  writeFileSync(path.join(dir, 'state.json'), JSON.stringify(state));
  if (marker) {
    writeFileSync(path.join(dir, '.pending_maintenance'), JSON.stringify({
      assistant_reply: '', character_id: '', mode: 'chat', session_id: id, user_content: '', workspace_id: '', written_at: '2026-01-01T00:00:00+00:00',
    }));
  }
  return { id, shorts, longAt, bytes, before, size: statSync(path.join(dir, 'messages.jsonl')).size };
}

// The program's processor time, in clock ticks.
function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

await runScript({ prefix: 'zelvik-long-line-', provider: true }, async (ctx) => {
  const { provider } = ctx;
  const home = path.join(ctx.dir, 'home');
  const sessions = path.join(home, '.zelvik', 'work', 'sessions');
  // A first run sets the fast tier, whose maintenance answers come at once.
  let app = await ctx.start([zelvik], { ...process.env, HOME: home });
  const fast = await invoke(app, 'add_provider_cmd', {
    req: { name: 'Fast', api_key: 'sk-fast-0000', protocol: 'openai', base_url: `http://127.0.0.1:${provider.port}/s/fast/openai`, models: ['f-1'] },
  });
  check(fast.ok, `add a provider: ${JSON.stringify(fast)}`);
  check((await invoke(app, 'switch_role_cmd', { req: { role: 'fast', provider_id: fast.data, protocol: 'openai', model_id: 'f-1' } })).ok, 'bind the fast tier');
  await fetch(`http://127.0.0.1:${provider.port}/_script/fast`, {
    method: 'POST',
    body: JSON.stringify({ replies: [{ json: { id: 'c', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: '{"memory_updated":false,"soul_updated":false}' }, finish_reason: 'stop' }] } }], repeat_last: true }),
  });
  await ctx.stop(app);

  const logs = [
    writeLog(sessions, 's40', 30, 40 * MB, 250, { count: true, marker: false }),
    writeLog(sessions, 's300', 20, 300 * MB, 5, { count: false, marker: true }),
    writeLog(sessions, 's500', 20, 500 * MB, 5, { count: true, marker: true }),
  ];
  const before = logs.map((l) => statSync(path.join(sessions, l.id, 'messages.jsonl')).mtimeMs);
  const started = Date.now();
  app = await ctx.start([zelvik], { ...process.env, HOME: home });

  const listed = await within(BOUND, invoke(app, 'list_sessions', { limit: 10 }), 'the session list');
  check(listed.ok && listed.data.length === 3, `the list: ${JSON.stringify(listed).slice(0, 300)}`);
  for (const l of logs) {
    const opened = Date.now();
    const detail = await within(BOUND, invoke(app, 'get_session_detail', { sessionId: l.id, messageLimit: 200 }), `the detail of ${l.id}`);
    check(detail.ok, `the detail of ${l.id}: ${JSON.stringify(detail).slice(0, 300)}`);
    const shown = detail.data.messages.map((m) => m.content);
    // The last 200 lines: for s40 short ones only; for the others the long line is one of them, skipped.
    const want = l.bytes > 64 * 1024 * 1024 ? l.shorts : l.shorts.slice(-200);
    check(JSON.stringify(shown) === JSON.stringify(want), `${l.id} shows ${shown.length} messages: ${JSON.stringify(shown.slice(0, 3))}…`);
    // A log the program has not counted yet (a count in state.json is not the pages' count) shows
    // its last messages before the count is done; the detail asked once it is done places them.
    const placed = detail.data.omitted_count_pending
      ? await until(`the count of ${l.id}`, () => invoke(app, 'get_session_detail', { sessionId: l.id, messageLimit: 200 }), {
          timeoutMs: BOUND,
          done: (d) => d.ok && !d.data.omitted_count_pending,
        })
      : detail;
    check(JSON.stringify(placed.data.messages.map((m) => m.content)) === JSON.stringify(want), `${l.id} placed shows other messages`);
    // Every older page, back to the start.
    let omitted = placed.data.omitted_message_count;
    const all = [...shown];
    while (omitted > 0) {
      const offset = Math.max(0, omitted - 50);
      const page = await within(BOUND, invoke(app, 'get_session_messages_page', { sessionId: l.id, offset, limit: omitted - offset }), `a page of ${l.id}`);
      check(page.ok, `a page of ${l.id}: ${JSON.stringify(page).slice(0, 300)}`);
      all.unshift(...page.data.messages.map((m) => m.content));
      omitted = offset;
    }
    const whole = l.bytes > 64 * 1024 * 1024 ? l.shorts : [...l.shorts.slice(0, l.before), 'x'.repeat(l.bytes), ...l.shorts.slice(l.before)];
    check(all.length === whole.length && all.every((c, i) => c === whole[i]), `${l.id}: the pages hold ${all.length} messages, not the ${whole.length} of its log`);
    console.log(`ok  ${l.id} opened in ${Date.now() - opened} ms, every page there`);
  }

  // Then idle: the processor time stops growing (a second's look at it sees a tick at most).
  const pid = app.child.pid;
  const idle = await until('the program idle once its start\'s work is done', async () => {
    const ticks = cpuTicks(pid);
    await sleep(1000);
    return { ticks, grew: cpuTicks(pid) - ticks };
  }, { timeoutMs: started + BOUND - Date.now(), everyMs: 0, done: (t) => t.grew <= 1 });
  console.log(`ok  idle ${Date.now() - started} ms after the start, ${idle.ticks} ticks of processor time`);

  // Two resumed passes read the last lines of their logs.
  const passes = (await (await fetch(`http://127.0.0.1:${provider.port}/_script/fast`)).json()).length;
  check(passes === 2, `${passes} maintenance passes`);

  const logDir = path.join(home, '.zelvik', 'work', 'logs');
  const text = readdirSync(logDir).filter((f) => f.endsWith('.log')).map((f) => readFileSync(path.join(logDir, f), 'utf8')).join('');
  const told = text.split('\n').filter((l) => l.includes('超过 64 MiB'));
  check(told.length === 2, `the skipped lines are told ${told.length} times:\n${told.join('\n')}`);
  for (const l of logs.slice(1)) {
    check(told.some((t) => t.includes(`"session_id":"${l.id}"`) && t.includes(`"offset":${l.longAt},`)), `${l.id}'s line at ${l.longAt} is told`);
  }
  logs.forEach((l, i) => {
    const st = statSync(path.join(sessions, l.id, 'messages.jsonl'));
    check(st.size === l.size && st.mtimeMs === before[i], `${l.id}'s log is left as it was`);
  });
  console.log('ok  each line over 64 MiB told once with its session and offset, the logs untouched');
});
