// Building the chat request: its id, the earlier turns as history, the fixed text of a send with
// only attachments, and the scheduled-task shortcut that never reaches the model.

import type { ChatAssistantRequest, ChatHistoryMessage } from '../../lib/types/chat';
import type { ChatMessage } from './turn';

export const MAX_ATTACHMENTS = 12;
export const ATTACHMENTS_ONLY_TEXT = '请基于我上传的附件继续处理任务';
export const TOO_MANY_ATTACHMENTS_TEXT = '附件最多支持 {} 个，请移除后重试';
export const FIRST_RUN_OPEN_TEXT = '请先完成首次风险确认并配置审批模式';
export const FULL_HISTORY_FAILED_TEXT = '读取完整上下文失败，请稍后重试';
export const NO_REPLY_TEXT = '发送失败，未获取到模型回复。';
export const STOPPED_TEXT = '当前执行已停止';
export const STOP_NOT_NEEDED_TEXT = '当前执行即将结束，无需停止';
export const SWITCHED_AWAY_TEXT = '已切换任务，原任务在后台继续执行';
export const CRON_EXAMPLE = '/cron 0 9 * * 1 | 每周一 9 点输出项目周报';

/** `chat-<ms since the epoch>-<8 lower-case hex digits>`. */
export function makeRequestId(now: number = Date.now(), random: () => number = Math.random): string {
  const hex = Math.floor(random() * 0x1_0000_0000)
    .toString(16)
    .padStart(8, '0')
    .slice(-8);
  return `chat-${now}-${hex}`;
}

/** A user turn's content with its attachments as the "附件：" block. */
export function withAttachmentBlock(content: string, attachments: readonly string[]): string {
  if (attachments.length === 0) return content;
  const block = ['附件：', ...attachments.map((p) => `• ${p}`)].join('\n');
  return content === '' ? block : `${content}\n\n${block}`;
}

/** A stored user text split back into what was typed and the paths of its "附件：" block. */
export function splitAttachmentBlock(text: string): { text: string; attachments: string[] } {
  const m = /(?:^|\n\n)附件：\n((?:• [^\n]*(?:\n|$))+)$/.exec(text);
  if (!m) return { text, attachments: [] };
  const attachments = m[1]!.split('\n').filter((l) => l.startsWith('• ')).map((l) => l.slice(2));
  return { text: text.slice(0, m.index), attachments };
}

/**
 * The earlier turns of the session as the model's history. Local exchanges stay out, and so does
 * every failed turn, its question included: a question without its answer would ride along with
 * the next message.
 */
export function buildHistory(messages: readonly ChatMessage[]): ChatHistoryMessage[] {
  const out: ChatHistoryMessage[] = [];
  const kept = messages.filter((m) => !m.local);
  kept.forEach((m, i) => {
    if (m.role === 'user') {
      const answer = kept[i + 1];
      if (answer?.role !== 'assistant' || answer.stage === 'error') return;
      out.push({ role: 'user', content: withAttachmentBlock(m.content, m.attachments) });
    } else if (m.content !== '' && m.stage !== 'error') out.push({ role: 'assistant', content: m.content });
  });
  return out;
}

export interface RequestInput {
  /** What the model gets (after the pet dispatch). */
  content: string;
  /** What the user typed, when the pet dispatch rewrote it. */
  typed?: string;
  attachments: readonly string[];
  sessionId: string;
  characterId: string;
  planMode: boolean;
  history: ChatHistoryMessage[];
  requestId: string;
}

export function buildChatRequest(input: RequestInput): ChatAssistantRequest {
  const content = input.content.trim() === '' && input.attachments.length > 0 ? ATTACHMENTS_ONLY_TEXT : input.content;
  const req: ChatAssistantRequest = {
    content,
    mode: 'agent',
    attachments: input.attachments.slice(0, MAX_ATTACHMENTS),
    session_id: input.sessionId,
    request_id: input.requestId,
    history: input.history,
    character_id: input.characterId,
  };
  if (input.planMode) req.plan_mode = true;
  if (input.typed !== undefined && input.typed !== content) req.user_display_content = input.typed;
  return req;
}

const CRON_PREFIXES = ['/cron', '/schedule', '创建定时任务', '新增定时任务', '添加定时任务', '新建定时任务'];

/** True when the text asks for a scheduled task instead of a chat turn. */
export function isScheduleShortcut(text: string, attachmentCount: number): boolean {
  if (attachmentCount > 0) return false;
  const t = text.trim();
  return CRON_PREFIXES.some((p) => t.toLowerCase().startsWith(p.toLowerCase()));
}

export function scheduleFailureText(error: string): string {
  return `定时任务创建失败：${error}\n\n示例：${CRON_EXAMPLE}`;
}

export function scheduleSuccessText(task: Record<string, unknown>): string {
  const pick = (...keys: string[]) => {
    for (const k of keys) {
      const v = task[k];
      if (typeof v === 'string' && v !== '') return v;
    }
    return '';
  };
  const lines = ['定时任务已创建。'];
  const title = pick('title', 'name');
  const cron = pick('cron', 'cron_expression', 'schedule');
  const mode = pick('mode', 'task_mode');
  const prompt = pick('prompt', 'content');
  if (title) lines.push(`- 标题：${title}`);
  if (cron) lines.push(`- Cron：\`${cron}\``);
  if (mode) lines.push(`- 模式：${mode}`);
  if (prompt) lines.push(`- 提示词：${prompt}`);
  return lines.join('\n');
}

export function tooManyAttachmentsText(): string {
  return TOO_MANY_ATTACHMENTS_TEXT.replace('{}', String(MAX_ATTACHMENTS));
}
