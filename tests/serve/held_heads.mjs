#!/usr/bin/env node
// Another local user cannot stall the page. A real `zelvik --serve`, its open files limited to
// 2,048 (soft and hard, as `ulimit -n 2048` leaves them), while another uid (65534, when run as
// root) holds 10,000 connections that sent the start of a request head and nothing more, opening
// each again as soon as the server closes it (held_heads.py): the owner's calls are all answered,
// a new event stream opens, events reach the old and the new stream, and the program holds no
// more than its budget of such connections. The held heads are more than the program could take
// descriptors for, so only that budget leaves room for the owner's calls. Before that, a lone half-sent head is
// closed by the server ("408") once its time is up; after it, the program is back at its idle
// sockets.
//
//   node held_heads.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check.

import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startHeadHolder } from '../fixtures/head_holder.mjs';
import { check, invoke, openEvents, openSockets as sockets, runScript, until, within } from '../fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');
const HELD = 10000;
// What the program may hold of them: its budget for connections without the token (256) and a
// margin for what is being accepted and closed at the moment of counting.
const BUDGET = 256 + 32;
// A connection of its own that sends the start of a head; resolves with what the server said
// when it closed it.
function halfHead(port) {
  return new Promise((resolve) => {
    let said = '';
    const s = net.connect(port, '127.0.0.1', () => s.write(`POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`));
    s.setEncoding('utf8');
    s.on('data', (d) => (said += d));
    s.on('error', () => {});
    s.on('close', () => resolve(said));
  });
}

await runScript({ prefix: 'zelvik-held-heads-' }, async (ctx) => {
  const app = await ctx.start(['prlimit', '--nofile=2048:2048', zelvik], { ...process.env, HOME: ctx.dir, ZELVIK_TEST_COMMANDS: '1' });
  const page = openEvents(app);
  await within(10000, page.ready, 'the event stream');
  check((await invoke(app, 'get_zelvik_info', {})).ok, 'a first call');

  const lone = await within(30000, halfHead(app.port), 'a lone half-sent head closed by the server');
  check(lone.startsWith('HTTP/1.1 408 '), `the lone half-sent head was told why: ${JSON.stringify(lone)}`);
  console.log('ok  a lone half-sent head is closed when its time is up (408)');
  const idle = sockets(app.child.pid);

  const holder = await startHeadHolder(app.port, HELD);
  ctx.defer(() => holder.stop());
  console.log(`ok  holder: ${JSON.stringify(holder.last())}`);
  let most = 0;
  for (let i = 0; i < 30; i++) {
    const r = await within(10000, invoke(app, 'get_zelvik_info', {}).catch((e) => ({ ok: false, error: `${e.message} (${e.cause?.code ?? ''})` })),
      `owner call ${i} while ${HELD} heads are held`);
    check(r.ok, `owner call ${i}: ${JSON.stringify(r)}`);
    most = Math.max(most, sockets(app.child.pid));
  }
  console.log(`ok  30 owner calls answered; the program held at most ${most} sockets (idle ${idle})`);
  check(most <= idle + BUDGET, `the program holds ${most} sockets, more than idle ${idle} + ${BUDGET}`);

  const second = openEvents(app);
  await within(10000, second.ready, 'a new event stream while the heads are held');
  const emitted = await within(10000, invoke(app, 'zelvik_test_emit', { name: 'held-heads', payload: { n: 1 } }), 'the emit call');
  check(emitted.ok, `emit: ${JSON.stringify(emitted)}`);
  await second.next('held-heads', (p) => p.n === 1);
  await page.next('held-heads', (p) => p.n === 1);
  app.closeEvents();  // the second stream's (the first stays open, as at idle)
  console.log('ok  a new event stream opened and both streams got the event');

  // The server turned away what was beyond the budget all the while (the holder reopened them),
  // and closed the heads it held once their time was up.
  await holder.until((c) => c.closed >= HELD && (c.answers['408'] ?? 0) > 0, 'the server closing held heads when their time is up');
  console.log(`ok  holder at the end: ${JSON.stringify(holder.last())}`);
  await holder.stop();

  await until(`the program back at its ${idle} idle sockets after the holder left`, () => sockets(app.child.pid),
    { timeoutMs: 30000, everyMs: 100, done: (now) => now <= idle });
  check((await invoke(app, 'get_zelvik_info', {})).ok, 'a call after the holder left');
  console.log('all held-head checks passed');
});
