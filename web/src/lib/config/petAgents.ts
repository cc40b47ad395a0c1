// Pet agents as the configuration stores them: the routing task types and the cleaning of the
// list before it is sent.

import type { PetAgentItem } from '../types/settings';

export const TASK_TYPES = ['research', 'analysis', 'writing', 'review', 'coding', 'planning'] as const;
export type TaskType = (typeof TASK_TYPES)[number];

export const TASK_TYPE_LABELS: Record<TaskType, string> = {
  research: '调研',
  analysis: '分析',
  writing: '写作',
  review: '审查',
  coding: '编程',
  planning: '规划',
};

const TASK_TYPE_ALIASES: Record<TaskType, readonly string[]> = {
  research: ['研究', '检索', '搜索', '资料', 'search', 'investigate', 'investigation'],
  analysis: ['分析师', 'analyze', 'analyse', 'analytics'],
  writing: ['文案', '撰写', '翻译', 'write', 'writer', 'copywriting'],
  review: ['审核', '评审', '审阅', 'reviewer', 'audit', 'qa'],
  coding: ['代码', '开发', '编码', 'code', 'coder', 'programming', 'engineering'],
  planning: ['计划', '规划师', 'plan', 'planner', 'schedule'],
};

const typeByWord = new Map<string, TaskType>();
for (const type of TASK_TYPES) {
  for (const word of [type, TASK_TYPE_LABELS[type], ...TASK_TYPE_ALIASES[type]]) typeByWord.set(word, type);
}

export const MAX_TASK_TYPES = 12;

/** One task type: lower-cased, other characters than a-z, 0-9, `_` and CJK ideographs as `_`. */
export function normalizeTaskType(raw: string): string {
  const slug = raw
    .toLowerCase()
    .replace(/\s+/gu, '_')
    .replace(/[^a-z0-9_\p{Script=Han}]/gu, '_')
    .replace(/_+/g, '_')
    .replace(/^_+|_+$/g, '');
  return typeByWord.get(slug) ?? slug;
}

export function normalizeTaskTypes(list: readonly string[]): string[] {
  const out: string[] = [];
  for (const raw of list) {
    const type = normalizeTaskType(raw);
    if (type === '' || out.includes(type)) continue;
    out.push(type);
    if (out.length === MAX_TASK_TYPES) break;
  }
  return out;
}

/** A new, empty pet agent as the add button puts it in the list. */
export const blankPet = (): PetAgentItem => ({
  id: '',
  name: '',
  description: '',
  system_prompt: '',
  enabled: true,
  auto_route_enabled: false,
  auto_route_task_types: [],
  model_provider_id: '',
  model_protocol: '',
  model_id: '',
});

/** Pet agents as sent: texts trimmed, nameless entries dropped, protocol lower-cased. */
export function normalizePetAgents(list: readonly PetAgentItem[]): PetAgentItem[] {
  return list
    .map((pet) => ({
      id: pet.id.trim(),
      name: pet.name.trim(),
      description: pet.description.trim(),
      system_prompt: pet.system_prompt.trim(),
      enabled: pet.enabled,
      auto_route_enabled: pet.auto_route_enabled,
      auto_route_task_types: normalizeTaskTypes(pet.auto_route_task_types),
      model_provider_id: pet.model_provider_id.trim(),
      model_protocol: pet.model_protocol.trim().toLowerCase(),
      model_id: pet.model_id.trim(),
    }))
    .filter((pet) => pet.name !== '');
}
