// The configuration, network, memory, provider and tier screens against a stub core behind the
// desktop bridge: what they send, when, and where their errors appear.
import { act, type ComponentType } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_MEMORY_STRATEGY, MEMORY_PRESETS } from '../../../lib/config/memory';
import { globalConfigView, installBridge, removeBridge } from '../../../lib/testing';
import type { GlobalConfigView, UpdateGlobalConfigRequest } from '../../../lib/types/settings';
import type { SectionProps } from '../sectionProps';
import ConfigSection from '../sections/config';
import MemorySection from '../sections/memory_context';
import NetworkSection from '../sections/network';
import PetsSection from '../sections/pets';
import ProvidersSection from '../sections/providers';
import RolesSection from '../sections/roles';

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

const storedView = (): GlobalConfigView => globalConfigView();

let calls: Call[] = [];
let replies: Record<string, (args: Record<string, unknown>) => unknown> = {};
let root: Root | null = null;
let host: HTMLElement | null = null;

const ok = (data: unknown = null) => ({ ok: true, data, error: null });
const fail = (error: string) => ({ ok: false, data: null, error });

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  replies = {
    get_global_config: () => ok(storedView()),
    update_global_config: () => ok(),
    list_providers: () => ok([]),
    get_persona_presets: () => ok([]),
  };
  installBridge((cmd, args) => {
    calls.push({ cmd, args });
    const reply = replies[cmd];
    if (!reply) throw new Error(`Command ${cmd} not found`);
    return reply(args);
  });
});

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
  host = null;
  removeBridge();
  vi.useRealTimers();
});

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

async function render(Section: ComponentType<SectionProps>, props: Partial<SectionProps> = {}) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () =>
    root!.render(<Section id="config" title="标题" sub="approval" focus={null} {...props} />),
  );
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
  const proto = Object.getPrototypeOf(el) as object;
  Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
  await act(async () => {
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  });
}

async function click(el: HTMLElement) {
  await act(async () => el.click());
  await flush();
}

async function wait(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const saves = () => calls.filter((c) => c.cmd === 'update_global_config').map((c) => c.args.req as UpdateGlobalConfigRequest);

describe('configuration autosave', () => {
  it('saves the normalised payload once, 700 ms after the last edit, and nothing for an unchanged one', async () => {
    await render(ConfigSection);
    const box = $<HTMLTextAreaElement>('textarea[name="default_allowed_commands"]');
    await type(box, 'ls\n git status \n\nls');
    await wait(400);
    await type(box, 'ls\n git status \n\nls\n');
    await wait(699);
    expect(saves()).toHaveLength(0);
    await wait(1);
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
    await wait(1000);
    expect(saves()).toHaveLength(1);
  });

  it('an explicit save shows its notice for 3 s; a preset sends its two approval values', async () => {
    await render(ConfigSection);
    await click($('[data-preset="managed"]'));
    await click(button('保存'));
    expect(saves().at(-1)).toMatchObject({ approval_mode: 'auto_all', auto_allow_all_commands: true });
    expect(host!.textContent).toContain('通用配置已收好');
    await wait(3000);
    expect(host!.textContent).not.toContain('通用配置已收好');
  });

  it('a refused save shows the core text and keeps the edit', async () => {
    replies.update_global_config = () => fail('保存配置失败: 写入配置失败: disk full');
    await render(ConfigSection, { sub: 'logs' });
    const days = $<HTMLInputElement>('input[name="log_retention_days"]');
    await type(days, '30');
    await wait(700);
    expect($('[role="alert"]').textContent).toBe('保存配置失败: 写入配置失败: disk full');
    expect(days.value).toBe('30');
  });

  it('never puts a stored key into the form; a new key goes out only through its own button', async () => {
    await render(ConfigSection, { sub: 'tools' });
    const key = $<HTMLInputElement>('input[name="tavily_api_key"]');
    expect(key.value).toBe('');
    expect(key.type).toBe('password');
    expect(host!.innerHTML).not.toContain('****');
    await type(key, 'tvly-new');
    await wait(2000);
    expect(saves()).toHaveLength(0);
    await click(button('保存密钥'));
    expect(saves()).toHaveLength(1);
    expect(saves()[0]).toMatchObject({ tavily_api_key: 'tvly-new', jina_api_key: '' });
    expect(key.value).toBe('');
    // Later edits send the key empty again, which keeps the stored one.
    await click($('input[type="checkbox"]'));
    await wait(700);
    expect(saves().at(-1)).toMatchObject({ web_search_enabled: false, tavily_api_key: '' });
  });
});

describe('network and memory screens', () => {
  it('shows a refused proxy address at the address field', async () => {
    replies.update_global_config = () => fail('代理地址必须以 http:// 或 https:// 开头');
    await render(NetworkSection);
    await click($('input[type="checkbox"]'));
    await type($<HTMLInputElement>('input[name="proxy_url"]'), 'socks5://127.0.0.1:1080');
    await wait(700);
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
    await wait(700);
    expect(saves()).toHaveLength(1);
    expect(saves()[0]!.memory_strategy).toEqual({
      ...DEFAULT_MEMORY_STRATEGY,
      ...MEMORY_PRESETS.focused,
      max_prompt_chars: 200,
      iteration_similarity_threshold: 0.3,
    });
    // The form takes over the values as sent.
    expect($<HTMLInputElement>('input[name="max_prompt_chars"]').value).toBe('200');
    expect(host!.querySelector('[data-card="memory-entries"] h2')?.textContent).toBe('记忆条目');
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
    await wait(700);
    expect(saves()).toHaveLength(0);
    const cards = host!.querySelectorAll('[data-pet-id]');
    const fresh = cards[1] as HTMLElement;
    await type(fresh.querySelector<HTMLInputElement>('input[name="pet_name"]')!, '  Code Reviewer ');
    const review = [...fresh.querySelectorAll('button')].find((b) => b.textContent === '审查')!;
    await click(review);
    await wait(700);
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
