#!/usr/bin/env node
// Every folder of the data folder is 0700 and every file in it 0600. A real `zelvik --serve` on a
// fresh HOME, under the everyday umask 022 (so a folder made with 0777 would show as 0755, a file
// made with 0666 as 0644): a start, then commands that write each of its stores (providers and
// credentials, a session and its folder, memory, a plugin, the cat game, a pasted image, a folder
// made in the workspace, a role, a favourite and a price in the statistics, the speech providers,
// an allowed folder, a scheduled task and its run), an agent turn whose model writes a file two
// new folders deep and copies that tree, with its debug trace on, and a relay run on the test
// connector (binding, conversation store and relay log). Then the whole data folder is walked.
//
//   node data_folder_modes.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check, naming every folder wider than 0700 and every file
// wider than 0600.

import { existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, invoke, openEvents, runScript, script, until, useFakeProvider, within } from '../fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');
const PNG_1x1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

// Folders wider than 0700 and files wider than 0600, as "mode path" lines.
function wideEntries(root) {
  const out = [];
  const look = (p) => {
    const st = lstatSync(p);
    if (st.isSymbolicLink()) return;
    const widest = st.isDirectory() ? 0o700 : 0o600;
    if ((st.mode & 0o777 & ~widest) !== 0) out.push(`${(st.mode & 0o777).toString(8)} ${path.relative(root, p) || '.'}`);
    if (st.isDirectory()) for (const name of readdirSync(p)) look(path.join(p, name));
  };
  look(root);
  return out;
}

process.umask(0o022);
await runScript({ prefix: 'zelvik-folder-modes-', provider: true }, async (ctx) => {
  const { dir: top, provider } = ctx;
  const home = path.join(top, 'home');
  mkdirSync(home);
  const app = await ctx.start([zelvik], { ...process.env, HOME: home, ZELVIK_TEST_COMMANDS: '1', ZELVIK_RELAY_TEST_CONNECTOR: '1' });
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

  // The other stores.
  await ok('create_character_cmd', { req: { name: '助手二号' } });
  await ok('add_favorite_cmd', {
    req: { session_id: 'modes-session', character_id: 'zelvik', message_role: 'assistant', message_content: '写好了', message_timestamp: new Date().toISOString() },
  });
  await ok('upsert_token_pricing_cmd', { req: { provider_name: 'Fake', protocol: 'openai', model_id: 'm-1', prompt_price_per_million: 1, completion_price_per_million: 2 } });
  await ok('init_tts_providers_cmd', {});
  mkdirSync(path.join(top, 'projects'));
  await ok('add_default_allowed_root_cmd', { path: path.join(top, 'projects') });
  const whole = { json: { id: 'c1', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: '整理好了' }, finish_reason: 'stop' }] } };
  await script(provider, 'modes', [whole, { text: '你好，我是远程助手' }]);
  const task = await ok('create_scheduled_task_cmd', { req: { title: '整理', cron: '0 0 1 1 *', prompt: '整理一下' } });
  const ran = await within(30000, ok('run_scheduled_task_now_cmd', { taskId: task.data.id }), 'the scheduled run');
  check(ran.data.success, `the scheduled run: ${JSON.stringify(ran)}`);

  // A relay run of the default role's bot on the test connector: a message in, a reply out.
  const qr = await ok('wechat_get_qrcode_for_character', { req: { character_id: 'zelvik', base_url: '', relay_mode: 'chat' } });
  await ok('wechat_confirm_login_for_character', { req: { character_id: 'zelvik', qrcode_ticket: qr.data.qrcode_ticket, base_url: qr.data.base_url, relay_mode: 'chat' } });
  await ok('start_remote_relay', { req: { character_id: 'zelvik' } });
  const inbox = path.join(home, '.zelvik', 'settings', 'relay_test_inbox', 'zelvik');
  mkdirSync(inbox, { recursive: true, mode: 0o700 });
  // Written beside and renamed in, so the connector's look never finds it half-written.
  writeFileSync(path.join(inbox, '1.part'), JSON.stringify({ message_id: 'm1', chat_id: 'c1', text: '你好', sender_id: 'owner-1' }), { mode: 0o600 });
  renameSync(path.join(inbox, '1.part'), path.join(inbox, '1.json'));
  const outbox = path.join(home, '.zelvik', 'settings', 'relay_test_outbox.jsonl');
  await until(`the relay reply in ${outbox}`, () => (existsSync(outbox) ? readFileSync(outbox, 'utf8') : null),
    { timeoutMs: 30000, everyMs: 50, done: (sent) => sent?.includes('你好，我是远程助手') });
  await ok('stop_remote_relay', { req: { character_id: 'zelvik' } });
  check(existsSync(path.join(home, '.zelvik', 'settings', 'remote_chat_logs.jsonl')), 'the relay log was written');

  await ctx.stop(app);

  const wide = wideEntries(path.join(home, '.zelvik'));
  check(wide.length === 0, `entries wider than 0700 (folders) or 0600 (files):\n${wide.join('\n')}`);
  console.log('data folder modes: ok');
});
