// Roles: the list with its order, a new role, the editor (saved 800 ms after the last edit), the
// soul and memory files of the role, and the soft-deleted roles with restore and purge; below
// them the scheduled tasks, which belong to no role.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useI18n } from '../../../lib/i18n';
import {
  cleanupExpiredCharacters,
  createCharacter,
  deleteCharacter,
  deleteCharacterMemoryDetail,
  getCharacterMemory,
  getCharacterMemoryDetail,
  getCharacterSoul,
  getPersonaPresets,
  listCharacterMemorySlugs,
  listCharacters,
  listDeletedCharacters,
  permanentlyDeleteCharacter,
  reorderCharacters,
  restoreCharacter,
  updateCharacter,
  updateCharacterMemory,
  updateCharacterMemoryDetail,
  updateCharacterSoul,
} from '../../../lib/commands/character';
import { ROLE_AUTOSAVE_MS, createAutosave, type Autosave } from '../../../lib/autosave';
import {
  DEFAULT_CHARACTER_ID,
  movedIds,
  updateRequestOf,
  boundedUpdate,
  type CharacterFileContent,
  type CharacterView,
  type PersonaPreset,
  type ToolPermission,
  type UpdateCharacterRequest,
} from '../../../lib/types/character';
import type { CommandReply, PendingReply } from '../../../lib/types/command';
import type { SectionProps } from '../sectionProps';
import { shownPersona } from '../parts/configParts';
import { Card, SectionHeader } from '../../../components/Card';
import { bound, Field, Select, Switch, TextArea, TextAreaField, TextField, TextInput } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import { HeartbeatNow, ScheduledTasks } from './scheduled_tasks';
import { triggerHeartbeat } from '../../../lib/commands/scheduler';
import './characters.css';
import { RoleBot } from '../parts/roleBot';

const PERMISSIONS: readonly ToolPermission[] = ['inherit', 'all', 'read_only', 'none'];

function RoleEditor({
  role,
  presets,
  onSaved,
}: {
  role: CharacterView;
  presets: PersonaPreset[];
  onSaved: (saved: CharacterView) => void;
}) {
  const { t } = useI18n();
  const [draft, setDraft] = useState<UpdateCharacterRequest>(() => updateRequestOf(role));
  const [state, setState] = useState<'saved' | 'pending' | 'error'>('saved');
  const [error, setError] = useState<string | null>(null);
  const saver = useRef<Autosave<UpdateCharacterRequest> | null>(null);
  const savedRef = useRef(onSaved);
  savedRef.current = onSaved;

  useEffect(() => {
    const a = createAutosave<UpdateCharacterRequest>({
      delayMs: ROLE_AUTOSAVE_MS,
      initial: updateRequestOf(role),
      save: async (req) => {
        const reply = await updateCharacter(boundedUpdate(req));
        if (!reply.ok || !reply.data) throw new Error(reply.error ?? t('form.saveFailed'));
        savedRef.current(reply.data);
      },
      onSaved: () => {
        setState('saved');
        setError(null);
      },
      onError: (err) => {
        setState('error');
        setError(err instanceof Error ? err.message : String(err));
      },
    });
    saver.current = a;
    return () => {
      void a.flush();
      a.dispose();
    };
    // One autosave per role (keyed on its id): switching roles saves what was pending first.
  }, [role.id]);

  const edit = <K extends keyof UpdateCharacterRequest>(key: K, value: UpdateCharacterRequest[K]) => {
    setDraft((d) => {
      const next = { ...d, [key]: value };
      saver.current?.edit(next);
      return next;
    });
    setState('pending');
  };
  const field = <K extends keyof UpdateCharacterRequest & string>(key: K) => bound(draft, key, edit);

  return (
    <Card
      title={t('characters.basics')}
      id="role-editor"
      aside={
        <span className={`role-save-state role-save-${state}`} data-save-state={state}>
          {state === 'saved' ? t('form.saved') : state === 'pending' ? t('form.saving') : t('form.saveFailed')}
        </span>
      }
    >
      <InlineError text={error} />
      <div className="form-grid">
        <TextField label={t('form.name')} {...field('name')} />
        <TextField label={t('characters.avatar')} className="input-emoji" {...field('avatar_emoji')} />
        <TextField label={t('form.description')} wide {...field('description')} />
        <TextField label={t('characters.welcome')} wide {...field('welcome_message')} />
        <TextAreaField
          label={t('characters.systemPrompt')}
          hint={t('characters.systemPromptHint')}
          wide
          className="role-textarea"
          {...field('system_prompt')}
        />
      </div>
      <Switch label={t('characters.usePreset')} checked={draft.use_persona_preset} onChange={(v) => edit('use_persona_preset', v)} />
      <div className="form-grid">
        {draft.use_persona_preset && (
          <Field label={t('characters.preset')}>
            <Select {...field('persona_preset')}>
              {presets.map(shownPersona).map((p) => (
                <option key={p.id} value={p.id} title={p.summary}>
                  {p.name}
                </option>
              ))}
            </Select>
          </Field>
        )}
        <Field label={t('characters.toolPermission')}>
          <Select {...field('tool_permission')} onChange={(v) => edit('tool_permission', v as ToolPermission)}>
            {PERMISSIONS.map((p) => (
              <option key={p} value={p}>
                {t(`characters.permission.${p}`)}
              </option>
            ))}
          </Select>
        </Field>
        <TextAreaField
          label={draft.use_persona_preset ? t('characters.customPersonaOverride') : t('characters.customPersona')}
          wide
          className="role-textarea"
          {...field('persona_prompt')}
        />
      </div>
      <Switch label={t('form.enabled')} checked={draft.enabled} onChange={(v) => edit('enabled', v)} />
      <Switch label={t('characters.heartbeat')} checked={draft.heartbeat_enabled} onChange={(v) => edit('heartbeat_enabled', v)} />
      {draft.heartbeat_enabled && (
        <div className="form-grid">
          <Field label={t('characters.heartbeatHours')}>
            <input
              className="input"
              type="number"
              min={1}
              name="heartbeat_interval_hours"
              value={draft.heartbeat_interval_hours}
              onChange={(e) => edit('heartbeat_interval_hours', Math.max(0, Math.floor(Number(e.target.value) || 0)))}
            />
          </Field>
          <TextAreaField
            label={t('characters.heartbeatPrompt')}
            hint={t('characters.heartbeatPromptHint')}
            wide
            className="role-textarea"
            {...field('heartbeat_prompt')}
          />
        </div>
      )}
      <HeartbeatNow roleId={role.id} lastAt={role.last_heartbeat_at} trigger={triggerHeartbeat} />
    </Card>
  );
}

interface LoadedFile {
  ok: boolean;
  text: string;
  error: string | null;
}

const loadedFile = (reply: CommandReply<CharacterFileContent>): LoadedFile => ({
  ok: reply.ok,
  text: reply.data?.content ?? '',
  error: reply.error,
});

/** The refusal of a save, or null once the file is written. */
const savedFile = (reply: CommandReply<null>): string | null => (reply.ok ? null : reply.error);

/** One Markdown file of the role, edited as text and saved on demand. */
function FileEditor({
  title,
  id,
  load,
  save,
}: {
  title: string;
  id: string;
  load: () => Promise<LoadedFile>;
  save: (text: string) => Promise<string | null>;
}) {
  const { t } = useI18n();
  const [text, setText] = useState('');
  const [loaded, setLoaded] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [notice, showNotice] = useNotice();

  useEffect(() => {
    let live = true;
    void load().then((r) => {
      if (!live) return;
      if (!r.ok) return setError(r.error);
      setError(null);
      setText(r.text);
      setLoaded(r.text);
    });
    return () => {
      live = false;
    };
  }, [load]);

  const submit = async () => {
    const err = await save(text);
    if (err) return setError(err);
    setError(null);
    setLoaded(text);
    showNotice(t('form.saved'));
  };

  return (
    <Card
      title={title}
      id={id}
      aside={
        <button type="button" className="btn btn-small btn-primary" disabled={text === loaded} onClick={() => void submit()}>
          {t('form.save')}
        </button>
      }
    >
      <TextArea mono className="role-file" name={id} value={text} spellCheck={false} onChange={setText} />
      <InlineError text={error} />
      <NoticeLine notice={notice} />
    </Card>
  );
}

function MemoryDetails({ roleId }: { roleId: string }) {
  const { t } = useI18n();
  const [slugs, setSlugs] = useState<string[]>([]);
  const [open, setOpen] = useState<string | null>(null);
  const [newSlug, setNewSlug] = useState('');
  const [error, setError] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    const reply = await listCharacterMemorySlugs(roleId);
    if (!reply.ok) return setError(reply.error);
    setSlugs(reply.data ?? []);
  }, [roleId]);
  useEffect(() => {
    setOpen(null);
    void refresh();
  }, [refresh]);

  const create = async () => {
    const reply = await updateCharacterMemoryDetail(roleId, newSlug, '');
    if (!reply.ok) return setError(reply.error);
    setError(null);
    setNewSlug('');
    await refresh();
  };
  const remove = async (slug: string) => {
    const reply = await deleteCharacterMemoryDetail(roleId, slug);
    if (!reply.ok) return setError(reply.error);
    if (open === slug) setOpen(null);
    await refresh();
  };
  const loadDetail = useCallback(async () => loadedFile(await getCharacterMemoryDetail(roleId, open ?? '')), [roleId, open]);
  const saveDetail = useCallback(
    async (content: string) => savedFile(await updateCharacterMemoryDetail(roleId, open ?? '', content)),
    [roleId, open],
  );

  return (
    <Card title={t('characters.memoryEntries')} id="memory-details">
      <ul className="role-slugs">
        {slugs.map((s) => (
          <li key={s} className={s === open ? 'active' : undefined}>
            <button type="button" className="btn btn-quiet btn-small" onClick={() => setOpen(s)}>
              {s}
            </button>
            <button type="button" className="btn btn-small btn-danger" onClick={() => void remove(s)} aria-label={t('characters.deleteEntry', { slug: s })}>
              {t('form.delete')}
            </button>
          </li>
        ))}
        {slugs.length === 0 && <li className="muted">{t('characters.noEntries')}</li>}
      </ul>
      <div className="role-inline-form">
        <TextInput placeholder={t('characters.newEntry')} name="new_slug" value={newSlug} onChange={setNewSlug} />
        <button type="button" className="btn btn-small" disabled={newSlug.trim() === ''} onClick={() => void create()}>
          {t('characters.createEntry')}
        </button>
      </div>
      <InlineError text={error} />
      {open && <FileEditor key={open} title={t('characters.entry', { slug: open })} id="memory-detail" load={loadDetail} save={saveDetail} />}
    </Card>
  );
}

function RoleFiles({ roleId }: { roleId: string }) {
  const { t } = useI18n();
  const loadSoul = useCallback(async () => loadedFile(await getCharacterSoul(roleId)), [roleId]);
  const saveSoul = useCallback(async (content: string) => savedFile(await updateCharacterSoul(roleId, content)), [roleId]);
  const loadIndex = useCallback(async () => loadedFile(await getCharacterMemory(roleId)), [roleId]);
  const saveIndex = useCallback(async (content: string) => savedFile(await updateCharacterMemory(roleId, content)), [roleId]);
  return (
    <>
      <FileEditor title={t('characters.soul')} id="soul" load={loadSoul} save={saveSoul} />
      <FileEditor title={t('characters.memoryIndex')} id="memory-index" load={loadIndex} save={saveIndex} />
      <MemoryDetails roleId={roleId} />
    </>
  );
}

export default function Section({ title, focus }: SectionProps) {
  const { t } = useI18n();
  const [roles, setRoles] = useState<CharacterView[]>([]);
  const [deleted, setDeleted] = useState<CharacterView[]>([]);
  const [presets, setPresets] = useState<PersonaPreset[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [newName, setNewName] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [notice, showNotice] = useNotice();

  const refresh = useCallback(async () => {
    const [active, gone] = await Promise.all([
      listCharacters(),
      listDeletedCharacters(),
    ]);
    if (!active.ok) return setError(active.error);
    if (!gone.ok) return setError(gone.error);
    setRoles(active.data ?? []);
    setDeleted(gone.data ?? []);
  }, []);

  useEffect(() => {
    void refresh();
    void getPersonaPresets().then((r) => setPresets(r.data ?? []));
  }, [refresh]);

  const current = useMemo(
    () => roles.find((r) => r.id === selected) ?? roles[0] ?? null,
    [roles, selected],
  );

  // A link to a part of the role's settings (the bot card, from the relay overview) scrolls to it.
  const currentId = current?.id ?? null;
  useEffect(() => {
    if (!focus || !currentId) return;
    document.getElementById(focus)?.scrollIntoView?.({ block: 'start' });
  }, [focus, currentId]);

  // Runs one change to the list, then shows `done` and reloads; a refusal is shown instead.
  const act = async (change: PendingReply<unknown>, done: string) => {
    const reply = await change;
    if (!reply.ok) {
      setError(reply.error);
      return false;
    }
    setError(null);
    showNotice(done);
    await refresh();
    return true;
  };

  const create = async () => {
    const reply = await createCharacter({ name: newName });
    if (!reply.ok || !reply.data) return setError(reply.error);
    setError(null);
    setNewName('');
    setSelected(reply.data.id);
    showNotice(t('characters.created'));
    await refresh();
  };

  const move = (id: string, step: -1 | 1) =>
    void act(reorderCharacters(movedIds(roles.map((r) => r.id), id, step)), t('characters.reordered'));

  const onSaved = useCallback((saved: CharacterView) => {
    setRoles((list) => list.map((r) => (r.id === saved.id ? saved : r)));
  }, []);

  return (
    <div className="settings-section characters-section">
      <SectionHeader title={title} intro={t('characters.intro')} />
      <InlineError text={error} />
      <NoticeLine notice={notice} />
      <div className="roles-layout">
        <aside className="roles-list" aria-label={t('characters.list')}>
          <ul>
            {roles.map((r, i) => (
              <li key={r.id} className={current?.id === r.id ? 'active' : undefined} data-role-id={r.id}>
                <button type="button" className="role-pick" onClick={() => setSelected(r.id)}>
                  <span className="role-avatar" aria-hidden="true">
                    {r.avatar_emoji}
                  </span>
                  <span className="role-name">{r.name || r.id}</span>
                  {!r.enabled && <span className="role-badge">{t('characters.disabled')}</span>}
                </button>
                <span className="role-order">
                  <button type="button" className="btn btn-quiet btn-small" disabled={i === 0} onClick={() => move(r.id, -1)} aria-label={t('characters.moveUp', { name: r.name })}>
                    ↑
                  </button>
                  <button
                    type="button"
                    className="btn btn-quiet btn-small"
                    disabled={i === roles.length - 1}
                    onClick={() => move(r.id, 1)}
                    aria-label={t('characters.moveDown', { name: r.name })}
                  >
                    ↓
                  </button>
                </span>
              </li>
            ))}
          </ul>
          <div className="role-inline-form">
            <TextInput
              name="new_role_name"
              placeholder={t('characters.newName')}
              value={newName}
              onChange={setNewName}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && newName.trim() !== '') void create();
              }}
            />
            <button type="button" className="btn btn-primary btn-small" disabled={newName.trim() === ''} onClick={() => void create()}>
              {t('form.create')}
            </button>
          </div>
        </aside>
        <div className="roles-detail">
          {current && (
            <>
              <RoleEditor key={current.id} role={current} presets={presets} onSaved={onSaved} />
              <RoleFiles key={`files-${current.id}`} roleId={current.id} />
              <RoleBot key={`bot-${current.id}`} roleId={current.id} />
              {current.id !== DEFAULT_CHARACTER_ID && (
                <Card title={t('form.delete')}>
                  <p className="muted">{t('characters.deleteHint')}</p>
                  <button
                    type="button"
                    className="btn btn-danger"
                    onClick={() => void act(deleteCharacter(current.id), t('characters.deletedRestorable'))}
                  >
                    {t('characters.deleteRole')}
                  </button>
                </Card>
              )}
            </>
          )}
          <Card
            title={t('characters.deleted')}
            id="deleted-roles"
            aside={
              <button
                type="button"
                className="btn btn-small"
                onClick={() => void act(cleanupExpiredCharacters(), t('characters.cleanedUp'))}
              >
                {t('characters.cleanup')}
              </button>
            }
          >
            {deleted.length === 0 && <p className="muted">{t('characters.noneDeleted')}</p>}
            <ul className="roles-deleted">
              {deleted.map((r) => (
                <li key={r.id} data-deleted-id={r.id}>
                  <span>
                    <span className="role-avatar" aria-hidden="true">
                      {r.avatar_emoji}
                    </span>{' '}
                    {r.name || r.id}
                  </span>
                  <span className="muted role-deleted-at">{r.deleted_at}</span>
                  <button
                    type="button"
                    className="btn btn-small"
                    onClick={() => void act(restoreCharacter(r.id), t('characters.restored'))}
                  >
                    {t('characters.restore')}
                  </button>
                  <button
                    type="button"
                    className="btn btn-small btn-danger"
                    onClick={() => {
                      if (window.confirm(t('characters.purgeConfirm', { name: r.name || r.id })))
                        void act(permanentlyDeleteCharacter(r.id), t('characters.purged'));
                    }}
                  >
                    {t('characters.purge')}
                  </button>
                </li>
              ))}
            </ul>
          </Card>
        </div>
      </div>
      <ScheduledTasks />
    </div>
  );
}
