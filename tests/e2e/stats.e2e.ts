// The usage-statistics and debug-trace sections over a statistics database filled by a fixture:
// the first start creates usage.sqlite3, the fixture rows are written with the sqlite3 tool while
// the server is down, and the second start shows them. Times are shown and listed in the local zone:
// the program's and the page's are pinned to one whose offset is not UTC's.
import type { Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, openApp, shots, startServer, test, type Server } from './server';

let server: Server;
const ZONE = 'Asia/Shanghai';

// Usage rows relative to now, in the stored form (UTC, six fraction digits, +00:00).
function at(modifier: string): string {
  return `strftime('%Y-%m-%dT%H:%M:%S.000000+00:00', 'now', '${modifier}')`;
}

const FIXTURE = `
INSERT INTO usage_events (event_id, created_at, source, status, provider_name, protocol, model_id, currency,
  prompt_tokens, completion_tokens, total_tokens, total_cost, character_id) VALUES
  ('e1', ${at('-1 day')}, 'chat_assistant_stream', 'success', 'acme', 'openai', 'model-a', 'USD', 600, 400, 1000, 1.5, 'zelvik'),
  ('e2', ${at('-2 days')}, 'chat_assistant_stream', 'success', 'acme', 'openai', 'model-b', 'CNY', 300, 200, 500, 2.25, 'zelvik'),
  ('e3', ${at('-40 days')}, 'chat_assistant_stream', 'success', 'acme', 'openai', 'model-a', 'USD', 9000, 999, 9999, 99, 'zelvik');
INSERT INTO pricing_rules (provider_name, protocol, model_id, prompt_price_per_million, completion_price_per_million,
  currency, note, created_at, updated_at) VALUES
  ('', '', 'model-a', 1.0, 2.0, 'USD', 'fixture', ${at('-1 day')}, ${at('-1 day')});
`;

// The first start makes the database the fixture rows go in.
async function seedStats(home: string) {
  const first = await startServer({ home, tz: ZONE });
  await first.stop();
  execFileSync('sqlite3', [join(home, '.zelvik/work/stat/usage.sqlite3'), FIXTURE]);
  const traceDir = join(home, '.zelvik/work/traces/sess-e2e');
  mkdirSync(traceDir, { recursive: true, mode: 0o700 });
  writeFileSync(
    join(traceDir, 'req-e2e.jsonl'),
    '{"ts":"2025-06-01T08:30:00.125Z","kind":"setup","data":{"api_key":"sk-a****","model_id":"model-a"}}\n' +
      '{"ts":"2025-06-01T08:30:01.000Z","kind":"finish","data":{"status":"success","tool_rounds":0}}\n',
    { mode: 0o600 },
  );
}

test.use({ serverOptions: { seed: seedStats, tz: ZONE }, firstRunDone: false });
test.beforeAll(({ server: s }) => {
  server = s;
});

async function shot(page: Page, name: string) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.screenshot({ path: join(shots, `stats-${name}.png`), fullPage: true });
}

test.describe('statistics sections', () => {
  test.describe.configure({ mode: 'serial' });

  test('the usage section reads the fixture totals, costs per currency, models and the chart', async ({ page }) => {
    await openApp(page, server, '/settings?tab=token-stats');
    const screen = page.locator('[data-screen="token_stats"]');
    await expect(screen.locator('[data-stat="events"] .stat-tile-value')).toHaveText('2');
    await expect(screen.locator('[data-stat="prompt"] .stat-tile-value')).toHaveText('900');
    await expect(screen.locator('[data-stat="completion"] .stat-tile-value')).toHaveText('600');
    await expect(screen.locator('[data-stat="total"] .stat-tile-value')).toHaveText('1,500');
    await expect(screen.locator('[data-currency-costs] li')).toHaveText(['2.25CNY', '1.50USD']);
    const models = screen.locator('[data-model-rows] tbody tr');
    await expect(models).toHaveCount(2);
    await expect(models.first().locator('td').first()).toHaveText('model-a');
    await expect(screen.locator('[data-usage-chart] canvas')).toBeVisible();
    await expect(screen.locator('[data-pricing-rules] tbody tr')).toHaveCount(1);
    await shot(page, 'token-stats-overview');

    // The 180-day window takes in the row from 40 days ago.
    await screen.locator('select[name="days"]').selectOption('180');
    await expect(screen.locator('[data-stat="total"] .stat-tile-value')).toHaveText('11,499');
    await screen.locator('select[name="days"]').selectOption('30');
    await expect(screen.locator('[data-stat="total"] .stat-tile-value')).toHaveText('1,500');

    // A new rule: refused first for a bad price, then stored and listed.
    await screen.locator('input[name="model_id"]').fill('Model-C');
    await screen.locator('input[name="prompt_price"]').fill('-1');
    await screen.locator('input[name="completion_price"]').fill('4');
    await screen.getByRole('button', { name: '保存价格规则' }).click();
    await expect(screen.getByRole('alert')).toHaveText('输入价格必须是大于等于 0 的数字');
    await screen.locator('input[name="prompt_price"]').fill('3');
    await screen.getByRole('button', { name: '保存价格规则' }).click();
    await expect(screen.getByText('价格规则已保存')).toBeVisible();
    const rules = screen.locator('[data-pricing-rules] tbody tr');
    await expect(rules).toHaveCount(2);
    await expect(rules.nth(1).locator('td')).toHaveText(['model-c', '不限', '不限', '3', '4', 'CNY', '', '编辑']);
    await shot(page, 'token-stats');
  });

  test('the debug-trace section lists the fixture trace and shows its events', async ({ page }) => {
    await openApp(page, server, '/settings?tab=debug-trace');
    const screen = page.locator('[data-screen="debug_trace"]');
    await expect(screen.locator('[data-trace-stats]')).toContainText('1 个会话 · 1 条追踪');
    await screen.locator('[data-trace-sessions] tbody tr').first().click();
    const files = screen.locator('[data-trace-files] tbody tr');
    await expect(files).toHaveCount(1);
    await expect(files.first().locator('td').nth(0)).toHaveText('req-e2e');
    await expect(files.first().locator('td').nth(1)).toHaveText('2');
    // Times in the page's format, not as the core writes them (RFC 3339 with nanoseconds).
    const pageTime = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2}$/;
    await expect(files.first().locator('td').nth(3)).toHaveText(pageTime);
    await expect(screen.locator('[data-trace-sessions] tbody tr').first().locator('td').nth(2)).toHaveText(pageTime);
    const listed = await page.evaluate(() => window.__zelvik!.invokeEnvelope('list_debug_traces_cmd', { sessionId: 'sess-e2e' }));
    expect((listed.data as { modified_at: string }[])[0]!.modified_at).toMatch(/T\d{2}:\d{2}:\d{2}\.\d{9}\+08:00$/);

    // A turn writes another trace while the chat is shown; back in the section it is listed
    // without 刷新.
    await page.evaluate(() => {
      history.pushState(null, '', '/');
      dispatchEvent(new Event('zelvik:navigate'));
    });
    await expect(page.locator('[data-view="chat"]')).toBeVisible();
    writeFileSync(
      join(server.home, '.zelvik/work/traces/sess-e2e/req-two.jsonl'),
      '{"ts":"2025-06-01T09:00:00.000Z","kind":"setup","data":{"model_id":"model-a"}}\n',
      { mode: 0o600 },
    );
    await page.evaluate(() => history.back());
    await expect(screen).toBeVisible();
    await expect(files).toHaveCount(2);
    await expect(screen.locator('[data-trace-stats]')).toContainText('1 个会话 · 2 条追踪');
    await files.filter({ hasText: 'req-e2e' }).click();
    await expect(screen.locator('[data-trace-events] .trace-event-kind')).toHaveText(['setup', 'finish']);
    // An event's time (08:30:00.125 UTC) to the millisecond, in the page's zone.
    await expect(screen.locator('[data-trace-events] time').first()).toHaveText('2025/06/01 16:30:00.125');
    await shot(page, 'debug-trace');

    page.once('dialog', (d) => void d.accept());
    await screen.getByRole('button', { name: '清除全部' }).click();
    await expect(screen.getByText('调试追踪数据已清理')).toBeVisible();
    await expect(screen.getByText('还没有调试追踪记录')).toBeVisible();
  });
});
