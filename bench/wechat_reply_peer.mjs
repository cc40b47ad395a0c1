#!/usr/bin/env node
// The peer of the relay's direct reply to the WeChat stand-in (bench_relay): the same five iLink
// calls a reply makes (getconfig, sendtyping on, sendmessage, getconfig, sendtyping off), POSTs
// over HTTPS with the same headers and bodies, each on a connection of its own as this program's
// client opens them, the TLS session of the call before resumed (an https.Agent that keeps no
// connection keeps its sessions). Its calls carry "X-Bench-Peer: node", so the stand-in's record
// tells them from this program's.
//
//   node bench/wechat_reply_peer.mjs BASE_URL CA_FILE
//
// Each line on stdin is one reply: answered with "ms <time of the five calls>" or "failed <why>".
// At the end of stdin it prints "resumed <handshakes resumed> of <handshakes>" and exits.

import fs from 'node:fs';
import https from 'node:https';
import readline from 'node:readline';

const [base, caFile] = process.argv.slice(2);
if (!base || !caFile) {
  console.error('usage: node bench/wechat_reply_peer.mjs BASE_URL CA_FILE');
  process.exit(2);
}
const agent = new https.Agent({ keepAlive: false, ca: fs.readFileSync(caFile) });
let handshakes = 0;
let resumed = 0;

const uin = () => Buffer.from(String(Math.floor(Math.random() * 0xffffffff))).toString('base64');

function post(path, body) {
  const data = JSON.stringify({ ...body, base_info: { channel_version: '1.0.0' } });
  return new Promise((resolve, reject) => {
    const req = https.request(`${base}${path}`, {
      method: 'POST',
      agent,
      headers: {
        'Content-Type': 'application/json',
        AuthorizationType: 'ilink_bot_token',
        Authorization: 'Bearer bench-token',
        'X-WECHAT-UIN': uin(),
        'X-Bench-Peer': 'node',
        'Content-Length': Buffer.byteLength(data),
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        if (res.statusCode !== 200) return reject(new Error(`${path}: HTTP ${res.statusCode}`));
        resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
      });
    });
    req.on('socket', (socket) => socket.once('secureConnect', () => {
      handshakes++;
      if (socket.isSessionReused()) resumed++;
    }));
    req.on('error', reject);
    req.end(data);
  });
}

async function typing(on) {
  const config = await post('/ilink/bot/getconfig', { ilink_user_id: 'u0', context_token: 'ct' });
  await post('/ilink/bot/sendtyping', { ilink_user_id: 'u0', typing_ticket: config.typing_ticket, status: on ? 1 : 2 });
}

let n = 0;
async function reply() {
  await typing(true);
  const item = { type: 1, text_item: { text: `回复 ${n}` } };
  await post('/ilink/bot/sendmessage', {
    msg: { from_user_id: '', to_user_id: 'u0', client_id: `peer:${Date.now()}-${n++}`, message_type: 2, message_state: 2,
      context_token: 'ct', item_list: [item] },
  });
  await typing(false);
}

const lines = readline.createInterface({ input: process.stdin });
for await (const _ of lines) {
  const t0 = performance.now();
  try {
    await reply();
    process.stdout.write(`ms ${(performance.now() - t0).toFixed(3)}\n`);
  } catch (e) {
    process.stdout.write(`failed ${String(e.message ?? e).replace(/\n/g, ' ')}\n`);
  }
}
process.stdout.write(`resumed ${resumed} of ${handshakes}\n`);
