// Handing parts of a message to pet agents: `/pet <ids> <task>` lines, or automatic routing by the
// message's task type to the agents that take that type. The model then runs each sub-task
// through the `call_pet` tool.

import type { PetAgentItem } from '../../lib/types/settings';

export const TASK_TYPES = ['research', 'analysis', 'writing', 'review', 'coding', 'planning'] as const;
export type TaskType = (typeof TASK_TYPES)[number];

export const NO_REMAINING_TEXT = '请先完成助手子任务，再给出最终结论。';
export const DISPATCH_HEADER = '[智能助手调度任务]';
const CONTEXT_LIMIT = 320;

// Words that speak for each type, in Chinese and English; counted over the lower-cased text.
const KEYWORDS: Record<TaskType, string[]> = {
  research: ['research', 'investigate', 'survey', '调研', '研究', '搜索', '查找', '资料', '调查'],
  analysis: ['analysis', 'analyze', 'analyse', 'statistics', '分析', '统计', '对比', '数据', '趋势'],
  writing: ['writing', 'write', 'draft', 'article', '写作', '撰写', '文章', '文案', '润色', '报告'],
  review: ['review', 'audit', 'check', '审查', '评审', '审核', '检查', '复核'],
  coding: ['coding', 'code', 'program', 'implement', 'bug', 'debug', '编程', '代码', '实现', '修复', '开发', '脚本'],
  planning: ['planning', 'plan', 'schedule', 'roadmap', '规划', '计划', '安排', '路线图'],
};

export interface SubTask {
  petId: string;
  task: string;
}

export interface Dispatch {
  mode: 'manual' | 'auto';
  subTasks: SubTask[];
  remaining: string;
  /** Automatic routing: how the type was found, and which type(s). */
  matchSource?: 'explicit' | 'keywords';
  taskTypes?: TaskType[];
}

const PET_LINE = /^\s*\/pet\s+(\S+)\s+(.+?)\s*$/i;

/** Takes the `/pet` lines out of the text; null when there are none. */
export function parsePetLines(text: string): Dispatch | null {
  const subTasks: SubTask[] = [];
  const kept: string[] = [];
  for (const line of text.split('\n')) {
    const m = PET_LINE.exec(line);
    if (!m) {
      kept.push(line);
      continue;
    }
    for (const id of m[1]!.split(/[,，]/)) {
      const petId = id.trim();
      if (petId !== '') subTasks.push({ petId, task: m[2]! });
    }
  }
  if (subTasks.length === 0) return null;
  return { mode: 'manual', subTasks: dedupe(subTasks), remaining: kept.join('\n').trim() };
}

function dedupe(list: SubTask[]): SubTask[] {
  const seen = new Set<string>();
  return list.filter((s) => {
    const k = `${s.petId}\u0000${s.task}`;
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}

// "任务类型: coding", "task type=review, writing", "task_type：planning"
const EXPLICIT = /(?:任务类型|任务类别|\btask(?:[ _-]?type)?)\s*[:：=]\s*([^\n]+)/i;

function isTaskType(v: string): v is TaskType {
  return (TASK_TYPES as readonly string[]).includes(v);
}

function count(haystack: string, needle: string): number {
  let n = 0;
  for (let at = haystack.indexOf(needle); at !== -1; at = haystack.indexOf(needle, at + needle.length)) n++;
  return n;
}

/** The message's task type(s): an explicit marker first, else the type whose keywords occur most. */
export function detectTaskTypes(text: string): { source: 'explicit' | 'keywords'; types: TaskType[] } | null {
  const m = EXPLICIT.exec(text);
  if (m) {
    const types = m[1]!
      .toLowerCase()
      .split(/[\s,，、/|;；]+/)
      .filter(isTaskType);
    if (types.length > 0) return { source: 'explicit', types: [...new Set(types)] };
  }
  const lower = text.toLowerCase();
  let best: TaskType | null = null;
  let bestCount = 0;
  for (const type of TASK_TYPES) {
    const n = KEYWORDS[type].reduce((sum, k) => sum + count(lower, k), 0);
    if (n > bestCount) {
      best = type;
      bestCount = n;
    }
  }
  return best ? { source: 'keywords', types: [best] } : null;
}

/** Routes the whole text to every enabled agent that takes its type automatically. */
export function autoRoute(text: string, pets: readonly PetAgentItem[]): Dispatch | null {
  const found = detectTaskTypes(text);
  if (!found) return null;
  const subTasks = pets
    .filter((p) => p.enabled && p.auto_route_enabled && p.auto_route_task_types.some((t) => found.types.includes(t as TaskType)))
    .map((p) => ({ petId: p.id, task: text.trim() }));
  if (subTasks.length === 0) return null;
  return { mode: 'auto', subTasks: dedupe(subTasks), remaining: text.trim(), matchSource: found.source, taskTypes: found.types };
}

function cut(text: string, limit: number): string {
  const chars = Array.from(text);
  return chars.length > limit ? `${chars.slice(0, limit).join('')}...` : text;
}

/** The content the model gets for a dispatch. */
export function dispatchContent(d: Dispatch): string {
  const remaining = d.remaining;
  const lines: string[] = [remaining === '' ? NO_REMAINING_TEXT : remaining, '', DISPATCH_HEADER];
  lines.push('请使用 call_pet 工具逐个执行以下子任务，每个子任务调用一次，并在全部完成后汇总结果。');
  if (d.mode === 'manual') lines.push('调度方式：手动指定（/pet）');
  else lines.push(`调度方式：自动路由（匹配来源：${d.matchSource === 'explicit' ? '显式标注' : '关键词'}，任务类型：${(d.taskTypes ?? []).join(', ')}）`);
  lines.push('子任务列表：');
  for (const s of d.subTasks) {
    const item: Record<string, string> = { pet_id: s.petId, task: s.task };
    if (remaining !== '') item.context = cut(remaining, CONTEXT_LIMIT);
    lines.push(JSON.stringify(item));
  }
  lines.push('不得编造助手的执行结果：只依据 call_pet 返回的内容作答。');
  return lines.join('\n');
}

/** The pet dispatch of a typed text: the content to send and, when it was rewritten, the typed text. */
export function applyPetDispatch(typed: string, pets: readonly PetAgentItem[]): { content: string; typed?: string; dispatch?: Dispatch } {
  const dispatch = parsePetLines(typed) ?? autoRoute(typed, pets);
  if (!dispatch) return { content: typed };
  return { content: dispatchContent(dispatch), typed, dispatch };
}

/** The assistants a typed text goes to, by their ids (none when it is not dispatched). */
export function dispatchedPets(typed: string, pets: readonly PetAgentItem[]): string[] {
  const dispatch = applyPetDispatch(typed, pets).dispatch;
  return dispatch ? [...new Set(dispatch.subTasks.map((t) => t.petId))] : [];
}
