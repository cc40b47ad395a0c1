// The scheduled tasks of the roles-and-tasks section: the list (newest change first) with
// enable, run now, edit and delete, and the editor with its schedule builder. Tasks belong to no
// role.

import { useCallback, useEffect, useState } from 'react';
import { formatDateTime, useI18n } from '../../../lib/i18n';
import { PageLink } from '../../../components/PageLink';
import {
  createScheduledTask,
  deleteScheduledTask,
  listScheduledTasks,
  runScheduledTaskNow,
  updateScheduledTask,
} from '../../../lib/commands/scheduler';
import type { RunTaskNowResult, ScheduledTask } from '../../../lib/types/scheduler';
import { Card } from '../../../components/Card';
import { Field, Select, Switch, TextAreaField, TextField } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import {
  CRON_PRESETS,
  NEW_TASK_CRON,
  cronOf,
  shapeOf,
  type ScheduleKind,
  type ScheduleShape,
} from '../parts/scheduleBuilder';

const KINDS: readonly ScheduleKind[] = ['workdays', 'daily', 'weekly', 'monthly', 'hourly', 'custom'];

interface Draft {
  id: string | null;
  title: string;
  shape: ScheduleShape;
  prompt: string;
  enabled: boolean;
}

const newDraft = (): Draft => ({ id: null, title: '', shape: shapeOf(NEW_TASK_CRON), prompt: '', enabled: true });
const draftOf = (t: ScheduledTask): Draft => ({ id: t.id, title: t.title, shape: shapeOf(t.cron), prompt: t.prompt, enabled: t.enabled });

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

function TaskEditor({ draft, onCancel, onSaved }: { draft: Draft; onCancel: () => void; onSaved: (task: ScheduledTask) => void }) {
  const { t } = useI18n();
  const [d, setD] = useState<Draft>(draft);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const shape = d.shape;
  const setShape = (next: Partial<ScheduleShape>) => setD((x) => ({ ...x, shape: { ...x.shape, ...next } }));
  const cron = cronOf(shape);

  const save = async () => {
    const prompt = d.prompt.trim();
    if (cron === '' || prompt === '') {
      setError(t('tasks.required'));
      return;
    }
    const title = d.title.trim();
    setBusy(true);
    const reply =
      d.id === null
        ? await createScheduledTask({ ...(title ? { title } : {}), cron, prompt, mode: 'chat', enabled: d.enabled })
        : await updateScheduledTask({ id: d.id, title, cron, prompt, mode: 'chat', enabled: d.enabled });
    setBusy(false);
    if (!reply.ok || !reply.data) {
      setError(reply.error ?? t('form.saveFailed'));
      return;
    }
    onSaved(reply.data);
  };

  return (
    <div className="task-editor" data-task-editor={d.id ?? 'new'}>
      <div className="form-grid">
        <TextField label={t('tasks.title')} hint={t('tasks.titleHint')} name="task_title" value={d.title} onChange={(v) => setD({ ...d, title: v })} />
        <Field label={t('tasks.schedule')}>
          <Select name="task_kind" value={shape.kind} onChange={(v) => setShape(v === 'custom' ? { kind: 'custom', custom: cron } : { kind: v as ScheduleKind })}>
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
      <div className="task-presets" aria-label={t('tasks.presets')}>
        {CRON_PRESETS.map((p) => (
          <button key={p} type="button" className="btn btn-quiet btn-small" onClick={() => setD({ ...d, shape: shapeOf(p) })}>
            <code>{p}</code> {t(`tasks.preset.${p}`)}
          </button>
        ))}
      </div>
      <TextAreaField label={t('tasks.prompt')} wide name="task_prompt" className="role-textarea" value={d.prompt} onChange={(v) => setD({ ...d, prompt: v })} />
      <Switch label={t('form.enabled')} checked={d.enabled} onChange={(v) => setD({ ...d, enabled: v })} />
      <InlineError text={error} />
      <div className="task-actions">
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void save()}>
          {busy ? t('form.saving') : t('form.save')}
        </button>
        <button type="button" className="btn" disabled={busy} onClick={onCancel}>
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
  const [tasks, setTasks] = useState<ScheduledTask[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<Draft | null>(null);
  const [running, setRunning] = useState<Record<string, boolean>>({});
  const [results, setResults] = useState<Record<string, RunTaskNowResult>>({});
  const [notice, showNotice] = useNotice();

  const refresh = useCallback(async () => {
    const reply = await listScheduledTasks();
    if (!reply.ok || !reply.data) {
      setError(reply.error);
      return;
    }
    setError(null);
    setTasks(reply.data);
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const toggle = async (task: ScheduledTask, enabled: boolean) => {
    const reply = await updateScheduledTask({ id: task.id, enabled });
    if (!reply.ok) setError(reply.error);
    await refresh();
  };

  const remove = async (task: ScheduledTask) => {
    if (!window.confirm(t('tasks.deleteConfirm', { title: task.title }))) return;
    const reply = await deleteScheduledTask(task.id);
    if (!reply.ok) setError(reply.error);
    else showNotice(t('tasks.deleted'));
    await refresh();
  };

  const runNow = async (task: ScheduledTask) => {
    setRunning((r) => ({ ...r, [task.id]: true }));
    // The list shows the task running while its turn goes on.
    const pending = runScheduledTaskNow(task.id);
    setTimeout(() => void refresh(), 300);
    const reply = await pending;
    setRunning((r) => ({ ...r, [task.id]: false }));
    if (!reply.ok || !reply.data) {
      setError(reply.error);
    } else {
      const data = reply.data;
      setResults((r) => ({ ...r, [task.id]: data }));
      showNotice(data.success ? t('tasks.ranOk') : t('tasks.ranFailed', { error: data.error ?? '' }), data.success ? 'ok' : 'error');
    }
    await refresh();
  };

  return (
    <Card
      title={t('tasks.heading')}
      id="scheduled-tasks"
      aside={
        <span className="task-aside">
          <button type="button" className="btn btn-small" onClick={() => void refresh()}>
            {t('form.refresh')}
          </button>
          <button type="button" className="btn btn-primary btn-small" disabled={editing?.id === null} onClick={() => setEditing(newDraft())}>
            {t('tasks.new')}
          </button>
        </span>
      }
    >
      <p className="muted">{t('tasks.intro')}</p>
      <InlineError text={error} />
      <NoticeLine notice={notice} />
      {editing?.id === null && (
        <TaskEditor
          draft={editing}
          onCancel={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            showNotice(t('tasks.created'));
            void refresh();
          }}
        />
      )}
      {tasks.length === 0 && editing?.id !== null && <p className="muted">{t('tasks.none')}</p>}
      <ul className="task-list">
        {tasks.map((task) => {
          const result = results[task.id];
          return (
            <li key={task.id} data-task-id={task.id} className={task.enabled ? undefined : 'task-off'}>
              {editing?.id === task.id ? (
                <TaskEditor
                  draft={editing}
                  onCancel={() => setEditing(null)}
                  onSaved={() => {
                    setEditing(null);
                    showNotice(t('form.saved'));
                    void refresh();
                  }}
                />
              ) : (
                <>
                  <div className="task-head">
                    <span className="task-title">{task.title}</span>
                    <code className="task-cron">{task.cron}</code>
                    <span className={`task-status task-status-${task.last_run_status ?? 'never'}`} data-task-status={task.last_run_status ?? 'never'}>
                      {t(STATUS_KEYS[statusWord(task)])}
                    </span>
                  </div>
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
                            <PageLink to={`/?session=${encodeURIComponent(result.session_id)}`} data-result-session={result.session_id}>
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
                    <Switch label={t('form.enabled')} checked={task.enabled} onChange={(v) => void toggle(task, v)} />
                    <button
                      type="button"
                      className="btn btn-small"
                      disabled={running[task.id] || task.last_run_status === 'running'}
                      onClick={() => void runNow(task)}
                    >
                      {running[task.id] ? t('tasks.running') : t('tasks.runNow')}
                    </button>
                    <button type="button" className="btn btn-small" onClick={() => setEditing(draftOf(task))}>
                      {t('form.edit')}
                    </button>
                    <button type="button" className="btn btn-small btn-danger" onClick={() => void remove(task)}>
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
  const [state, setState] = useState<{ text: string; ok: boolean } | null>(null);
  return (
    <div className="task-actions heartbeat-now">
      <span className="muted">
        {lastAt ? t('characters.heartbeatLast', { time: formatDateTime(lastAt) }) : t('characters.heartbeatNever')}
      </span>
      <button
        type="button"
        className="btn btn-small"
        onClick={async () => {
          const reply = await trigger(roleId);
          setState(reply.ok ? { text: t('characters.heartbeatStarted'), ok: true } : { text: reply.error ?? '', ok: false });
        }}
      >
        {t('characters.heartbeatNow')}
      </button>
      {state && (state.ok ? <span className="muted">{state.text}</span> : <InlineError text={state.text} />)}
    </div>
  );
}

