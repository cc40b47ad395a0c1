// The scheduled tasks outside React: the list (with the time it was read, for the next runs), the
// open editor's draft with its refusal, the runs started here and their results, and the manual
// heartbeat of the role editor. Every change goes through a step function; the calls live in the
// models and dispatch what they learned.

import { t } from '../../../lib/i18n';
import {
  createScheduledTask,
  deleteScheduledTask,
  listScheduledTasks,
  runScheduledTaskNow,
  updateScheduledTask,
} from '../../../lib/commands/scheduler';
import { StoreModel } from '../../../lib/store';
import type { RunTaskNowResult, ScheduledTask } from '../../../lib/types/scheduler';
import { cronOf, NEW_TASK_CRON, shapeOf, type ScheduleShape } from './scheduleBuilder';

/** A task as its form holds it: no id yet for a new one, the schedule as the builder's shape. */
export type TaskDraft = Pick<ScheduledTask, 'title' | 'prompt' | 'enabled'> & { id: string | null; shape: ScheduleShape };

export const newDraft = (): TaskDraft => ({ id: null, title: '', shape: shapeOf(NEW_TASK_CRON), prompt: '', enabled: true });
export const draftOf = (task: ScheduledTask): TaskDraft => ({
  id: task.id,
  title: task.title,
  shape: shapeOf(task.cron),
  prompt: task.prompt,
  enabled: task.enabled,
});

export interface TasksState {
  tasks: ScheduledTask[];
  /** When the list was read: the next runs are counted from then. */
  readAt: Date;
  error: string | null;
  /** The open editor: a new task (id null) or one of the list. */
  draft: TaskDraft | null;
  draftError: string | null;
  busy: boolean;
  running: Record<string, boolean>;
  results: Record<string, RunTaskNowResult>;
}

export type TasksAction =
  | { kind: 'listed'; tasks: ScheduledTask[]; at: Date }
  | { kind: 'failed'; error: string | null }
  | { kind: 'open'; draft: TaskDraft | null }
  | { kind: 'draft'; change: Partial<Omit<TaskDraft, 'shape'>> }
  | { kind: 'shape'; change: Partial<ScheduleShape> }
  | { kind: 'draftError'; error: string }
  | { kind: 'busy'; busy: boolean }
  | { kind: 'run'; id: string }
  | { kind: 'ran'; id: string; result: RunTaskNowResult | null };

export const TASKS_START: TasksState = {
  tasks: [],
  readAt: new Date(0),
  error: null,
  draft: null,
  draftError: null,
  busy: false,
  running: {},
  results: {},
};

export function stepTasks(s: TasksState, a: TasksAction): TasksState {
  switch (a.kind) {
    case 'listed':
      return { ...s, tasks: a.tasks, readAt: a.at };
    case 'failed':
      return s.error === a.error ? s : { ...s, error: a.error };
    case 'open':
      return { ...s, draft: a.draft, draftError: null, busy: false };
    case 'draft':
      return s.draft ? { ...s, draft: { ...s.draft, ...a.change } } : s;
    case 'shape': {
      if (!s.draft) return s;
      // Turning to a custom rule starts from the rule the builder showed.
      const change = a.change.kind === 'custom' ? { custom: cronOf(s.draft.shape), ...a.change } : a.change;
      return { ...s, draft: { ...s.draft, shape: { ...s.draft.shape, ...change } } };
    }
    case 'draftError':
      return { ...s, draftError: a.error, busy: false };
    case 'busy':
      return { ...s, busy: a.busy };
    case 'run':
      return { ...s, running: { ...s.running, [a.id]: true } };
    case 'ran':
      return {
        ...s,
        running: { ...s.running, [a.id]: false },
        results: a.result ? { ...s.results, [a.id]: a.result } : s.results,
      };
  }
}

export type Notice = { text: string; kind: 'ok' | 'error' };

/** The list's calls; those that end with something to say resolve to it. */
export class TasksModel extends StoreModel<TasksState, TasksAction> {
  constructor(private readonly now: () => Date = () => new Date()) {
    super(TASKS_START, stepTasks);
  }

  // A refusal of an action stays shown through the reload that follows it.
  refresh = async () => {
    const reply = await listScheduledTasks();
    if (!reply.ok || !reply.data) return this.dispatch({ kind: 'failed', error: reply.error });
    this.dispatch({ kind: 'listed', tasks: reply.data, at: this.now() });
  };

  /** The refresh button: a new try, so the last refusal goes. */
  reload = () => {
    this.dispatch({ kind: 'failed', error: null });
    return this.refresh();
  };

  async toggle(task: ScheduledTask, enabled: boolean) {
    this.dispatch({ kind: 'failed', error: null });
    const reply = await updateScheduledTask({ id: task.id, enabled });
    if (!reply.ok) this.dispatch({ kind: 'failed', error: reply.error });
    await this.refresh();
  }

  async remove(task: ScheduledTask): Promise<Notice | null> {
    this.dispatch({ kind: 'failed', error: null });
    const reply = await deleteScheduledTask(task.id);
    if (!reply.ok) this.dispatch({ kind: 'failed', error: reply.error });
    await this.refresh();
    return reply.ok ? { text: t('tasks.deleted'), kind: 'ok' } : null;
  }

  async runNow(task: ScheduledTask): Promise<Notice | null> {
    this.dispatch({ kind: 'run', id: task.id });
    this.dispatch({ kind: 'failed', error: null });
    // The list shows the task running while its turn goes on.
    const pending = runScheduledTaskNow(task.id);
    setTimeout(() => void this.refresh(), 300);
    const reply = await pending;
    const data = reply.ok ? reply.data : null;
    this.dispatch({ kind: 'ran', id: task.id, result: data });
    if (!data) this.dispatch({ kind: 'failed', error: reply.error });
    await this.refresh();
    if (!data) return null;
    return data.success ? { text: t('tasks.ranOk'), kind: 'ok' } : { text: t('tasks.ranFailed', { error: data.error ?? '' }), kind: 'error' };
  }

  /** Saves the open editor; resolves to the notice once the task is stored. */
  async save(): Promise<Notice | null> {
    const d = this.state.draft;
    if (!d) return null;
    const cron = cronOf(d.shape);
    const prompt = d.prompt.trim();
    // The field that is empty is named: the cron one only when it is.
    if (cron === '' || prompt === '') {
      this.dispatch({ kind: 'draftError', error: t(cron !== '' ? 'tasks.promptRequired' : prompt !== '' ? 'tasks.cronRequired' : 'tasks.required') });
      return null;
    }
    const title = d.title.trim();
    this.dispatch({ kind: 'busy', busy: true });
    const reply =
      d.id === null
        ? await createScheduledTask({ ...(title ? { title } : {}), cron, prompt, mode: 'chat', enabled: d.enabled })
        : await updateScheduledTask({ id: d.id, title, cron, prompt, mode: 'chat', enabled: d.enabled });
    if (!reply.ok || !reply.data) {
      this.dispatch({ kind: 'draftError', error: reply.error ?? t('form.saveFailed') });
      return null;
    }
    this.dispatch({ kind: 'open', draft: null });
    void this.refresh();
    return { text: d.id === null ? t('tasks.created') : t('form.saved'), kind: 'ok' };
  }
}

// ---- the manual heartbeat of a role

export type HeartbeatState = { text: string; ok: boolean } | null;
export type HeartbeatAction = { kind: 'answered'; ok: boolean; text: string };

export const stepHeartbeat = (_: HeartbeatState, a: HeartbeatAction): HeartbeatState => ({ text: a.text, ok: a.ok });

export class HeartbeatModel extends StoreModel<HeartbeatState, HeartbeatAction> {
  constructor(
    private readonly roleId: string,
    private readonly trigger: (id: string) => Promise<{ ok: boolean; error: string | null }>,
  ) {
    super(null, stepHeartbeat);
  }

  async run() {
    const reply = await this.trigger(this.roleId);
    this.dispatch(reply.ok ? { kind: 'answered', ok: true, text: t('characters.heartbeatStarted') } : { kind: 'answered', ok: false, text: reply.error ?? '' });
  }
}
