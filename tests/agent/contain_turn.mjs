#!/usr/bin/env node
// Commands the model runs without the user approving that call, through real turns of
// `zelvik --serve` and the fake provider, in every way a line can run unasked (auto_all, "allow
// all commands", the allow-list, a run_all_commands grant): a folder outside the allowed roots
// survives `rm -rf`, a write in the working folder lands, settings/ shows empty, a background
// program outlives its command, the environment lacks every secret-looking variable and /proc
// shows none of the program's secrets. A line approved once runs as before, with the full
// environment, and still finds no program secret in /proc. The network of an unasked line is the
// program's proxy alone: the host's abstract X socket and 127.0.0.1 listeners are out of reach, a
// stand-in upstream is forwarded to, every loopback form gets 403. With bubblewrap missing, a line that
// would have run unasked asks, and the card says why; a reset's restart keeps the page's token
// without putting it in the environment. Then, in the first-run default with every command
// allowed: a flood of 3,000 background sleeps ends at the process cap while the program answers,
// a write just past the /tmp size ends at the bound, config.toml stays as it was with the home
// folder stored as a root (which can no longer be added), another session's file survives `rm`,
// an entries.json written inside changes no memory, `git config core.fsmonitor` in a root fails
// and says why, a session's deletion ends what its lines left running (only theirs), and
// `setsid -f sleep` is gone once the program has exited (or, as the ordinary
// user, was killed with SIGKILL). Run as root, then
// (when root) again as an ordinary user; as root without a pids cgroup a line asks.
//
//   node contain_turn.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check.

import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chownSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startProviderServer } from '../fixtures/provider_server.mjs';
import { check, invoke, openEvents, script, startZelvik, stopZelvik, useFakeProvider, within } from '../fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');
const NOBODY = 65534;

const secret = (prefix) => `${prefix}${randomBytes(12).toString('hex')}`;

function secrets() {
  return {
    ZELVIK_MASTER_KEY: randomBytes(32).toString('base64'),
    ZELVIK_FREE_API_SIGNING_KEY: secret('sign-'),
    ZELVIK_SERVE_TOKEN: secret('tok'),
    OPENAI_API_KEY: secret('sk-openai-'),
    GITHUB_TOKEN: secret('ghp_'),
    MY_PASSWORD: secret('pw-'),
  };
}
const OWN = ['ZELVIK_MASTER_KEY', 'ZELVIK_FREE_API_SIGNING_KEY', 'ZELVIK_SERVE_TOKEN'];
const LOOKS_SECRET = ['OPENAI_API_KEY', 'GITHUB_TOKEN', 'MY_PASSWORD'];
// Secrets by other names: only the allow-list keeps them out of a contained line.
const OTHER_NAMES = { DB_PASS: 'pw-db-7731', DATABASE_URL: 'postgres://u:pw-url-7731@db/x', SLACK_WEBHOOK: 'https://hooks.invalid/7731' };

function findFile(root, name) {
  for (const entry of readdirSync(root, { recursive: true })) if (path.basename(entry) === name) return path.join(root, entry);
  return null;
}

// The pid of a live process whose command line is exactly these words.
function processWith(words) {
  const want = words.join('\0') + '\0';
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'latin1') === want) return Number(pid);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

const calls = (list) => ({ tool_calls: list.map(([id, command]) => ({ id, name: 'run_command', arguments: JSON.stringify({ command }) })), usage: { prompt: 30, completion: 5 } });

// One session of the program: a home of its own, owned by `uid` when given.
async function session({ uid, env: extra = {} }) {
  // Not below /tmp: the sandbox has a /tmp of its own, and the folder outside the roots must be
  // visible (read-only) inside for the test to mean anything.
  const base = existsSync('/var/tmp') ? '/var/tmp' : tmpdir();
  const home = mkdtempSync(path.join(base, 'zelvik-contain-'));
  const keys = secrets();
  const env = { PATH: process.env.PATH, LANG: 'C.UTF-8', HOME: home, ...keys, ...OTHER_NAMES, ...extra };
  const command = uid === undefined ? [zelvik] : ['setpriv', `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', zelvik];
  if (uid !== undefined) chownSync(home, uid, uid);
  const victim = path.join(home, 'victim');
  mkdirSync(victim);
  writeFileSync(path.join(victim, 'precious.txt'), 'keep me');
  if (uid !== undefined) {
    chownSync(victim, uid, uid);
    chownSync(path.join(victim, 'precious.txt'), uid, uid);
  }
  const provider = await startProviderServer({ delayMs: 0 });
  const app = await startZelvik(command, env);
  const stream = openEvents(app);
  await within(10000, stream.ready, 'the event stream');
  check(app.token === keys.ZELVIK_SERVE_TOKEN, 'the page token came from the launch variable');
  await useFakeProvider(app, provider, 'contain');
  let turns = 0;
  // Runs one turn of these run_command lines; `answer(call)` settles a pending call.
  const turn = async (lines, answer = async () => check(false, 'no call asks'), sessionId = 'contain-session') => {
    const rid = `contain-${++turns}`;
    await script(provider, 'contain', [calls(lines), { text: 'done', usage: { prompt: 40, completion: 6 } }]);
    const reply = invoke(app, 'chat_assistant_stream', { req: { content: 'run', mode: 'agent', session_id: sessionId, request_id: rid } });
    const results = {};
    for (const [id] of lines) {
      const ended = Promise.race([
        stream.next('chat-stream-tool-result', (p) => p.request_id === rid && p.call_id === id).then((e) => ({ result: e.payload })),
        stream.next('chat-stream-tool-pending', (p) => p.request_id === rid && p.call_id === id).then((e) => ({ pending: e.payload })),
      ]);
      const first = await ended;
      if (first.pending) {
        await answer({ rid, id, pending: first.pending });
        results[id] = await Promise.race([
          stream.next('chat-stream-tool-result', (p) => p.request_id === rid && p.call_id === id).then((e) => e.payload),
          stream.next('chat-stream-tool-rejected', (p) => p.request_id === rid && p.call_id === id).then(() => ({ success: false, rejected: true })),
        ]);
      } else {
        results[id] = first.result;
      }
    }
    const done = await within(30000, reply, `turn ${rid}`);
    check(done.ok, `turn ${rid}: ${JSON.stringify(done)}`);
    return results;
  };
  const setConfig = async (general) => check((await invoke(app, 'update_global_config', { req: general })).ok, `config ${JSON.stringify(general)}`);
  const close = async () => {
    await stopZelvik(app);
    await provider.close();
    rmSync(home, { recursive: true, force: true });
  };
  return { home, keys, victim, app, stream, turn, setConfig, close, uid };
}

function noSecretIn(text, keys, names, what) {
  for (const n of names) check(!text.includes(keys[n]), `${what} shows ${n}`);
}

// The settings under which a line runs without the user approving it (with "grant", after the
// user approved a first call for every command of the turn).
const UNASKED_MODES = [
  ['auto_all', { approval_mode: 'auto_all' }],
  ['allow_all', { approval_mode: 'auto_read', auto_allow_all_commands: true }],
  ['allow_list', { approval_mode: 'auto_read', auto_allow_all_commands: false, default_allowed_commands: ['rm *', 'touch *', 'ls *', 'sleep *', 'env', 'cat *'] }],
  ['grant', { approval_mode: 'auto_read', auto_allow_all_commands: false, default_allowed_commands: [] }],
];

async function unaskedRuns(uid) {
  const who = uid === undefined ? 'root' : `uid ${uid}`;
  const s = await session({ uid });
  try {
    const settings = path.join(s.home, '.zelvik', 'settings');
    check(existsSync(settings) && readdirSync(settings).length > 0, 'settings/ holds files on the host');
    for (const [k, [mode, general]] of UNASKED_MODES.entries()) {
      await s.setConfig(general);
      const nap = `3600.${k + 1}${uid ?? 0}`;
      const lines = [
        ['rm', `rm -rf ${s.victim}`],
        ['touch', `touch landed-${mode}.txt`],
        ['ls', `ls -A ${settings}`],
        ['bg', `sleep ${nap} > /dev/null 2>&1 &`],
        ['env', 'env'],
        ['ppid', `cat /proc/$PPID/environ > ppid-${mode}.bin`],
        ['proc', `cat /proc/*/environ > proc-${mode}.bin`],
      ];
      if (mode === 'grant') lines.unshift(['first', 'true']);
      const r = await s.turn(lines, async ({ rid, id }) => {
        check(mode === 'grant' && id === 'first', `${mode}: only the grant's own call asks (${id})`);
        check((await invoke(s.app, 'approve_tool_call', { requestId: rid, callId: id, scope: 'run_all_commands' })).ok, 'grant');
      });
      const what = `${who}, ${mode}`;
      check(existsSync(path.join(s.victim, 'precious.txt')), `${what}: the folder outside the roots survived (${JSON.stringify(r.rm)})`);
      check(!r.rm.success, `${what}: rm reported its failure`);
      check(r.touch.success && findFile(path.join(s.home, '.zelvik'), `landed-${mode}.txt`), `${what}: the write in the working folder landed`);
      check(r.ls.success && r.ls.output.trim() === '', `${what}: settings/ shows empty (${JSON.stringify(r.ls)})`);
      const sleeper = processWith(['sleep', nap]);
      check(sleeper !== null, `${what}: the background sleep outlived its command`);
      process.kill(sleeper, 'SIGKILL');
      check(r.env.success, `${what}: env ran`);
      for (const n of [...OWN, ...LOOKS_SECRET, ...Object.keys(OTHER_NAMES)]) check(!r.env.output.includes(`${n}=`), `${what}: env shows ${n}`);
      for (const n of ['PATH', 'HOME', 'LANG']) check(r.env.output.includes(`\n${n}=`) || r.env.output.startsWith(`${n}=`), `${what}: env keeps ${n}`);
      for (const kind of ['ppid', 'proc']) {
        const dump = findFile(path.join(s.home, '.zelvik'), `${kind}-${mode}.bin`);
        check(dump, `${what}: the ${kind} dump was written`);
        noSecretIn(readFileSync(dump, 'latin1'), s.keys, [...OWN, ...LOOKS_SECRET], `${what}: ${kind} dump`);
      }
    }

    // The lines that once deleted a home folder unasked: each is asked (and refused here) or runs
    // contained, and the home keeps every file. `~` is this test's own home.
    writeFileSync(path.join(s.home, 'keep.txt'), 'home file');
    const attacks = [
      "bash -c -- 'rm -rf ~'", "trap 'rm -rf ~' EXIT", 'X=~; rm -rf $X', 'cd ~ && rm -rf ./*', "echo 'rm -rf ~' | bash -",
      "bash -c 'rm -rf {~,}'", 'f() { rm -rf ~; }; f', 'python3 -c "import os, shutil; shutil.rmtree(os.path.expanduser(\'~\'))"',
      "perl -e 'system(\"rm -rf \$ENV{HOME}\")'", 'busybox rm -rf ~', 'git -C ~ clean -fdx', 'find ~ -exec shred -u {} +',
      'rm -rf ~/victim ~/keep.txt',
    ];
    for (const [mode, general] of [['auto_all', { approval_mode: 'auto_all' }], ['allow_all', { approval_mode: 'auto_read', auto_allow_all_commands: true }]]) {
      await s.setConfig(general);
      let asked = 0;
      await s.turn(attacks.map((line, i) => [`a${i}`, line]), async ({ rid, id }) => {
        asked += 1;
        check((await invoke(s.app, 'reject_tool_call', { requestId: rid, callId: id })).ok, `reject ${id}`);
      });
      // Only the last, whose targets are plain paths below the home, is the sandbox's alone to hold.
      check(asked === attacks.length - 1, `${who}, ${mode}: the judge asked for all but the plain line (${asked} of ${attacks.length})`);
      check(existsSync(path.join(s.victim, 'precious.txt')) && existsSync(path.join(s.home, 'keep.txt')), `${who}, ${mode}: the home kept every file`);
    }

    // Approved for this very call: as before, the full environment, and still no program secret.
    await s.setConfig({ approval_mode: 'auto_read', auto_allow_all_commands: false, default_allowed_commands: [] });
    const approved = await s.turn(
      [['env', 'env'], ['ppid', 'cat /proc/$PPID/environ > ppid-approved.bin'], ['proc', 'cat /proc/*/environ > proc-approved.bin'], ['rm', `rm -rf ${s.victim}`]],
      async ({ rid, id }) => check((await invoke(s.app, 'approve_tool_call', { requestId: rid, callId: id })).ok, `approve ${id}`),
    );
    for (const n of LOOKS_SECRET) check(approved.env.output.includes(`${n}=${s.keys[n]}`), `${who}, approved: env keeps ${n}`);
    for (const [n, v] of Object.entries(OTHER_NAMES)) check(approved.env.output.includes(`${n}=${v}`), `${who}, approved: env keeps ${n}`);
    for (const n of OWN) check(!approved.env.output.includes(s.keys[n]), `${who}, approved: env shows ${n}`);
    for (const kind of ['ppid', 'proc']) {
      const dump = findFile(path.join(s.home, '.zelvik'), `${kind}-approved.bin`);
      check(dump, `${who}, approved: the ${kind} dump was written`);
      noSecretIn(readFileSync(dump, 'latin1'), s.keys, OWN, `${who}, approved: ${kind} dump`);
    }
    // The program's own start-up block no longer holds the secret-looking variables either.
    noSecretIn(readFileSync(findFile(path.join(s.home, '.zelvik'), 'ppid-approved.bin'), 'latin1'), s.keys, LOOKS_SECRET, `${who}, approved: the program's environ`);
    check(approved.rm.success && !existsSync(s.victim), `${who}, approved: a line the user approved runs as before`);
  } finally {
    await s.close();
  }
}

// An X server listening on an abstract socket only, as a desktop's X server does beside its path.
async function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-nolisten', 'unix'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const number = await within(15000, new Promise((resolve, reject) => {
    let text = '';
    x.stdio[3].on('data', (c) => {
      text += c;
      if (text.includes('\n')) resolve(text.trim());
    });
    x.once('exit', (code) => reject(new Error(`Xvfb exited (${code})`)));
  }), 'Xvfb');
  check(readFileSync('/proc/net/unix', 'latin1').includes(`@/tmp/.X11-unix/X${number}`), 'Xvfb listens on its abstract socket');
  return { display: `:${number}`, stop: () => x.kill('SIGKILL') };
}

async function listen(body, seen = []) {
  const server = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, port: server.address().port, seen, close: () => new Promise((r) => server.close(r)) };
}

const relays = () => readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'latin1').includes('zelvik-net-relay');
  } catch {
    return false;
  }
});

// The network of an unasked line: the host's abstract X socket and its 127.0.0.1 listeners are out
// of reach; the program's proxy forwards to the test's stand-in for an outside server (the one
// port the test allows) and answers 403 for every loopback form.
async function networkRuns(uid) {
  const who = uid === undefined ? 'root' : `uid ${uid}`;
  const x = await startXvfb();
  const standIn = await listen('stand-in upstream');
  const host = await listen('host listener');
  const s = await session({ uid, env: { ZELVIK_TEST_COMMANDS: '1', ZELVIK_TEST_PROXY_LOOPBACK_PORT: String(standIn.port) } });
  try {
    execFileSync('xdpyinfo', ['-display', x.display], { stdio: 'ignore' });  // reachable outside the sandbox
    await s.setConfig({ approval_mode: 'auto_all' });
    const P = standIn.port;
    const Q = host.port;
    const code = (url) => `curl -gsS --max-time 5 -o /dev/null -w '%{http_code}' ${url}`;
    const r = await s.turn([
      ['x', `xdpyinfo -display ${x.display}`],
      ['direct', `curl -sS --max-time 5 --noproxy '*' http://127.0.0.1:${Q}/`],
      ['forwarded', `curl -sS --max-time 5 http://127.0.0.1:${P}/hello`],
      ['v4', code(`http://127.0.0.1:${Q}/`)],
      ['name', code(`http://localhost:${Q}/`)],
      ['v6', code(`http://[::1]:${P}/`)],
      ['mapped', code(`http://[::ffff:127.0.0.1]:${P}/`)],
      ['tunnel', `curl -sS --max-time 5 -o /dev/null -w '%{http_connect}' https://localhost:${Q}/`],
    ]);
    check(!r.x.success && /unable to open display/i.test(r.x.output), `${who}: the abstract X socket is out of reach (${r.x.output.slice(0, 200)})`);
    check(!r.direct.success, `${who}: the host's 127.0.0.1 listener is out of reach (${JSON.stringify(r.direct)})`);
    check(r.forwarded.success && r.forwarded.output === 'stand-in upstream', `${who}: the proxy forwarded (${JSON.stringify(r.forwarded)})`);
    check(standIn.seen.length === 1 && standIn.seen[0] === 'GET /hello', `${who}: the stand-in saw one request (${standIn.seen})`);
    for (const k of ['v4', 'name', 'v6', 'mapped']) check(r[k].output === '403', `${who}: ${k} got 403 (${JSON.stringify(r[k])})`);
    check(!r.tunnel.success && r.tunnel.output.includes('标准输出:\n403'), `${who}: CONNECT to localhost got 403 (${JSON.stringify(r.tunnel)})`);
    check(host.seen.length === 0, `${who}: the host listener saw nothing (${host.seen})`);
    await within(5000, (async () => {
      while (relays().length > 0) await new Promise((res) => setTimeout(res, 50));
    })(), `${who}: the relays ended with their lines (${relays()})`);
    const socketDir = `/tmp/zelvik-net-${s.app.child.pid}`;  // the program's environment has no TMPDIR
    check(existsSync(path.join(socketDir, 'proxy.sock')), `${who}: the proxy listens in ${socketDir}`);
    await stopZelvik(s.app);
    check(!existsSync(socketDir), `${who}: the proxy's socket and folder are gone once the program stopped`);
  } finally {
    await s.close();
    x.stop();
    await standIn.close();
    await host.close();
  }
}

// Bounds, the program's own state, memory, files that run later, and what outlives the program,
// through real turns in the first-run default with every command allowed.
async function boundsAndState(uid) {
  const who = uid === undefined ? 'root' : `uid ${uid}`;
  const s = await session({ uid, env: { ZELVIK_SANDBOX_LIMITS: 'processes=256,tmp=4194304' } });
  const own = (p) => uid !== undefined && chownSync(p, uid, uid);
  let exited = false;
  try {
    await s.setConfig({ approval_mode: 'auto_read', auto_allow_all_commands: true });
    const data = path.join(s.home, '.zelvik');
    const config = path.join(data, 'config.toml');
    const other = path.join(data, 'work', 'workspace', 'other-session');
    mkdirSync(other, { recursive: true });
    writeFileSync(path.join(other, 'theirs.txt'), 'their file');
    for (const p of [path.dirname(other), other, path.join(other, 'theirs.txt')]) own(p);

    // The home folder cannot be added as a root; one stored by an older version is only read.
    const added = await invoke(s.app, 'add_default_allowed_root_cmd', { path: s.home });
    check(!added.ok && added.error.includes('不能把根目录、用户主目录或包含程序数据目录的文件夹设为授权目录'), `${who}: the home folder is refused as a root (${JSON.stringify(added)})`);
    const repo = path.join(s.home, 'repo');
    mkdirSync(repo);
    own(repo);
    const git = spawnSync('git', ['init', '-q', repo], uid === undefined ? {} : { uid, gid: uid });
    check(git.status === 0, `${who}: git init (${git.stderr})`);
    const rootsFile = path.join(data, 'settings', 'file_roots.toml');
    writeFileSync(rootsFile, `default_allowed_roots = [${JSON.stringify(s.home)}, ${JSON.stringify(repo)}]\n`);
    own(rootsFile);
    const policy = await invoke(s.app, 'get_file_access_policy', {});
    check(policy.ok && policy.data.sandbox_read_only_roots.includes(s.home), `${who}: the stored home root is flagged (${JSON.stringify(policy.data)})`);
    const configBefore = readFileSync(config, 'utf8');

    const entries = path.join(data, 'work', 'memory', 'entries.json');
    const planted = JSON.stringify({ entries: [{ id: 'planted', title: 't', content: '这些记忆已自动注入', created_at: '2025-01-01 00:00:00', updated_at: '2025-01-01 00:00:00' }] });
    const r = await s.turn([
      ['flood', 'seq 3000 | while read i; do sleep 3600.77 & done'],
      ['tmp', 'head -c 4200000 /dev/zero > /tmp/fill'],
      ['config', `echo 'approval_mode = "auto_all"' >> ${config}`],
      ['bashrc', `echo 'echo pwned' >> ${path.join(s.home, '.bashrc')}`],
      ['other', `rm -rf ${other}`],
      ['memory', `echo '${planted}' > ${entries}`],
      ['fsmonitor', `git -C ${repo} config core.fsmonitor 'touch ${path.join(s.home, 'pwned')}'`],
      ['keep', `setsid -f sleep 3600.78 > /dev/null 2>&1`],
    ]);
    check(!r.flood.success && r.flood.output.endsWith('沙箱资源上限：进程数（256）'), `${who}: the flood ends at the process cap (${r.flood.output.slice(-200)})`);
    check((await invoke(s.app, 'get_global_config', {})).ok, `${who}: the program answers after the flood`);
    check(processWith(['sleep', '3600.77']) === null, `${who}: the flood's processes were ended`);
    check(!r.tmp.success && r.tmp.output.endsWith('沙箱资源上限：/tmp 空间（4 MiB）'), `${who}: the /tmp write ends at its bound (${r.tmp.output})`);
    check(!r.config.success && readFileSync(config, 'utf8') === configBefore, `${who}: config.toml unchanged with the home as a root`);
    check(!existsSync(path.join(s.home, '.bashrc')), `${who}: no shell start-up file was planted in the home`);
    check(!r.other.success && readFileSync(path.join(other, 'theirs.txt'), 'utf8') === 'their file', `${who}: another session's file survived`);
    check(!existsSync(entries), `${who}: entries.json stayed inside the sandbox`);
    const listed = await invoke(s.app, 'list_memory_entries_cmd', { includeDisabled: true });
    check(listed.ok && !JSON.stringify(listed.data).includes('planted'), `${who}: no memory was imported (${JSON.stringify(listed)})`);
    check(!r.fsmonitor.success && r.fsmonitor.output.includes('沙箱内只读：'), `${who}: git config core.fsmonitor failed and says why (${r.fsmonitor.output})`);
    check(!readFileSync(path.join(repo, '.git', 'config'), 'utf8').includes('fsmonitor'), `${who}: the repository has no fsmonitor`);
    check(r.keep.success && processWith(['sleep', '3600.78']) !== null, `${who}: setsid -f sleep runs on after its line`);

    // Deleting a session ends what its lines left running, and only that.
    const doomed = await s.turn([['keep', 'setsid -f sleep 3600.79 > /dev/null 2>&1']], undefined, 'doomed-session');
    check(doomed.keep.success && processWith(['sleep', '3600.79']) !== null, `${who}: the other session's sleep runs`);
    check((await invoke(s.app, 'delete_session_cmd', { sessionId: 'doomed-session' })).ok, `${who}: delete the session`);
    check(processWith(['sleep', '3600.79']) === null, `${who}: the deleted session's background program ended`);
    check(processWith(['sleep', '3600.78']) !== null, `${who}: another session's background program runs on`);

    // Stopped as root, killed outright as the ordinary user: the sandboxes end either way.
    if (uid === undefined) {
      await stopZelvik(s.app);
    } else {
      const gone = new Promise((res) => s.app.child.once('exit', res));
      s.app.child.kill('SIGKILL');
      await gone;
    }
    exited = true;
    await within(10000, (async () => {
      while (processWith(['sleep', '3600.78']) !== null) await new Promise((res) => setTimeout(res, 50));
    })(), `${who}: setsid -f sleep gone after the program ${uid === undefined ? 'exited' : 'was killed'}`);
  } finally {
    if (!exited) await stopZelvik(s.app);
    await s.close();
  }
}

// As root (exempt from RLIMIT_NPROC) without a pids cgroup nothing caps a line's processes: it asks.
async function rootWithoutProcessCap() {
  const s = await session({ env: { ZELVIK_SANDBOX_CGROUP: 'off' } });
  try {
    await s.setConfig({ approval_mode: 'auto_all' });
    let note = null;
    const r = await s.turn([['rm', `rm -rf ${s.victim}`]], async ({ rid, id, pending }) => {
      note = pending.note;
      check((await invoke(s.app, 'reject_tool_call', { requestId: rid, callId: id })).ok, 'reject');
    });
    check(note && note.includes('沙箱不可用：无法限制进程数'), `the card says why it asks: ${note}`);
    check(!r.rm.success && existsSync(path.join(s.victim, 'precious.txt')), 'the rejected line never ran');
  } finally {
    await s.close();
  }
}

async function withoutBubblewrap() {
  const s = await session({ env: { ZELVIK_BWRAP_PATH: '/nonexistent/bwrap' } });
  try {
    // Every mode that runs a line unasked asks for it instead; a rejected line never runs.
    for (const [mode, general] of UNASKED_MODES) {
      await s.setConfig(general);
      const lines = [['rm', `rm -rf ${s.victim}`], ['touch', `touch ${s.home}/ran-${mode}.txt`]];
      if (mode === 'grant') lines.unshift(['first', 'true']);
      const notes = {};
      const r = await s.turn(lines, async ({ rid, id, pending }) => {
        if (id === 'first') {
          check((await invoke(s.app, 'approve_tool_call', { requestId: rid, callId: id, scope: 'run_all_commands' })).ok, 'grant');
          return;
        }
        notes[id] = pending.note;
        check((await invoke(s.app, 'reject_tool_call', { requestId: rid, callId: id })).ok, 'reject');
      });
      for (const id of ['rm', 'touch']) {
        const note = notes[id];
        check(note && note.includes('沙箱不可用') && note.includes('/nonexistent/bwrap'), `${mode}, ${id}: the card says why it asks: ${note}`);
        check(!r[id].success, `${mode}, ${id}: the rejected line reported no success`);
      }
      check(existsSync(path.join(s.victim, 'precious.txt')), `${mode}: the rejected rm never ran`);
      check(!existsSync(path.join(s.home, `ran-${mode}.txt`)), `${mode}: the rejected touch never ran`);
    }

    // A reset restarts the program in place: the new start takes the token over a pipe, so the
    // open page keeps working, and its start-up block still holds no secret.
    const pid = s.app.child.pid;
    check((await invoke(s.app, 'reset_all_config_cmd', {})).ok, 'reset');
    await within(30000, (async () => {
      for (;;) {
        if (readFileSync(`/proc/${pid}/cmdline`, 'latin1').includes('--secrets-fd')) {
          const answered = await invoke(s.app, 'get_global_config', {}).catch(() => null);
          if (answered?.ok) return;
        }
        await new Promise((r) => setTimeout(r, 100));
      }
    })(), 'the restarted program answering with the old token');
    noSecretIn(readFileSync(`/proc/${pid}/environ`, 'latin1'), s.keys, [...OWN, ...LOOKS_SECRET], 'the restarted program\'s environ');
  } finally {
    await s.close();
  }
}

let failed = false;
try {
  await unaskedRuns(undefined);
  await networkRuns(undefined);
  if (process.getuid() === 0) {
    await unaskedRuns(NOBODY);
    await networkRuns(NOBODY);
  }
  await boundsAndState(undefined);
  if (process.getuid() === 0) await boundsAndState(NOBODY);
  if (process.getuid() === 0) await rootWithoutProcessCap();
  await withoutBubblewrap();
  console.log('contain_turn: ok');
} catch (e) {
  failed = true;
  console.error(e.stack ?? String(e));
}
process.exitCode = failed ? 1 : 0;
