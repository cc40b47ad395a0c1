// Checks that the build kept the inline script of index.html byte for byte (the shell allows it
// by its SHA-256 digest) and prints that digest as a CSP source.
// Run: node scripts/check-inline-script.mjs <built index.html>
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

function inlineScripts(html) {
  return [...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
}

const source = readFileSync(fileURLToPath(new URL('../index.html', import.meta.url)), 'utf8');
const builtPath = process.argv[2];
if (!builtPath) {
  console.error('usage: node scripts/check-inline-script.mjs <built index.html>');
  process.exit(2);
}
const built = readFileSync(builtPath, 'utf8');
const want = inlineScripts(source);
const have = inlineScripts(built);
if (want.length !== 1 || have.length !== 1 || want[0] !== have[0]) {
  console.error(`inline script changed by the build (source ${want.length}, built ${have.length})`);
  process.exit(1);
}
console.log(`'sha256-${createHash('sha256').update(have[0], 'utf8').digest('base64')}'`);
