#!/usr/bin/env node
// The loopback server lets go of every connection its clients close: after clients of each kind
// exit (curl, node's keep-alive agent, node's fetch on the connections the server keeps for it,
// a real browser page, a thousand connections cut off at once, half of them mid-request, a body
// cut off half-way, a client that never reads its reply, a call whose answer was still being
// computed), the program holds no socket in CLOSE-WAIT and its open descriptors are back at
// their idle count, and every other client was answered. Then a
// scripted loop of 1,000 chat turns, each from a fresh connection, ends at the idle count too.
// A message naming two commands runs neither.
//
//   node connections.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check.

import { spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, invoke, runScript, until, useFakeProvider } from '../fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');
const { chromium } = createRequire(path.resolve(here, '../e2e/package.json'))('@playwright/test');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- what the program holds ---------------------------------------------------------------------

// The socket inodes in CLOSE-WAIT (state 08) anywhere on this machine's loopback.
function closeWaitInodes() {
  const out = new Set();
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    if (!existsSync(file)) continue;
    for (const line of readFileSync(file, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === '08') out.add(f[9]);
    }
  }
  return out;
}

// A process's sockets whose connection has `port` at its local end (`side` 1) or its remote one
// (2), in the table's `state` ('01': open at both ends), or in any but listening.
function socketsOf(pid, port, side, state) {
  const toPort = new Map();
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    if (!existsSync(file)) continue;
    for (const line of readFileSync(file, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && (state ? f[3] === state : f[3] !== '0A')) toPort.set(f[9], parseInt(f[side].split(':')[1], 16));
    }
  }
  let count = 0;
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let target = '';
    try {
      target = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;  // closed while we looked
    }
    const m = /^socket:\[(\d+)\]$/.exec(target);
    if (m && toPort.get(m[1]) === port) count++;
  }
  return count;
}

// The program's sockets of connections to its own port (its listener aside): its clients' ends.
const clientConnections = (pid, port) => socketsOf(pid, port, 1);
// A client process's connections to the program's port that are open at both ends.
const establishedTo = (pid, port) => socketsOf(pid, port, 2, '01');

function held(pid) {
  const fds = readdirSync(`/proc/${pid}/fd`);
  const waiting = closeWaitInodes();
  let closeWait = 0;
  for (const fd of fds) {
    let target = '';
    try {
      target = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;  // closed while we looked
    }
    const m = /^socket:\[(\d+)\]$/.exec(target);
    if (m && waiting.has(m[1])) closeWait++;
  }
  return { fds: fds.length, closeWait };
}

// Waits (up to a bound for a broken run) until the program holds no CLOSE-WAIT socket and no
// more descriptors than at idle; fails with what it holds otherwise.
async function backToIdle(app, idle, what, fdsAtMost = idle) {
  const started = Date.now();
  const now = await until(`${what}: no socket in CLOSE-WAIT, at most ${fdsAtMost} descriptors (idle ${idle})`, () => held(app.child.pid),
    { timeoutMs: 15000, everyMs: 50, done: (h) => h.closeWait === 0 && h.fds <= fdsAtMost });
  console.log(`ok  ${what}: ${now.fds} descriptors (idle ${idle}) after ${Date.now() - started} ms`);
}

// ---- clients ------------------------------------------------------------------------------------

function run(program, argv, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, argv, { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => (out += c));
    child.stderr.on('data', (c) => (err += c));
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, out, err }));
    child.stdin.end(input ?? '');
  });
}

const body = (cmd, args) => JSON.stringify({ cmd, args });

function curlInvoke(app, json, extra = []) {
  return run('curl', ['-s', '-S', '-X', 'POST', '-H', `Authorization: Bearer ${app.token}`, '-H', 'Content-Type: application/json',
    '--data-binary', '@-', ...extra, `${app.base}/invoke`], json);
}

// One call on a connection of its own, answered or not.
function rawInvoke(app, json, agent = false) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${app.base}/invoke`, {
      method: 'POST',
      agent,
      headers: { Authorization: `Bearer ${app.token}`, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(json) },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(json);
  });
}

// A node process of its own that opens `count` connections, starts a request on every other one
// (its headers and half its body), and exits without closing any.
const CUT_CLIENT = `
const net = require('node:net');
const [port, token, count] = process.argv.slice(1);
const body = JSON.stringify({ cmd: 'get_zelvik_info', args: {} });
let open = 0;
for (let i = 0; i < Number(count); i++) {
  const s = net.connect(Number(port), '127.0.0.1', () => {
    if (i % 2 === 0) s.write('POST /invoke HTTP/1.1\\r\\nHost: 127.0.0.1:' + port + '\\r\\nAuthorization: Bearer ' + token +
      '\\r\\nContent-Type: application/json\\r\\nContent-Length: ' + body.length + '\\r\\n\\r\\n' + body.slice(0, body.length >> 1));
    if (++open === Number(count)) setTimeout(() => process.exit(0), 200);
  });
  s.on('error', () => {});
}
`;

// A node process of its own that makes 20 calls with fetch one after another, says how many were
// answered, and exits once its standard input ends (its connection kept until then).
const FETCH_CLIENT = `
const [base, token] = process.argv.slice(1);
let ok = 0;
for (let i = 0; i < 20; i++) {
  const res = await fetch(base + '/invoke', { method: 'POST', headers: { authorization: 'Bearer ' + token, 'content-type': 'application/json' },
    body: JSON.stringify({ cmd: 'get_zelvik_info', args: {} }) });
  if (res.status === 200 && (await res.json()).ok) ok++;
}
process.stdout.write('answered ' + ok + '\\n');
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
`;

// ---- the run ------------------------------------------------------------------------------------

await runScript({ prefix: 'zelvik-connections-', provider: true }, async (ctx) => {
  const { provider } = ctx;
  // A text file of almost 2 MB (the preview limit) where the page may read.
  const bigFile = path.join(ctx.dir, 'big.txt');
  writeFileSync(bigFile, 'z'.repeat((2 << 20) - 4096));
  let browser;
  ctx.defer(() => browser?.close());
  const app = await ctx.start([zelvik], { ...process.env, HOME: ctx.dir });
  await useFakeProvider(app, provider, 'loop');
  // Every turn of the loop gets the same short answer.
  const answerAlways = async (replies) => {
    const res = await fetch(`http://127.0.0.1:${provider.port}/_script/loop`, { method: 'POST', body: JSON.stringify({ replies, repeat_last: true }) });
    check(res.status === 204, 'script the provider');
  };
  const turn = (i) => body('chat_assistant_stream', { req: { content: `第 ${i} 轮`, mode: 'chat', session_id: `loop-${i % 4}`, request_id: `loop-${i}` } });

  // Warm up everything the clients below reach (stores, the page's first calls, a model turn),
  // then take the idle count with no client connected.
  await answerAlways([{ text: '好的' }]);
  for (let i = 0; i < 2; i++) {
    const r = await rawInvoke(app, turn(i));
    check(r.status === 200 && JSON.parse(r.text).ok, `warm-up turn: ${r.text}`);
  }
  check((await curlInvoke(app, body('get_zelvik_info', {}))).code === 0, 'warm-up curl');
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  {
    const page = await browser.newPage();
    await page.goto(`${app.base}/#token=${app.token}`);
    await page.waitForLoadState('networkidle');
    await page.close();
  }
  // The browser goes with the connections it keeps alive, and the idle count is taken once the
  // program has let go of every client's connection.
  await browser.close();
  browser = undefined;
  await until('every warm-up connection let go', () => clientConnections(app.child.pid, app.port),
    { timeoutMs: 15000, everyMs: 20, done: (n) => n === 0 });
  const idle = held(app.child.pid).fds;
  check(held(app.child.pid).closeWait === 0, 'no CLOSE-WAIT at idle');
  console.log(`idle: ${idle} descriptors`);

  // 1. curl, one process per call.
  for (let i = 0; i < 20; i++) {
    const r = await curlInvoke(app, body('get_zelvik_info', {}));
    check(r.code === 0 && JSON.parse(r.out).ok, `curl ${i}: ${r.out} ${r.err}`);
  }
  await backToIdle(app, idle, '20 curl calls');

  // 2. node's keep-alive agent: 40 calls over its pooled connections, then the agent is gone.
  {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
    const replies = await Promise.all(Array.from({ length: 40 }, () => rawInvoke(app, body('get_zelvik_info', {}), agent)));
    check(replies.every((r) => r.status === 200), 'keep-alive agent calls answered');
    await sleep(100);  // the connections sit idle between requests, kept alive
    agent.destroy();
  }
  await backToIdle(app, idle, 'a keep-alive agent with 40 calls');

  // 3. node's fetch, as a page calls: 20 calls one after another on the connections the program
  // keeps for it, let go once node's process is gone.
  {
    const child = spawn(process.execPath, ['--input-type=module', '-e', FETCH_CLIENT, app.base, app.token], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (c) => (out += c));
    await until('node\'s fetch calls answered', () => out, { timeoutMs: 60000, everyMs: 20, done: (o) => o.includes('\n') });
    check(out.startsWith('answered 20'), `fetch calls: ${out}`);
    const open = establishedTo(child.pid, app.port);
    child.stdin.end();
    await new Promise((r) => child.once('exit', r));
    // fetch opens a second connection for a call made the moment the last one's body ended, and
    // then takes the two in turn.
    check(open >= 1 && open <= 2, `node's fetch made its 20 calls on kept connections (${open} open at both ends)`);
  }
  await backToIdle(app, idle, 'node\'s fetch with 20 calls on kept connections');

  // 4. A real browser page, loaded and closed.
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  {
    const page = await browser.newPage();
    await page.goto(`${app.base}/#token=${app.token}`);
    await page.waitForLoadState('networkidle');
    await page.close();
  }
  await browser.close();
  browser = undefined;
  await backToIdle(app, idle, 'a browser page closed');

  // 5. A call whose answer is still being computed: the client gives up, its connection is closed
  // at once; the answer, when it comes, is dropped.
  await answerAlways([{ gate: 'held', text: '慢', rest: '慢的回答' }, { text: '好的' }]);
  {
    const r = await curlInvoke(app, turn(100), ['--max-time', '1']);
    check(r.code === 28, `curl gave up on the held turn (exit ${r.code})`);
  }
  // The turn is still running (its call to the provider, its files): only the client's socket
  // must be gone, and it is gone once nothing sits in CLOSE-WAIT (curl has closed its end).
  await backToIdle(app, idle, 'a held call whose client is gone', Infinity);
  await fetch(`http://127.0.0.1:${provider.port}/_open/held`, { method: 'POST' });
  await backToIdle(app, idle, 'the held call answered into nothing');

  // 6. Bad input, with ordinary callers answered all the while.
  const answered = [];
  const ordinary = (async () => {
    for (let i = 0; i < 30; i++) answered.push(await rawInvoke(app, body('get_zelvik_info', {})));
  })();
  {
    const r = await run(process.execPath, ['-e', CUT_CLIENT, String(app.port), app.token, '1000']);
    check(r.code === 0, `the thousand-connection client: ${r.err}`);
  }
  // A body cut off half-way, the connection then closed.
  await new Promise((resolve) => {
    const s = net.connect(app.port, '127.0.0.1', () => {
      s.end(`POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:${app.port}\r\nAuthorization: Bearer ${app.token}\r\nContent-Length: 100\r\n\r\n{"cmd":"get_zelvik_info"`);
      s.on('close', resolve);
      s.resume();
    });
  });
  // A client that never reads its replies (eight of almost 2 MB each, asked for in one go), ended
  // after the others were answered.
  const unread = net.connect(app.port, '127.0.0.1');
  await new Promise((r) => unread.once('connect', r));
  unread.pause();
  const bigBody = body('read_file_content', { path: bigFile });
  const bigRequest = `POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:${app.port}\r\nAuthorization: Bearer ${app.token}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(bigBody)}\r\n\r\n${bigBody}`;
  unread.write(bigRequest.repeat(8));
  await ordinary;
  check(answered.length === 30 && answered.every((r) => r.status === 200 && JSON.parse(r.text).ok), 'every ordinary call was answered');
  unread.destroy();
  await backToIdle(app, idle, 'a thousand cut connections, a cut body and an unread reply');

  // 7. The message that names two commands runs neither, and the data stays.
  {
    const before = await invoke(app, 'list_providers', {});
    const r = await curlInvoke(app, '{"cmd":"get_zelvik_info","args":{},"cmd":"reset_all_config_cmd"}', ['-w', '\n%{http_code}']);
    const [text, status] = r.out.split('\n');
    check(status === '400' && JSON.parse(text) === '请求无效: 键 "cmd" 重复', `two commands: ${r.out}`);
    check(app.child.exitCode === null, 'the program did not restart');
    const after = await invoke(app, 'list_providers', {});
    check(JSON.stringify(after) === JSON.stringify(before) && before.data.length === 1, 'the providers are untouched');
  }

  // 8. A scripted loop of 1,000 turns, each from a fresh connection.
  await answerAlways([{ text: '好的' }]);
  for (let i = 0; i < 1000; i++) {
    const r = await rawInvoke(app, turn(1000 + i));
    check(r.status === 200 && JSON.parse(r.text).ok, `turn ${i}: ${r.text}`);
  }
  await backToIdle(app, idle, '1,000 turns, each from a fresh connection');
  console.log('all connection checks passed');
});
