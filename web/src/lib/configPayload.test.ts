import { describe, expect, it } from 'vitest';
import {
  approvalPresetOf,
  buildAddProviderRequest,
  buildConfigPayload,
  checkBaseUrl,
  clampMemoryStrategy,
  DEFAULT_MEMORY_STRATEGY,
  formFromView,
  MEMORY_PRESETS,
  memoryPresetOf,
  normalizeAllowedCommands,
  normalizeNetworkProxy,
  normalizePetAgents,
  normalizeProtocolWord,
  normalizeTaskType,
  normalizeTaskTypes,
  splitModelIds,
  toggleImageCapability,
  type ProviderForm,
} from './configPayload';
import { globalConfigView } from './testing';
import type { GlobalConfigView, PetAgentItem } from './types/settings';

const view: GlobalConfigView = globalConfigView({
  default_allowed_commands: ['ls', 'git status'],
  auto_allow_all_commands: true,
  tavily_api_key: '••••1234',
});

const pet = (over: Partial<PetAgentItem>): PetAgentItem => ({
  id: 'p',
  name: 'Pet',
  description: '',
  system_prompt: '',
  enabled: true,
  auto_route_enabled: false,
  auto_route_task_types: [],
  model_provider_id: '',
  model_protocol: '',
  model_id: '',
  ...over,
});

describe('approval presets', () => {
  it.each([
    ['auto_all', false, 'managed'],
    [' AUTO_ALL ', true, 'managed'],
    ['auto_read', true, 'safe_commands'],
    ['auto_read', false, 'conservative'],
    ['manual', true, 'safe_commands'],
    ['something', false, 'conservative'],
  ] as const)('mode %j with auto-allow %j reads as %s', (mode, all, preset) => {
    expect(approvalPresetOf(mode, all)).toBe(preset);
  });

  it.each([
    ['conservative', 'auto_read', false],
    ['safe_commands', 'auto_read', true],
    ['managed', 'auto_all', true],
  ] as const)('preset %s sends %s / %j', (preset, mode, all) => {
    const req = buildConfigPayload({ ...formFromView(view), approval_preset: preset });
    expect([req.approval_mode, req.auto_allow_all_commands]).toEqual([mode, all]);
  });
});

describe('allowed-command lines', () => {
  it.each([
    ['ls\n ls \n\ngit status\r\n  \nls', ['ls', 'git status']],
    ['', []],
    ['  npm test  \nnpm  test', ['npm test', 'npm  test']],
  ])('%j gives %j', (text, lines) => {
    expect(normalizeAllowedCommands(text)).toEqual(lines);
  });
});

describe('pet agent task types', () => {
  it.each([
    ['Research', 'research'],
    ['  RESEARCH  ', 'research'],
    ['调研', 'research'],
    ['Code Review!!', 'code_review'],
    ['a  -  b', 'a_b'],
    ['__x__', 'x'],
    ['数据 整理', '数据_整理'],
    ['!!', ''],
    ['编程', 'coding'],
    ['plan', 'planning'],
  ])('%j becomes %j', (raw, type) => {
    expect(normalizeTaskType(raw)).toBe(type);
  });

  it('drops empties and repeats and keeps at most 12', () => {
    expect(normalizeTaskTypes(['Research', 'research', '调研', '', '  ', 'writing'])).toEqual(['research', 'writing']);
    const many = Array.from({ length: 14 }, (_, i) => `t${i}`);
    expect(normalizeTaskTypes(many)).toEqual(many.slice(0, 12));
  });

  it('trims texts, drops nameless agents and lower-cases the protocol', () => {
    const out = normalizePetAgents([
      pet({ id: ' fox ', name: ' 赤狐 ', model_protocol: ' OpenAI ', model_provider_id: ' p1 ', model_id: ' m ' }),
      pet({ id: 'blank', name: '   ' }),
      pet({ id: 'w', name: 'Writer', auto_route_task_types: ['Writing', '文案', 'x y'] }),
    ]);
    expect(out.map((p) => p.id)).toEqual(['fox', 'w']);
    expect(out[0]).toMatchObject({ name: '赤狐', model_protocol: 'openai', model_provider_id: 'p1', model_id: 'm' });
    expect(out[1]!.auto_route_task_types).toEqual(['writing', 'x_y']);
  });
});

describe('memory strategy clamps', () => {
  it.each([
    ['max_prompt_entries', 0, 8],
    ['max_prompt_entries', 30, 24],
    ['max_prompt_entries', 0.4, 8],
    ['max_prompt_entries', 6.6, 7],
    ['max_prompt_entries', -3, 8],
    ['iteration_similarity_threshold', 0.2, 0.3],
    ['iteration_similarity_threshold', 1, 0.95],
    ['relevance_threshold', 9, 4],
    ['relevance_threshold', -1, 0],
    ['relevance_threshold', Number.NaN, 1.05],
    ['relevance_threshold', Number.POSITIVE_INFINITY, 1.05],
    ['relevance_threshold', '1.5', 1.5],
    ['relevance_threshold', '', 1.05],
    ['max_prompt_chars', 50, 200],
    ['max_prompt_chars', 9000, 8000],
    ['episodic_quota', 0, 2],
    ['cold_archive_min_age_days', 1000, 365],
    ['max_entry_content_chars', 1, 100],
    ['cold_archive_hotness_threshold', 0, 0.01],
    ['hotness_decay_days', 0.5, 1],
    ['hotness_decay_days', 120, 90],
  ] as const)('%s %j is sent as %j', (key, value, sent) => {
    expect(clampMemoryStrategy({ ...DEFAULT_MEMORY_STRATEGY, [key]: value })[key]).toBe(sent);
  });

  it('fills every missing value with its default, flags included', () => {
    expect(clampMemoryStrategy({})).toEqual(DEFAULT_MEMORY_STRATEGY);
    expect(clampMemoryStrategy({ auto_extract_enabled: 'yes', cold_archive_enabled: true })).toMatchObject({
      auto_extract_enabled: true,
      cold_archive_enabled: true,
    });
  });

  it('recognises the three presets and balanced is the default set', () => {
    expect(memoryPresetOf(DEFAULT_MEMORY_STRATEGY)).toBe('balanced');
    expect(memoryPresetOf({ ...DEFAULT_MEMORY_STRATEGY, ...MEMORY_PRESETS.focused })).toBe('focused');
    expect(memoryPresetOf({ ...DEFAULT_MEMORY_STRATEGY, ...MEMORY_PRESETS.conservative })).toBe('conservative');
    expect(memoryPresetOf({ ...DEFAULT_MEMORY_STRATEGY, max_prompt_entries: 10 })).toBeNull();
  });
});

describe('the configuration payload', () => {
  it('sends every key, with empty texts and 0 for absent optional settings', () => {
    const req = buildConfigPayload(formFromView(view));
    expect(Object.keys(req)).toHaveLength(26);
    expect(req).toMatchObject({
      custom_prompt_file: '',
      persona_prompt: '',
      max_concurrent_subagents: 0,
      default_allowed_commands: ['ls', 'git status'],
    });
  });

  it('never sends a stored key: an untouched secret field is sent empty', () => {
    const form = formFromView(view);
    expect(form.tavily_api_key).toBe('');
    expect(buildConfigPayload(form).tavily_api_key).toBe('');
    expect(buildConfigPayload({ ...form, jina_api_key: 'jina-new' }).jina_api_key).toBe('jina-new');
  });

  it('keeps the last saved value for an unreadable number field', () => {
    const saved = formFromView(view);
    const req = buildConfigPayload({ ...saved, max_steps: Number.NaN, max_output_tokens: -5, approval_timeout_secs: 90.7 }, saved);
    expect([req.max_steps, req.max_output_tokens, req.approval_timeout_secs]).toEqual([300, 8000, 90]);
  });

  it('trims the proxy texts and fills the scope defaults', () => {
    expect(normalizeNetworkProxy({ enabled: true, proxy_url: ' http://127.0.0.1:7890 ', no_proxy: ' localhost ' })).toEqual({
      enabled: true,
      proxy_url: 'http://127.0.0.1:7890',
      no_proxy: 'localhost',
      use_for_llm_chat: true,
      use_for_provider_test: true,
      use_for_tts: false,
      use_for_asr: false,
      use_for_remote_relay: false,
    });
  });
});

describe('provider form', () => {
  it.each([
    ['openai', 'openai'],
    ['OpenAI Response', 'openai_response'],
    ['openai_response', 'openai_response'],
    [' Anthropic ', 'anthropic'],
    ['GEMINI', 'gemini'],
    ['OpenAI-Response', 'openai'],
    ['claude', 'openai'],
  ])('protocol %j is sent as %s', (word, sent) => {
    expect(normalizeProtocolWord(word)).toBe(sent);
  });

  it.each([
    ['https://api.example.com/v1', null],
    ['http://127.0.0.1:8080', null],
    ['', 'Base URL 不能为空'],
    ['api.example.com', 'Base URL 格式无效'],
    ['http//missing-colon', 'Base URL 格式无效'],
    ['ftp://files.example.com', 'Base URL 必须以 http:// 或 https:// 开头'],
    ['localhost:8080', 'Base URL 必须以 http:// 或 https:// 开头'],
  ])('base URL %j gives %j', (url, error) => {
    expect(checkBaseUrl(url)).toBe(error);
  });

  it.each([
    ['gpt-4o, ,gpt-4o-mini', ['gpt-4o', 'gpt-4o-mini']],
    ['a,,b', ['a', 'b']],
    [' a ，b , a ', ['a', 'b']],
    [' , ', []],
  ])('model field %j gives %j', (text, ids) => {
    expect(splitModelIds(text)).toEqual(ids);
  });

  const form: ProviderForm = {
    name: ' My Provider ',
    api_key: ' sk-1 ',
    protocol: 'OpenAI Response',
    base_url: 'https://api.example.com/v1///',
    models: 'm1,,m2',
    headers: [
      { key: ' X-Team ', value: ' blue ' },
      { key: '  ', value: 'dropped' },
    ],
  };

  it('builds the request with trimmed fields, cleaned URL and non-empty headers', () => {
    expect(buildAddProviderRequest(form)).toEqual({
      ok: true,
      value: {
        name: 'My Provider',
        api_key: 'sk-1',
        protocol: 'openai_response',
        base_url: 'https://api.example.com/v1',
        models: ['m1', 'm2'],
        custom_headers: { 'X-Team': 'blue' },
      },
    });
    const noHeaders = buildAddProviderRequest({ ...form, headers: [{ key: '', value: 'x' }] });
    expect(noHeaders.ok && 'custom_headers' in noHeaders.value).toBe(false);
  });

  it.each([
    [{ name: '  ' }, '请填写所有必填字段', 'name'],
    [{ api_key: '' }, '请填写所有必填字段', 'api_key'],
    [{ base_url: ' ' }, '请填写所有必填字段', 'base_url'],
    [{ models: ' , ' }, '请至少填写一个模型 ID', 'models'],
    [{ base_url: 'ftp://x' }, 'Base URL 必须以 http:// 或 https:// 开头', 'base_url'],
    [{ base_url: 'example' }, 'Base URL 格式无效', 'base_url'],
  ] as const)('%j is refused with %s at %s', (change, error, field) => {
    expect(buildAddProviderRequest({ ...form, ...change })).toEqual({ ok: false, error, field });
  });

  it.each([
    [['image'], false, ['text']],
    [['text', 'image'], false, ['text']],
    [['text'], true, ['text', 'image']],
    [['text', 'video'], true, ['text', 'video', 'image']],
    [['image'], true, ['image']],
  ])('capabilities %j with image %j give %j', (caps, on, next) => {
    expect(toggleImageCapability(caps, on)).toEqual(next);
  });
});
