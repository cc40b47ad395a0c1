#!/usr/bin/env node
// A scheduled task whose run is cut by a kill is not left running. A real `zelvik --serve` runs a
// task now while the fake model holds its answer; the program is killed (`kill -9`) with the run
// marked running in the task file, and started again: the task shows the run ended as
// interrupted, and 立即执行 runs it at once. That twice over (the second run killed too), then the
// third run finishes. The task file keeps its own keys throughout.
//
//   node scheduled_task_kill.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, invoke, runScript, until, useFakeProvider, within } from '../fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');
const TASK_KEYS = new Set(['id', 'title', 'cron', 'prompt', 'mode', 'enabled', 'created_at', 'updated_at',
  'last_triggered_at', 'last_run_status', 'last_error', 'last_session_id', 'running_since']);
// A bound for a broken run.
const WAIT = { timeoutMs: 20000, everyMs: 50 };

function fileKeys(taskFile) {
  const keys = new Set();
  for (const line of readFileSync(taskFile, 'utf8').split('\n')) {
    const m = /^([a-z_]+) = /.exec(line);
    if (m) keys.add(m[1]);
  }
  return keys;
}

await runScript({ prefix: 'zelvik-task-kill-', provider: true }, async (ctx) => {
  const { provider } = ctx;
  const home = path.join(ctx.dir, 'home');
  const env = { ...process.env, HOME: home };
  const taskFile = path.join(home, '.zelvik', 'settings', 'scheduled_tasks.toml');
  const requests = async () => (await (await fetch(`http://127.0.0.1:${provider.port}/_script/task`)).json()).length;
  let app;
  const theTask = async () => {
    const r = await invoke(app, 'list_scheduled_tasks_cmd', {});
    check(r.ok && r.data.length === 1, `the task list: ${JSON.stringify(r)}`);
    return r.data[0];
  };

  app = await ctx.start([zelvik], env);
  await useFakeProvider(app, provider, 'task');
  // Two answers held until the program goes away, then a whole one (a task's turn is not streamed).
  const whole = { json: { id: 'c1', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: '整理好了' }, finish_reason: 'stop' }] } };
  await fetch(`http://127.0.0.1:${provider.port}/_script/task`, {
    method: 'POST',
    body: JSON.stringify({ replies: [{ hold: true }, { hold: true }, whole] }),
  });
  const created = await invoke(app, 'create_scheduled_task_cmd', { req: { title: '每年整理', cron: '0 0 1 1 *', prompt: '整理一下' } });
  check(created.ok, `create: ${JSON.stringify(created)}`);
  const id = created.data.id;

  for (let round = 1; round <= 2; round++) {
    // The run waits for the model; its reply never comes back to this caller.
    const run = invoke(app, 'run_scheduled_task_now_cmd', { taskId: id }).catch(() => undefined);
    await until(`the model asked for run ${round}`, requests, { ...WAIT, done: (n) => n === round });
    const running = await theTask();
    check(running.last_run_status === 'running' && running.running_since, `run ${round} is marked running: ${JSON.stringify(running)}`);
    const refused = await invoke(app, 'run_scheduled_task_now_cmd', { taskId: id });
    check(!refused.ok && refused.error === '该定时任务正在执行中，请稍后再试', `a second run-now while it runs: ${JSON.stringify(refused)}`);

    const killed = new Promise((r) => app.child.once('exit', (code, signal) => r(signal)));
    app.child.kill('SIGKILL');
    check((await killed) === 'SIGKILL', 'the program was killed');
    await run;
    check(readFileSync(taskFile, 'utf8').includes('running_since = '), 'the file holds the run marked running after the kill');

    app = await ctx.start([zelvik], env);
    const ended = await until(`run ${round} ended after the restart`, theTask, { ...WAIT, done: (t) => t.last_run_status !== 'running' });
    check(ended.last_run_status === 'error' && ended.last_error === '上次执行因程序退出而中断' && ended.running_since === null,
      `run ${round} after the restart: ${JSON.stringify(ended)}`);
    check(ended.last_triggered_at === running.last_triggered_at, `the interrupted run's start is kept: ${JSON.stringify(ended)}`);
    const keys = [...fileKeys(taskFile)].filter((k) => !TASK_KEYS.has(k));
    check(keys.length === 0, `keys the task file does not know: ${keys}`);
    console.log(`ok  run ${round}, killed, ended as interrupted at the next start`);
  }

  const done = await within(30000, invoke(app, 'run_scheduled_task_now_cmd', { taskId: id }), 'the third run');
  check(done.ok && done.data.success, `the third run: ${JSON.stringify(done)}`);
  const after = await theTask();
  check(after.last_run_status === 'success' && after.last_error === null && after.running_since === null, `after the third run: ${JSON.stringify(after)}`);
  console.log('ok  the third run-now ran it to the end');
});
