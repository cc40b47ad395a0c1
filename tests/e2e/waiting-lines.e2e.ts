// The lines of a running answer claim only what the page knows. While every call is answered 500
// and the core waits to retry (its log says so; it sends the page no event for it), the line says
// the turn is still waiting for the model service and for how long — not that the service has not
// answered. A stream that stalls after its first text says, after 30 s, how long it has been since
// the last, beside a stop that stops it in the core. The page's clock is moved on; the core's is not.
import type { Page } from '@playwright/test';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { invokeOn, scriptFakeProvider, type FakeProvider } from './fakes';
import { openNewTask, send } from './chatSteps';
import { expect, shotBothThemes, test, type Server } from './server';

let server: Server;
let provider: FakeProvider;
const SCRIPT = 'waits';

test.use({ providerOptions: { general: SCRIPT } });
test.beforeAll(({ server: s, provider: p }) => {
  server = s;
  provider = p;
});

const asked = async () => ((await (await fetch(`http://127.0.0.1:${provider.port}/_script/${SCRIPT}`)).json()) as unknown[]).length;
const answer = (page: Page) => page.locator('.msg-assistant').last();
const line = (page: Page) => answer(page).locator('.msg-stage');
const lineText = (page: Page) => line(page).locator('[aria-live]');

// How often the core has logged that a call failed and will be tried again.
const retriesLogged = () => coreLog().split('LLM 调用可重试，等待后重试').length - 1;

// What the core wrote to its log files so far.
function coreLog(): string {
  const dir = join(server.home, '.zelvik/work/logs');
  if (!existsSync(dir)) return '';
  return readdirSync(dir, { recursive: true, encoding: 'utf8' })
    .map((f) => join(dir, f))
    .filter((f) => statSync(f).isFile())
    .map((f) => readFileSync(f, 'utf8'))
    .join('\n');
}

test.describe('waiting lines', () => {
  test.beforeEach(async ({ page }) => {
    await page.clock.install();
  });

  for (const [what, refusal] of [
    ['500s', { status: 500, body: '{"error":{"message":"upstream broke"}}' }],
    ['429s asking for 20 s', { status: 429, headers: { 'Retry-After': '20' }, body: '{"error":{"message":"slow down"}}' }],
  ] as const) {
    test(`while the core waits to retry after ${what}, the line says the turn is still waiting, and for how long`, async ({ page }) => {
      expect(await scriptFakeProvider(provider, SCRIPT, [refusal], true)).toBe(204);
      const id = await openNewTask(page, server);
      const before = await asked();
      const retriesBefore = retriesLogged();
      await page.clock.pauseAt(Date.now() + 60_000);
      await send(page, '你好');
      // The service answered with an error, and the core waits to retry it.
      await expect.poll(asked).toBeGreaterThan(before);
      await expect(lineText(page)).toHaveText('正在思考…');
      await page.clock.runFor(9_999);
      await expect(lineText(page)).toHaveText('正在思考…');
      await page.clock.runFor(1);
      await expect(lineText(page)).toHaveText('仍在等待模型服务（已等待 10 秒）…');
      await page.clock.runFor(23_000);
      await expect(lineText(page)).toHaveText('仍在等待模型服务（已等待 33 秒）…');
      await expect.poll(retriesLogged, { timeout: 60_000 }).toBeGreaterThan(retriesBefore);
      await page.clock.resume();
      await shotBothThemes(page, `waiting-still-waiting-${refusal.status}`);
      // Stopped: the core lets the turn go.
      await page.locator('[data-action="stop"]').click();
      await expect(answer(page)).toHaveAttribute('data-stage', 'cancelled');
      await expect.poll(async () => (await invokeOn<{ running_turn?: unknown }>(server, 'get_session_detail', { sessionId: id, messageLimit: 1 })).data?.running_turn ?? null).toBeNull();
    });
  }

  test('a stream that stalls after its first text says so after 30 s, beside a stop; more text takes the line away', async ({ page }) => {
    expect(
      await scriptFakeProvider(provider, SCRIPT, [
        { gate: 'on', text: '第一段', rest: '，然后第二段' },
        { gate: 'never', text: '开了个头' },
      ]),
    ).toBe(204);
    const id = await openNewTask(page, server);
    const stallsAfterFirstText = async (text: string, question: string) => {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
      await send(page, question);
      // The text painted (the page paints every 48 ms), then the time since it.
      await expect(async () => {
        await page.clock.runFor(100);
        await expect(answer(page)).toContainText(text, { timeout: 100 });
      }).toPass();
      await expect(answer(page)).toHaveAttribute('data-stage', 'streaming');
      await page.clock.runFor(29_000);
      await expect(line(page)).toHaveCount(0);
      await page.clock.runFor(1_000);
      await expect(lineText(page)).toHaveText('已有 30 秒没有收到新内容，仍在等待模型服务…');
      await page.clock.runFor(5_000);
      await expect(lineText(page)).toHaveText('已有 35 秒没有收到新内容，仍在等待模型服务…');
      await expect(line(page).locator('[data-action="stop-stalled"]')).toBeVisible();
      await page.clock.resume();
    };
    await stallsAfterFirstText('第一段', '讲一讲');
    await shotBothThemes(page, 'waiting-stalled');
    // The rest comes: the line goes, the answer ends whole.
    await fetch(`http://127.0.0.1:${provider.port}/_open/on`, { method: 'POST' });
    await expect(answer(page)).toHaveAttribute('data-stage', 'done');
    await expect(answer(page)).toContainText('第一段，然后第二段');
    await expect(line(page)).toHaveCount(0);

    // Stalled again, stopped from beside the line: the core stops the turn and keeps its text.
    await stallsAfterFirstText('开了个头', '再讲一段');
    await line(page).locator('[data-action="stop-stalled"]').click();
    await expect(answer(page)).toHaveAttribute('data-stage', 'cancelled');
    await expect
      .poll(async () => {
        const d = await invokeOn<{ running_turn?: unknown; messages: { role: string; content: unknown }[] }>(server, 'get_session_detail', { sessionId: id });
        return d.data?.running_turn ? 'running' : JSON.stringify(d.data?.messages.at(-1)?.content ?? '');
      })
      .toContain('开了个头');
  });
});
