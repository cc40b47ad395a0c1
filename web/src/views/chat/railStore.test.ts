import { describe, expect, it } from 'vitest';
import type { SessionListItem } from '../../lib/types/session';
import { railStart, stepRail, type RailState } from './railStore';

const session = (id: string): SessionListItem =>
  ({ id, state: 'Active', title: id, pinned: false, message_count: 1, steps: 0, read_only: false }) as unknown as SessionListItem;

describe('the rail’s steps', () => {
  const start: RailState = { ...railStart(), width: 252, collapsed: false };

  it('keeps the last list when a reload is refused, and clears the refusal with the next list', () => {
    let s = stepRail(start, { kind: 'listed', sessions: [session('a')] });
    s = stepRail(s, { kind: 'unlisted', error: '读取失败' });
    expect(s.sessions.map((x) => x.id)).toEqual(['a']);
    expect(s.error).toBe('读取失败');
    s = stepRail(s, { kind: 'listed', sessions: [session('b')] });
    expect(s.error).toBeNull();
  });

  it('lets a note go only when its own time is up', () => {
    let s = stepRail(start, { kind: 'note', text: '已导出' });
    s = stepRail(s, { kind: 'note', text: '重命名失败' });
    expect(stepRail(s, { kind: 'noteGone', text: '已导出' })).toBe(s);
    expect(stepRail(s, { kind: 'noteGone', text: '重命名失败' }).note).toBeNull();
  });

  it('closes the row menu when a rename or a question starts', () => {
    let s = stepRail(start, { kind: 'menu', id: 'a' });
    expect(stepRail(s, { kind: 'menu', id: 'a' })).toBe(s);
    s = stepRail(s, { kind: 'rename', id: 'a', title: '新名字' });
    expect(s).toMatchObject({ menu: null, renaming: { id: 'a', title: '新名字' } });
    s = stepRail(stepRail(s, { kind: 'menu', id: 'a' }), { kind: 'ask', asking: { kind: 'delete', session: session('a'), children: 2 } });
    expect(s.menu).toBeNull();
    expect(s.asking?.children).toBe(2);
    expect(stepRail(s, { kind: 'renameEnd' }).renaming).toBeNull();
  });

  it('keeps the width within the rail’s limits', () => {
    expect(stepRail(start, { kind: 'width', width: 10 }).width).toBeGreaterThanOrEqual(180);
    expect(stepRail(start, { kind: 'width', width: 5000 }).width).toBeLessThanOrEqual(480);
    expect(stepRail(start, { kind: 'collapsed', collapsed: true }).collapsed).toBe(true);
  });
});

describe('the list of the sessions past the rail’s', () => {
  const start: RailState = { ...railStart(), width: 252, collapsed: false };
  const ids = (st: RailState) => st.more?.items.map((x) => x.id);

  it('reads page by page, keeps what it read while closed, and reads it again from the start after a change', () => {
    let s = stepRail(start, { kind: 'moreOpened' });
    s = stepRail(s, { kind: 'moreLoading' });
    expect(s.more).toMatchObject({ open: true, loading: true, read: 0 });
    s = stepRail(s, { kind: 'morePage', from: 0, items: [session('a'), session('b')], done: false });
    // A session that moved up meanwhile is not shown twice.
    s = stepRail(s, { kind: 'morePage', from: 2, items: [session('b'), session('c')], done: true });
    expect(ids(s)).toEqual(['a', 'b', 'c']);
    expect(s.more).toMatchObject({ read: 4, done: true, loading: false });
    s = stepRail(s, { kind: 'moreClosed' });
    expect(s.more).toMatchObject({ open: false, read: 4 });
    s = stepRail(s, { kind: 'moreOpened' });
    s = stepRail(s, { kind: 'morePage', from: 0, items: [session('c'), session('a')], done: true });
    expect(ids(s)).toEqual(['c', 'a']);
    expect(stepRail(s, { kind: 'moreFailed', error: '读取失败' }).more).toMatchObject({ error: '读取失败', items: s.more!.items });
    expect(stepRail(s, { kind: 'moreForgotten' }).more).toBeNull();
  });
});
