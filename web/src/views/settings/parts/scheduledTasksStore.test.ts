import { describe, expect, it } from 'vitest';
import type { ScheduledTask } from '../../../lib/types/scheduler';
import { cronOf } from './scheduleBuilder';
import { draftOf, newDraft, stepHeartbeat, stepTasks, TASKS_START } from './scheduledTasksStore';

const task = { id: 't1', title: '周报', cron: '30 18 * * 5', prompt: '写周报', enabled: false } as ScheduledTask;

describe('the scheduled tasks’ steps', () => {
  it('opens a task in the builder’s shape, and a custom rule starts from the rule shown', () => {
    let s = stepTasks(TASKS_START, { kind: 'open', draft: draftOf(task) });
    expect(s.draft).toMatchObject({ id: 't1', enabled: false, shape: { kind: 'weekly', weekday: 5, hour: 18, minute: 30 } });
    s = stepTasks(s, { kind: 'shape', change: { hour: 7 } });
    expect(cronOf(s.draft!.shape)).toBe('30 7 * * 5');
    s = stepTasks(s, { kind: 'shape', change: { kind: 'custom' } });
    expect(s.draft!.shape).toMatchObject({ kind: 'custom', custom: '30 7 * * 5' });
    s = stepTasks(s, { kind: 'shape', change: { custom: '0 9 * * 1,3' } });
    expect(cronOf(s.draft!.shape)).toBe('0 9 * * 1,3');
  });

  it('keeps a refused draft open with its text, and a newly opened one starts clean', () => {
    let s = stepTasks(TASKS_START, { kind: 'open', draft: newDraft() });
    s = stepTasks(s, { kind: 'draft', change: { prompt: '总结' } });
    s = stepTasks(stepTasks(s, { kind: 'busy', busy: true }), { kind: 'draftError', error: 'Cron 表达式无效' });
    expect(s).toMatchObject({ busy: false, draftError: 'Cron 表达式无效', draft: { prompt: '总结', id: null } });
    s = stepTasks(s, { kind: 'open', draft: draftOf(task) });
    expect(s.draftError).toBeNull();
    expect(stepTasks(TASKS_START, { kind: 'draft', change: { prompt: 'x' } })).toBe(TASKS_START);
  });

  it('marks a run while it goes on and keeps its result; a refused run leaves the last result', () => {
    let s = stepTasks(TASKS_START, { kind: 'run', id: 't1' });
    expect(s.running.t1).toBe(true);
    const result = { task_id: 't1', success: true, session_id: 's', error: null };
    s = stepTasks(s, { kind: 'ran', id: 't1', result });
    expect(s).toMatchObject({ running: { t1: false }, results: { t1: result } });
    s = stepTasks(stepTasks(s, { kind: 'run', id: 't1' }), { kind: 'ran', id: 't1', result: null });
    expect(s.results.t1).toBe(result);
  });

  it('counts the next runs from when the list was read', () => {
    const at = new Date(2025, 0, 3, 10);
    expect(stepTasks(TASKS_START, { kind: 'listed', tasks: [task], at })).toMatchObject({ tasks: [task], readAt: at });
    expect(stepHeartbeat(null, { kind: 'answered', ok: false, text: '角色未启用' })).toEqual({ ok: false, text: '角色未启用' });
  });
});
