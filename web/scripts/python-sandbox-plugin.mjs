// The Python sandbox's build step: its frame page, and the runtime's files copied from the
// pinned npm package (the page never fetches them from anywhere else).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export function pythonSandbox({ framePath, runtimePath, runtimeFiles }) {
  const runtimeDir = dirname(createRequire(import.meta.url).resolve('pyodide/package.json'));
  return {
    name: 'zelvik-python-sandbox',
    apply: 'build',
    generateBundle() {
      this.emitFile({
        type: 'asset',
        fileName: framePath.slice(1),
        source: readFileSync(join(here, '../src/lib/python/frame.html')),
      });
      for (const name of runtimeFiles) {
        this.emitFile({ type: 'asset', fileName: runtimePath.slice(1) + name, source: readFileSync(join(runtimeDir, name)) });
      }
    },
  };
}
