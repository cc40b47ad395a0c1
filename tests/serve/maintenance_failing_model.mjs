#!/usr/bin/env node
// Memory maintenance against a model that keeps failing costs each turn at most five calls in a
// run. Four real `zelvik --serve` programs side by side, each with its own home and a fast tier
// that answers its maintenance calls with text that is not JSON, with 401, with 500, or not at
// all (a stall). Each takes 40 turns on 40 sessions at once (more than the 32 passes kept
// waiting in memory, so 8 wait in their markers), after a quiet time shortened for the test.
// Each session's pass is tried once (five times for the 500, with the back-off between), gives
// up, logs one error line (and one warning a retry) and keeps its marker; then a turn on one more
// session, whose pass comes after theirs, shows that no marker was picked up again meanwhile. The
// not-JSON and the revoked homes are started ten times more: each start tries four kept markers
// once (the least recently tried first), so over the ten each of the 40 sessions once.
// The stalled home's model is asked one session at a time (the passes wait for each other), the
// next only once a call was silent for the client's 180 s, each session once.
//
//   node maintenance_failing_model.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check.

import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, invoke, runScript, until, useFakeProvider, within } from '../fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');
const SESSIONS = 40;
const QUIET_SECS = '5';

const notJson = { json: { id: 'c1', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: '好的，我记住了。' }, finish_reason: 'stop' }] } };
const cases = [
  { name: 'notjson', answer: notJson, tries: 1 },
  { name: 'revoked', answer: { status: 401, body: JSON.stringify({ error: { message: 'Incorrect API key provided' } }) }, tries: 1 },
  { name: 'failing', answer: { status: 500, body: JSON.stringify({ error: { message: 'internal error' } }) }, tries: 5 },
  { name: 'stalled', answer: { hold: true }, tries: 1 },
];

// The script's run (runScript's): its folder, the fake provider, the programs it starts.
let run;

// The maintenance calls a case's model got, by the session id the prompt names.
function calls(c) {
  const by = new Map();
  for (const r of run.provider.requests) {
    if (!r.path.startsWith(`/s/maint_${c.name}/`)) continue;
    const id = /当前会话ID: (\S+)/.exec(JSON.parse(r.body).messages.map((m) => m.content).join('\n'))?.[1];
    by.set(id, (by.get(id) ?? 0) + 1);
  }
  return by;
}
const total = (by) => [...by.values()].reduce((a, b) => a + b, 0);
// The lines of the run's own log file: the one a run's start adds to the logs folder.
const logsDir = (c) => path.join(c.home, '.zelvik', 'work', 'logs');
const logNames = (c) => (existsSync(logsDir(c)) ? readdirSync(logsDir(c)).filter((f) => f.endsWith('.log')) : []);
function logLines(c) {
  const name = logNames(c).find((f) => !c.earlierLogs.includes(f));
  return name ? readFileSync(path.join(logsDir(c), name), 'utf8').split('\n').filter((l) => l) : [];
}
const lines = (c, ...texts) => logLines(c).filter((l) => texts.some((t) => l.includes(`"message":"${t}"`))).length;
// A pass's end and its retries, whether its job came from a turn or from a marker (the jobs left
// to their markers past the 32 kept, and those found at start, log the compensation's texts).
const GAVE_UP = ['后台记忆维护失败', '补偿记忆维护失败'];
const RETRIED = ['后台记忆维护可重试错误', '补偿记忆维护可重试错误'];
const maintenanceLines = (c) => logLines(c).filter((l) => l.includes('"target":"zelvik_work_lib::commands::memory_maintenance"')).length;

async function start(c) {
  c.earlierLogs = logNames(c);
  return run.start([zelvik], { ...process.env, HOME: c.home, ZELVIK_TEST_COMMANDS: '1', ZELVIK_TEST_MAINTENANCE_QUIET_SECS: QUIET_SECS });
}

async function setUp(c) {
  c.home = path.join(run.dir, c.name);
  c.app = await start(c);
  await useFakeProvider(c.app, run.provider, `chat_${c.name}`);
  const fast = await invoke(c.app, 'add_provider_cmd', {
    req: { name: 'Fast', api_key: 'sk-fast-0000', protocol: 'openai', base_url: `http://127.0.0.1:${run.provider.port}/s/maint_${c.name}/openai`, models: ['f-1'] },
  });
  check(fast.ok, `add the fast provider: ${JSON.stringify(fast)}`);
  const bound = await invoke(c.app, 'switch_role_cmd', { req: { role: 'fast', provider_id: fast.data, protocol: 'openai', model_id: 'f-1' } });
  check(bound.ok, `bind the fast tier: ${JSON.stringify(bound)}`);
  await fetch(`http://127.0.0.1:${run.provider.port}/_script/chat_${c.name}`, {
    method: 'POST',
    body: JSON.stringify({ replies: [{ text: '好的。' }], repeat_last: true }),
  });
  // The case's answer to every pass the 40 sessions make; then, for the one more session, not JSON.
  await fetch(`http://127.0.0.1:${run.provider.port}/_script/maint_${c.name}`, {
    method: 'POST',
    body: JSON.stringify({ replies: [...Array(SESSIONS * c.tries).fill(c.answer), notJson], repeat_last: true }),
  });
}

async function turn(c, session) {
  const r = await within(60000, invoke(c.app, 'chat_assistant_stream', {
    req: { content: '记住我喜欢喝茶', mode: 'chat', session_id: session, request_id: `${c.name}-${session}` },
  }), `the turn of ${session}`);
  check(r.ok, `the turn of ${session}: ${JSON.stringify(r)}`);
}

const marker = (c, session) => path.join(c.home, '.zelvik', 'work', 'sessions', session, '.pending_maintenance');
const sessionIds = Array.from({ length: SESSIONS }, (_, i) => `s-${i}`);

// Every session's pass has given up, and then one more session's too: each tried as often as the
// case says, once each, its marker kept.
async function checkGaveUp(c) {
  const failures = () => lines(c, ...GAVE_UP);
  await until(`${c.name}: the ${SESSIONS} passes gave up`, () => ({ failures: failures(), calls: total(calls(c)) }),
    { timeoutMs: 200000, everyMs: 100, done: (n) => n.failures >= SESSIONS });
  await turn(c, 'one-more');
  await until(`${c.name}: the pass of one more session gave up`, failures, { timeoutMs: 60000, everyMs: 100, done: (n) => n >= SESSIONS + 1 });
  const by = calls(c);
  for (const id of sessionIds) check(by.get(id) === c.tries, `${c.name}: ${id} was asked ${by.get(id)} times, not ${c.tries}`);
  check(by.get('one-more') === 1, `${c.name}: one more session asked ${by.get('one-more')} times`);
  check(total(by) === SESSIONS * c.tries + 1, `${c.name}: ${total(by)} calls in all`);
  check(failures() === SESSIONS + 1, `${c.name}: ${failures()} error lines`);
  check(lines(c, ...RETRIED) === SESSIONS * (c.tries - 1), `${c.name}: ${lines(c, ...RETRIED)} warnings`);
  // Nothing else of the maintenance in the log: one line a try at most.
  check(maintenanceLines(c) === total(by), `${c.name}: ${maintenanceLines(c)} maintenance lines for ${total(by)} tries`);
  for (const id of [...sessionIds, 'one-more']) check(existsSync(marker(c, id)), `${c.name}: ${id} keeps its marker`);
  console.log(`ok  ${c.name}: each of ${SESSIONS} sessions asked ${c.tries === 1 ? 'once' : `${c.tries} times`} and one more once, each marker kept`);
}

await runScript({ prefix: 'zelvik-maint-fail-', provider: true }, async (ctx) => {
  run = ctx;
  await Promise.all(cases.map(setUp));
  await Promise.all(cases.map((c) => Promise.all(sessionIds.map((id) => turn(c, id)))));
  const stalled = cases.find((c) => c.name === 'stalled');
  await until('the stalled model is asked', () => total(calls(stalled)), { timeoutMs: 60000, everyMs: 100, done: (n) => n === 1 });
  const stallStarted = Date.now();
  await Promise.all(cases.filter((c) => c !== stalled).map(checkGaveUp));
  // Meanwhile the stalled model was asked one session at a time: the next only once a call had
  // been silent for the client's 180 s and its pass gave up.
  const held = calls(stalled);
  const bound = 1 + Math.floor((Date.now() - stallStarted) / 180000);
  check(total(held) <= bound && [...held.values()].every((n) => n === 1), `the stalled model was asked ${JSON.stringify([...held])} (at most ${bound} calls)`);
  console.log(`ok  stalled: ${total(held)} call(s) held one at a time, each session once`);

  // Ten starts of the not-JSON and the revoked homes: each start resumes four kept markers, the
  // least recently tried first, each tried once (its one try); the others wait for a later start.
  // A turn after the last start shows nothing more was queued meanwhile.
  const STARTS = 10;
  await Promise.all(cases.filter((c) => c.tries === 1 && c.name !== 'stalled').map(async (c) => {
    const tried = new Map();
    await ctx.stop(c.app);
    for (let k = 1; k <= STARTS; k++) {
      const before = calls(c);
      c.app = await start(c);
      await until(`${c.name} start ${k}: four kept markers tried`, () => lines(c, '补偿记忆维护失败'),
        { timeoutMs: 60000, everyMs: 100, done: (n) => n >= 4 });
      if (k === STARTS) {
        await turn(c, 'after-start');
        await until(`${c.name}: the pass of a turn after the last start gave up`, () => lines(c, '后台记忆维护失败'),
          { timeoutMs: 60000, everyMs: 100, done: (n) => n >= 1 });
      }
      await ctx.stop(c.app);
      const after = calls(c);
      const asked = [...after].filter(([id, n]) => n !== (before.get(id) ?? 0) && id !== 'after-start');
      check(asked.length === 4 && asked.every(([id, n]) => n === (before.get(id) ?? 0) + 1),
        `${c.name} start ${k}: the model was asked for ${JSON.stringify(asked)}, not four sessions once each`);
      check(lines(c, '补偿记忆维护失败') === 4, `${c.name} start ${k}: ${lines(c, '补偿记忆维护失败')} resumed passes gave up`);
      check(lines(c, '发现未完成的记忆维护任务，开始补偿执行') === 1, `${c.name} start ${k}: the resume is logged once`);
      // The four resumed passes, the resume's line and, at the last start, the turn's pass.
      check(maintenanceLines(c) === 5 + (k === STARTS ? 1 : 0), `${c.name} start ${k}: ${maintenanceLines(c)} maintenance lines`);
      for (const [id] of asked) tried.set(id, (tried.get(id) ?? 0) + 1);
    }
    check(calls(c).get('after-start') === 1, `${c.name}: the turn after the last start asked ${calls(c).get('after-start')} times`);
    // The 40 sessions, each once, before the one more session's newer marker.
    check(tried.size === SESSIONS && sessionIds.every((id) => tried.get(id) === 1),
      `${c.name}: over ${STARTS} starts the resumed passes were ${JSON.stringify([...tried])}`);
    check(readdirSync(path.join(c.home, '.zelvik', 'work', 'sessions')).every((id) => id === 'archive' || existsSync(marker(c, id))),
      `${c.name}: every marker kept`);
    console.log(`ok  ${c.name}: ${STARTS} starts, four kept markers tried at each, each of the ${SESSIONS} once`);
  }));
});
