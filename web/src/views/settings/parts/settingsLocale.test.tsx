// The settings screens in another interface language: every text the page writes itself comes
// from the catalogue, so an English screen holds no Chinese (the data the core sends back here is
// English too), and a screen already open follows a language switch.
import { act, type ComponentType } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLocale } from '../../../lib/i18n';
import { flushPromises, globalConfigView, installBridge, mountAsync, ok, removeBridge, unmountAll } from '../../../lib/testing';
import type { GlobalConfigView } from '../../../lib/types/settings';
import type { SectionProps } from '../sectionProps';
import type { SectionId } from '../sections';
import AboutSection from '../sections/about';
import AsrSection from '../sections/asr';
import CharactersSection from '../sections/characters';
import ConfigSection from '../sections/config';
import DebugTraceSection from '../sections/debug_trace';
import DeveloperToolsSection from '../sections/developer_tools';
import FavoritesSection from '../sections/favorites';
import FileAccessSection from '../sections/file_access';
import MemorySection from '../sections/memory_context';
import NetworkSection from '../sections/network';
import OcrSection from '../sections/ocr';
import PetsSection from '../sections/pets';
import PluginsSection from '../sections/plugins';
import ProvidersSection from '../sections/providers';
import RemoteSection from '../sections/remote';
import RolesSection from '../sections/roles';
import ScreenshotSection from '../sections/screenshot_permission';
import StorageSection from '../sections/storage';
import TokenStatsSection from '../sections/token_stats';
import TtsSection from '../sections/tts';

const config = (): GlobalConfigView =>
  globalConfigView({
    pet_agents: [
      {
        id: 'scout',
        name: 'Scout',
        description: 'Looks things up',
        system_prompt: '',
        enabled: true,
        auto_route_enabled: true,
        auto_route_task_types: ['research', 'custom_kind'],
        model_provider_id: 'acme',
        model_protocol: 'openai',
        model_id: 'acme-1',
      },
    ],
  });

const provider = {
  id: 'acme',
  name: 'Acme',
  endpoints: [
    { protocol: 'openai', base_url: 'https://acme.test/v1' },
    { protocol: 'anthropic', base_url: 'https://acme.test/anthropic' },
  ],
  models: [{ id: 'acme-1', capabilities: ['text', 'image'] }],
  custom_headers: { 'X-Team': 'a', 'X-Env': 'b' },
};

const character = {
  id: 'helper',
  name: 'Helper',
  avatar_emoji: '🙂',
  description: '',
  welcome_message: '',
  system_prompt: '',
  use_persona_preset: true,
  persona_preset: 'office_partner',
  persona_prompt: '',
  enabled: false,
  sort_order: 0,
  skill_ids: [],
  tool_permission: 'inherit',
  model_provider_id: '',
  model_protocol: '',
  model_id: '',
  heartbeat_enabled: true,
  heartbeat_interval_hours: 4,
  heartbeat_prompt: '',
  last_heartbeat_at: null,
  default_session_id: null,
  deleted_at: null,
};

const logFile = { name: 'zelvik.log', path: '/data/logs/zelvik.log', kind: 'error', size_bytes: 2048, modified_at: '2026-01-02' };

// The core's side of every screen below, with data in English.
const replies: Record<string, () => unknown> = {
  get_global_config: config,
  update_global_config: () => null,
  get_persona_presets: () => [],
  list_providers: () => [provider],
  get_active_config: () => ({
    general: { provider_id: 'acme', protocol: 'openai', model_id: 'acme-1', is_configured: true },
    fast: { provider_id: 'gone', protocol: 'openai', model_id: 'x', is_configured: false },
    pro: { provider_id: '', protocol: 'openai', model_id: '', is_configured: false },
  }),
  list_characters_cmd: () => [character],
  list_deleted_characters_cmd: () => [{ ...character, id: 'old', name: 'Old', deleted_at: '2026-01-01' }],
  get_character_soul_cmd: () => ({ content: '' }),
  get_character_memory_cmd: () => ({ content: '' }),
  list_character_memory_slugs_cmd: () => [],
  list_plugins: () => [
    {
      id: 'notes',
      name: 'Notes',
      description: 'Keeps notes',
      category: 'writing',
      version: '1.0.0',
      author: 'me',
      tags: ['a', 'b'],
      source: 'user_created',
      installed: true,
      security_checked: false,
    },
  ],
  list_sessions: () => [],
  get_database_stats_cmd: () => ({ memory_entries: 3, usage_events: 9, db_size_bytes: 4096 }),
  list_log_files_cmd: () => [logFile],
  list_usage_characters_cmd: () => [{ character_id: 'helper' }],
  get_token_usage_summary_cmd: () => ({
    total_events: 2,
    total_prompt_tokens: 10,
    total_completion_tokens: 20,
    total_tokens: 30,
    currency_costs: [],
    models: [
      { model_id: null, provider_name: null, currency: null, events: 2, prompt_tokens: 10, completion_tokens: 20, total_tokens: 30, total_cost: 0 },
    ],
  }),
  get_token_usage_time_series_cmd: () => ({ points: [] }),
  list_token_pricing_cmd: () => [
    { model_id: 'acme-1', provider_name: null, protocol: null, prompt_price_per_million: 1, completion_price_per_million: 2, currency: 'USD', note: null },
  ],
  list_favorites_cmd: () => [
    { id: 'f1', session_id: 's1', message_role: 'assistant', message_content: 'Hello', note: 'keep', created_at: '2026-01-01 10:00' },
  ],
  list_debug_trace_sessions_cmd: () => [{ session_id: 's1', trace_count: 1, latest_modified_at: null }],
  get_debug_trace_stats_cmd: () => ({ session_count: 1, total_traces: 1, total_size_bytes: 100 }),
  get_local_paths_cmd: () => ({ items: [{ label: 'Data', description: 'Where data lives', path: '/data' }] }),
  list_attachment_allowed_roots: () => [],
  get_working_directory: () => '/work',
  list_directory_entries: () => [
    { name: 'docs', path: '/work/docs', type: 'folder', size_bytes: null, modified_at: '2026-01-01' },
    { name: 'a.txt', path: '/work/a.txt', type: 'file', size_bytes: 12, modified_at: '2026-01-01' },
  ],
  get_zelvik_info: () => ({
    zelvik_dir: '/data',
    exists: true,
    settings_configured: false,
    sessions_count: 1,
    memory_count: 2,
    logging: { instance_id: 'run-1', current_log_file: '/data/logs/zelvik.log', retention_days: 14 },
  }),
};

let host: HTMLElement | null = null;

beforeEach(() => {
  installBridge((cmd) => {
    const reply = replies[cmd];
    if (!reply) throw new Error(`Command ${cmd} not found`);
    return ok(reply());
  });
});

afterEach(async () => {
  unmountAll();
  removeBridge();
  await act(async () => setLocale('zh-CN', { persist: false }));
});

async function settle() {
  for (let i = 0; i < 5; i++) await act(flushPromises);
}

async function render(Section: ComponentType<SectionProps>, id: SectionId, sub = 'approval') {
  host = (await mountAsync(<Section id={id} title="Title" sub={sub} focus={null} />)).host;
  await settle();
}

// Han, kana and the full-width punctuation of Chinese text.
const CJK = /[\u3000-\u303f\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]+/gu;

/** Chinese or Japanese runs in the visible text and in the labels, placeholders and titles. */
function cjkLeft(): string[] {
  const texts = [host!.textContent ?? ''];
  for (const el of host!.querySelectorAll('*')) {
    for (const name of ['aria-label', 'placeholder', 'title']) {
      const value = el.getAttribute(name);
      if (value) texts.push(value);
    }
  }
  return texts.flatMap((text) => text.match(CJK) ?? []);
}

const screens: [string, ComponentType<SectionProps>, SectionId, string?][] = [
  ['config: approval', ConfigSection, 'config', 'approval'],
  ['config: persona', ConfigSection, 'config', 'persona'],
  ['config: model', ConfigSection, 'config', 'model'],
  ['config: tools', ConfigSection, 'config', 'tools'],
  ['config: context', ConfigSection, 'config', 'context'],
  ['config: logs', ConfigSection, 'config', 'logs'],
  ['providers', ProvidersSection, 'providers'],
  ['roles', RolesSection, 'roles'],
  ['characters', CharactersSection, 'characters'],
  ['plugins', PluginsSection, 'plugins'],
  ['pets', PetsSection, 'pets'],
  ['memory', MemorySection, 'memory_context'],
  ['network', NetworkSection, 'network'],
  ['file access', FileAccessSection, 'file_access'],
  ['favorites', FavoritesSection, 'favorites'],
  ['storage', StorageSection, 'storage'],
  ['token stats', TokenStatsSection, 'token_stats'],
  ['debug trace', DebugTraceSection, 'debug_trace'],
  ['developer tools', DeveloperToolsSection, 'developer_tools'],
  ['about', AboutSection, 'about'],
  ['remote', RemoteSection, 'remote'],
  ['tts', TtsSection, 'tts'],
  ['asr', AsrSection, 'asr'],
  ['ocr', OcrSection, 'ocr'],
  ['screenshot permission', ScreenshotSection, 'screenshot_permission'],
];

describe('settings screens in English', () => {
  it.each(screens)('%s shows no Chinese', async (_name, Section, id, sub) => {
    await act(async () => setLocale('en-US', { persist: false }));
    await render(Section, id, sub);
    expect(host!.querySelector('h1')?.textContent).toBe('Title');
    expect(cjkLeft()).toEqual([]);
  });

  it('writes the English texts, with their values filled in', async () => {
    await act(async () => setLocale('en-US', { persist: false }));
    await render(ProvidersSection, 'providers');
    expect(host!.textContent).toContain('Custom headers: X-Team, X-Env');
    expect([...host!.querySelectorAll('button')].map((b) => b.textContent)).toEqual(
      expect.arrayContaining(['Refresh', '+ Add provider', 'Edit', 'Headers', 'Delete', 'Test', 'Add model']),
    );
    unmountAll();

    await render(StorageSection, 'storage');
    expect(host!.textContent).toContain('1 log files · 2.0 KB');
    expect(host!.querySelector('[data-action="history"]')?.textContent).toBe('Clear chat history');
  });

  it('an open screen follows a language switch', async () => {
    await render(MemorySection, 'memory_context');
    const label = () => host!.querySelector('input[name="relevance_threshold"]')!.closest('label')!;
    expect(label().querySelector('.field-label')?.textContent).toBe('相关度门槛');
    await act(async () => setLocale('en-US', { persist: false }));
    expect(label().querySelector('.field-label')?.textContent).toBe('Relevance threshold');
    expect(label().querySelector('.field-hint')?.textContent).toBe(
      'A memory is brought in only when its relevance to the chat is above this (0–4, default 1.05)',
    );
    await act(async () => setLocale('ja-JP', { persist: false }));
    expect(label().querySelector('.field-label')?.textContent).toBe('関連度のしきい値');
  });
});
