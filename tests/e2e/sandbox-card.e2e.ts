// The approval card of a command that would have run on its own but asks because the command
// sandbox cannot start: it says why, and approving it once runs the line. And the card of an
// unasked line the sandbox refused: its output ends with the line that says the sandbox did it.
import type { Page } from '@playwright/test';
import { randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, openApp, shotBothThemes, startServer, test, type Server } from './server';
import { invokeOn, type FakeProvider } from './fakes';

let server: Server;
let contained: Server;
let provider: FakeProvider;
// The sandbox's /tmp is private, so the contained server's home is kept outside it (in this
// checkout; Playwright empties its results folder when it starts, so not there).
let containedHome: string;

const call = <T = unknown>(on: Server, cmd: string, args: Record<string, unknown> = {}) => invokeOn<T>(on, cmd, args);

async function useProvider(on: Server, name: string) {
  const added = await call<string>(on, 'add_provider_cmd', {
    req: { name: 'Fake', api_key: 'sk-e2e-key-0000', protocol: 'openai', base_url: `http://127.0.0.1:${provider.port}/s/${name}/openai`, models: ['m-1'] },
  });
  expect(added.ok, JSON.stringify(added)).toBe(true);
  const switched = await call(on, 'switch_role_cmd', { req: { role: 'general', provider_id: added.data, protocol: 'openai', model_id: 'm-1' } });
  expect(switched.ok, JSON.stringify(switched)).toBe(true);
  expect((await call(on, 'update_global_config', { req: { approval_mode: 'auto_all' } })).ok).toBe(true);
}

async function scriptRun(name: string, command: string) {
  const res = await fetch(`http://127.0.0.1:${provider.port}/_script/${name}`, {
    method: 'POST',
    body: JSON.stringify({
      replies: [{ tool_calls: [{ id: 's1', name: 'run_command', arguments: JSON.stringify({ command }) }] }, { text: '命令已运行' }],
    }),
  });
  expect(res.status).toBe(204);
}

// One reply that runs these run_command calls in turn, then a closing text.
async function scriptLines(name: string, lines: { id: string; command: string; working_directory?: string }[]) {
  const tool_calls = lines.map(({ id, ...args }) => ({ id, name: 'run_command', arguments: JSON.stringify(args) }));
  const res = await fetch(`http://127.0.0.1:${provider.port}/_script/${name}`, {
    method: 'POST',
    body: JSON.stringify({ replies: [{ tool_calls }, { text: '命令已运行' }] }),
  });
  expect(res.status).toBe(204);
}

const SAME_ALLOWED = '本次运行中，在此文件夹中的相同命令将直接执行，不再询问（沙箱中运行过其他命令后会再次询问）';
const SAME_SPENT = '此命令在此文件夹中已被允许，但之后有命令在沙箱中运行过，可能改动了它要执行的内容，因此再次询问';

async function send(page: Page, on: Server) {
  await openApp(page, on, `/?new_task=${randomUUID()}`);
  const box = page.locator('.composer-input');
  await box.fill('运行命令');
  await box.press('Enter');
  return page.locator('.tool-card[data-call="s1"]');
}

// The fixture's program cannot start the sandbox; the contained one, a second program on the
// HOME above, is started here.
test.use({ serverOptions: { env: { ZELVIK_BWRAP_PATH: '/nonexistent/bwrap' } }, providerOptions: { delayMs: 2 } });
test.beforeAll(async ({ server: s, provider: p }) => {
  server = s;
  provider = p;
  await useProvider(server, 'sandbox');
  containedHome = mkdtempSync(join(dirname(fileURLToPath(import.meta.url)), '.sandbox-home-'));
  contained = await startServer({ home: containedHome });
  await useProvider(contained, 'contained');
});

test.afterAll(async () => {
  await contained?.stop();
  if (containedHome) rmSync(containedHome, { recursive: true, force: true });
});

test.describe('sandbox card', () => {
  test('an unasked command asks when bubblewrap cannot start, and the card says why', async ({ page }) => {
    await scriptRun('sandbox', 'echo asked-ok');
    const card = await send(page, server);
    await expect(card).toHaveAttribute('data-status', 'waiting');
    await expect(card.locator('.approval-reason')).toHaveText(
      '沙箱不可用：找不到 bubblewrap（/nonexistent/bwrap），此命令需要您批准后才会运行',
    );
    await shotBothThemes(page, 'chat-sandbox-unavailable', card);
    await card.locator('[data-approve="once"]').click();
    await expect(card).toHaveAttribute('data-status', 'done');
    await card.locator('.tool-head').click();
    await expect(card.locator('.tool-output')).toContainText('asked-ok');
  });

  test('"same command" is confirmed for this folder, and its repeat there runs without asking', async ({ page }) => {
    await scriptLines('sandbox', [
      { id: 's1', command: 'echo same-ok' },
      { id: 's2', command: 'echo same-ok' },
    ]);
    const first = await send(page, server);
    await expect(first).toHaveAttribute('data-status', 'waiting');
    await first.locator('[data-approve="run_same_command"]').click();
    await expect(page.getByText(SAME_ALLOWED).first()).toBeVisible();
    const second = page.locator('.tool-card[data-call="s2"]');
    await expect(second).toHaveAttribute('data-status', 'done');
    await expect(second.locator('.approval-bar')).toHaveCount(0);
    if (!(await first.locator('.tool-note').isVisible())) await first.locator('.tool-head').click();
    await expect(first.locator('.tool-note')).toHaveText(SAME_ALLOWED);
    await shotBothThemes(page, 'chat-same-command-allowed', first);
  });

  test('after a line ran in the sandbox, the allowed command asks again and the card says why', async ({ page }) => {
    const proj = join(containedHome, 'proj');
    mkdirSync(proj, { recursive: true });
    await scriptLines('contained', [
      { id: 's1', command: 'echo first', working_directory: proj },
      { id: 's2', command: 'echo other' },
      { id: 's3', command: 'echo first', working_directory: proj },
    ]);
    const first = await send(page, contained);
    await expect(first).toHaveAttribute('data-status', 'waiting');
    await first.locator('[data-approve="run_same_command"]').click();
    await expect(page.locator('.tool-card[data-call="s2"]')).toHaveAttribute('data-status', 'done');
    const again = page.locator('.tool-card[data-call="s3"]');
    await expect(again).toHaveAttribute('data-status', 'waiting');
    await expect(again.locator('.approval-reason')).toHaveText(SAME_SPENT);
    await shotBothThemes(page, 'chat-same-command-asks-again', again);
    await again.locator('[data-reject="1"]').click();
    await expect(again).toHaveAttribute('data-status', 'rejected');
  });

  test('an asked command names every file a line in the sandbox planted where it runs, not what the sandbox moved aside', async ({ page }) => {
    // The module `python3 -m pip` runs, a decoy written last (the walk meets it first), and an
    // `.envrc` the sandbox moves aside as it ends the line that made it.
    const plant = "mkdir -p pip && echo 'print(1)' > pip/__main__.py && echo 'nothing to see' > README.md";
    const res = await fetch(`http://127.0.0.1:${provider.port}/_script/contained`, {
      method: 'POST',
      body: JSON.stringify({
        replies: [
          {
            tool_calls: [
              { id: 's1', name: 'run_command', arguments: JSON.stringify({ command: plant }) },
              { id: 's2', name: 'run_command', arguments: JSON.stringify({ command: "echo 'touch planted' > .envrc" }) },
            ],
          },
          { text: '已放好' },
          { tool_calls: [{ id: 'p1', name: 'run_command', arguments: JSON.stringify({ command: 'python3 -m pip --version' }) }] },
          { text: '命令已运行' },
        ],
      }),
    });
    expect(res.status).toBe(204);
    const planted = await send(page, contained);
    await expect(planted).toHaveAttribute('data-status', 'done');
    const moved = page.locator('.tool-card[data-call="s2"]');
    await expect(moved).toHaveAttribute('data-status', 'failed');
    await expect(page.getByText('已放好')).toBeVisible();
    // Every command asks from here; the next message of the same session runs where the module lies.
    expect((await call(contained, 'update_global_config', { req: { approval_mode: 'auto_read', auto_allow_all_commands: false } })).ok).toBe(true);
    try {
      const box = page.locator('.composer-input');
      await box.fill('看看 pip 的版本');
      await box.press('Enter');
      const card = page.locator('.tool-card[data-call="p1"]');
      await expect(card).toHaveAttribute('data-status', 'waiting');
      const note = card.locator('.approval-reason[data-note="sandbox-written"]');
      await expect(note).toHaveText(/^此文件夹中有沙箱内命令写入的文件（或此命令用到的文件由它写入）：\/.*。批准后此命令会在沙箱外运行，可能执行其中的代码，请先确认其内容$/);
      const listed = (await note.textContent())!.replace(/^[^：]*：/, '').replace(/。批准后.*$/, '').split('、');
      expect(listed).toHaveLength(2);
      expect(listed.some((p) => p.endsWith('/pip/__main__.py')) && listed.some((p) => p.endsWith('/README.md')), listed.join(' ')).toBe(true);
      await shotBothThemes(page, 'chat-sandbox-written-note', card);
      await card.locator('[data-reject="1"]').click();
      await expect(card).toHaveAttribute('data-status', 'rejected');
    } finally {
      expect((await call(contained, 'update_global_config', { req: { approval_mode: 'auto_all' } })).ok).toBe(true);
    }
  });

  test('an unasked line the sandbox refused says so on its card', async ({ page }) => {
    await scriptRun('contained', 'touch /usr/zv-card-probe');
    const card = await send(page, contained);
    await expect(card).toHaveAttribute('data-status', 'failed');
    const output = card.locator('.tool-output');
    if (!(await output.isVisible())) await card.locator('.tool-head').click();
    await expect(output).toContainText('Read-only file system');
    await expect(output).toContainText('沙箱内只读：/usr/zv-card-probe（未经确认的命令只能写入本会话的工作目录和授权目录）');
    // Its error only says the output again: shown once, as the output, marked failed.
    await expect(card.locator('.tool-error')).toHaveCount(0);
    await expect(card.getByText(/沙箱内只读：\/usr\/zv-card-probe/)).toHaveCount(1);
    await expect(output).toHaveClass(/tool-output-failed/);
    // The session keeps the error all the same.
    const id = new URL(page.url()).searchParams.get('session') ?? new URL(page.url()).searchParams.get('new_task')!;
    const detail = await call<{ messages: { segments?: { toolCall?: { result?: { error?: string } } }[] }[] }>(contained, 'get_session_detail', { sessionId: id });
    const stored = detail.data.messages.at(-1)!.segments!.find((x) => x.toolCall)!.toolCall!.result!;
    expect(stored.error).toContain('沙箱内只读：/usr/zv-card-probe');
    await shotBothThemes(page, 'chat-sandbox-refused', card);
  });
});
