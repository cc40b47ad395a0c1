#!/usr/bin/env node
// The loopback mode starts without the desktop's libraries: a `zelvik --serve` on a fresh home,
// once it has answered its first command, maps no GTK, GDK, WebKitGTK, JavaScriptCore, indicator
// or libnotify library. The same build still has its desktop window (`--has-desktop` exits 0), and
// a program whose module is not beside it says so and has none.
//
//   node without_gui.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check.

import { spawnSync } from 'node:child_process';
import { linkSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, invoke, runScript } from '../fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');

// The desktop's libraries by file name (libgdk_pixbuf, an image decoder the loopback mode uses
// for attachments, is not GDK).
const GUI = /\/lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|ayatana|appindicator|dbusmenu-gtk|notify)[^/]*\.so/;

function mappedLibraries(pid) {
  const out = new Set();
  for (const line of readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const file = line.trim().split(/\s+/)[5];
    if (file && file.includes('.so')) out.add(file);
  }
  return [...out];
}

await runScript({ prefix: 'zelvik-without-gui-' }, async (ctx) => {
  const app = await ctx.start([zelvik], { ...process.env, HOME: ctx.dir, XDG_DATA_HOME: '', XDG_CONFIG_HOME: '', XDG_CACHE_HOME: '' });
  const info = await invoke(app, 'get_zelvik_info', {});
  check(info && typeof info === 'object', `get_zelvik_info answered ${JSON.stringify(info)}`);

  const libs = mappedLibraries(app.child.pid);
  // The maps read are the server's own: its HTTP library is there.
  check(libs.some((f) => /\/libsoup-3\.0\.so/.test(f)), `libsoup-3.0 among the mapped libraries:\n${libs.join('\n')}`);
  const gui = libs.filter((f) => GUI.test(f));
  check(gui.length === 0, `no desktop library mapped by --serve, found:\n${gui.join('\n')}`);
  console.log(`--serve maps ${libs.length} libraries, none of the desktop's`);
  await ctx.stop(app);

  const desktop = spawnSync(zelvik, ['--has-desktop'], { encoding: 'utf8' });
  check(desktop.status === 0, `--has-desktop exits 0, got ${desktop.status}: ${desktop.stderr}`);
  console.log('--has-desktop: 0');

  // The same program without its module beside it (a hard link in a folder of its own, so its own
  // path names that folder): no desktop, and the window's start fails with the reason.
  const alone = mkdtempSync(path.join(path.dirname(zelvik), '.zelvik-no-module-'));
  ctx.defer(() => rmSync(alone, { recursive: true, force: true }));
  const bare = path.join(alone, 'zelvik');
  linkSync(zelvik, bare);
  const query = spawnSync(bare, ['--has-desktop'], { encoding: 'utf8' });
  check(query.status === 1, `--has-desktop without the module exits 1, got ${query.status}`);
  check(/zelvik-desktop\.so/.test(query.stderr), `the reason names the module: ${query.stderr}`);
  const start = spawnSync(bare, [], { encoding: 'utf8', env: { ...process.env, HOME: alone }, timeout: 20000 });
  check(start.status === 1 && /zelvik-desktop\.so/.test(start.stderr), `the window's start without the module: ${start.status} ${start.stderr}`);
  console.log('without the module: --has-desktop 1, the window refused with the reason');
});
