// A refusal of the network proxy is told as the proxy's, never as the key's: a proxy stand-in
// answering 403 and 407 to CONNECT (a bare status) and 407 to a plain request (its own page). The
// core keeps the model client's own text and names the error's kind (proxy_refused); the turn's
// card reads that kind, not the words, says the proxy refused and links to 网络代理 (the focus
// lands there, not nowhere). Any other status through the proxy is the provider's, its page and
// Via header notwithstanding, and speaks of the key. The proxy check keeps the core's row and the
// page adds what a 403 from the proxy means.
import type { Page } from '@playwright/test';
import {
  invokeOn,
  scriptFakeProvider,
  startProxyStandIn,
  type FakeProvider,
  type ProxyStandIn,
} from './fakes';
import { openNewTask, send } from './chatSteps';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

let server: Server;
let provider: FakeProvider;
let proxy: ProxyStandIn;
const SCRIPT = 'proxied';

test.use({ serverOptions: {} });
test.beforeAll(async ({ server: s, provider: p }) => {
  server = s;
  provider = p;
  proxy = await startProxyStandIn();
  const set = await invokeOn(server, 'update_global_config', {
    req: { network_proxy: { enabled: true, proxy_url: proxy.url, no_proxy: '', use_for_llm_chat: true, use_for_provider_test: true } },
  });
  expect(set.ok, JSON.stringify(set)).toBe(true);
});

test.afterAll(async () => {
  await proxy?.close();
});

// "Stand In" as the general model at this address (made afresh each time).
async function bindStandIn(base: string) {
  const list = await invokeOn<{ id: string; name: string }[]>(server, 'list_providers');
  for (const p of list.data.filter((x) => x.name === 'Stand In')) {
    const gone = await invokeOn(server, 'delete_provider_cmd', { providerId: p.id });
    expect(gone.ok, JSON.stringify(gone)).toBe(true);
  }
  const added = await invokeOn<string>(server, 'add_provider_cmd', {
    req: { name: 'Stand In', api_key: 'sk-right-key-0000', protocol: 'openai', base_url: base, models: ['m-1'] },
  });
  expect(added.ok, JSON.stringify(added)).toBe(true);
  const bound = await invokeOn(server, 'switch_role_cmd', { req: { role: 'general', provider_id: added.data, protocol: 'openai', model_id: 'm-1' } });
  expect(bound.ok, JSON.stringify(bound)).toBe(true);
}

// The failed turn as the core kept it: its log's last line's failure text and kind.
async function keptFailure(id: string): Promise<{ text: string; kind: string }> {
  const d = await invokeOn<{ messages: { role: string; turn_error?: string; turn_error_kind?: string }[] }>(server, 'get_session_detail', {
    sessionId: id,
  });
  const last = d.data?.messages.at(-1);
  return { text: last?.turn_error ?? '', kind: last?.turn_error_kind ?? '' };
}

const card = (page: Page) => page.locator('.msg-assistant').last().locator('.msg-error');
const PROXY_SENTENCE = (status: number) =>
  `网络代理拒绝了这个请求（${status}），请求没有到达模型服务，与 API 密钥无关。请检查代理的访问规则和账号。 打开网络代理设置`;

test.describe('a refusal of the network proxy', () => {

  // Each row's card is the proxy's only through the kind the core sends: the client's text alone
  // reads as an unreachable service (CONNECT) or as no known failure (a 407).
  for (const [status, how, base, text] of [
    [403, 'CONNECT', 'https://provider.example/v1', '请求 OpenAI API 失败: CONNECT tunnel failed, response 403'],
    [407, 'CONNECT', 'https://provider.example/v1', '请求 OpenAI API 失败: CONNECT tunnel failed, response 407'],
    [407, 'a plain request', `http://127.0.0.1:PORT/s/${SCRIPT}/openai`, 'OpenAI API 返回错误 (407 Proxy Authentication Required): <html>'],
  ] as const) {
    test(`${status} to ${how}: the core's proxy_refused kind makes the card the proxy's, linked to 网络代理`, async ({ page }) => {
      await bindStandIn(base.replace('PORT', String(provider.port)));
      proxy.answer({ refuse: status });
      const seen = proxy.seen.length;
      const id = await openNewTask(page, server);
      await send(page, '你好');
      await expect(card(page)).toHaveAttribute('data-failure', 'proxy');
      await expect(card(page).locator('.msg-error-text')).toHaveText(PROXY_SENTENCE(status));
      await expect(card(page)).not.toContainText('API 密钥（');
      expect(proxy.seen.slice(seen).some((r) => r.startsWith(how === 'CONNECT' ? 'CONNECT provider.example:443' : 'POST http://127.0.0.1'))).toBe(true);
      // The core kept the client's own text with the turn, and the kind; it retried nothing.
      await expect.poll(async () => (await keptFailure(id)).kind).toBe('proxy_refused');
      expect((await keptFailure(id)).text).toContain(`调用模型时出现错误：${text}`);
      await expect(card(page).locator('pre')).toContainText(text);
      expect(proxy.seen.length - seen).toBe(1);
      if (status === 403) await shotBothThemes(page, 'proxy-refusal-card');
      // The link leads to the proxy's settings, and the focus lands on them.
      await card(page).locator('[data-action="proxy-settings"]').click();
      await expect(page.locator('[data-screen="network"]')).toBeVisible();
      await expect(page.locator('[data-screen="network"] h1')).toBeFocused();
    });
  }

  test('a 403 through the proxy is the provider’s, its page and Via header notwithstanding: the card speaks of the key', async ({ page }) => {
    await bindStandIn(`http://127.0.0.1:${provider.port}/s/${SCRIPT}/openai`);
    for (const [how, prepare] of [
      ['the proxy stand-in’s own page', async () => proxy.answer({ refuse: 403 })],
      [
        'the provider’s JSON, relayed',
        async () => {
          expect(
            await scriptFakeProvider(provider, SCRIPT, [{ status: 403, body: '{"error":{"message":"Invalid API key","type":"invalid_request_error"}}' }], true),
          ).toBe(204);
          proxy.answer('relay');
        },
      ],
    ] as const) {
      await test.step(how, async () => {
        await prepare();
        const id = await openNewTask(page, server);
        await send(page, '你好');
        await expect(card(page)).toHaveAttribute('data-failure', 'auth');
        await expect(card(page).locator('.msg-error-text')).toContainText('Stand In 拒绝了 API 密钥（403）');
        await expect.poll(async () => (await keptFailure(id)).text).toContain('OpenAI API 返回错误 (403 Forbidden)');
        expect((await keptFailure(id)).kind).toBe('');
      });
    }
  });

  test.describe(() => {
    test.use({ pageLocale: 'en-US' });
    test('in English at 800×600 the card says the same', async ({ page }) => {
      await page.setViewportSize({ width: 800, height: 600 });
      await bindStandIn('https://provider.example/v1');
      proxy.answer({ refuse: 407 });
      await openNewTask(page, server);
      await send(page, 'hello');
      await expect(card(page).locator('.msg-error-text')).toHaveText(
        'The network proxy refused this request (407); it never reached the model service, and the API key is not the cause. Check the proxy’s rules and account. Open the network proxy settings',
      );
      await shotBothThemes(page, 'proxy-refusal-card-en-800');
    });
  });

  test('the proxy check keeps the core’s row and says what a 403 from the proxy means', async ({ page }) => {
    await page.setViewportSize({ width: 800, height: 600 });
    await openApp(page, server, '/settings?tab=network');
    const check = async () => {
      await page.getByRole('button', { name: '开始检查' }).click();
      await expect(page.locator('[data-proxy-result]')).toBeVisible();
    };
    // A refused tunnel: the core's row as it is, the page's line that it is the proxy's refusal.
    await bindStandIn('https://provider.example/v1');
    proxy.answer({ refuse: 403 });
    await check();
    await expect(page.locator('[data-proxy-result]')).toContainText('代理连通失败');
    await expect(page.locator('[data-proxy-result]')).toContainText('CONNECT tunnel failed, response 403');
    await expect(page.locator('[data-proxy-note="proxy"]')).toHaveText(
      '这是网络代理本身的拒绝（403）：代理不允许连到这个地址，或需要登录。模型请求也会这样被拒绝；请检查代理的访问规则和账号，这与 API 密钥无关。',
    );
    await page.locator('.settings-content').evaluate((c) => c.scrollTo(0, c.scrollHeight));
    await shotBothThemes(page, 'proxy-check-refused-800');
    // A plain 403: the core's row calls the target reachable; the page adds that it may be the proxy's.
    await bindStandIn(`http://127.0.0.1:${provider.port}/s/${SCRIPT}/openai`);
    await check();
    await expect(page.locator('[data-proxy-result]')).toContainText('代理可达目标，返回 HTTP 403（通常是鉴权或路径限制）');
    await expect(page.locator('[data-proxy-note="maybe-proxy"]')).toBeVisible();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    expect(overflow).toBe(0);
  });
});
