#!/usr/bin/env node
// The owner's calls wait their turn instead of being refused for load. A real `zelvik --serve`,
// started with the soft limit on open files of a desktop session (1024), gets 2,000 and then
// 5,000 calls with the token at once, each on a connection of its own that sends its head only
// once every connection is open (as a page's burst does): every one is answered, with the command's
// own reply, none with "连接过多". Started with a hard limit of 1024 too, which it cannot raise, it
// gets 2,000 such calls: those it has no descriptors for wait in the listening socket's queue
// until it has, and every one is answered all the same.
//
//   node owner_flood.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check.

import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, invoke, runScript, within } from '../fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');

// `count` connections opened first; then each sends one call and reads its answer to the end
// (it asks for its connection to end there, as it would otherwise be kept for a next call).
async function flood(app, count) {
  const body = JSON.stringify({ cmd: 'get_zelvik_info', args: {} });
  const request = `POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:${app.port}\r\nAuthorization: Bearer ${app.token}\r\n` +
    `Connection: close\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
  const sockets = await Promise.all(Array.from({ length: count }, () => new Promise((resolve, reject) => {
    const s = net.connect(app.port, '127.0.0.1', () => resolve(s));
    s.once('error', reject);
  })));
  const answers = await Promise.all(sockets.map((s) => new Promise((resolve) => {
    let text = '';
    s.setEncoding('utf8');
    s.on('data', (d) => (text += d));
    s.on('error', (e) => resolve(`error ${e.code}`));
    s.on('close', () => resolve(text));
    s.write(request);
  })));
  const tally = {};
  for (const a of answers) {
    const status = /^HTTP\/1\.1 (\d+)/.exec(a)?.[1];
    const reply = a.slice(a.indexOf('\r\n\r\n') + 4);
    const key = status === '200' && reply.startsWith('{"ok":true') ? 'answered' : `${status ?? 'no answer'} ${reply.slice(0, 60)}`;
    tally[key] = (tally[key] ?? 0) + 1;
  }
  return tally;
}

await runScript({ prefix: 'zelvik-owner-flood-' }, async (ctx) => {
  for (const [limit, counts] of [['1024:', [2000, 5000]], ['1024:1024', [2000]]]) {
    const app = await ctx.start(['prlimit', `--nofile=${limit}`, zelvik], { ...process.env, HOME: ctx.dir });
    check((await invoke(app, 'get_zelvik_info', {})).ok, `a first call (open files ${limit})`);
    for (const count of counts) {
      const tally = await within(120000, flood(app, count), `${count} calls at once (open files ${limit})`);
      check(tally.answered === count, `${count} calls at once (open files ${limit}): ${JSON.stringify(tally)}`);
      console.log(`ok  ${count} calls with the token at once, open files ${limit}, all answered`);
    }
    check((await invoke(app, 'get_zelvik_info', {})).ok, `a call after the floods (open files ${limit})`);
    await ctx.stop(app);
  }
});
