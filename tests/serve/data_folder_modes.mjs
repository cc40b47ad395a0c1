#!/usr/bin/env node
// Every folder of the data folder is 0700. A real `zelvik --serve` on a fresh HOME, under the
// everyday umask 022 (so a folder made with 0777 would show as 0755): a start, then a few of the
// page's commands that make folders (a session and its folder, memory, a plugin, the cat game, a
// pasted image, a folder made in the workspace), and an agent turn whose model writes a file two
// new folders deep and copies that tree, with its debug trace on. Then the whole data folder is
// walked.
//
//   node data_folder_modes.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check, naming every folder wider than 0700.

import { lstatSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startProviderServer } from '../fixtures/provider_server.mjs';
import { check, invoke, openEvents, script, startZelvik, stopZelvik, useFakeProvider, within } from '../fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');
const PNG_1x1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

function wideFolders(root) {
  const out = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = path.join(dir, name);
      const st = lstatSync(p);
      if (!st.isDirectory()) continue;
      if ((st.mode & 0o077) !== 0) out.push(`${(st.mode & 0o777).toString(8)} ${path.relative(root, p)}`);
      walk(p);
    }
  };
  const st = lstatSync(root);
  if ((st.mode & 0o077) !== 0) out.push(`${(st.mode & 0o777).toString(8)} .`);
  walk(root);
  return out;
}

process.umask(0o022);
const top = mkdtempSync(path.join(tmpdir(), 'zelvik-folder-modes-'));
const home = path.join(top, 'home');
mkdirSync(home);
const provider = await startProviderServer({ delayMs: 0 });
let app;
try {
  app = await startZelvik([zelvik], { ...process.env, HOME: home });
  const events = openEvents(app);
  await within(10000, events.ready, 'the event stream');
  await useFakeProvider(app, provider, 'modes');
  const ok = async (cmd, a) => {
    const r = await invoke(app, cmd, a);
    check(r.ok !== false, `${cmd}: ${JSON.stringify(r)}`);
    return r;
  };
  await ok('get_zelvik_info', {});
  await ok('get_default_session_cmd', { characterId: 'zelvik' });
  await ok('create_session_folder_cmd', { name: '项目', characterId: 'zelvik' });
  await ok('create_memory_entry_cmd', { req: { content: '以后用中文回答' } });
  await ok('get_memory', {});
  await ok('create_plugin_cmd', { request: { skill_name: 'notes', display_name: '笔记', description: 'd', category: 'c', skill_content: 'x' } });
  await ok('purrnest_init_first_cat', {});
  await ok('save_pasted_image_cmd', { base64Data: PNG_1x1, mimeType: 'image/png' });
  const workspace = (await ok('get_working_directory', {})).data;
  await ok('create_directory_cmd', { path: workspace, name: '新目录' });

  await ok('update_global_config', { req: { approval_mode: 'auto_all', auto_allow_all_commands: true, debug_trace_enabled: true } });
  await script(provider, 'modes', [
    { tool_calls: [{ id: 'w1', name: 'write_file', arguments: JSON.stringify({ path: 'notes/deep/a.md', content: '# a' }) }] },
    { tool_calls: [{ id: 'c1', name: 'copy_entry', arguments: JSON.stringify({ source: 'notes', destination: 'notes-copy' }) }] },
    { text: '写好了' },
  ]);
  const turn = await within(30000, invoke(app, 'chat_assistant_stream', {
    req: { content: '写一个文件', mode: 'agent', session_id: 'modes-session', request_id: 'modes-1' },
  }), 'the agent turn');
  check(turn.ok && turn.data.reply === '写好了', `the turn: ${JSON.stringify(turn)}`);
  for (const id of ['w1', 'c1']) {
    const done = events.events.find((e) => e.name === 'chat-stream-tool-result' && e.payload.call_id === id);
    check(done?.payload.success, `tool call ${id}: ${JSON.stringify(done?.payload)}`);
  }
  await stopZelvik(app);
  app = undefined;

  const wide = wideFolders(path.join(home, '.zelvik'));
  check(wide.length === 0, `folders wider than 0700:\n${wide.join('\n')}`);
  console.log('data folder modes: ok');
} catch (e) {
  console.error(e.message);
  if (app) console.error(app.log().slice(-4000));
  process.exitCode = 1;
} finally {
  await stopZelvik(app);
  await provider.close();
  rmSync(top, { recursive: true, force: true });
}
