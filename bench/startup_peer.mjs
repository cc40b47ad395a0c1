#!/usr/bin/env node
// The peer of `bench_startup command`: the smallest node `http` server that does what the
// loopback mode does before its first answer. It listens on a free port of 127.0.0.1, prints its
// address line the way `zelvik --serve` does, and answers POST /invoke (with the token) with a
// small JSON body.
//
//   node bench/startup_peer.mjs

import { randomBytes } from 'node:crypto';
import http from 'node:http';

const token = randomBytes(16).toString('hex');
const server = http.createServer((req, res) => {
  if (req.method !== 'POST' || req.url !== '/invoke' || req.headers.authorization !== `Bearer ${token}`) {
    res.writeHead(404).end();
    return;
  }
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const { cmd } = JSON.parse(body);
    const text = JSON.stringify({ name: 'peer', cmd });
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) }).end(text);
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`http://127.0.0.1:${server.address().port}/#token=${token}\n`);
});
process.on('SIGTERM', () => process.exit(0));
