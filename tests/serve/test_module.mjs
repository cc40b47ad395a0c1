#!/usr/bin/env node
// The test suite's commands and the desktop's test runs live in modules of their own beside the
// program (zelvik-test.so, zelvik-desktop-test.so), never in the program or its desktop module:
// neither file holds their names. A test run (ZELVIK_TEST_COMMANDS=1) has the commands, an
// ordinary start does not, and a test run whose module is not beside the program stops with
// the reason instead of going on without them.
//
//   node test_module.mjs --zelvik path/to/zelvik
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
const folder = path.dirname(zelvik);

// Names only the test modules use: their commands, the variables of the desktop's test runs and
// of the environments a test run sets up (the update feed, the maintenance quiet time, the relay's
// test connector, the proxy's loopback port, the trusted authority, the speech token services, the
// sandbox's bounds, cgroups, bubblewrap and init, the JS worker), and the relay's test connector
// with its inbox.
const TEST_ONLY = [
  'zelvik_test_echo', 'zelvik_test_emit', 'zelvik_test_execute_code', 'purrnest_test_echo',
  'purrnest_test_advance_clock', 'ZELVIK_DESKTOP_SMOKE', 'ZELVIK_DESKTOP_BENCH', 'ZELVIK_TEST_PAGE_PROBE',
  'context-menu.jsonl', 'ZELVIK_TEST_UPDATE_FEED', 'ZELVIK_TEST_MAINTENANCE_QUIET_SECS', 'ZELVIK_RELAY_TEST_CONNECTOR',
  'ZELVIK_TEST_PROXY_LOOPBACK_PORT', 'ZELVIK_CA_FILE', 'ZELVIK_SANDBOX_LIMITS', 'ZELVIK_SANDBOX_CGROUP',
  'ZELVIK_BWRAP_PATH', 'ZELVIK_SANDBOX_INIT', 'ZELVIK_JS_WORKER', 'ZELVIK_TTS_ALIYUN_TOKEN_URL',
  'ZELVIK_TTS_BAIDU_TOKEN_URL', 'TestConnector', 'relay_test_inbox',
];
for (const file of [zelvik, path.join(folder, 'zelvik-desktop.so')]) {
  const bytes = readFileSync(file);
  const found = TEST_ONLY.filter((name) => bytes.includes(name));
  check(found.length === 0, `${path.basename(file)} holds none of the test modules' names, found: ${found.join(', ')}`);
}

// Nor does the program hold a function for a test to reach past an environment (a test installs
// its own), whatever its name: the functions of the program and its desktop module, read from
// their symbol tables, are matched by the shapes such names take, not looked up in a list.
const TEST_ONLY_FUNCTION = [
  // the test library, the module test helpers (`<module>::testing`) and the test modules
  [/(^|::)(zv_testing|testing|test_commands|desktop_test_run)::/, 'of the test side'],
  [/_for_tests?$/, 'named for tests'],
  // a reset of what a module keeps: each is checked against its data folder or built per test
  [/(^|::)(reset|forget)_\w*(cache|caches|registry|registries|flag|flags|failures|logs)$/, 'a reset of kept state'],
  // a setter of what an environment holds: a place, a size, a pause, a hook standing in for a part
  [/(^|::)set_\w*(path|url|host|timings|observer|bytes|counter|scheduler|model_call)$/, 'a setter past an environment'],
];
const testOnlyShape = (name) => TEST_ONLY_FUNCTION.find(([shape]) => shape.test(name))?.[1];

// The shapes hold every test-only function the program once shipped, and none of the program's
// own functions that look alike.
for (const name of ['set_search_window_host', 'set_webview_timings', 'set_js_worker_path', 'set_sandbox_init_path',
  'skills::set_github_raw_base_for_tests', 'logging::flush_for_tests', 'set_wechat_cdn_base_url', 'set_openrouter_models_url',
  'core::set_sync_observer', 'set_maintenance_model_call', 'set_maintenance_scheduler', 'set_memory_entry_counter',
  'reset_character_store_cache', 'chat::reset_chat_stream_registry', 'reset_heartbeat_failures', 'reset_memory_migration_flag',
  'reset_task_store_cache', 'session::detail::set_message_log_part_bytes', 'session::detail::forget_message_logs',
  'relay::testing::use_relay_turn', 'zv_testing::until', 'test_commands::register_commands'])
  check(testOnlyShape(name), `${name} is of a test-only shape`);
for (const name of ['core::set_clock', 'core::set_random', 'settings::reset_all_config_cmd', 'agent::forget_pending_clarification',
  'session::detail::clear_task_runtime_cache', 'session::drop_all_session_caches', 'relay::set_remote_workspace_dir',
  'agent::test_provider', 'app::add_test_commands', 'core::set_before_restart', 'core::Installed<chat::ChatEnv>::install'])
  check(!testOnlyShape(name), `${name} is the program's own`);

// The functions a binary defines, demangled, each as its qualified name without its arguments.
function definedFunctions(file) {
  const nm = spawnSync('nm', ['-C', '--defined-only', file], { encoding: 'utf8', maxBuffer: 256 << 20 });
  check(nm.status === 0, `nm ${file}: ${nm.stderr}`);
  const names = new Set();
  for (const line of nm.stdout.split('\n')) {
    const m = /^[0-9a-f]+ [TtWw] (.*)$/.exec(line);
    if (!m) continue;
    // The qualified name before the argument list: template arguments and "(anonymous namespace)" dropped.
    let text = m[1].replace(/\(anonymous namespace\)/g, 'anon');
    let depth = 0;
    let plain = '';
    for (const c of text) {
      if (c === '<') depth++;
      else if (c === '>') depth--;
      else if (c === '(' && depth === 0) break;
      else if (depth === 0) plain += c;
    }
    const name = plain.trim().split(' ').pop();
    if (name) names.add(name);
  }
  return names;
}
for (const file of [zelvik, path.join(folder, 'zelvik-desktop.so')]) {
  const functions = definedFunctions(file);
  check(functions.size > 100, `${path.basename(file)}: its symbol table read (${functions.size} functions)`);
  const found = [...functions].filter((name) => testOnlyShape(name)).map((name) => `${name} (${testOnlyShape(name)})`);
  check(found.length === 0, `${path.basename(file)} defines no test-only function, found: ${found.join(', ')}`);
}
for (const [file, name] of [
  ['zelvik-test.so', 'zelvik_test_echo'], ['zelvik-test.so', 'ZELVIK_RELAY_TEST_CONNECTOR'],
  ['zelvik-test.so', 'ZELVIK_SANDBOX_LIMITS'], ['zelvik-test.so', 'ZELVIK_CA_FILE'],
  ['zelvik-test.so', 'TestConnector'], ['zelvik-desktop-test.so', 'ZELVIK_DESKTOP_SMOKE'],
])
  check(readFileSync(path.join(folder, file)).includes(name), `${file} holds ${name}`);
console.log('the program and zelvik-desktop.so hold none of the test modules\' names');

// What the page's own client sees of a command that is not in the table.
async function call(app, cmd, args) {
  const res = await fetch(`${app.base}/invoke`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${app.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd, args }),
  });
  return `${res.status} ${await res.text()}`;
}

await runScript({ prefix: 'zelvik-test-module-' }, async (ctx) => {
  const env = { ...process.env, HOME: ctx.dir, XDG_DATA_HOME: '', XDG_CONFIG_HOME: '', XDG_CACHE_HOME: '' };
  let app = await ctx.start([zelvik], { ...env, ZELVIK_TEST_COMMANDS: '1' });
  const echo = await invoke(app, 'zelvik_test_echo', { value: { n: 7, s: '泽维克' } });
  check(JSON.stringify(echo) === '{"ok":true,"data":{"n":7,"s":"泽维克"},"error":null}', `a test run echoes: ${JSON.stringify(echo)}`);
  const bareValue = await invoke(app, 'purrnest_test_echo', { value: [1, 'two'] });
  check(JSON.stringify(bareValue) === '[1,"two"]', `the bare-value echo: ${JSON.stringify(bareValue)}`);
  await ctx.stop(app);

  app = await ctx.start([zelvik], { ...env, ZELVIK_TEST_COMMANDS: '' });
  const refused = await call(app, 'zelvik_test_echo', { value: 1 });
  check(/zelvik_test_echo not found/.test(refused), `an ordinary start has no test command: ${refused}`);
  console.log('a test run has the test commands, an ordinary start has none');
  await ctx.stop(app);

  // The program alone in a folder of its own (a hard link, so its own path names that folder): a
  // test run stops at once and names the module it lacks.
  const alone = mkdtempSync(path.join(folder, '.zelvik-no-test-module-'));
  ctx.defer(() => rmSync(alone, { recursive: true, force: true }));
  const bare = path.join(alone, 'zelvik');
  linkSync(zelvik, bare);
  const start = spawnSync(bare, ['--serve', '--port', '0'], {
    encoding: 'utf8',
    env: { ...process.env, HOME: alone, ZELVIK_TEST_COMMANDS: '1' },
    timeout: 20000,
  });
  check(start.status === 1, `a test run without its module exits 1, got ${start.status}: ${start.stderr}`);
  check(/无法载入测试模块: .*zelvik-test\.so/.test(start.stderr), `the reason names the module: ${start.stderr}`);
  check(start.stdout === '', `no address printed: ${start.stdout}`);
  console.log('a test run without zelvik-test.so stops with the reason');
});
