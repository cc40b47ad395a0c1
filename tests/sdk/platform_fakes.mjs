// What the SDK cross-checks of the WebSocket platforms (dingtalk_frames.mjs, feishu_frames.mjs)
// share: the probe's throw-away authority, which Node reads once at its start (so the script runs
// itself again with it trusted), and the platform's fake of tests/fixtures/relay started on a
// script, its lines collected.

import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { here } from './common.mjs';

// The run's folder and certificates. The first run has the probe make them, runs this script again
// with the authority trusted and exits with its status (the folder removed); the run again gets
// them handed down (ZV_{NAME}_DIR, ZV_{NAME}_CERTS).
export function withProbeAuthority(probe, name) {
  const dirVar = `ZV_${name.toUpperCase()}_DIR`;
  const certsVar = `ZV_${name.toUpperCase()}_CERTS`;
  const dir = process.env[dirVar] ?? fs.mkdtempSync(path.join(os.tmpdir(), `zv-${name}-sdk-`));
  const certs = process.env[certsVar] ? JSON.parse(process.env[certsVar])
    : JSON.parse(execFileSync(probe, ['certs', dir], { encoding: 'utf8' }));
  if (!process.env[certsVar]) {
    const r = spawnSync(process.execPath, process.argv.slice(1), {
      stdio: 'inherit',
      env: { ...process.env, NODE_EXTRA_CA_CERTS: certs.ca, [dirVar]: dir, [certsVar]: JSON.stringify(certs) },
    });
    fs.rmSync(dir, { recursive: true, force: true });
    process.exit(r.status ?? 1);
  }
  return { dir, certs };
}

// The platform's fake (dingtalk_fake.mjs, feishu_fake.mjs) serving with the certificates and
// playing the script file: its process, the lines it printed so far, and its port once ready.
export async function startPlatformFake(fake, certs, scriptFile) {
  const proc = spawn(process.execPath, [path.resolve(here, '../fixtures/relay', fake),
    '--cert', certs.cert, '--key', certs.key, '--script', scriptFile], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  let ready;
  const port = new Promise((resolve) => (ready = resolve));
  readline.createInterface({ input: proc.stdout }).on('line', (l) => {
    const j = JSON.parse(l);
    lines.push(j);
    if (j.ready) ready(j.ready);
  });
  return { proc, lines, port: await port };
}
