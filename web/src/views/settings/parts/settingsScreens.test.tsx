// The settings screens against a stub core behind the desktop bridge: what they send, when, and
// where their errors appear.
import { act, type ComponentType } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_MEMORY_STRATEGY, MEMORY_PRESETS } from '../../../lib/config/memory';
import {
  advanceTimers,
  enterValue,
  fail,
  globalConfigView,
  installReplyTable,
  mountAsync,
  ok,
  removeBridge,
  unmountAll,
  type RecordedCall,
} from '../../../lib/testing';
import type { GlobalConfigView, UpdateGlobalConfigRequest } from '../../../lib/types/settings';
import type { SectionProps } from '../sectionProps';
import AboutSection, { FEEDBACK_URL } from '../sections/about';
import ConfigSection from '../sections/config';
import DeveloperToolsSection from '../sections/developer_tools';
import FavoritesSection, { FAVORITES_PAGE } from '../sections/favorites';
import MemorySection from '../sections/memory_context';
import NetworkSection from '../sections/network';
import PetsSection from '../sections/pets';
import ProvidersSection from '../sections/providers';
import RemoteSection from '../sections/remote';
import RolesSection from '../sections/roles';
import ScreenshotSection from '../sections/screenshot_permission';
import TtsSection from '../sections/tts';
import OcrSection from '../sections/ocr';
import type { TtsProviderView, TtsSettingsView } from '../../../lib/types/speech';

const storedView = (): GlobalConfigView => globalConfigView();

let calls: RecordedCall[] = [];
let replies: Record<string, (args: Record<string, unknown>) => unknown> = {};
let host: HTMLElement | null = null;

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  replies = {
    get_global_config: () => ok(storedView()),
    update_global_config: () => ok(),
    list_providers: () => ok([]),
    get_persona_presets: () => ok([]),
  };
  installReplyTable(calls, () => replies);
});

afterEach(() => {
  unmountAll();
  removeBridge();
  vi.useRealTimers();
});

const flush = () => advanceTimers(0);

async function render(Section: ComponentType<SectionProps>, props: Partial<SectionProps> = {}) {
  host = (await mountAsync(<Section id="config" title="标题" sub="approval" focus={null} {...props} />)).host;
  await flush();
  await flush();
}

const $ = <T extends Element = HTMLElement>(selector: string) => {
  const found = host!.querySelector<T>(selector);
  if (!found) throw new Error(`${selector} not found`);
  return found;
};

function button(text: string): HTMLButtonElement {
  const found = [...host!.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith(text));
  if (!found) throw new Error(`button ${text} not found`);
  return found;
}

async function type(el: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, value: string) {
  await act(async () => enterValue(el, value));
}

async function click(el: HTMLElement) {
  await act(async () => el.click());
  await flush();
}

const saves = () => calls.filter((c) => c.cmd === 'update_global_config').map((c) => c.args.req as UpdateGlobalConfigRequest);

describe('configuration autosave', () => {
  it('saves the normalised payload once, 700 ms after the last edit, and nothing for an unchanged one', async () => {
    await render(ConfigSection);
    const box = $<HTMLTextAreaElement>('textarea[name="default_allowed_commands"]');
    await type(box, 'ls\n git status \n\nls');
    await advanceTimers(400);
    await type(box, 'ls\n git status \n\nls\n');
    await advanceTimers(699);
    expect(saves()).toHaveLength(0);
    await advanceTimers(1);
    expect(saves()).toHaveLength(1);
    expect(saves()[0]).toMatchObject({
      default_allowed_commands: ['ls', 'git status'],
      approval_mode: 'auto_read',
      auto_allow_all_commands: false,
      tavily_api_key: '',
      jina_api_key: '',
    });
    // A trailing blank line more normalises to the same payload: no second save.
    await type(box, 'ls\ngit status\n\n');
    await advanceTimers(1000);
    expect(saves()).toHaveLength(1);
  });

  it('saves by itself and says where that stands, with no save button beside it; a preset sends its two approval values', async () => {
    await render(ConfigSection);
    const state = () => $('[data-save-state]').getAttribute('data-save-state');
    expect(state()).toBe('idle');
    expect(() => button('保存')).toThrow();
    await click($('[data-preset="managed"]'));
    expect(state()).toBe('pending');
    await advanceTimers(700);
    expect(saves().at(-1)).toMatchObject({ approval_mode: 'auto_all', auto_allow_all_commands: true });
    expect(state()).toBe('saved');
    // A quiet mark, not the pill of an explicit save.
    expect($('[data-save-state]').textContent).toBe('✓ 已保存');
    expect(() => $('[data-save-state] .form-notice')).toThrow();
  });

  it('adopts the cleaned commands once the field is left, not while it is typed in', async () => {
    await render(ConfigSection);
    const box = $<HTMLTextAreaElement>('textarea[name="default_allowed_commands"]');
    box.focus();
    await type(box, 'git status\n git status \n\nnpm test');
    await advanceTimers(700);
    expect(saves().at(-1)).toMatchObject({ default_allowed_commands: ['git status', 'npm test'] });
    expect(box.value).toBe('git status\n git status \n\nnpm test');
    await act(async () => box.blur());
    await advanceTimers(1);
    expect(box.value).toBe('git status\nnpm test');
  });

  it('a refused save shows the core text, keeps the edit and offers the save again', async () => {
    let refuse = true;
    replies.update_global_config = () => (refuse ? fail('保存配置失败: 写入配置失败: disk full') : ok());
    await render(ConfigSection, { sub: 'logs' });
    const days = $<HTMLInputElement>('input[name="log_retention_days"]');
    await type(days, '30');
    await advanceTimers(700);
    expect($('[role="alert"]').textContent).toBe('保存配置失败: 写入配置失败: disk full');
    expect(days.value).toBe('30');
    expect($('[data-save-state]').getAttribute('data-save-state')).toBe('error');
    refuse = false;
    await click(button('再次保存'));
    expect(saves().at(-1)).toMatchObject({ log_retention_days: 30 });
    expect($('[data-save-state]').getAttribute('data-save-state')).toBe('saved');
  });

  it('never puts a stored key into the form; a new key goes out only through its own button', async () => {
    await render(ConfigSection, { sub: 'tools' });
    const key = $<HTMLInputElement>('input[name="tavily_api_key"]');
    expect(key.value).toBe('');
    expect(key.type).toBe('password');
    expect(host!.innerHTML).not.toContain('****');
    await type(key, 'tvly-new');
    await advanceTimers(2000);
    expect(saves()).toHaveLength(0);
    await click(button('保存密钥'));
    expect(saves()).toHaveLength(1);
    expect(saves()[0]).toMatchObject({ tavily_api_key: 'tvly-new', jina_api_key: '' });
    expect(key.value).toBe('');
    // Later edits send the key empty again, which keeps the stored one.
    await click($('input[type="checkbox"]'));
    await advanceTimers(700);
    expect(saves().at(-1)).toMatchObject({ web_search_enabled: false, tavily_api_key: '' });
  });
});

describe('network and memory screens', () => {
  it('shows a refused proxy address at the address field', async () => {
    replies.update_global_config = () => fail('代理地址必须以 http:// 或 https:// 开头');
    await render(NetworkSection);
    await click($('input[type="checkbox"]'));
    await type($<HTMLInputElement>('input[name="proxy_url"]'), 'socks5://127.0.0.1:1080');
    await advanceTimers(700);
    expect(saves().at(-1)?.network_proxy).toMatchObject({ enabled: true, proxy_url: 'socks5://127.0.0.1:1080' });
    const field = $<HTMLInputElement>('input[name="proxy_url"]').closest('.field')!;
    expect(field.querySelector('[role="alert"]')?.textContent).toBe('代理地址必须以 http:// 或 https:// 开头');
  });

  it('the proxy self-test saves pending edits first and shows the result', async () => {
    replies.check_proxy_connectivity_cmd = () =>
      ok({
        success: true,
        scope: 'llm_chat',
        target_url: 'https://example.com/',
        status_code: 204,
        latency_ms: 42,
        used_fallback_target: true,
        message: '代理连通正常（HTTP 204）',
        error_detail: null,
      });
    await render(NetworkSection);
    await type($<HTMLInputElement>('input[name="no_proxy"]'), ' localhost ');
    await click(button('开始检查'));
    const order = calls.map((c) => c.cmd).filter((c) => c !== 'get_global_config');
    expect(order).toEqual(['update_global_config', 'check_proxy_connectivity_cmd']);
    expect(saves()[0]!.network_proxy.no_proxy).toBe('localhost');
    expect(calls.at(-1)!.args).toEqual({ req: { scope: 'llm_chat' } });
    expect($('[data-proxy-result]').textContent).toContain('代理连通正常（HTTP 204）');
  });

  it('a preset sets its eight values and out-of-range values are sent clamped', async () => {
    await render(MemorySection);
    await click($('[data-preset="focused"]'));
    await type($<HTMLInputElement>('input[name="max_prompt_chars"]'), '50');
    await type($<HTMLInputElement>('input[name="iteration_similarity_threshold"]'), '0.2');
    await advanceTimers(700);
    expect(saves()).toHaveLength(1);
    expect(saves()[0]!.memory_strategy).toEqual({
      ...DEFAULT_MEMORY_STRATEGY,
      ...MEMORY_PRESETS.focused,
      max_prompt_chars: 200,
      iteration_similarity_threshold: 0.3,
    });
    // The form takes over the values as sent.
    expect($<HTMLInputElement>('input[name="max_prompt_chars"]').value).toBe('200');
    expect(host!.querySelector('[data-card="memory-entries"] h2')?.textContent).toBe('结构化记忆');
  });
});

describe('providers and tiers', () => {
  it('refuses a bad base URL at its field without calling the core, then adds the provider', async () => {
    replies.add_provider_cmd = () => ok('deepseek');
    await render(ProvidersSection);
    await click(button('+ 添加服务商'));
    await type($<HTMLSelectElement>('select[name="preset"]'), 'deepseek');
    expect($<HTMLInputElement>('input[name="base_url"]').value).toBe('https://api.deepseek.com/v1');
    await type($<HTMLInputElement>('input[name="base_url"]'), 'ftp://api.deepseek.com');
    await type($<HTMLInputElement>('input[name="api_key"]'), 'sk-test');
    await type($<HTMLInputElement>('input[name="models"]'), 'deepseek-chat,,deepseek-reasoner');
    await click(button('添加'));
    const field = $<HTMLInputElement>('input[name="base_url"]').closest('.field')!;
    expect(field.querySelector('[role="alert"]')?.textContent).toBe('Base URL 必须以 http:// 或 https:// 开头');
    expect(calls.some((c) => c.cmd === 'add_provider_cmd')).toBe(false);

    await type($<HTMLInputElement>('input[name="base_url"]'), 'https://api.deepseek.com/v1/');
    await click(button('添加'));
    expect(calls.find((c) => c.cmd === 'add_provider_cmd')!.args).toEqual({
      req: {
        name: 'DeepSeek',
        api_key: 'sk-test',
        protocol: 'openai',
        base_url: 'https://api.deepseek.com/v1',
        models: ['deepseek-chat', 'deepseek-reasoner'],
      },
    });
    expect(host!.textContent).toContain('服务商已添加');
  });

  it.each([
    // what the tier view says of general, and whether the card says the free route is not in use
    ['the free route serves it', ok({ general: { provider_id: '', protocol: 'OpenAI', model_id: 'zelvik-free', is_configured: true } }), true],
    ['a model of the user’s own', ok({ general: { provider_id: 'p1', protocol: 'OpenAI', model_id: 'm1', is_configured: true } }), false],
    ['nothing (no free route in this build)', ok({ general: { provider_id: '', protocol: 'OpenAI', model_id: '', is_configured: false } }), false],
    ['unreadable', fail('加载活动配置失败: x'), false],
  ])('the free quota card with its exchange is shown when general is %s', async (_what, tiers, inUse) => {
    replies.get_active_config = () => tiers;
    replies.purrnest_get_free_quota = () => ({
      hourly_used: 2, hourly_limit: 15, daily_used: 3, daily_limit: 60, weekly_used: 4, weekly_limit: 300,
      extra_requests: 7, points_per_exchange: 5, requests_per_exchange: 10,
    });
    replies.purrnest_get_profile = () => ({ points: 12 });
    replies.purrnest_exchange_free_quota = () => ({
      hourly_used: 2, hourly_limit: 15, daily_used: 3, daily_limit: 60, weekly_used: 4, weekly_limit: 300,
      extra_requests: 17, points_per_exchange: 5, requests_per_exchange: 10,
    });
    await render(ProvidersSection);
    await flush();
    const card = $('[data-card="free-quota"]');
    expect(card.querySelector('[data-extra-requests]')?.textContent).toBe('7');
    expect(card.querySelector('[data-game-points]')?.textContent).toBe('猫咪积分：12');
    expect(card.querySelector('[data-free-route-unused]')?.textContent ?? null).toBe(
      inUse ? null : '通用模型当前未使用免费模型，这里的次数只在使用免费模型时计算',
    );
    await click(button('用 5 积分换 10 次'));
    expect(calls.some((c) => c.cmd === 'purrnest_exchange_free_quota')).toBe(true);
    expect(card.querySelector('[data-extra-requests]')?.textContent).toBe('17');
  });

  it('clearing a tier sends empty ids with protocol openai; general cannot be cleared', async () => {
    const binding = { provider_id: 'p1', protocol: 'openai', model_id: 'm1', is_configured: true };
    replies.get_active_config = () => ok({ general: binding, fast: binding, pro: binding });
    replies.switch_role_cmd = () => ok();
    replies.list_providers = () =>
      ok([
        {
          id: 'p1',
          name: 'P1',
          protocols: ['OpenAI'],
          endpoints: [{ protocol: 'OpenAI', base_url: 'https://x.test/v1' }],
          models: [{ id: 'm1', capabilities: ['text'] }],
          custom_headers: {},
        },
      ]);
    await render(RolesSection, { focus: 'general' });
    expect($('[data-tier="general"]').classList.contains('card-focus')).toBe(true);
    expect([...$('[data-tier="general"]').querySelectorAll('button')].map((b) => b.textContent)).not.toContain('清空');
    const fastClear = [...$('[data-tier="fast"]').querySelectorAll('button')].find((b) => b.textContent === '清空')!;
    await click(fastClear);
    expect(calls.find((c) => c.cmd === 'switch_role_cmd')!.args).toEqual({
      req: { role: 'fast', provider_id: '', protocol: 'openai', model_id: '' },
    });
  });
});

describe('pet agents and provider editing', () => {
  it('sends the whole list: a nameless new agent is left out until it has a name', async () => {
    replies.get_global_config = () =>
      ok({
        ...storedView(),
        pet_agents: [
          {
            id: 'fox_scout',
            name: '赤狐侦察兵',
            description: 'd',
            system_prompt: 'p',
            enabled: true,
            auto_route_enabled: true,
            auto_route_task_types: ['research'],
            model_provider_id: '',
            model_protocol: '',
            model_id: '',
          },
        ],
      });
    await render(PetsSection);
    await click(button('+ 添加助手'));
    await advanceTimers(700);
    expect(saves()).toHaveLength(0);
    const cards = host!.querySelectorAll('[data-pet-id]');
    const fresh = cards[1] as HTMLElement;
    await type(fresh.querySelector<HTMLInputElement>('input[name="pet_name"]')!, '  Code Reviewer ');
    const review = [...fresh.querySelectorAll('button')].find((b) => b.textContent === '审查')!;
    await click(review);
    await advanceTimers(700);
    expect(saves()).toHaveLength(1);
    expect(saves()[0]!.pet_agents.map((p) => [p.id, p.name, p.auto_route_task_types])).toEqual([
      ['fox_scout', '赤狐侦察兵', ['research']],
      ['', 'Code Reviewer', ['review']],
    ]);
  });

  it('edits a provider without sending a key unless one is typed; image off on an image-only model sends text', async () => {
    replies.list_providers = () =>
      ok([
        {
          id: 'p1',
          name: 'P1',
          protocols: ['OpenAI Response'],
          endpoints: [{ protocol: 'OpenAI Response', base_url: 'https://x.test/v1' }],
          models: [{ id: 'vision-1', capabilities: ['image'] }],
          custom_headers: {},
        },
      ]);
    replies.update_provider_basic_cmd = () => ok();
    replies.update_model_capabilities_cmd = () => ok();
    await render(ProvidersSection);

    await click($('[data-model-id="vision-1"] input[type="checkbox"]'));
    expect(calls.find((c) => c.cmd === 'update_model_capabilities_cmd')!.args).toEqual({
      providerId: 'p1',
      modelId: 'vision-1',
      capabilities: ['text'],
    });

    await click(button('编辑'));
    await click(button('保存'));
    expect(calls.filter((c) => c.cmd === 'update_provider_basic_cmd').at(-1)!.args).toEqual({
      req: { provider_id: 'p1', name: 'P1', endpoints: [{ protocol: 'openai_response', base_url: 'https://x.test/v1' }] },
    });

    await click(button('编辑'));
    await type($<HTMLInputElement>('input[type="password"]'), ' sk-new ');
    await click(button('保存'));
    expect(calls.filter((c) => c.cmd === 'update_provider_basic_cmd').at(-1)!.args).toMatchObject({
      req: { api_key: 'sk-new' },
    });
  });
});

const provider = (id: string, name: string, models: string[] = ['m1']) => ({
  id,
  name,
  protocols: ['OpenAI'],
  endpoints: [
    { protocol: 'OpenAI', base_url: 'https://x.test/v1' },
    { protocol: 'Anthropic', base_url: 'https://x.test/anthropic' },
  ],
  models: models.map((m) => ({ id: m, capabilities: ['text'] })),
  custom_headers: {},
});

const failedTest = (detail: string, message = '连接失败') =>
  ok({ success: false, message, response_text: null, error_detail: detail });

describe('provider form, cards and connection tests', () => {
  it('marks every empty required field at once and unmarks a field once it is typed in', async () => {
    await render(ProvidersSection);
    await click(button('+ 添加服务商'));
    await click(button('添加'));
    const fieldOf = (name: string) => $<HTMLInputElement>(`input[name="${name}"]`).closest('.field')!;
    const marked = () =>
      ['name', 'api_key', 'base_url', 'models'].filter((n) => fieldOf(n).classList.contains('field-invalid'));
    expect(marked()).toEqual(['name', 'api_key', 'base_url', 'models']);
    expect(fieldOf('api_key').querySelector('[role="alert"]')?.textContent).toBe('必填');
    // The sentence stands once, under the form.
    expect([...host!.querySelectorAll('[role="alert"]')].filter((a) => a.textContent === '请填写所有必填字段')).toHaveLength(1);
    expect(calls.some((c) => c.cmd === 'add_provider_cmd')).toBe(false);

    await type($<HTMLInputElement>('input[name="name"]'), 'Acme');
    expect(marked()).toEqual(['api_key', 'base_url', 'models']);
  });

  it('names a card by its id only when the id is not just its name', async () => {
    replies.list_providers = () => ok([provider('deep_seek', 'Deep Seek'), provider('acme-eu', 'Acme')]);
    await render(ProvidersSection);
    expect($('[data-provider-id="deep_seek"] h2').textContent).toBe('Deep Seek');
    expect($('[data-provider-id="acme-eu"] h2').textContent).toBe('Acmeacme-eu');
  });

  it('says in one sentence what a failed test means, with the raw cause under it, until the test no longer applies', async () => {
    replies.list_providers = () => ok([provider('p1', 'P1')]);
    replies.test_provider_cmd = () => failedTest('OpenAI API 返回错误 (401 Unauthorized): {"error":"bad key"}');
    await render(ProvidersSection);
    const row = () => $('[data-model-id="m1"]');
    await click(button('测试'));
    const box = row().querySelector<HTMLElement>('[role="status"]')!;
    expect(box.dataset.failure).toBe('key');
    expect(box.textContent).toContain('连接失败');
    expect(box.textContent).toContain('API Key 无效或没有权限');
    // The provider's message, not its JSON; the raw answer folded under it.
    expect(box.querySelector('.result-detail')?.textContent).toBe('OpenAI API 返回错误 (401 Unauthorized): bad key');
    expect(box.querySelector('.result-raw pre')?.textContent).toBe('OpenAI API 返回错误 (401 Unauthorized): {"error":"bad key"}');

    // A test of another protocol is another test: the old box goes.
    await type($<HTMLSelectElement>('[data-provider-id="p1"] .form-card-head select'), 'anthropic');
    expect(row().querySelector('[role="status"]')).toBeNull();
    await click(button('测试'));
    expect(calls.filter((c) => c.cmd === 'test_provider_cmd').at(-1)!.args).toEqual({
      req: { provider_id: 'p1', protocol: 'anthropic', model_id: 'm1' },
    });
    expect(row().querySelector('[role="status"]')).not.toBeNull();
  });

  it('clears a tier\'s failed test when its binding is edited or saved, and keeps the other tiers\' drafts', async () => {
    const binding = { provider_id: 'p1', protocol: 'openai', model_id: 'm1', is_configured: true };
    let general = binding;
    replies.get_active_config = () => ok({ general, fast: binding, pro: binding });
    replies.list_providers = () => ok([provider('p1', 'P1', ['m1', 'm2'])]);
    replies.test_role_cmd = () =>
      failedTest("请求 OpenAI API 失败: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", 'General 连接失败 · P1 / m1');
    replies.switch_role_cmd = () => {
      general = { ...binding, model_id: 'm2' };
      return ok();
    };
    await render(RolesSection);
    const card = (tier: string) => $(`[data-tier="${tier}"]`);
    const testBox = (tier: string) => card(tier).querySelector<HTMLElement>('.result-box');
    const testButton = (tier: string) => [...card(tier).querySelectorAll('button')].find((b) => b.textContent === '测试连接')!;

    await click(testButton('general'));
    expect(testBox('general')?.dataset.failure).toBe('unreachable');
    expect(testBox('general')?.textContent).toContain('无法连接到服务');
    await type(card('general').querySelector<HTMLInputElement>('input[name="model"]')!, 'm2');
    expect(testBox('general')).toBeNull();

    // Saved elsewhere: the fast tier's unsaved draft stays, the general tier's new test result goes
    // once the stored binding changes.
    await type(card('fast').querySelector<HTMLInputElement>('input[name="model"]')!, 'draft-model');
    await click(testButton('general'));
    expect(testBox('general')).not.toBeNull();
    await click([...card('general').querySelectorAll('button')].find((b) => b.textContent === '保存绑定')!);
    expect(testBox('general')).toBeNull();
    expect(card('fast').querySelector<HTMLInputElement>('input[name="model"]')!.value).toBe('draft-model');
  });

  it('shows a typed key on request, and hides it again once saved', async () => {
    await render(ConfigSection, { sub: 'tools' });
    const key = $<HTMLInputElement>('input[name="tavily_api_key"]');
    const toggle = key.closest('.secret-input')!.querySelector<HTMLButtonElement>('button')!;
    await type(key, 'tvly-typed');
    await click(toggle);
    expect(key.type).toBe('text');
    expect(key.value).toBe('tvly-typed');
    expect(toggle.getAttribute('aria-pressed')).toBe('true');
    await click(toggle);
    expect(key.type).toBe('password');
    await click(toggle);
    await click(button('保存密钥'));
    expect(saves().at(-1)).toMatchObject({ tavily_api_key: 'tvly-typed' });
    expect(key.value).toBe('');
    expect(key.type).toBe('password');
  });
});

describe('favourites, developer tools and about', () => {
  const favorite = (i: number) => ({
    id: `f${i}`,
    session_id: 's1',
    character_id: 'zelvik',
    message_role: 'assistant',
    message_content: `message ${i}`,
    message_timestamp: '2025-01-01T00:00:00Z',
    note: '',
    created_at: '2025-01-01 00:00:00',
  });

  it('reads favourites 20 at a time, the next page after the ones shown', async () => {
    const stored = Array.from({ length: 45 }, (_, i) => favorite(i));
    replies.list_favorites_cmd = ({ limit, offset }) =>
      ok(stored.slice(offset as number, (offset as number) + (limit as number)));
    replies.remove_favorite_cmd = ({ favoriteId }) => {
      stored.splice(stored.findIndex((f) => f.id === favoriteId), 1);
      return ok();
    };
    await render(FavoritesSection);
    const pages = () => calls.filter((c) => c.cmd === 'list_favorites_cmd').map((c) => c.args);
    const shown = () => host!.querySelectorAll('[data-favorite]').length;
    const more = () => host!.querySelector<HTMLButtonElement>('[data-action="more-favorites"]');
    expect(FAVORITES_PAGE).toBe(20);
    expect(pages()).toEqual([{ limit: 20, offset: 0 }]);
    expect(shown()).toBe(20);

    await click(more()!);
    expect(pages().at(-1)).toEqual({ limit: 20, offset: 20 });
    expect(shown()).toBe(40);

    // Removing one takes it out in place; the next page starts after the 39 still shown.
    await click($('[data-favorite="f3"] button'));
    expect(shown()).toBe(39);
    expect(pages()).toHaveLength(2);
    await click(more()!);
    expect(pages().at(-1)).toEqual({ limit: 20, offset: 39 });
    expect(shown()).toBe(44);
    expect(more()).toBeNull();
    expect(host!.textContent).toContain('共 44 条收藏');
  });

  it('opens a listed folder (a file\'s folder) and copies a path, through the browser when the core cannot', async () => {
    replies.get_local_paths_cmd = () =>
      ok({
        items: [
          { label: '数据根目录', path: '/home/u/.zelvik', description: 'd' },
          { label: '全局配置文件', path: '/home/u/.zelvik/settings/config.toml', description: 'c' },
        ],
      });
    replies.list_log_files_cmd = () => ok([]);
    replies.open_working_directory_cmd = ({ path }) => (path === '/home/u/.zelvik' ? fail('在资源管理器打开目录失败：未找到命令 `xdg-open`。') : ok());
    replies.write_clipboard_text_cmd = () => fail('写入系统剪贴板失败: 没有可用的剪贴板（需要桌面窗口）');
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await render(DeveloperToolsSection);
    const row = (path: string) => $(`[data-path-row="${path}"]`);
    const rowButton = (path: string, text: string) => [...row(path).querySelectorAll('button')].find((b) => b.textContent === text)!;

    await click(rowButton('/home/u/.zelvik/settings/config.toml', '打开文件夹'));
    expect(calls.find((c) => c.cmd === 'open_working_directory_cmd')!.args).toEqual({
      path: '/home/u/.zelvik/settings',
      target: 'file_manager',
    });
    await click(rowButton('/home/u/.zelvik', '打开文件夹'));
    expect(row('/home/u/.zelvik').querySelector('[role="alert"]')?.textContent).toContain('未找到命令 `xdg-open`');

    await click(rowButton('/home/u/.zelvik/settings/config.toml', '复制路径'));
    expect(calls.find((c) => c.cmd === 'write_clipboard_text_cmd')!.args).toEqual({ text: '/home/u/.zelvik/settings/config.toml' });
    expect(writeText).toHaveBeenCalledWith('/home/u/.zelvik/settings/config.toml');
    expect(row('/home/u/.zelvik/settings/config.toml').textContent).toContain('路径已复制');

    writeText.mockRejectedValueOnce(new Error('denied'));
    await click(rowButton('/home/u/.zelvik', '复制路径'));
    expect(row('/home/u/.zelvik').querySelector('[role="alert"]')?.textContent).toBe('写入系统剪贴板失败: 没有可用的剪贴板（需要桌面窗口）');
  });

  it('shows the program version and opens the feedback page in the system browser', async () => {
    replies.get_zelvik_info = () =>
      ok({
        zelvik_dir: '/home/u/.zelvik',
        exists: true,
        settings_configured: true,
        sessions_count: 0,
        memory_count: 0,
        logging: { instance_id: 'i', log_dir: '', error_log_dir: '', current_log_file: '', current_error_log_file: '', retention_days: 7 },
        database: {},
      });
    replies['plugin:app|version'] = () => '0.9.1';
    replies.open_external_url_cmd = () => fail('打开链接失败: xdg-open 不可用');
    await render(AboutSection);
    expect($('[data-app-version]').textContent).toBe('0.9.1');
    await click($('[data-feedback-link]'));
    expect(calls.find((c) => c.cmd === 'open_external_url_cmd')!.args).toEqual({ url: FEEDBACK_URL });
    expect($('[data-feedback-link]').closest('.form-card')!.querySelector('[role="alert"]')?.textContent).toBe(
      '打开链接失败: xdg-open 不可用',
    );
    expect(window.location.pathname).toBe('/');
  });

  it('the screenshot section calls nothing off macOS and opens the system settings on macOS', async () => {
    await render(ScreenshotSection);
    expect($('[data-not-macos]').textContent).toBe('当前系统不是 macOS，请手动前往系统权限设置。');
    expect(calls).toEqual([]);
    unmountAll();

    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15');
    replies.open_macos_screen_recording_settings_cmd = () => ok();
    await render(ScreenshotSection);
    await click(button('打开屏幕录制设置'));
    expect(calls.map((c) => c.cmd)).toEqual(['open_macos_screen_recording_settings_cmd']);
    vi.restoreAllMocks();
  });

});

describe('the relay overview', () => {
  const status = (running: boolean) => ({
    configured: true, running, connected: running, relay_mode: 'chat', relay_mode_reason: null, start_result: null,
    approval_mode: 'auto_read', started_at: null, last_event_at: null, last_reply_at: null, last_error: null,
    last_message_preview: null, processed_messages: 1, ignored_messages: 1, reconnect_count: 0, recent_logs: [],
  });
  const ignoredRow = {
    timestamp: '2026-01-01T00:00:00+00:00', direction: 'incoming', platform: 'wechat', chat_id: 'c2', message_id: 'm2',
    event_id: null, preview: '忽略未授权发送者 stranger 的消息', status: 'ignored', sender_id: 'stranger', relay_key: 'r1',
  };

  it('polls every 5 s only while a relay runs, pages the log by cursor and allows a logged sender', async () => {
    let running = true;
    replies.list_remote_relay_statuses = () => ok({ instances: [{ ...status(running), character_id: 'r1', platform: 'wechat' }] });
    replies.list_feishu_remote_logs = ({ req }) =>
      ok({ items: [ignoredRow], next_cursor: (req as { cursor?: number }).cursor === undefined ? 40 : null, total: 41, limit: 40 });
    replies.allow_remote_sender = () => ok();
    replies.stop_remote_relay = () => {
      running = false;
      return ok(status(false));
    };
    await render(RemoteSection);
    const count = (cmd: string) => calls.filter((c) => c.cmd === cmd).length;
    expect(calls.find((c) => c.cmd === 'list_feishu_remote_logs')!.args).toEqual({ req: { limit: 40 } });
    await advanceTimers(5000);
    expect(count('list_remote_relay_statuses')).toBe(2);

    const more = [...host!.querySelectorAll('button')].find((b) => b.textContent === '加载更多')!;
    await act(async () => more.click());
    await flush();
    expect(calls.filter((c) => c.cmd === 'list_feishu_remote_logs').at(-1)!.args).toEqual({ req: { limit: 40, cursor: 40 } });

    const allow = [...host!.querySelectorAll('button')].find((b) => b.textContent === '允许此发送者')!;
    await act(async () => allow.click());
    await flush();
    expect(calls.find((c) => c.cmd === 'allow_remote_sender')!.args).toEqual({
      req: { platform: 'wechat', sender_id: 'stranger', character_id: 'r1' },
    });

    const stop = [...host!.querySelectorAll('button')].find((b) => b.textContent === '停止')!;
    await act(async () => stop.click());
    await flush();
    const polled = count('list_remote_relay_statuses');
    await advanceTimers(15000);
    expect(count('list_remote_relay_statuses')).toBe(polled);  // nothing runs: no polling
  });
});

describe('speech providers', () => {
  const entry = (id: string, vendor: TtsProviderView['provider'], configured: boolean): TtsProviderView => ({
    id, provider: vendor, name: id, enabled: true, endpoint: `https://${id}.example/tts`, default_voice: 'v', default_format: 'mp3',
    sample_rate: 16000, speed: 1, pitch: 1, volume: 1, custom_headers: {},
    required_auth_fields: ['access_token'], configured_auth_fields: configured ? ['access_token'] : [],
    missing_auth_fields: configured ? [] : ['access_token'], configured,
  });

  it('keeps what is typed in one card while another card is activated or saved, and clears a card after its own save', async () => {
    let view: TtsSettingsView = { active_provider_id: 'volc', providers: [entry('volc', 'volcengine', false), entry('ali', 'aliyun', false)] };
    replies.get_tts_settings = () => ok(structuredClone(view));
    replies.set_active_tts_provider_cmd = (a) => {
      view = { ...view, active_provider_id: (a.req as { provider_id: string }).provider_id };
      return ok();
    };
    replies.update_tts_provider_cmd = (a) => {
      const req = a.req as { provider_id: string; endpoint: string; credentials?: Record<string, string> };
      view = { ...view, providers: view.providers.map((p) => (p.id === req.provider_id ? { ...entry(p.id, p.provider, !!req.credentials), endpoint: req.endpoint } : p)) };
      return ok();
    };
    await render(TtsSection);
    const card = (id: string) => $(`[data-tts-provider="${id}"]`);
    const field = (id: string, name: string) => card(id).querySelector<HTMLInputElement>(`input[name="${name}"]`)!;

    // One card is open at a time: the default provider's at first.
    const open = (id: string) => click(card(id).querySelector<HTMLElement>('[data-action="open"]')!);
    expect(card('volc').getAttribute('data-open')).toBe('true');
    expect(field('ali', 'endpoint')).toBeNull();
    await open('ali');
    expect(field('volc', 'endpoint')).toBeNull();
    await type(field('ali', 'endpoint'), 'https://127.0.0.1:9/ws/v1');
    await open('volc');
    await type(field('volc', 'credential-access_token'), 'volc-secret');
    await click(card('volc').querySelector<HTMLElement>('[data-action="save"]')!);
    await click(card('ali').querySelector<HTMLElement>('[data-action="activate"]')!);
    expect(calls.filter((c) => c.cmd === 'get_tts_settings').length).toBeGreaterThanOrEqual(3);
    // The other card's edit survived both reloads and its closing; the saved card shows its
    // stored entry again.
    expect(field('volc', 'credential-access_token').value).toBe('');
    expect(card('volc').getAttribute('data-configured')).toBe('true');
    await open('ali');
    expect(field('ali', 'endpoint').value).toBe('https://127.0.0.1:9/ws/v1');

    await type(field('ali', 'credential-access_token'), 'ali-secret');
    await click(card('ali').querySelector<HTMLElement>('[data-action="save"]')!);
    const sent = calls.filter((c) => c.cmd === 'update_tts_provider_cmd').map((c) => c.args.req as { provider_id: string; endpoint: string });
    expect(sent.at(-1)).toMatchObject({ provider_id: 'ali', endpoint: 'https://127.0.0.1:9/ws/v1' });
    expect(field('ali', 'credential-access_token').value).toBe('');
  });

  it("opens the chosen vendor's documentation through the core, and shows a refusal beside the link", async () => {
    const template = (vendor: string, docs_url: string) => ({
      vendor,
      label: vendor,
      docs_url,
      auth_fields: [],
      default_endpoint: `https://${vendor}.example/ocr`,
    });
    replies.get_ocr_settings_cmd = () => ok({ active_provider_id: 'builtin', providers: [] });
    replies.list_ocr_provider_templates_cmd = () =>
      ok([template('builtin', ''), template('tencent', 'https://cloud.tencent.com/document/product/866'), template('baidu', 'https://ai.baidu.com/ai-doc/OCR')]);
    let opened: { ok: boolean; data: unknown; error: string | null } = ok();
    replies.open_external_url_cmd = () => opened;
    await render(OcrSection);
    await click($('[data-action="ocr-add"]'));
    await click(button('查看文档'));
    await type($<HTMLSelectElement>('select[name="ocr_vendor"]'), 'baidu');
    opened = fail('无法打开链接');
    await click(button('查看文档'));
    expect(calls.filter((c) => c.cmd === 'open_external_url_cmd').map((c) => c.args)).toEqual([
      { url: 'https://cloud.tencent.com/document/product/866' },
      { url: 'https://ai.baidu.com/ai-doc/OCR' },
    ]);
    expect($('[data-ocr-editor="new"]').textContent).toContain('无法打开链接');
  });
});
