import { useCallback, useEffect, useState } from 'react';
import { useI18n, type MessageKey } from '../../../lib/i18n';
import { listCharacters } from '../../../lib/commands/character';
import { createMemoryEntry, deleteMemoryEntry, listMemoryEntries, updateMemoryEntry } from '../../../lib/commands/memory';
import {
  buildCreateRequest,
  buildUpdateRequest,
  EMPTY_MEMORY_FORM,
  formOf,
  isInvalidated,
  MEMORY_PAGE,
  MEMORY_SCOPES,
  MEMORY_TYPES,
  type MemoryForm,
} from '../../../lib/memory/entries';
import type { CharacterView } from '../../../lib/types/character';
import type { MemoryEntry } from '../../../lib/types/memory';
import { ConfirmButton, RefreshButton } from '../../../components/Buttons';
import { CardHead } from '../../../components/Card';
import { Field, Select, Switch, TextAreaField, TextField } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import './memory-entries.css';

const known = <T extends string>(list: readonly T[], word: string): T | null =>
  (list as readonly string[]).includes(word) ? (word as T) : null;

/** The structured memory entries: listed by role, page by page; created, edited, invalidated, deleted. */
export function MemoryEntries() {
  const { t } = useI18n();
  const [roles, setRoles] = useState<CharacterView[]>([]);
  const [role, setRole] = useState('');
  const [items, setItems] = useState<MemoryEntry[] | null>(null);
  const [total, setTotal] = useState(0);
  const [next, setNext] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // null: no form open; '' a new entry; else the id of the entry edited.
  const [editing, setEditing] = useState<string | null>(null);
  const [form, setForm] = useState<MemoryForm>(EMPTY_MEMORY_FORM);
  const [formError, setFormError] = useState<string | null>(null);
  const [notice, showNotice] = useNotice();

  useEffect(() => {
    void listCharacters().then((r) => r.ok && setRoles(r.data ?? []));
  }, []);

  const load = useCallback(async () => {
    const reply = await listMemoryEntries({ includeDisabled: true, limit: MEMORY_PAGE, cursor: 0, characterId: role || undefined });
    setError(reply.ok ? null : reply.error);
    if (!reply.ok || !reply.data) return;
    setItems(reply.data.items);
    setTotal(reply.data.total_count);
    setNext(reply.data.next_cursor);
  }, [role]);
  useEffect(() => void load(), [load]);

  const loadMore = async () => {
    if (next === null || !items) return;
    setBusy(true);
    const reply = await listMemoryEntries({
      includeDisabled: true,
      limit: MEMORY_PAGE,
      cursor: items.length,
      characterId: role || undefined,
    });
    setBusy(false);
    setError(reply.ok ? null : reply.error);
    if (!reply.ok || !reply.data) return;
    const page = reply.data;
    setItems((shown) => {
      const known = new Set((shown ?? []).map((e) => e.id));
      return [...(shown ?? []), ...page.items.filter((e) => !known.has(e.id))];
    });
    setTotal(page.total_count);
    setNext(page.next_cursor);
  };

  const open = (entry: MemoryEntry | null) => {
    setEditing(entry ? entry.id : '');
    setForm(entry ? formOf(entry) : EMPTY_MEMORY_FORM);
    setFormError(null);
  };

  const save = async () => {
    if (editing === null) return;
    const built = editing === '' ? buildCreateRequest(form, role || undefined) : buildUpdateRequest(editing, form);
    if (built.error) return setFormError(t(`memoryEntries.error.${built.error}`));
    setBusy(true);
    const reply = editing === '' ? await createMemoryEntry(built.req as never) : await updateMemoryEntry(built.req as never);
    setBusy(false);
    if (!reply.ok) return setFormError(reply.error);
    setEditing(null);
    showNotice(t(editing === '' ? 'memoryEntries.created' : 'memoryEntries.saved'));
    await load();
  };

  const act = async (run: () => Promise<{ ok: boolean; error: string | null }>, done: MessageKey) => {
    setBusy(true);
    const reply = await run();
    setBusy(false);
    if (!reply.ok) return setError(reply.error);
    showNotice(t(done));
    await load();
  };

  const set = <K extends keyof MemoryForm>(key: K, value: MemoryForm[K]) => setForm((f) => ({ ...f, [key]: value }));

  return (
    <section className="form-card" data-card="memory-entries" aria-label={t('memory.entries')}>
      <CardHead
        title={t('memory.entries')}
        sub={items ? t('memoryEntries.count', { n: total }) : undefined}
        aside={<RefreshButton onRefresh={load} />}
      />
      <NoticeLine notice={notice} />
      <InlineError text={error} />
      <div className="memory-toolbar">
        <Field label={t('memoryEntries.role')}>
          <Select value={role} onChange={setRole} name="memory-role">
            <option value="">{t('memoryEntries.allRoles')}</option>
            {roles.map((r) => (
              <option key={r.id} value={r.id}>
                {r.name}
              </option>
            ))}
          </Select>
        </Field>
        <button type="button" className="btn btn-primary" data-action="new-memory" onClick={() => open(null)}>
          {t('memoryEntries.new')}
        </button>
      </div>

      {editing !== null && (
        <form
          className="memory-form"
          data-form="memory-entry"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <h4>{editing === '' ? t('memoryEntries.newTitle') : t('memoryEntries.editTitle')}</h4>
          <div className="form-grid">
            <TextField label={t('memoryEntries.title')} name="title" value={form.title} onChange={(v) => set('title', v)} />
            <Field label={t('memoryEntries.type')}>
              <Select name="memory_type" value={form.memory_type} onChange={(v) => set('memory_type', v as MemoryForm['memory_type'])}>
                {MEMORY_TYPES.map((k) => (
                  <option key={k} value={k}>
                    {t(`memoryEntries.type.${k}`)}
                  </option>
                ))}
              </Select>
            </Field>
            <Field label={t('memoryEntries.scope')}>
              <Select name="scope" value={form.scope} onChange={(v) => set('scope', v as MemoryForm['scope'])}>
                {MEMORY_SCOPES.map((s) => (
                  <option key={s} value={s}>
                    {t(`memoryEntries.scope.${s}`)}
                  </option>
                ))}
              </Select>
            </Field>
            {form.scope === 'workspace' && (
              <TextField
                label={t('memoryEntries.workspace')}
                name="workspace_id"
                mono
                value={form.workspace_id}
                onChange={(v) => set('workspace_id', v)}
              />
            )}
            <TextField label={t('memoryEntries.salience')} name="salience" value={form.salience} onChange={(v) => set('salience', v)} />
            <TextField
              label={t('memoryEntries.confidence')}
              name="confidence"
              value={form.confidence}
              onChange={(v) => set('confidence', v)}
            />
          </div>
          <TextAreaField wide label={t('memoryEntries.content')} name="content" rows={3} value={form.content} onChange={(v) => set('content', v)} />
          <TextAreaField
            wide
            label={t('memoryEntries.tags')}
            hint={t('memoryEntries.tagsHint')}
            name="tags"
            rows={2}
            value={form.tags}
            onChange={(v) => set('tags', v)}
          />
          <Switch label={t('memoryEntries.enabled')} checked={form.enabled} onChange={(v) => set('enabled', v)} />
          <InlineError text={formError} />
          <div className="form-actions">
            <button type="button" className="btn" onClick={() => setEditing(null)}>
              {t('form.cancel')}
            </button>
            <button type="submit" className="btn btn-primary" data-action="save-memory" disabled={busy}>
              {t('memoryEntries.save')}
            </button>
          </div>
        </form>
      )}

      {items && items.length === 0 && <p className="empty-note">{t('memoryEntries.empty')}</p>}
      <ul className="memory-list">
        {items?.map((e) => {
          const invalid = isInvalidated(e);
          const kind = known(MEMORY_TYPES, e.memory_type);
          const scope = known(MEMORY_SCOPES, e.scope);
          return (
            <li key={e.id} className={`memory-item${!e.enabled || invalid ? ' memory-item-off' : ''}`} data-memory={e.id}>
              <div className="memory-item-head">
                <strong className="memory-item-title">{e.title}</strong>
                <span className="memory-badge">{kind ? t(`memoryEntries.type.${kind}`) : e.memory_type}</span>
                <span className="memory-badge">{scope ? t(`memoryEntries.scope.${scope}`) : e.scope}</span>
                {invalid ? (
                  <span className="memory-badge memory-badge-warn" data-state="invalidated">
                    {t('memoryEntries.invalidated')}
                  </span>
                ) : (
                  !e.enabled && <span className="memory-badge memory-badge-warn">{t('memoryEntries.disabled')}</span>
                )}
                {e.source !== 'manual' && <span className="memory-badge">{t('memoryEntries.auto')}</span>}
              </div>
              <p className="memory-item-content">{e.content}</p>
              <div className="memory-item-meta">
                {e.tags.length > 0 && <span>{t('memoryEntries.tagList', { tags: e.tags.join('、') })}</span>}
                <span>{t('memoryEntries.meta', { hits: e.hit_count, at: e.updated_at })}</span>
              </div>
              <div className="memory-item-actions">
                <button type="button" className="btn btn-small" data-action="edit-memory" onClick={() => open(e)}>
                  {t('memoryEntries.edit')}
                </button>
                <button
                  type="button"
                  className="btn btn-small"
                  data-action={invalid ? 'restore-memory' : 'invalidate-memory'}
                  disabled={busy}
                  onClick={() =>
                    void act(
                      () => updateMemoryEntry({ id: e.id, invalidate: !invalid }),
                      invalid ? 'memoryEntries.restored' : 'memoryEntries.invalidatedNotice',
                    )
                  }
                >
                  {invalid ? t('memoryEntries.restore') : t('memoryEntries.invalidate')}
                </button>
                <ConfirmButton
                  label={t('memoryEntries.delete')}
                  question={t('memoryEntries.deleteQuestion', { title: e.title })}
                  confirmLabel={t('memoryEntries.delete')}
                  busy={busy}
                  testId="delete-memory"
                  onConfirm={() => void act(() => deleteMemoryEntry(e.id), 'memoryEntries.deleted')}
                />
              </div>
            </li>
          );
        })}
      </ul>
      {next !== null && (
        <div className="form-actions">
          <button type="button" className="btn" data-action="more-memories" disabled={busy} onClick={() => void loadMore()}>
            {busy ? t('common.loading') : t('memoryEntries.more')}
          </button>
        </div>
      )}
    </section>
  );
}
