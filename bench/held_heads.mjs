#!/usr/bin/env node
// The owner's call while another local user holds half-sent request heads: `get_zelvik_info` posted
// to a real `zelvik --serve` (a connection of its own per call, as the page's are), timed from the
// request to the whole answer, with nobody else connected and while tests/serve/held_heads.py (as
// uid 65534 when run as root) keeps 10,000 connections that sent the start of a head, reopening
// each the server closes. Alternating pairs (which side goes first alternates too); the load
// average is printed beside each pair.
//
//   node bench/held_heads.mjs build/zelvik [pairs=5] [calls=200]

import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startHeadHolder } from '../tests/fixtures/head_holder.mjs';
import { openSockets as sockets, startZelvik, stopZelvik } from '../tests/fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [zelvik = path.resolve(here, '../build/zelvik'), pairsArg = '5', callsArg = '200'] = process.argv.slice(2);
const PAIRS = Number(pairsArg);
const CALLS = Number(callsArg);
const HELD = 10000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// One call on a fresh connection; its time in ms.
function timedCall(app) {
  const body = JSON.stringify({ cmd: 'get_zelvik_info', args: {} });
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const req = http.request(`${app.base}/invoke`, {
      method: 'POST',
      agent: false,
      headers: { Authorization: `Bearer ${app.token}`, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => {
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        if (res.statusCode !== 200 || !JSON.parse(text).ok) return reject(new Error(`call failed: ${res.statusCode} ${text}`));
        resolve(ms);
      });
    });
    req.setTimeout(60000, () => req.destroy(new Error('call timed out (60 s)')));
    req.on('error', reject);
    req.end(body);
  });
}

async function calls(app, n) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(await timedCall(app));
  return out;
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const fmt = (xs) => `median ${quantile(xs, 0.5).toFixed(2)} ms, p99 ${quantile(xs, 0.99).toFixed(2)} ms, max ${Math.max(...xs).toFixed(2)} ms`;

const home = mkdtempSync(path.join(tmpdir(), 'zelvik-bench-held-'));
let app;
try {
  app = await startZelvik([zelvik], { ...process.env, HOME: home });
  await calls(app, 100);  // warm-up
  const idle = sockets(app.child.pid);
  const all = { without: [], with: [] };
  for (let pair = 0; pair < PAIRS; pair++) {
    const order = pair % 2 === 0 ? ['without', 'with'] : ['with', 'without'];
    for (const side of order) {
      if (side === 'without') {
        const before = load();
        const xs = await calls(app, CALLS);
        all.without.push(...xs);
        console.log(`pair ${pair + 1} without: ${fmt(xs)}  (load ${before} → ${load()})`);
      } else {
        const holder = await startHeadHolder(app.port, HELD);
        const before = load();
        const xs = await calls(app, CALLS);
        const held = sockets(app.child.pid) - idle;
        all.with.push(...xs);
        console.log(`pair ${pair + 1} with ${HELD} heads held: ${fmt(xs)}; program holds ${held} sockets beyond idle; holder ${JSON.stringify(holder.last())}  (load ${before} → ${load()})`);
        await holder.stop();
        for (let t = 0; sockets(app.child.pid) > idle && t < 300; t++) await sleep(100);
      }
    }
  }
  console.log(`all without: ${fmt(all.without)} over ${all.without.length} calls`);
  console.log(`all with:    ${fmt(all.with)} over ${all.with.length} calls`);
  console.log(`ratio of medians: ${(quantile(all.with, 0.5) / quantile(all.without, 0.5)).toFixed(2)}`);
} catch (e) {
  console.error(e.message);
  if (app) console.error(app.log().slice(-2000));
  process.exitCode = 1;
} finally {
  await stopZelvik(app);
  rmSync(home, { recursive: true, force: true });
}
