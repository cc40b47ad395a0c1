import { useEffect, useRef, useState } from 'react';
import { formatDateTime, useI18n } from '../../../lib/i18n';
import { useLayer } from '../../../lib/layers';
import { isInvalidated, MEMORY_SCOPES, MEMORY_TYPES, type MemoryForm } from '../../../lib/memory/entries';
import { useStore } from '../../../lib/store';
import { ConfirmButton, RefreshButton } from '../../../components/Buttons';
import { CardHead } from '../../../components/Card';
import { Field, Select, Switch, TextAreaField, TextField } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import type { MemoryEntry } from '../../../lib/types/memory';
import { MemoryEntriesCard } from './memoryEntriesStore';
import './memory-entries.css';

const known = <T extends string>(list: readonly T[], word: string): T | null =>
  (list as readonly string[]).includes(word) ? (word as T) : null;

/** The structured memory entries: listed by role, page by page; created, edited, invalidated, deleted. */
export function MemoryEntries() {
  const { t } = useI18n();
  // One card per mount; its state lives in the card's store (memoryEntriesStore.ts).
  const [card] = useState(() => new MemoryEntriesCard());
  const { roles, role, items, total, next, error, busy, editing, form, formError } = useStore(card.store);
  const [notice, showNotice] = useNotice();

  useEffect(() => {
    void card.loadRoles();
    void card.load();
    return () => card.close();
  }, [card]);

  const load = card.load;
  const setRole = (r: string) => card.setRole(r);
  const open = (entry: MemoryEntry | null) =>
    card.store.dispatch({ kind: 'open', entry });
  const setEditing = (none: null) => none === null && card.store.dispatch({ kind: 'close' });
  const save = async () => {
    const text = await card.save();
    if (text) showNotice(text);
  };
  const said = (p: Promise<string | null>) => void p.then((text) => text && showNotice(text));
  // 新建记忆 or a row's 编辑 opens the form on its first field; it hands the focus back as it closes.
  const formRef = useRef<HTMLFormElement>(null);
  useLayer(formRef, {}, editing !== null);
  const set = <K extends keyof MemoryForm>(key: K, value: MemoryForm[K]) => card.store.dispatch({ kind: 'edit', change: { [key]: value } as Partial<MemoryForm> });

  return (
    <section className="form-card" data-card="memory-entries" aria-label={t('memory.entries')}>
      <CardHead
        title={t('memory.entries')}
        sub={items ? t('memoryEntries.count', { n: total }) : undefined}
        aside={<RefreshButton onRefresh={load} />}
      />
      <p className="muted form-intro">{t('memoryEntries.hint')}</p>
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
          ref={formRef}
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
                <span>{t('memoryEntries.meta', { hits: e.hit_count, at: formatDateTime(e.updated_at) })}</span>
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
                  onClick={() => said(card.invalidate(e, invalid))}
                >
                  {invalid ? t('memoryEntries.restore') : t('memoryEntries.invalidate')}
                </button>
                <ConfirmButton
                  label={t('memoryEntries.delete')}
                  question={t('memoryEntries.deleteQuestion', { title: e.title })}
                  confirmLabel={t('memoryEntries.delete')}
                  busy={busy}
                  testId="delete-memory"
                  onConfirm={() => said(card.remove(e))}
                />
              </div>
            </li>
          );
        })}
      </ul>
      {next !== null && (
        <div className="form-actions">
          <button type="button" className="btn" data-action="more-memories" disabled={busy} onClick={() => void card.loadMore()}>
            {busy ? t('common.loading') : t('memoryEntries.more')}
          </button>
        </div>
      )}
    </section>
  );
}
