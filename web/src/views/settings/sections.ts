// The settings sections: id, the tab word written into the address, and the other words that
// open the same section (old links, shortcuts from other screens).

import type { MessageKey } from '../../lib/i18n';

export type SectionId =
  | 'characters'
  | 'roles'
  | 'providers'
  | 'config'
  | 'remote'
  | 'plugins'
  | 'tts'
  | 'asr'
  | 'ocr'
  | 'pets'
  | 'network'
  | 'file_access'
  | 'screenshot_permission'
  | 'memory_context'
  | 'favorites'
  | 'token_stats'
  | 'storage'
  | 'debug_trace'
  | 'developer_tools'
  | 'language'
  | 'about';

export interface SectionDef {
  id: SectionId;
  tab: string;
  aliases: readonly string[];
}

export const SECTIONS: readonly SectionDef[] = [
  {
    id: 'characters',
    tab: 'characters',
    aliases: [
      'character', 'chat-target', 'chat-characters', 'roles-character',
      'scheduled_tasks', 'scheduled-tasks', 'schedule', 'cron', 'automation', 'automations',
    ],
  },
  { id: 'roles', tab: 'models', aliases: ['roles', 'model-role', 'model-roles'] },
  { id: 'providers', tab: 'providers', aliases: ['provider', 'model-provider', 'model-providers'] },
  { id: 'config', tab: 'config', aliases: ['general', 'general-config', 'policy', 'strategy', 'execution-policy'] },
  { id: 'remote', tab: 'remote', aliases: ['relay', 'remote-chat', 'channel-relay'] },
  { id: 'plugins', tab: 'plugins', aliases: ['plugin', 'extensions'] },
  { id: 'tts', tab: 'tts', aliases: ['speech', 'voice', 'voice-output', 'speech-output'] },
  { id: 'asr', tab: 'asr', aliases: ['stt', 'voice-input', 'speech-input'] },
  { id: 'ocr', tab: 'ocr', aliases: ['image-recognition', 'vision', 'multimodal'] },
  { id: 'pets', tab: 'pets', aliases: ['pet', 'pet-agents', 'pet-agent', 'assistant', 'assistants'] },
  { id: 'network', tab: 'network', aliases: ['proxy', 'network-proxy'] },
  { id: 'file_access', tab: 'file-access', aliases: ['files', 'file-permission', 'files-permission'] },
  {
    id: 'screenshot_permission',
    tab: 'screenshot-permission',
    aliases: ['screen-recording', 'screen-capture', 'capture-permission'],
  },
  { id: 'memory_context', tab: 'memory', aliases: ['memories', 'context', 'summarization'] },
  { id: 'favorites', tab: 'favorites', aliases: ['favorite', 'bookmark', 'bookmarks', 'starred'] },
  { id: 'token_stats', tab: 'token-stats', aliases: ['usage', 'usage-stats', 'stats', 'cost'] },
  { id: 'storage', tab: 'storage', aliases: ['data', 'maintenance', 'data-maintenance', 'reset'] },
  { id: 'debug_trace', tab: 'debug-trace', aliases: ['debug', 'trace', 'replay'] },
  {
    id: 'developer_tools',
    tab: 'developer-tools',
    aliases: ['dev', 'dev-tools', 'developer', 'paths', 'local-paths'],
  },
  { id: 'language', tab: 'language', aliases: ['lang', 'locale', 'i18n'] },
  { id: 'about', tab: 'about', aliases: ['app-info', 'info'] },
];

/** Shown when the screen opens without a recognised word. */
export const DEFAULT_SECTION: SectionId = 'roles';

/** The `config` section's sub-page when the address names none. */
export const DEFAULT_CONFIG_SUB = 'approval';

const byWord = new Map<string, SectionId>();
for (const section of SECTIONS) {
  for (const word of [section.id, section.tab, ...section.aliases]) byWord.set(word, section.id);
}

/** The section a query word names (id, tab word or alias), or null. */
export function resolveSection(word: string | null | undefined): SectionId | null {
  if (word == null) return null;
  return byWord.get(word.trim().toLowerCase()) ?? null;
}

export function sectionDef(id: SectionId): SectionDef {
  const found = SECTIONS.find((s) => s.id === id);
  if (!found) throw new Error(`unknown settings section ${id}`);
  return found;
}

export function sectionTitleKey(id: SectionId): MessageKey {
  return `section.${id}`;
}

/** Sections whose title, id, tab word or an alias contains the search text. */
export function filterSections(query: string, titleOf: (id: SectionId) => string): SectionDef[] {
  const needle = query.trim().toLowerCase();
  if (needle === '') return [...SECTIONS];
  return SECTIONS.filter((s) =>
    [titleOf(s.id), s.id, s.tab, ...s.aliases].some((w) => w.toLowerCase().includes(needle)),
  );
}
