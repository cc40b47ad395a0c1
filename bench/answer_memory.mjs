#!/usr/bin/env node
// Memory of big answers, two builds side by side: answers near the 16 MiB bound (15.5 MiB of text
// that ends by itself), each run a fresh `zelvik --serve` in a fresh home, its general model the
// fake provider of tests/fixtures, a page's event stream open.
//   side by side  20 chat turns at once, each on a session of its own: the program's peak
//                 (VmHWM) over its resident size before them, per turn and against the bound,
//                 and the resident size sampled while all stream, up to the first turn's end
//   given back    32 such turns, 4 at a time, then a minute without a call: the resident size a
//                 minute after the last answer against the size before the first, with the peak
// Pairs alternate the two builds (the one that goes first turning each pair); the load average
// beside each run.
//
//   node bench/answer_memory.mjs BEFORE_ZELVIK AFTER_ZELVIK [pairs=3] [side|back|all]

import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import path from 'node:path';

import { check, invoke, openEvents, runScript, script, useFakeProvider } from '../tests/fixtures/zelvik_serve.mjs';

const builds = [
  { name: 'before', zelvik: path.resolve(process.argv[2] ?? '') },
  { name: 'after', zelvik: path.resolve(process.argv[3] ?? '') },
];
const pairs = Number(process.argv[4] ?? 3);
const which = process.argv[5] ?? 'all';
const MiB = 1 << 20;
const bound = 16 * MiB;
const answerBytes = Math.floor(15.5 * MiB);
const kib = (pid, key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const mib = (k) => (k / 1024).toFixed(0);

async function turns(app, first, count) {
  const all = [];
  for (let i = 0; i < count; i++) {
    const n = first + i;
    all.push(invoke(app, 'chat_assistant_stream', { req: { content: '写一个很长的回答', mode: 'chat', request_id: `r${n}`, session_id: `s${n}` } }));
  }
  for (const r of await Promise.all(all)) check(r.ok && r.data.reply.length > 1_000_000, `a turn failed: ${r.error}`);
}

async function run(build, kind) {
  let figure;
  await runScript({ prefix: 'zelvik-answer-memory-', provider: true }, async (ctx) => {
    const env = { ...process.env, HOME: path.join(ctx.dir, 'home') };
    const app = await ctx.start([build.zelvik], env);
    await useFakeProvider(app, ctx.provider, 'big');
    const events = openEvents(app);
    await events.ready;
    // A first short turn, so the figures before are of a program that has run a turn.
    await script(ctx.provider, 'big', [{ text: '好' }]);
    const warm = await invoke(app, 'chat_assistant_stream', { req: { content: '你好', mode: 'chat', request_id: 'warm', session_id: 'warm' } });
    check(warm.ok, `the first turn failed: ${warm.error}`);
    // Then every turn gets the same flood.
    const res = await fetch(`http://127.0.0.1:${ctx.provider.port}/_script/big`, {
      method: 'POST',
      body: JSON.stringify({ replies: [{ flood: { bytes: answerBytes, piece: 65536, char: '答' } }], repeat_last: true }),
    });
    check(res.status === 204, 'script');
    const before = kib(app.child.pid, 'VmRSS');
    const t0 = Date.now();
    if (kind === 'side') {
      // The resident size sampled while all twenty stream, up to the first turn's done: what the
      // streamed texts (and the frames on their way) hold, before any turn's end works on its reply.
      let streaming = before, looked = events.events.length, ended = false;
      const sampler = setInterval(() => {
        if (ended) return;
        for (; looked < events.events.length; looked++)
          if (events.events[looked].name === 'chat-stream-done' && events.events[looked].payload.request_id !== 'warm') ended = true;
        if (!ended) streaming = Math.max(streaming, kib(app.child.pid, 'VmRSS'));
      }, 2);
      await turns(app, 0, 20);
      clearInterval(sampler);
      figure = { kind, before, peak: kib(app.child.pid, 'VmHWM'), streaming, ms: Date.now() - t0 };
    } else {
      for (let i = 0; i < 32; i += 4) await turns(app, i, 4);
      const peak = kib(app.child.pid, 'VmHWM');
      const right_after = kib(app.child.pid, 'VmRSS');
      await new Promise((r) => setTimeout(r, 60_000));
      figure = { kind, before, peak, right_after, after: kib(app.child.pid, 'VmRSS'), ms: Date.now() - t0 };
    }
    events.events.length = 0;
  });
  if (!figure) throw new Error(`${build.name} ${kind}: no figure`);
  return figure;
}

const kinds = which === 'all' ? ['side', 'back'] : [which];
const results = new Map();
for (let p = 0; p < pairs; p++) {
  const order = p % 2 === 0 ? builds : [...builds].reverse();
  for (const kind of kinds) {
    for (const build of order) {
      const load = loadavg()[0].toFixed(1);
      const f = await run(build, kind);
      const key = `${kind} ${build.name}`;
      if (!results.has(key)) results.set(key, []);
      results.get(key).push(f);
      if (kind === 'side') {
        const per = (f.peak - f.before) / 20 / 1024;
        const streaming = (f.streaming - f.before) / 20 / 1024;
        console.log(`pair ${p + 1}  side by side  ${build.name.padEnd(6)} RSS before ${mib(f.before)} MiB, peak ${mib(f.peak)} MiB: ` +
          `${per.toFixed(1)} MiB a turn (${(per * MiB / bound).toFixed(2)} × the bound); while all stream, before the first ` +
          `end: ${streaming.toFixed(1)} MiB a turn (${(streaming * MiB / bound).toFixed(2)} ×)  ${f.ms} ms  load ${load}`);
      } else {
        console.log(`pair ${p + 1}  given back    ${build.name.padEnd(6)} RSS before ${mib(f.before)} MiB, peak ${mib(f.peak)}, ` +
          `right after ${mib(f.right_after)}, a minute after ${mib(f.after)} MiB (+${mib(f.after - f.before)})  ${f.ms} ms  load ${load}`);
      }
    }
  }
}
console.log('\nmedians:');
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
for (const [key, all] of results) {
  if (key.startsWith('side')) {
    const per = median(all.map((f) => (f.peak - f.before) / 20 / 1024));
    const streaming = median(all.map((f) => (f.streaming - f.before) / 20 / 1024));
    console.log(`  ${key.padEnd(14)} ${per.toFixed(1)} MiB a turn at the peak (${(per * MiB / bound).toFixed(2)} × the bound); ` +
      `${streaming.toFixed(1)} MiB (${(streaming * MiB / bound).toFixed(2)} ×) while all stream`);
  } else {
    console.log(`  ${key.padEnd(14)} a minute after 32 answers: +${mib(median(all.map((f) => f.after - f.before)))} MiB over before ` +
      `(peak ${mib(median(all.map((f) => f.peak)))} MiB)`);
  }
}
