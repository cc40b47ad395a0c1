// The settings screens against the real `zelvik --serve`: a provider is added and bound to the
// general tier, settings are changed, and everything is still there when the page is opened again.
import type { Page } from '@playwright/test';
import { createServer, type IncomingMessage } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { expect, openApp, shotBothThemes, shots, test, type Server } from './server';

let server: Server;
const open = (page: Page, path: string) => openApp(page, server, path);

test.use({ serverOptions: {}, firstRunDone: false });
test.beforeAll(({ server: s }) => {
  server = s;
});

async function shot(page: Page, name: string) {
  // Two frames so that the screen has painted what the test just saw.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.screenshot({ path: join(shots, `settings-${name}.png`), fullPage: true });
}

test.describe('settings screens', () => {
  test.describe.configure({ mode: 'serial' });

  test('a provider is added, bound to general, settings change, and all survive reopening', async ({ page }) => {
    const secret = 'sk-e2e-never-shown-4242';

    await open(page, '/settings?tab=providers');
    await page.getByRole('button', { name: '+ 添加服务商' }).click();
    const form = page.getByRole('form', { name: '添加模型服务商' });
    // An empty form marks every required field at once.
    await form.getByRole('button', { name: '添加', exact: true }).click();
    for (const name of ['name', 'api_key', 'base_url', 'models']) {
      await expect(form.locator('.field-invalid', { has: page.locator(`input[name="${name}"]`) })).toHaveCount(1);
    }
    await expect(form.getByRole('alert').filter({ hasText: '请填写所有必填字段' })).toHaveCount(1);
    await shotBothThemes(page, 'settings-provider-form-required');
    // A refused base URL is shown at its field and nothing is stored.
    await form.locator('input[name="name"]').fill('E2E Provider');
    await form.locator('input[name="api_key"]').fill(secret);
    // The key can be shown while typing; it is hidden again by default.
    const key = form.locator('input[name="api_key"]');
    await expect(key).toHaveAttribute('type', 'password');
    await form.getByRole('button', { name: '显示' }).click();
    await expect(key).toHaveAttribute('type', 'text');
    await expect(key).toHaveValue(secret);
    await shotBothThemes(page, 'settings-provider-key-shown', key);
    await form.getByRole('button', { name: '隐藏' }).click();
    await expect(key).toHaveAttribute('type', 'password');
    await form.locator('input[name="base_url"]').fill('ftp://127.0.0.1/v1');
    await form.locator('input[name="models"]').fill('model-a, ,model-b');
    await form.getByRole('button', { name: '添加', exact: true }).click();
    await expect(form.getByRole('alert')).toHaveText('Base URL 必须以 http:// 或 https:// 开头');

    await form.locator('input[name="base_url"]').fill('http://127.0.0.1:9/v1/');
    await form.getByRole('button', { name: '添加', exact: true }).click();
    const card = page.locator('[data-provider-id="e2e_provider"]');
    await expect(card).toBeVisible();
    // The id is only the name in lower case: the card does not repeat it.
    await expect(card.locator('h2')).toHaveText('E2E Provider');
    await expect(card.locator('[data-model-id]')).toHaveCount(2);
    await expect(card.getByText('http://127.0.0.1:9/v1', { exact: true })).toBeVisible();
    expect(await page.content()).not.toContain(secret);
    await shot(page, 'providers');

    await open(page, '/settings?tab=models&focus=general');
    const general = page.locator('[data-tier="general"]');
    await general.locator('select[name="provider"]').selectOption('e2e_provider');
    await expect(general.locator('input[name="model"]')).toHaveValue('model-a');
    await general.locator('input[name="model"]').fill('model-b');
    await general.getByRole('button', { name: '保存绑定' }).click();
    await expect(general.locator('.tag')).toHaveText('e2e_provider / model-b');
    await shot(page, 'roles');
    // Nothing listens on port 9: the failed test says so, and its box goes once the binding changes.
    await general.getByRole('button', { name: '测试连接' }).click();
    const result = general.locator('.result-box');
    await expect(result).toHaveAttribute('data-failure', 'unreachable', { timeout: 20_000 });
    await expect(result).toContainText('无法连接到服务');
    await expect(result.locator('.result-detail')).toContainText('127.0.0.1 port 9');
    await shotBothThemes(page, 'settings-roles-test-failed', result);
    await general.locator('input[name="model"]').fill('model-a');
    await expect(result).toHaveCount(0);

    await open(page, '/settings?tab=config');
    await expect(page.locator('[data-section="config"]')).toHaveAttribute('data-sub', 'approval');
    await page.locator('[data-preset="managed"]').click();
    // One saving behaviour: the screen saves by itself and says so; there is no save button.
    await expect(page.getByRole('button', { name: '保存', exact: true })).toHaveCount(0);
    const commands = page.locator('textarea[name="default_allowed_commands"]');
    await commands.fill('git status\n git status \n\nnpm test');
    await expect(page.locator('.save-bar')).toHaveText('✓ 已保存');
    const stored = await page.evaluate(() => window.__zelvik!.invokeEnvelope('get_global_config', {}));
    expect((stored.data as { default_allowed_commands: string[] }).default_allowed_commands).toEqual(['git status', 'npm test']);
    // The cleaned lines replace what was typed once the field is left.
    await expect(commands).toHaveValue('git status\n git status \n\nnpm test');
    await commands.blur();
    await expect(commands).toHaveValue('git status\nnpm test');
    // An edit without the button is saved by itself after the pause.
    const autosaved = page.waitForResponse(
      (r) => r.url().endsWith('/invoke') && (r.request().postData() ?? '').includes('"update_global_config"'),
    );
    await page.locator('input[name="approval_timeout_secs"]').fill('120');
    expect((await autosaved).ok()).toBe(true);
    await shot(page, 'config');

    await open(page, '/settings?tab=memory');
    await page.locator('[data-preset="focused"]').click();
    await page.locator('input[name="max_prompt_entries"]').fill('30');
    await expect(page.locator('.save-bar')).toHaveText('✓ 已保存');
    await page.locator('input[name="max_prompt_entries"]').blur();
    await expect(page.locator('input[name="max_prompt_entries"]')).toHaveValue('24');
    await shot(page, 'memory');

    // Opened again from the printed address: everything was kept by the core.
    await open(page, '/settings?tab=config&sub=approval');
    await expect(page.locator('[data-preset="managed"]')).toHaveAttribute('aria-pressed', 'true');
    await expect(page.locator('textarea[name="default_allowed_commands"]')).toHaveValue('git status\nnpm test');
    await expect(page.locator('input[name="approval_timeout_secs"]')).toHaveValue('120');

    await open(page, '/settings?tab=memory');
    await expect(page.locator('input[name="max_prompt_entries"]')).toHaveValue('24');
    await expect(page.locator('input[name="max_prompt_chars"]')).toHaveValue('1400');

    await open(page, '/settings?tab=models');
    await expect(page.locator('[data-tier="general"] .tag')).toHaveText('e2e_provider / model-b');
    await expect(page.locator('[data-tier="general"] select[name="provider"]')).toHaveValue('e2e_provider');

    await open(page, '/settings?tab=providers');
    await expect(page.locator('[data-provider-id="e2e_provider"]')).toBeVisible();
    expect(await page.content()).not.toContain(secret);
  });

  test('the other screens: configuration sub-pages, pet agents and the network proxy', async ({ page }) => {
    for (const sub of ['persona', 'model', 'tools', 'context', 'logs']) {
      await open(page, `/settings?tab=config&sub=${sub}`);
      await expect(page.locator(`[data-sub-id="${sub}"]`)).toHaveAttribute('aria-current', 'page');
      await expect(page.locator('.save-bar')).toHaveText('修改会在停止输入后自动保存');
      await expect(page.getByRole('button', { name: '保存', exact: true })).toHaveCount(0);
      await shot(page, `config-${sub}`);
    }

    // The command sandbox's extra variables: kept as valid names, one a line.
    await open(page, '/settings?tab=config&sub=tools');
    const envField = page.locator('textarea[name="sandbox_allowed_env_vars"]');
    await envField.fill('GOPATH\nBAD-NAME\nCARGO_HOME');
    await expect(page.locator('.save-bar')).toHaveText('✓ 已保存');
    await envField.blur();
    await open(page, '/settings?tab=config&sub=tools');
    await expect(envField).toHaveValue('GOPATH\nCARGO_HOME');
    await envField.scrollIntoViewIfNeeded();
    await shot(page, 'config-tools-sandbox-env');

    await open(page, '/settings?tab=pets');
    await expect(page.locator('[data-pet-id="fox_scout"]')).toBeVisible();
    await expect(page.locator('[data-pet-id]')).toHaveCount(6);
    await shot(page, 'pets');

    await open(page, '/settings?tab=network');
    // The example is shown as one, not as a value that is applied.
    await expect(page.locator('input[name="no_proxy"]')).toHaveAttribute('placeholder', /^例如：localhost,127\.0\.0\.1/);
    await expect(page.locator('input[name="no_proxy"]')).toHaveValue('');
    await page.locator('input[type="checkbox"]').first().check();
    await page.locator('input[name="proxy_url"]').fill('socks5://127.0.0.1:1080');
    const field = page.locator('.field', { has: page.locator('input[name="proxy_url"]') });
    await expect(field.getByRole('alert')).toHaveText('代理地址必须以 http:// 或 https:// 开头');
    await page.locator('input[type="checkbox"]').first().uncheck();
    await expect(page.locator('.save-bar')).toHaveText('✓ 已保存');
    await page.getByRole('button', { name: '开始检查' }).click();
    await expect(page.locator('[data-proxy-result], .card-error, [role="alert"]').first()).toBeVisible({ timeout: 20_000 });
    await shotBothThemes(page, 'settings-network', page.locator('input[name="no_proxy"]'));
  });

  test('a provider model is tested against a local OpenAI-compatible server', async ({ page }) => {
    const secret = 'sk-e2e-echo-7777';
    const seen: { url: string; auth: string; body: string }[] = [];
    const readBody = (req: IncomingMessage) =>
      new Promise<string>((r) => {
        let body = '';
        req.on('data', (c: Buffer) => (body += c.toString()));
        req.on('end', () => r(body));
      });
    const echo = createServer((req, res) => {
      void readBody(req).then((body) => {
        seen.push({ url: `${req.method} ${req.url}`, auth: String(req.headers.authorization), body });
        const model = (JSON.parse(body) as { model: string }).model;
        if (model === 'bad-model') {
          res.writeHead(401, { 'Content-Type': 'application/json' });
          res.end('{"error":"invalid api key"}');
          return;
        }
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ model, choices: [{ message: { role: 'assistant', content: 'OK from echo' } }] }));
      });
    });
    await new Promise<void>((r) => echo.listen(0, '127.0.0.1', r));
    const port = (echo.address() as AddressInfo).port;
    try {
      await open(page, '/settings?tab=providers');
      await page.getByRole('button', { name: '+ 添加服务商' }).click();
      const form = page.getByRole('form', { name: '添加模型服务商' });
      await form.locator('input[name="name"]').fill('Echo Server');
      await form.locator('input[name="api_key"]').fill(secret);
      await form.locator('input[name="base_url"]').fill(`http://127.0.0.1:${port}/v1`);
      await form.locator('input[name="models"]').fill('echo-model, bad-model');
      await form.getByRole('button', { name: '添加', exact: true }).click();
      const card = page.locator('[data-provider-id="echo_server"]');
      await expect(card.locator('[data-model-id]')).toHaveCount(2);

      const good = card.locator('[data-model-id="echo-model"]');
      await good.getByRole('button', { name: '测试' }).click();
      await expect(good.getByRole('status')).toHaveText('连接成功');
      await expect(good.getByRole('status')).toHaveAttribute('data-success', 'true');

      const bad = card.locator('[data-model-id="bad-model"]');
      await bad.getByRole('button', { name: '测试' }).click();
      await expect(bad.getByRole('status')).toContainText('连接失败');
      await expect(bad.getByRole('status')).toHaveAttribute('data-failure', 'key');
      await expect(bad.getByRole('status')).toContainText('API Key 无效或没有权限');
      // The provider's message, its raw JSON answer folded under it.
      await expect(bad.locator('.result-detail')).toHaveText('OpenAI API 返回错误 (401 Unauthorized): invalid api key');
      await expect(bad.locator('.result-raw pre')).toHaveText('OpenAI API 返回错误 (401 Unauthorized): {"error":"invalid api key"}');
      await shotBothThemes(page, 'settings-provider-test', bad);

      expect(seen.map((s) => s.url)).toEqual(['POST /v1/chat/completions', 'POST /v1/chat/completions']);
      expect(seen[0]!.auth).toBe(`Bearer ${secret}`);
      expect(JSON.parse(seen[0]!.body)).toEqual({
        messages: [{ content: 'Hello, please respond with a single word: OK', role: 'user' }],
        model: 'echo-model',
      });
      expect(await page.content()).not.toContain(secret);
      expect(server.log()).not.toContain(secret);
    } finally {
      await new Promise((r) => echo.close(r));
    }
  });

  test('the allowed commands are conservative: a check lists the matching pattern and still asks', async ({ page }) => {
    await open(page, '/settings?tab=config&sub=approval');
    await page.locator('[data-preset="conservative"]').click();
    const commands = page.locator('textarea[name="default_allowed_commands"]');
    await commands.fill('git status\nnpm test');
    await commands.blur();
    await page.getByRole('textbox', { name: '检查命令' }).fill('git status --short');
    await page.getByRole('button', { name: '检查', exact: true }).click();
    const result = page.locator('.result-box');
    await expect(result).toHaveText('需要确认（conservative_mode） · git status');
    await expect(result).toHaveAttribute('data-success', 'false');
    await page.getByRole('textbox', { name: '检查命令' }).fill('make');
    await page.getByRole('button', { name: '检查', exact: true }).click();
    await expect(result).toHaveText('需要确认（no_match）');
    await page.getByRole('textbox', { name: '检查命令' }).fill('npm test');
    await page.getByRole('button', { name: '检查', exact: true }).click();
    await expect(result).toHaveText('需要确认（conservative_mode） · npm test');
    await shot(page, 'config-allowed-check');
  });
});
