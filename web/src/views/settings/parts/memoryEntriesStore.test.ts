import { describe, expect, it } from 'vitest';
import { EMPTY_MEMORY_FORM } from '../../../lib/memory/entries';
import type { MemoryEntry } from '../../../lib/types/memory';
import { MEMORY_ENTRIES_START, stepMemoryEntries } from './memoryEntriesStore';

const entry = (id: string) => ({ id, title: id, content: 'c', memory_type: 'fact', scope: 'global', tags: [], enabled: true }) as unknown as MemoryEntry;

describe('the memory entries card’s steps', () => {
  it('adds a further page without the entries already shown', () => {
    let s = stepMemoryEntries(MEMORY_ENTRIES_START, { kind: 'first', page: { items: [entry('a'), entry('b')], total_count: 4, next_cursor: 2 } });
    s = stepMemoryEntries({ ...s, busy: true }, { kind: 'more', page: { items: [entry('b'), entry('c')], total_count: 4, next_cursor: null } });
    expect(s.items?.map((e) => e.id)).toEqual(['a', 'b', 'c']);
    expect(s).toMatchObject({ total: 4, next: null, busy: false });
  });

  it('opens a new or an existing entry in the form, and a refusal stays with the form', () => {
    let s = stepMemoryEntries(MEMORY_ENTRIES_START, { kind: 'open', entry: null });
    expect(s).toMatchObject({ editing: '', form: EMPTY_MEMORY_FORM });
    s = stepMemoryEntries(s, { kind: 'edit', change: { title: '喜欢的颜色' } });
    s = stepMemoryEntries({ ...s, busy: true }, { kind: 'formError', error: '标题不能为空' });
    expect(s).toMatchObject({ formError: '标题不能为空', busy: false, error: null });
    expect(s.form.title).toBe('喜欢的颜色');
    s = stepMemoryEntries(s, { kind: 'open', entry: entry('a') });
    expect(s.editing).toBe('a');
    expect(s.formError).toBeNull();
    expect(stepMemoryEntries(s, { kind: 'close' }).editing).toBeNull();
  });

  it('keeps the list when a reload is refused', () => {
    const s = stepMemoryEntries(MEMORY_ENTRIES_START, { kind: 'first', page: { items: [entry('a')], total_count: 1, next_cursor: null } });
    const failed = stepMemoryEntries(s, { kind: 'failed', error: '读取失败' });
    expect(failed.items?.length).toBe(1);
    expect(failed.error).toBe('读取失败');
    expect(stepMemoryEntries(failed, { kind: 'role', role: '' })).toBe(failed);
  });
});
