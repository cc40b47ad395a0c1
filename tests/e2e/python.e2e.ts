// Python for the agent's tools, end to end: the core's execute_code sends the run to the page, the
// page's runner runs it in its sandboxed frame on the bundled runtime and answers the waiting call.
// Packages from an index are in python-packages.e2e.ts.
import type { Page } from '@playwright/test';
import { expect, openApp, test, type Server } from './server';
import { invokeOn } from './fakes';

let server: Server;

test.use({ serverOptions: {}, firstRunDone: false });
test.beforeAll(async ({ server: s }) => {
  server = s;
  // No package index: these runs never reach past the loopback (python-packages.e2e.ts has one).
  expect((await invokeOn(server, 'update_global_config', { req: { python_package_index_url: '' } })).ok).toBe(true);
});

interface ToolResult {
  output: string;
  error: string | null;
  success: boolean;
}
interface Run {
  tool: ToolResult;
  result: { stdout: string; stderr: string; exit_code: number; images: unknown[]; runtime: string } | null;
}

// The page's own limit for one run.
const PAGE_LIMIT_MS = 120_000;

// One execute_code call as a turn makes it, with the core's own limit well above the page's.
async function runPython(page: Page, code: string): Promise<Run> {
  const reply = await page.evaluate(
    ([args]) => window.__zelvik!.invoke('zelvik_test_execute_code', { arguments: args, timeoutSecs: 240 }),
    [JSON.stringify({ language: 'python', code })],
  );
  const envelope = reply as { ok: boolean; data: ToolResult };
  expect(envelope.ok).toBe(true);
  const tool = envelope.data;
  return { tool, result: tool.output ? JSON.parse(tool.output) : null };
}

test.describe('python in the page', () => {
  test.setTimeout(240_000);

  test('output, errors, kept names and the output cut', async ({ page }) => {
    await openApp(page, server);
    const first = await runPython(page, "import sys\nprint('hello')\nprint('careful', file=sys.stderr)\nkept = 41");
    expect(first.tool.success).toBe(true);
    expect(first.tool.error).toBeNull();
    expect(first.result).toMatchObject({
      stdout: 'hello\n',
      stderr: 'careful\n',
      exit_code: 0,
      images: [],
      runtime: 'Pyodide v0.27.5 (WebAssembly)',
    });

    // Names of one run stay for the next while the worker lives; top-level await works.
    const second = await runPython(page, 'import asyncio\nawait asyncio.sleep(0)\nprint(kept + 1)');
    expect(second.result?.stdout).toBe('42\n');

    const failed = await runPython(page, "print('before')\nraise ValueError('boom')");
    expect(failed.tool.success).toBe(false);
    expect(failed.result?.stdout).toBe('before\n');
    expect(failed.result?.exit_code).toBe(1);
    expect(failed.tool.error).toContain('ValueError: boom');
    expect(failed.tool.error).toBe(failed.result?.stderr);

    const long = await runPython(page, "print('x' * 40000)");
    expect(long.result?.stdout).toBe(`${'x'.repeat(30000)}\n\n[输出已截断，原始长度 40001 字符]`);

    // The bundle has the standard library only; with no package index a third-party import says why.
    const missing = await runPython(page, 'import json, re, math\nimport numpy');
    expect(missing.tool.success).toBe(false);
    expect(missing.tool.error).toMatch(/ModuleNotFoundError: No module named 'numpy'\nPython 包 numpy 无法下载：设置中的 Python 包地址为空，下载已关闭。$/);
  });

  test('the sandbox reaches neither the network nor the commands', async ({ page, pageErrors }) => {
    await openApp(page, server);
    const probe = await runPython(
      page,
      [
        'import js',
        `base = "${server.base}"`,
        'seen = []',
        'try:',
        '    await js.fetch(base + "/invoke")',
        '    seen.append("fetch reached")',
        'except Exception as e:',
        '    seen.append("fetch refused")',
        'try:',
        '    x = js.XMLHttpRequest.new()',
        '    x.open("POST", base + "/invoke", False)',
        '    x.send("{}")',
        '    seen.append("xhr " + str(x.status))',
        'except Exception as e:',
        '    seen.append("xhr refused")',
        'seen.append("bridge" if hasattr(js, "webkit") or hasattr(js, "__zelvik") else "no bridge")',
        'print(" ".join(seen))',
      ].join('\n'),
    );
    expect(probe.result?.stdout).toBe('fetch refused xhr refused no bridge\n');
    // The refusals come from the sandbox's content security policy, which says so in the console.
    pageErrors.ignore((e) => e.includes("connect-src 'none'") || e.includes("document's Content Security Policy"));

    // The frame itself: an opaque origin, no handle of the page, no way to the loopback server.
    const frame = page.frames().find((f) => f.url().endsWith('/python/frame.html'));
    expect(frame).toBeDefined();
    const inside = await frame!.evaluate(async () => {
      let parentHandle = 'blocked';
      try {
        parentHandle = typeof (window.parent as unknown as { __zelvik?: unknown }).__zelvik;
      } catch {
        parentHandle = 'blocked';
      }
      let post = 'refused';
      try {
        const r = await fetch('/invoke', { method: 'POST', body: '{}' });
        post = `status ${r.status}`;
      } catch {
        post = 'refused';
      }
      return { origin: self.origin, handle: typeof window.__zelvik, parentHandle, post };
    });
    expect(inside).toEqual({ origin: 'null', handle: 'undefined', parentHandle: 'blocked', post: 'refused' });
  });

  test("the page's own limit answers a run that never ends, and a fresh worker takes over", async ({ page }) => {
    // The page's clock is the test's: its 120 s limit passes when the test moves the clock on. The
    // worker (which loads the runtime, with a limit of its own) keeps the real clock.
    await page.clock.install();
    await openApp(page, server);
    expect((await runPython(page, 'left = 1')).tool.success).toBe(true);
    let answered: Run | null = null;
    const running = runPython(page, 'while True:\n    pass').then((r) => (answered = r));
    // The limit counts from the run's event, which the test cannot see arrive: the clock moves on
    // past the limit until the run is answered.
    await expect
      .poll(async () => {
        if (answered === null) await page.clock.fastForward(PAGE_LIMIT_MS);
        return answered !== null;
      })
      .toBe(true);
    const endless = await running;
    expect(endless.tool.success).toBe(false);
    expect(endless.tool.error).toBe('Python 执行超时');
    expect(endless.result).toMatchObject({ stdout: '', exit_code: 124, runtime: 'Pyodide v0.27.5 (WebAssembly)' });
    const after = await runPython(page, "print('left' in globals())");
    expect(after.result?.stdout).toBe('False\n');
  });
});
