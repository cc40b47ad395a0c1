#!/usr/bin/env node
// A start after a crash on a full disk. A real `zelvik --serve` whose HOME is on a small ext4 of
// the test's own (a loop-mounted image with 1 KiB blocks, so as root, as CI runs): a chat turn, a
// memory entry and the cat game's first cat leave both databases with logs that a killed program
// never checkpointed; `kill -9`; the disk is filled to its last byte. The program then starts
// (no SIGBUS, exit 135), says on standard error which databases its full disk kept it from
// opening, answers its other commands, and the statistics and the cat game answer with their own
// texts. With the disk freed, the next start has every row from before the kill.
//
//   node full_disk_start.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check; exits 77 (skipped) only off CI without root.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, statfsSync, truncateSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { fillDisk } from '../fixtures/full_disk.mjs';
import { check, invoke, runScript, until, useFakeProvider, within } from '../fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');

if (process.getuid() !== 0) {
  if (process.env.CI === 'true') {
    console.error('the full-disk start needs root for its loop mount (CI runs as root)');
    process.exit(1);
  }
  console.log('skipped: the loop mount needs root');
  process.exit(77);
}

await runScript({ prefix: 'zelvik-full-disk-', provider: true }, async (ctx) => {
  const { dir: top, provider } = ctx;
  const image = path.join(top, 'disk.img');
  const mnt = path.join(top, 'mnt');
  const home = path.join(mnt, 'home');
  const data = path.join(home, '.zelvik');
  const usageDb = path.join(data, 'work', 'stat', 'usage.sqlite3');
  const gameDb = path.join(data, 'work', 'purrnest.sqlite3');
  const freeBytes = () => {
    const s = statfsSync(mnt);
    return s.bavail * s.bsize;
  };
  const env = { ...process.env, HOME: home };

  execFileSync('truncate', ['-s', '64M', image]);
  execFileSync('mkfs.ext4', ['-q', '-F', '-m', '0', '-b', '1024', image]);
  mkdirSync(mnt);
  execFileSync('mount', ['-o', 'loop', image, mnt]);
  // Unmounted once the programs have stopped. A process the program started may still hold a file
  // there for a moment after it ended; past that, a lazy unmount.
  ctx.defer(async () => {
    const umount = () => {
      try {
        execFileSync('umount', [mnt], { stdio: 'pipe' });
        return 'unmounted';
      } catch (e) {
        return String(e.stderr || e.message).trim();
      }
    };
    await until(`${mnt} unmounted`, umount, { timeoutMs: 10000, everyMs: 100, done: (r) => r === 'unmounted' })
      .catch(() => execFileSync('umount', ['-l', mnt]));
  });
  mkdirSync(home);

  // ---- a run whose logs are left for recovery ------------------------------------------------
  let app = await ctx.start([zelvik], env);
  await useFakeProvider(app, provider, 'disk');
  await fetch(`http://127.0.0.1:${provider.port}/_script/disk`, {
    method: 'POST',
    body: JSON.stringify({ replies: [{ text: '记下了', usage: { prompt: 11, completion: 3 } }], repeat_last: true }),
  });
  const turn = await within(30000, invoke(app, 'chat_assistant_stream', {
    req: { content: '你好', mode: 'chat', session_id: 'disk-session', request_id: 'disk-1' },
  }), 'the chat turn');
  check(turn.ok, `the turn: ${JSON.stringify(turn)}`);
  check((await invoke(app, 'create_memory_entry_cmd', { req: { content: '满盘之前记下的事' } })).ok, 'a memory entry');
  const cat = await invoke(app, 'purrnest_init_first_cat', {});
  check(cat?.id, `the first cat: ${JSON.stringify(cat)}`);
  const before = {
    events: (await invoke(app, 'get_token_usage_summary_cmd', { req: { days: 30 } })).data.total_events,
    memories: (await invoke(app, 'list_memory_entries_cmd', { includeDisabled: true })).data.total_count,
    cats: (await invoke(app, 'purrnest_list_cats', {})).map((c) => c.id),
  };
  check(before.events >= 1 && before.memories === 1 && before.cats.length === 1, `before the kill: ${JSON.stringify(before)}`);
  for (const db of [usageDb, gameDb]) check(statSync(`${db}-wal`).size > 0 && existsSync(`${db}-shm`), `${db} has its log and index`);
  const killed = new Promise((r) => app.child.once('exit', (code, signal) => r(signal)));
  app.child.kill('SIGKILL');
  check((await killed) === 'SIGKILL', 'the program was killed');
  for (const db of [usageDb, gameDb]) check(statSync(`${db}-wal`).size > 0, `${db}'s log waits to be recovered after the kill`);
  console.log('ok  killed with both logs waiting to be recovered');

  // ---- started on the full disk ---------------------------------------------------------------
  fillDisk(mnt);
  check(freeBytes() === 0, `the disk is full (${freeBytes()} bytes free)`);
  app = await ctx.start([zelvik], env);
  check((await invoke(app, 'get_zelvik_info', {})).ok, 'the program answers on a full disk');
  for (const db of [usageDb, gameDb]) {
    check(app.log().includes(`磁盘空间不足，无法打开 ${db}：所在磁盘（${mnt}）`), `the start-up says why ${db} is not open:\n${app.log()}`);
  }
  const stats = await invoke(app, 'get_token_usage_summary_cmd', { req: { days: 30 } });
  check(!stats.ok && stats.error.startsWith(`打开统计数据库失败 ${usageDb}: 磁盘空间不足，无法打开 ${usageDb}`), `the statistics: ${JSON.stringify(stats)}`);
  const game = await fetch(`${app.base}/invoke`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${app.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd: 'purrnest_list_cats', args: {} }),
  });
  const gameText = await game.text();
  check(gameText.includes('数据库未初始化'), `the cat game: ${game.status} ${gameText}`);
  await ctx.stop(app);
  check(app.child.signalCode === null, `the program ended by ${app.child.signalCode}`);
  console.log('ok  started on the full disk without the two databases, saying why');

  // ---- started with room for its log but not for the databases ---------------------------------
  // The statistics database opens before logging starts: its refusal is logged all the same.
  const fill = path.join(mnt, 'fill');
  truncateSync(fill, statSync(fill).size - 128 * 1024);
  execFileSync('sync', ['-f', mnt]);
  check(freeBytes() > 64 * 1024 && freeBytes() < 256 * 1024, `about 128 KiB free (${freeBytes()})`);
  const logsDir = path.join(data, 'work', 'logs');
  const logsBefore = new Set(readdirSync(logsDir));
  app = await ctx.start([zelvik], env);
  check((await invoke(app, 'get_zelvik_info', {})).ok, 'the program answers with the disk nearly full');
  await ctx.stop(app);
  const newLogs = readdirSync(logsDir).filter((f) => f.endsWith('.log') && !logsBefore.has(f));
  check(newLogs.length === 1, `one new log file: ${newLogs}`);
  const logText = readFileSync(path.join(logsDir, newLogs[0]), 'utf8');
  for (const db of [usageDb, gameDb]) check(logText.includes(`磁盘空间不足，无法打开 ${db}`), `the log names ${db}:\n${logText.slice(-3000)}`);
  console.log('ok  with the disk nearly full, the log says which databases it kept closed');

  // ---- started with room again ----------------------------------------------------------------
  rmSync(fill);
  execFileSync('sync', ['-f', mnt]);
  app = await ctx.start([zelvik], env);
  check(!app.log().includes('磁盘空间不足'), `nothing refused with room again:\n${app.log()}`);
  const after = {
    events: (await invoke(app, 'get_token_usage_summary_cmd', { req: { days: 30 } })).data.total_events,
    memories: (await invoke(app, 'list_memory_entries_cmd', { includeDisabled: true })).data.total_count,
    cats: (await invoke(app, 'purrnest_list_cats', {})).map((c) => c.id),
  };
  check(JSON.stringify(after) === JSON.stringify(before), `after the disk was freed: ${JSON.stringify(after)}, before ${JSON.stringify(before)}`);
  console.log('ok  with room again, every row from before the kill is there');
});
