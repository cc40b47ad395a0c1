// The memory entries card outside React: the roles to filter by, the entries shown (page by
// page), the open form and its refusal. Every change goes through stepMemoryEntries; the calls to
// the core live in the class below and dispatch what they learned.

import { listCharacters } from '../../../lib/commands/character';
import { createMemoryEntry, deleteMemoryEntry, listMemoryEntries, updateMemoryEntry } from '../../../lib/commands/memory';
import { t, type MessageKey } from '../../../lib/i18n';
import { buildCreateRequest, buildUpdateRequest, EMPTY_MEMORY_FORM, formOf, MEMORY_PAGE, type MemoryForm } from '../../../lib/memory/entries';
import { createStore, type Store } from '../../../lib/store';
import type { CharacterView } from '../../../lib/types/character';
import type { MemoryEntry, MemoryEntryPage } from '../../../lib/types/memory';

export interface MemoryEntriesState {
  roles: CharacterView[];
  role: string;
  items: MemoryEntry[] | null;
  total: number;
  next: number | null;
  error: string | null;
  busy: boolean;
  /** null: no form open; '' a new entry; else the id of the entry edited. */
  editing: string | null;
  form: MemoryForm;
  formError: string | null;
}

export type MemoryEntriesAction =
  | { kind: 'roles'; roles: CharacterView[] }
  | { kind: 'role'; role: string }
  | { kind: 'first'; page: MemoryEntryPage }
  | { kind: 'more'; page: MemoryEntryPage }
  | { kind: 'failed'; error: string | null }
  | { kind: 'busy'; busy: boolean }
  | { kind: 'open'; entry: MemoryEntry | null }
  | { kind: 'close' }
  | { kind: 'edit'; change: Partial<MemoryForm> }
  | { kind: 'formError'; error: string | null };

export const MEMORY_ENTRIES_START: MemoryEntriesState = {
  roles: [],
  role: '',
  items: null,
  total: 0,
  next: null,
  error: null,
  busy: false,
  editing: null,
  form: EMPTY_MEMORY_FORM,
  formError: null,
};

export function stepMemoryEntries(s: MemoryEntriesState, a: MemoryEntriesAction): MemoryEntriesState {
  switch (a.kind) {
    case 'roles':
      return { ...s, roles: a.roles };
    case 'role':
      return a.role === s.role ? s : { ...s, role: a.role };
    case 'first':
      return { ...s, items: a.page.items, total: a.page.total_count, next: a.page.next_cursor, error: null };
    case 'more': {
      // A page may repeat entries already shown (the list moved meanwhile): each is shown once.
      const shown = new Set((s.items ?? []).map((e) => e.id));
      const items = [...(s.items ?? []), ...a.page.items.filter((e) => !shown.has(e.id))];
      return { ...s, items, total: a.page.total_count, next: a.page.next_cursor, error: null, busy: false };
    }
    case 'failed':
      return { ...s, error: a.error, busy: false };
    case 'busy':
      return s.busy === a.busy ? s : { ...s, busy: a.busy };
    case 'open':
      return { ...s, editing: a.entry ? a.entry.id : '', form: a.entry ? formOf(a.entry) : EMPTY_MEMORY_FORM, formError: null };
    case 'close':
      return { ...s, editing: null, formError: null };
    case 'edit':
      return { ...s, form: { ...s.form, ...a.change } };
    case 'formError':
      return { ...s, formError: a.error, busy: false };
  }
}

export class MemoryEntriesCard {
  readonly store: Store<MemoryEntriesState, MemoryEntriesAction> = createStore(MEMORY_ENTRIES_START, stepMemoryEntries);
  private live = true;

  private get state() {
    return this.store.get();
  }
  private dispatch(a: MemoryEntriesAction) {
    if (this.live) this.store.dispatch(a);
  }
  close() {
    this.live = false;
  }

  async loadRoles() {
    const r = await listCharacters();
    if (r.ok) this.dispatch({ kind: 'roles', roles: r.data ?? [] });
  }

  setRole(role: string) {
    this.dispatch({ kind: 'role', role });
    void this.load();
  }

  load = async () => {
    const role = this.state.role;
    const reply = await listMemoryEntries({ includeDisabled: true, limit: MEMORY_PAGE, cursor: 0, characterId: role || undefined });
    if (role !== this.state.role) return; // another role was chosen meanwhile
    if (!reply.ok || !reply.data) return this.dispatch({ kind: 'failed', error: reply.ok ? null : reply.error });
    this.dispatch({ kind: 'first', page: reply.data });
  };

  async loadMore() {
    const { next, items, role } = this.state;
    if (next === null || !items) return;
    this.dispatch({ kind: 'busy', busy: true });
    const reply = await listMemoryEntries({ includeDisabled: true, limit: MEMORY_PAGE, cursor: items.length, characterId: role || undefined });
    if (!reply.ok || !reply.data) return this.dispatch({ kind: 'failed', error: reply.ok ? null : reply.error });
    this.dispatch({ kind: 'more', page: reply.data });
  }

  /** Saves the open form; resolves to the notice to show, or null when refused. */
  async save(): Promise<string | null> {
    const { editing, form, role } = this.state;
    if (editing === null) return null;
    const built = editing === '' ? buildCreateRequest(form, role || undefined) : buildUpdateRequest(editing, form);
    if (built.error) {
      this.dispatch({ kind: 'formError', error: t(`memoryEntries.error.${built.error}`) });
      return null;
    }
    this.dispatch({ kind: 'busy', busy: true });
    const reply = editing === '' ? await createMemoryEntry(built.req as never) : await updateMemoryEntry(built.req as never);
    if (!reply.ok) {
      this.dispatch({ kind: 'formError', error: reply.error });
      return null;
    }
    this.dispatch({ kind: 'busy', busy: false });
    this.dispatch({ kind: 'close' });
    await this.load();
    return t(editing === '' ? 'memoryEntries.created' : 'memoryEntries.saved');
  }

  /** Invalidates, restores or deletes an entry; resolves to the notice, or null when refused. */
  async act(run: () => Promise<{ ok: boolean; error: string | null }>, done: MessageKey): Promise<string | null> {
    this.dispatch({ kind: 'busy', busy: true });
    const reply = await run();
    if (!reply.ok) {
      this.dispatch({ kind: 'failed', error: reply.error });
      return null;
    }
    this.dispatch({ kind: 'busy', busy: false });
    await this.load();
    return t(done);
  }

  invalidate(e: MemoryEntry, invalid: boolean) {
    return this.act(() => updateMemoryEntry({ id: e.id, invalidate: !invalid }), invalid ? 'memoryEntries.restored' : 'memoryEntries.invalidatedNotice');
  }

  remove(e: MemoryEntry) {
    return this.act(() => deleteMemoryEntry(e.id), 'memoryEntries.deleted');
  }
}
