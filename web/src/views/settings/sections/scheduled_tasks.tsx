// The scheduled tasks of the roles-and-tasks section: the list (newest change first) with
// enable, run now, edit and delete, and the editor with its schedule builder. Tasks belong to no
// role.

import { useEffect, useRef } from 'react';
import { useLayer } from '../../../lib/layers';
import { formatDateTime, useI18n } from '../../../lib/i18n';
import { useModel, useStore } from '../../../lib/store';
import { PageLink } from '../../../components/PageLink';
import { sessionAddress } from '../../../router';
import type { ScheduledTask } from '../../../lib/types/scheduler';
import { Card } from '../../../components/Card';
import { Field, Select, Switch, TextAreaField, TextField } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import { CRON_PRESETS, cronOf, shapeOf, type ScheduleKind, type ScheduleShape } from '../parts/scheduleBuilder';
import { cronInWords, nextRunLine } from '../parts/cronText';
import {
  draftOf,
  HeartbeatModel,
  newDraft,
  TasksModel,
  type Notice,
  type TaskDraft,
  type TasksAction,
} from '../parts/scheduledTasksStore';

const KINDS: readonly ScheduleKind[] = ['workdays', 'daily', 'weekly', 'monthly', 'hourly', 'custom'];

function NumberBox({ name, value, min, max, onChange }: { name: string; value: number; min: number; max: number; onChange: (n: number) => void }) {
  return (
    <input
      className="input input-narrow"
      type="number"
      name={name}
      min={min}
      max={max}
      value={value}
      onChange={(e) => onChange(Math.floor(Number(e.target.value) || 0))}
    />
  );
}

/** The rule as the builder shows it: in words when it has a shape, and its next run. */
function RulePreview({ cron, enabled }: { cron: string; enabled: boolean }) {
  const { t } = useI18n();
  return (
    <p className="muted task-next" data-cron-words>
      {cronInWords(cron) ?? t('tasks.words.custom')} · {nextRunLine(cron, enabled, new Date())}
    </p>
  );
}

function TaskEditor({
  d,
  error,
  busy,
  dispatch,
  onSave,
  returnTo,
}: {
  d: TaskDraft;
  error: string | null;
  busy: boolean;
  dispatch: (a: TasksAction) => void;
  onSave: () => void;
  /** The button that opened the editor, drawn again once it closes: the focus goes back to it. */
  returnTo: () => HTMLElement | null;
}) {
  const { t } = useI18n();
  const root = useRef<HTMLDivElement>(null);
  useLayer(root, { returnTo });
  const shape = d.shape;
  const setShape = (change: Partial<ScheduleShape>) => dispatch({ kind: 'shape', change });
  const set = (change: Partial<Omit<TaskDraft, 'shape'>>) => dispatch({ kind: 'draft', change });
  const cron = cronOf(shape);

  return (
    <div ref={root} className="task-editor" data-task-editor={d.id ?? 'new'}>
      <div className="form-grid">
        <TextField label={t('tasks.title')} hint={t('tasks.titleHint')} name="task_title" value={d.title} onChange={(v) => set({ title: v })} />
        <Field label={t('tasks.schedule')}>
          <Select name="task_kind" value={shape.kind} onChange={(v) => setShape({ kind: v as ScheduleKind })}>
            {KINDS.map((k) => (
              <option key={k} value={k}>
                {t(`tasks.kind.${k}`)}
              </option>
            ))}
          </Select>
        </Field>
      </div>
      {shape.kind === 'custom' ? (
        <TextField
          label={t('tasks.cron')}
          hint={t('tasks.cronHint')}
          name="task_cron"
          mono
          wide
          value={shape.custom}
          onChange={(v) => setShape({ custom: v })}
        />
      ) : (
        <div className="task-builder">
          {shape.kind === 'weekly' && (
            <Select name="task_weekday" value={String(shape.weekday)} onChange={(v) => setShape({ weekday: Number(v) })}>
              {WEEKDAYS.map((n) => (
                <option key={n} value={n}>
                  {t(`tasks.weekday.${n}`)}
                </option>
              ))}
            </Select>
          )}
          {shape.kind === 'monthly' && (
            <label className="task-builder-part">
              {t('tasks.day')}
              <NumberBox name="task_day" value={shape.day} min={1} max={31} onChange={(n) => setShape({ day: n })} />
            </label>
          )}
          {shape.kind === 'hourly' ? (
            <label className="task-builder-part">
              {t('tasks.everyHours')}
              <NumberBox name="task_every" value={shape.everyHours} min={1} max={23} onChange={(n) => setShape({ everyHours: n })} />
            </label>
          ) : (
            <label className="task-builder-part">
              {t('tasks.hour')}
              <NumberBox name="task_hour" value={shape.hour} min={0} max={23} onChange={(n) => setShape({ hour: n })} />
            </label>
          )}
          <label className="task-builder-part">
            {t('tasks.minute')}
            <NumberBox name="task_minute" value={shape.minute} min={0} max={59} onChange={(n) => setShape({ minute: n })} />
          </label>
          <code className="task-cron" data-cron-preview>
            {cron}
          </code>
        </div>
      )}
      <RulePreview cron={cron} enabled={d.enabled} />
      <div className="task-presets" aria-label={t('tasks.presets')}>
        {CRON_PRESETS.map((p) => (
          <button key={p} type="button" className="btn btn-quiet btn-small" onClick={() => setShape(shapeOf(p))}>
            <code>{p}</code> {t(`tasks.preset.${p}`)}
          </button>
        ))}
      </div>
      <TextAreaField label={t('tasks.prompt')} wide name="task_prompt" className="role-textarea" value={d.prompt} onChange={(v) => set({ prompt: v })} />
      <Switch label={t('form.enabled')} checked={d.enabled} onChange={(v) => set({ enabled: v })} />
      <InlineError text={error} />
      <div className="task-actions">
        <button type="button" className="btn btn-primary" disabled={busy} onClick={onSave}>
          {busy ? t('form.saving') : t('form.save')}
        </button>
        <button type="button" className="btn" disabled={busy} onClick={() => dispatch({ kind: 'open', draft: null })}>
          {t('form.cancel')}
        </button>
      </div>
    </div>
  );
}

const STATUS_KEYS = {
  running: 'tasks.status.running',
  success: 'tasks.status.success',
  error: 'tasks.status.error',
  never: 'tasks.status.never',
} as const;

const statusWord = (task: ScheduledTask): keyof typeof STATUS_KEYS =>
  task.last_run_status === 'running' || task.last_run_status === 'success' || task.last_run_status === 'error'
    ? task.last_run_status
    : 'never';

const WEEKDAYS = [0, 1, 2, 3, 4, 5, 6] as const;

export function ScheduledTasks() {
  const { t } = useI18n();
  const model = useModel(() => new TasksModel());
  const { tasks, readAt, error, draft, draftError, busy, running, results } = useStore(model.store);
  const [notice, showNotice] = useNotice();
  useEffect(() => void model.refresh(), [model]);
  const say = (call: Promise<Notice | null>) => void call.then((n) => n && showNotice(n.text, n.kind));
  const remove = (task: ScheduledTask) => {
    if (window.confirm(t('tasks.deleteConfirm', { title: task.title }))) say(model.remove(task));
  };
  // 新建任务 for a new task; a task's own 编辑, which the editor takes the place of, for one edited.
  const newButton = useRef<HTMLButtonElement>(null);
  const openerOf = (id: string | null) => () =>
    id === null
      ? newButton.current
      : ([...document.querySelectorAll('[data-task-id]')].find((li) => li.getAttribute('data-task-id') === id)?.querySelector<HTMLElement>('[data-action="edit-task"]') ?? null);
  const editor = draft && (
    <TaskEditor d={draft} error={draftError} busy={busy} dispatch={model.dispatch} onSave={() => say(model.save())} returnTo={openerOf(draft.id)} />
  );

  return (
    <Card
      title={t('tasks.heading')}
      id="scheduled-tasks"
      aside={
        <span className="task-aside">
          <button type="button" className="btn btn-small" onClick={() => void model.reload()}>
            {t('form.refresh')}
          </button>
          <button
            ref={newButton}
            type="button"
            className="btn btn-primary btn-small"
            data-action="new-scheduled-task"
            disabled={draft?.id === null}
            onClick={() => model.dispatch({ kind: 'open', draft: newDraft() })}
          >
            {t('tasks.new')}
          </button>
        </span>
      }
    >
      <p className="muted">{t('tasks.intro')}</p>
      <InlineError text={error} />
      <NoticeLine notice={notice} />
      {draft?.id === null && editor}
      {tasks.length === 0 && draft?.id !== null && <p className="muted">{t('tasks.none')}</p>}
      <ul className="task-list">
        {tasks.map((task) => {
          const result = results[task.id];
          return (
            <li key={task.id} data-task-id={task.id} className={task.enabled ? undefined : 'task-off'}>
              {draft?.id === task.id ? (
                editor
              ) : (
                <>
                  <div className="task-head">
                    <span className="task-title">{task.title}</span>
                    <span className="task-rule" data-task-rule>
                      {cronInWords(task.cron) ?? t('tasks.words.custom')} <code className="task-cron">{task.cron}</code>
                    </span>
                    <span className={`task-status task-status-${task.last_run_status ?? 'never'}`} data-task-status={task.last_run_status ?? 'never'}>
                      {t(STATUS_KEYS[statusWord(task)])}
                    </span>
                  </div>
                  <p className="muted task-next" data-task-next>
                    {nextRunLine(task.cron, task.enabled, readAt)}
                  </p>
                  <p className="task-prompt">{task.prompt}</p>
                  {task.last_triggered_at && (
                    <p className="muted task-last">{t('tasks.lastRun', { time: formatDateTime(task.last_triggered_at) })}</p>
                  )}
                  {task.last_run_status === 'error' && task.last_error && <InlineError text={task.last_error} />}
                  {result && (
                    <p className="muted task-result" data-task-result={result.success ? 'success' : 'error'}>
                      {result.success ? (
                        <>
                          {t('tasks.resultSessionLead')}{' '}
                          {result.session_id ? (
                            <PageLink to={sessionAddress(result.session_id)} data-result-session={result.session_id}>
                              {t('tasks.resultSessionLink')}
                            </PageLink>
                          ) : null}
                        </>
                      ) : (
                        result.error
                      )}
                    </p>
                  )}
                  <div className="task-actions">
                    <Switch label={t('form.enabled')} checked={task.enabled} onChange={(v) => void model.toggle(task, v)} />
                    <button
                      type="button"
                      className="btn btn-small"
                      disabled={running[task.id] || task.last_run_status === 'running'}
                      onClick={() => say(model.runNow(task))}
                    >
                      {running[task.id] ? t('tasks.running') : t('tasks.runNow')}
                    </button>
                    <button type="button" className="btn btn-small" data-action="edit-task" onClick={() => model.dispatch({ kind: 'open', draft: draftOf(task) })}>
                      {t('form.edit')}
                    </button>
                    <button type="button" className="btn btn-small btn-danger" onClick={() => remove(task)}>
                      {t('form.delete')}
                    </button>
                  </div>
                </>
              )}
            </li>
          );
        })}
      </ul>
    </Card>
  );
}

/** The manual heartbeat of the role editor. */
export function HeartbeatNow({ roleId, lastAt, trigger }: { roleId: string; lastAt: string | null; trigger: (id: string) => Promise<{ ok: boolean; error: string | null }> }) {
  const { t } = useI18n();
  const model = useModel(() => new HeartbeatModel(roleId, trigger));
  const state = useStore(model.store);
  return (
    <div className="task-actions heartbeat-now">
      <span className="muted">
        {lastAt ? t('characters.heartbeatLast', { time: formatDateTime(lastAt) }) : t('characters.heartbeatNever')}
      </span>
      <button
        type="button"
        className="btn btn-small"
        onClick={() => void model.run()}
      >
        {t('characters.heartbeatNow')}
      </button>
      {state && (state.ok ? <span className="muted">{state.text}</span> : <InlineError text={state.text} />)}
    </div>
  );
}

