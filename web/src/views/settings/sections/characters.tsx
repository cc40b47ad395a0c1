// Roles: the list with its order, a new role, the editor (saved 800 ms after the last edit), the
// soul and memory files of the role, and the soft-deleted roles with restore and purge; below
// them the scheduled tasks, which belong to no role.

import { useCallback, useEffect, useRef } from 'react';
import { formatDateTime, useI18n } from '../../../lib/i18n';
import { showPart, useLayer } from '../../../lib/layers';
import {
  cleanupExpiredCharacters,
  deleteCharacter,
  getCharacterMemory,
  getCharacterMemoryDetail,
  getCharacterSoul,
  permanentlyDeleteCharacter,
  restoreCharacter,
  updateCharacterMemory,
  updateCharacterMemoryDetail,
  updateCharacterSoul,
} from '../../../lib/commands/character';
import { useModel, useStore } from '../../../lib/store';
import {
  DEFAULT_CHARACTER_ID,
  type CharacterView,
  type PersonaPreset,
  type ToolPermission,
  type UpdateCharacterRequest,
} from '../../../lib/types/character';
import type { SectionProps } from '../sectionProps';
import { shownPersona } from '../parts/configParts';
import {
  currentRole,
  FileModel,
  loadedFile,
  MemoryFilesModel,
  RoleEditorModel,
  RolesModel,
  savedFile,
  type LoadedFile,
} from '../parts/rolesStore';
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
  // One editor per role (the parent keys it by id): leaving it saves what was pending.
  const model = useModel(() => new RoleEditorModel(role, onSaved));
  const { draft, save: state, error } = useStore(model.store);
  const edit = <K extends keyof UpdateCharacterRequest>(key: K, value: UpdateCharacterRequest[K]) =>
    model.edit({ [key]: value } as Partial<UpdateCharacterRequest>);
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

/** One Markdown file of the role, edited as text and saved on demand. */
function FileEditor({
  title,
  id,
  load,
  save,
  opened = false,
}: {
  title: string;
  id: string;
  load: () => Promise<LoadedFile>;
  save: (text: string) => Promise<string | null>;
  /** Opened by the user from a list (not shown from the start): it takes the focus. */
  opened?: boolean;
}) {
  const { t } = useI18n();
  const root = useRef<HTMLElement>(null);
  useLayer(root, {}, opened);
  const model = useModel(() => new FileModel(load, save));
  const { text, stored, error } = useStore(model.store);
  const [notice, showNotice] = useNotice();
  useEffect(() => void model.load(), [model]);
  const submit = () => void model.save().then((ok) => ok && showNotice(t('form.saved')));

  return (
    <Card
      ref={root}
      title={title}
      id={id}
      aside={
        <button type="button" className="btn btn-small btn-primary" disabled={text === stored} onClick={submit}>
          {t('form.save')}
        </button>
      }
    >
      <TextArea mono className="role-file" name={id} aria-label={title} value={text} spellCheck={false} onChange={(v) => model.dispatch({ kind: 'text', text: v })} />
      <InlineError text={error} />
      <NoticeLine notice={notice} />
    </Card>
  );
}

function MemoryDetails({ roleId }: { roleId: string }) {
  const { t } = useI18n();
  const model = useModel(() => new MemoryFilesModel(roleId));
  const { slugs, open, newSlug, error } = useStore(model.store);
  useEffect(() => void model.refresh(), [model]);
  const loadDetail = useCallback(async () => loadedFile(await getCharacterMemoryDetail(roleId, open ?? '')), [roleId, open]);
  const saveDetail = useCallback(
    async (content: string) => savedFile(await updateCharacterMemoryDetail(roleId, open ?? '', content)),
    [roleId, open],
  );

  return (
    <Card title={t('characters.memoryEntries')} id="memory-details">
      <p className="muted form-intro">{t('characters.memoryFilesHint')}</p>
      <ul className="role-slugs">
        {slugs.map((s) => (
          <li key={s} className={s === open ? 'active' : undefined}>
            <button type="button" className="btn btn-quiet btn-small" onClick={() => model.dispatch({ kind: 'open', slug: s })}>
              {s}
            </button>
            <button type="button" className="btn btn-small btn-danger" onClick={() => void model.remove(s)} aria-label={t('characters.deleteEntry', { slug: s })}>
              {t('form.delete')}
            </button>
          </li>
        ))}
        {slugs.length === 0 && <li className="muted">{t('characters.noEntries')}</li>}
      </ul>
      <div className="role-inline-form">
        <TextInput placeholder={t('characters.newEntry')} name="new_slug" value={newSlug} onChange={(text) => model.dispatch({ kind: 'newSlug', text })} />
        <button type="button" className="btn btn-small" disabled={newSlug.trim() === ''} onClick={() => void model.create()}>
          {t('characters.createEntry')}
        </button>
      </div>
      <InlineError text={error} />
      {open && <FileEditor key={open} title={t('characters.entry', { slug: open })} id="memory-detail" load={loadDetail} save={saveDetail} opened />}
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
  const model = useModel(() => new RolesModel());
  const state = useStore(model.store);
  const { roles, deleted, presets, newName, error } = state;
  const [notice, showNotice] = useNotice();

  useEffect(() => {
    void model.refresh();
    void model.loadPresets();
  }, [model]);

  const current = currentRole(state);

  // A link to a part of the role's settings (the bot card, from the relay overview) scrolls to it,
  // and the focus goes with the eye.
  const currentId = current?.id ?? null;
  useEffect(() => {
    if (!focus || !currentId) return;
    showPart(document.getElementById(focus));
  }, [focus, currentId]);

  const say = (call: Promise<string | null>) => void call.then((text) => text && showNotice(text));
  const create = () => say(model.create());
  const move = (id: string, step: -1 | 1) => say(model.move(id, step));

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
                <button type="button" className="role-pick" onClick={() => model.dispatch({ kind: 'select', id: r.id })}>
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
              onChange={(text) => model.dispatch({ kind: 'newName', text })}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && newName.trim() !== '') create();
              }}
            />
            <button type="button" className="btn btn-primary btn-small" disabled={newName.trim() === ''} onClick={create}>
              {t('form.create')}
            </button>
          </div>
        </aside>
        <div className="roles-detail">
          {current && (
            <>
              <RoleEditor key={current.id} role={current} presets={presets} onSaved={model.saved} />
              <RoleFiles key={`files-${current.id}`} roleId={current.id} />
              <RoleBot key={`bot-${current.id}`} roleId={current.id} />
              {current.id !== DEFAULT_CHARACTER_ID && (
                <Card title={t('form.delete')}>
                  <p className="muted">{t('characters.deleteHint')}</p>
                  <button
                    type="button"
                    className="btn btn-danger"
                    onClick={() => say(model.act(deleteCharacter(current.id), t('characters.deletedRestorable')))}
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
                onClick={() => say(model.act(cleanupExpiredCharacters(), t('characters.cleanedUp')))}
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
                  <span className="muted role-deleted-at">{r.deleted_at ? formatDateTime(r.deleted_at) : ''}</span>
                  <button
                    type="button"
                    className="btn btn-small"
                    onClick={() => say(model.act(restoreCharacter(r.id), t('characters.restored')))}
                  >
                    {t('characters.restore')}
                  </button>
                  <button
                    type="button"
                    className="btn btn-small btn-danger"
                    onClick={() => {
                      if (window.confirm(t('characters.purgeConfirm', { name: r.name || r.id })))
                        say(model.act(permanentlyDeleteCharacter(r.id), t('characters.purged')));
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
