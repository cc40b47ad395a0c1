// What crosscheck.mjs and bodies.mjs share: options, the fixture server, running the probe.

import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const fixturesDir = path.resolve(here, '../fixtures/llm');

export function options(argv, known) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!known.includes(name) || i + 1 >= argv.length) {
      console.error(`usage: ${known.map((k) => `--${k} VALUE`).join(' ')}`);
      process.exit(2);
    }
    out[name] = argv[i + 1];
  }
  return out;
}

// A home of its own for the probe, so no user config (a proxy, say) reaches the client.
const probeHome = mkdtempSync(path.join(tmpdir(), 'zv-sdk-probe-'));
process.on('exit', () => rmSync(probeHome, { recursive: true, force: true }));

const probeEnv = (() => {
  const env = { ...process.env, HOME: probeHome };
  for (const v of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy']) delete env[v];
  return env;
})();

// Runs the probe once; resolves to its JSON line ({"error"} included), rejects on anything else.
export function runProbe(probe, { protocol, base, messages = 'plain', mode = 'stream', model = 'm-1' }) {
  const args = ['--protocol', protocol, '--base', base, '--messages', messages, '--mode', mode, '--model', model];
  return new Promise((resolve, reject) => {
    execFile(probe, args, { env: probeEnv, timeout: 60_000, maxBuffer: 16 << 20 }, (err, stdout, stderr) => {
      const code = err ? err.code : 0;
      if (code !== 0 && code !== 3) {
        return reject(new Error(`probe ${args.join(' ')} failed (${err.message}): ${stderr}`));
      }
      try {
        resolve(JSON.parse(stdout));
      } catch {
        reject(new Error(`probe ${args.join(' ')} printed no JSON line: ${stdout}${stderr}`));
      }
    });
  });
}

// Runs fn over items, at most `limit` at a time, results in item order.
export async function pool(items, limit, fn) {
  const out = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await fn(items[i], i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return out;
}
