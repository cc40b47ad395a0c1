import { describe, expect, it } from 'vitest';
import type { PetAgentItem } from '../../lib/types/settings';
import {
  ATTACHMENTS_ONLY_TEXT,
  buildChatRequest,
  buildHistory,
  isScheduleShortcut,
  makeRequestId,
  scheduleFailureText,
  tooManyAttachmentsText,
  splitAttachmentBlock,
  withAttachmentBlock,
} from './chatRequest';
import { presetToWrite, storedPreset } from './useFirstRun';
import { applyPetDispatch, autoRoute, detectTaskTypes, DISPATCH_HEADER, NO_REMAINING_TEXT, parsePetLines } from './petDispatch';
import { enqueue, moveQueued, removeQueued, takeNext, type QueuedMessage } from './queue';
import { assistantMessage, userMessage } from './turn';
import { splitError } from './texts';
import { errorRepeatsOutput, toolSubject } from './ToolCard';

function pet(id: string, types: string[], extra: Partial<PetAgentItem> = {}): PetAgentItem {
  return {
    id,
    name: id,
    description: '',
    system_prompt: '',
    enabled: true,
    auto_route_enabled: true,
    auto_route_task_types: types,
    model_provider_id: '',
    model_protocol: '',
    model_id: '',
    ...extra,
  };
}

describe('the chat request', () => {
  it('has the id form chat-<ms>-<8 hex>', () => {
    expect(makeRequestId(1700000000123, () => 0.5)).toBe('chat-1700000000123-80000000');
    expect(makeRequestId(5, () => 0)).toBe('chat-5-00000000');
    expect(makeRequestId()).toMatch(/^chat-\d{13}-[0-9a-f]{8}$/);
  });

  it('sends agent mode, the fixed text for attachments only, and leaves absent keys out', () => {
    const req = buildChatRequest({
      content: '  ',
      attachments: ['/a.png'],
      sessionId: 's1',
      characterId: 'zelvik',
      planMode: false,
      history: [],
      requestId: 'chat-1-00000000',
    });
    expect(req).toEqual({
      content: ATTACHMENTS_ONLY_TEXT,
      mode: 'agent',
      attachments: ['/a.png'],
      session_id: 's1',
      request_id: 'chat-1-00000000',
      history: [],
      character_id: 'zelvik',
    });
    const planned = buildChatRequest({ ...baseInput(), planMode: true, content: 'X', typed: '/pet a X' });
    expect(planned.plan_mode).toBe(true);
    expect(planned.user_display_content).toBe('/pet a X');
  });

  it('carries attachments in the history as the 附件 block and leaves local and failed turns out', () => {
    const u = userMessage('看图', ['/x/1.png', '/x/2.txt']);
    const a = { ...assistantMessage('r1'), content: '好的', stage: 'done' as const };
    const local = { ...userMessage('/cron x', []), local: true };
    const failed = { ...assistantMessage('r2'), stage: 'error' as const, content: '' };
    expect(buildHistory([u, a, local, failed])).toEqual([
      { role: 'user', content: '看图\n\n附件：\n• /x/1.png\n• /x/2.txt' },
      { role: 'assistant', content: '好的' },
    ]);
  });

  it('tells the scheduled-task shortcut from a chat message', () => {
    expect(isScheduleShortcut('  /cron 0 9 * * 1 | 周报', 0)).toBe(true);
    expect(isScheduleShortcut('/SCHEDULE x', 0)).toBe(true);
    expect(isScheduleShortcut('新建定时任务 每天提醒我', 0)).toBe(true);
    expect(isScheduleShortcut('/cron x', 1)).toBe(false);
    expect(isScheduleShortcut('what is /cron', 0)).toBe(false);
    expect(scheduleFailureText('未知命令')).toContain('定时任务创建失败：未知命令');
    expect(scheduleFailureText('x')).toContain('/cron 0 9 * * 1 | 每周一 9 点输出项目周报');
    expect(tooManyAttachmentsText()).toBe('附件最多支持 12 个，请移除后重试');
  });
});

function baseInput() {
  return { content: 'hi', attachments: [], sessionId: 's', characterId: 'c', planMode: false, history: [], requestId: 'r' };
}

describe('pet dispatch', () => {
  it('turns a lone /pet line with two ids into two sub-tasks and the fallback text', () => {
    const out = applyPetDispatch('/PET writer，coder 写一个爬虫', []);
    expect(out.typed).toBe('/PET writer，coder 写一个爬虫');
    const lines = out.content.split('\n');
    expect(lines[0]).toBe(NO_REMAINING_TEXT);
    expect(lines).toContain(DISPATCH_HEADER);
    const items = lines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
    expect(items).toEqual([
      { pet_id: 'writer', task: '写一个爬虫' },
      { pet_id: 'coder', task: '写一个爬虫' },
    ]);
    expect(out.content).toContain('/pet');
  });

  it('keeps the other lines as context, cut to 320 characters, and drops repeated pairs', () => {
    const long = '长'.repeat(400);
    const d = parsePetLines(`${long}\n/pet a 任务\n/pet a 任务\n/pet a,b 任务`)!;
    expect(d.subTasks).toEqual([
      { petId: 'a', task: '任务' },
      { petId: 'b', task: '任务' },
    ]);
    const out = applyPetDispatch(`${long}\n/pet a 任务`, []);
    const item = JSON.parse(out.content.split('\n').find((l) => l.startsWith('{'))!);
    expect(item.context).toBe('长'.repeat(320) + '...');
  });

  it.each([
    ['任务类型：coding', 'explicit', ['coding']],
    ['task type = review, writing please', 'explicit', ['review', 'writing']],
    ['Task_Type: planning', 'explicit', ['planning']],
    ['task-type:analysis', 'explicit', ['analysis']],
    ['帮我调研一下，再研究资料', 'keywords', ['research']],
    ['修复这段代码里的 bug', 'keywords', ['coding']],
  ])('finds the task type in %j', (text, source, types) => {
    expect(detectTaskTypes(text)).toEqual({ source, types });
  });

  it('routes automatically only to enabled agents that take the type', () => {
    const pets = [
      pet('coder', ['coding']),
      pet('off', ['coding'], { enabled: false }),
      pet('manual', ['coding'], { auto_route_enabled: false }),
      pet('writer', ['writing']),
    ];
    const d = autoRoute('请修复代码', pets)!;
    expect(d.subTasks.map((s) => s.petId)).toEqual(['coder']);
    expect(d.mode).toBe('auto');
    expect(autoRoute('你好', pets)).toBeNull();
    expect(applyPetDispatch('你好', pets)).toEqual({ content: '你好' });
  });
});

describe('the queue', () => {
  const m = (id: string): QueuedMessage => ({ id, text: id, attachments: [] });
  it('keeps order, removes, moves within its ends and hands out the front', () => {
    let q = enqueue(enqueue(enqueue([], m('a')), m('b')), m('c'));
    expect(moveQueued(q, 'c', -1).map((x) => x.id)).toEqual(['a', 'c', 'b']);
    expect(moveQueued(q, 'a', -5)).toBe(q);
    expect(moveQueued(q, 'a', 9).map((x) => x.id)).toEqual(['b', 'c', 'a']);
    q = removeQueued(q, 'b');
    const [next, rest] = takeNext(q);
    expect(next?.id).toBe('a');
    expect(rest.map((x) => x.id)).toEqual(['c']);
    expect(takeNext([])).toEqual([null, []]);
  });
});

describe('what the screen shows of a tool call and an error', () => {
  it.each([
    ['{"command":"ls -la\\n  /tmp"}', 'ls -la /tmp'],
    ['{"path":"/home/u/a.txt","content":"x"}', '/home/u/a.txt'],
    ['{"url":"https://example.com/a"}', 'https://example.com/a'],
    ['{"command":"' + 'x'.repeat(100) + '"}', 'x'.repeat(79) + '…'],
    ['{"todos":[]}', ''],
    ['not json', ''],
  ])('names what %s acts on', (args, subject) => {
    expect(toolSubject(args)).toBe(subject);
  });

  it.each([
    ['调用模型时出现错误: HTTP 500 {"error":{"message":"boom"}}', '调用模型时出现错误', true],
    ['免费模型服务未配置', '免费模型服务未配置', false],
    ['{"error":"raw"}', '', true],
  ])('splits %s into a sentence and its detail', (text, sentence, hasDetail) => {
    const out = splitError(text);
    expect(out.sentence).toBe(sentence);
    expect(out.detail !== null).toBe(hasDetail);
  });
});

describe('a stored question split back into its text and attachments', () => {
  it.each([
    ['问题', []],
    ['问题', ['/a/b.txt', '/c d.png']],
    ['', ['/only.txt']],
    ['写着附件：的一句话', []],
  ])('%s %j', (text, attachments) => {
    expect(splitAttachmentBlock(withAttachmentBlock(text, attachments))).toEqual({ text, attachments });
  });
});

describe('the risk question writes only a choice the user made', () => {
  it.each([
    // [picked, started from, stored when confirmed, written]
    ['conservative', 'conservative', 'conservative', null],
    ['managed', 'managed', 'managed', null],
    // Another window stored a choice meanwhile: the unchanged question leaves it.
    ['conservative', 'conservative', 'managed', null],
    ['safe', 'conservative', 'conservative', 'safe'],
    ['conservative', 'managed', 'managed', 'conservative'],
    // Picked what is stored already: nothing to write.
    ['managed', 'conservative', 'managed', null],
    ['safe', 'conservative', null, 'safe'],
  ] as const)('picked %s, started from %s, stored %s: writes %s', (picked, initial, stored, written) => {
    expect(presetToWrite(picked, initial, stored)).toBe(written);
  });

  it.each([
    [{ approval_mode: 'auto_read', auto_allow_all_commands: false }, 'conservative'],
    [{ approval_mode: 'auto_read', auto_allow_all_commands: true }, 'safe'],
    [{ approval_mode: 'auto_all', auto_allow_all_commands: true }, 'managed'],
    [{ approval_mode: 'manual', auto_allow_all_commands: false }, 'conservative'],
  ] as const)('starts from the stored %j: %s', (config, preset) => {
    expect(storedPreset(config)).toBe(preset);
  });
});

describe('a failed call’s error beside its output', () => {
  it.each([
    ['the output flattened', '退出码: 1\n\n标准错误:\ntouch: denied\n\n\n沙箱内只读: /usr/x', '退出码: 1 标准错误: touch: denied 沙箱内只读: /usr/x', true],
    ['a part of the output', 'line 1\nline 2', 'line 2', true],
    ['something else', 'partial output', '命令超时', false],
    ['no output', '', '未知工具: x', false],
  ])('%s', (_, output, error, repeats) => {
    expect(errorRepeatsOutput(output, error)).toBe(repeats);
  });
});
