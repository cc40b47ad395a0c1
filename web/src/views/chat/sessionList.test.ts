import { describe, expect, it } from 'vitest';
import type { SessionListItem } from '../../lib/types/session';
import { coalesced, descendantsOf, reloadInterval, visibleSessions } from './sessionList';

function s(id: string, extra: Partial<SessionListItem> = {}): SessionListItem {
  return {
    id,
    state: 'Completed',
    created_at: null,
    updated_at: null,
    project_path: null,
    message_count: 0,
    steps: 0,
    title: id,
    source: null,
    source_label: null,
    source_platform: null,
    source_chat_id: null,
    pinned: false,
    character_id: 'zelvik',
    read_only: false,
    ...extra,
  };
}

describe('visibleSessions', () => {
  it('puts pinned sessions first and keeps the reply order inside each group', () => {
    const list = [s('a'), s('b', { pinned: true }), s('c'), s('d', { pinned: true })];
    expect(visibleSessions(list).map((x) => x.id)).toEqual(['b', 'd', 'a', 'c']);
  });

  it('shows 24 in all, and every pinned one even beyond 24', () => {
    const many = Array.from({ length: 40 }, (_, i) => s(`u${i}`));
    expect(visibleSessions(many)).toHaveLength(24);
    const pinned = Array.from({ length: 30 }, (_, i) => s(`p${i}`, { pinned: true }));
    const shown = visibleSessions([...many, ...pinned]);
    expect(shown).toHaveLength(30);
    expect(shown.every((x) => x.pinned)).toBe(true);
  });
});

describe('reloadInterval', () => {
  it.each([
    [[s('a', { state: 'Active' as never })], 30_000],
    [[s('a', { state: 'unknown' as never })], 30_000],
    [[s('a'), s('b', { state: 'Paused' as never })], 120_000],
    [[], 120_000],
  ])('%# → %i', (list, ms) => {
    expect(reloadInterval(list as SessionListItem[])).toBe(ms);
  });
});

describe('descendantsOf', () => {
  it('follows forks of forks and survives a cycle', () => {
    const list = [
      s('root'),
      s('child', { parent_session_id: 'root' }),
      s('grand', { parent_session_id: 'child' }),
      s('other', { parent_session_id: 'elsewhere' }),
      s('x', { parent_session_id: 'y' }),
      s('y', { parent_session_id: 'x' }),
    ];
    expect(descendantsOf(list, 'root').sort()).toEqual(['child', 'grand']);
    expect(descendantsOf(list, 'grand')).toEqual([]);
    expect(descendantsOf(list, 'x')).toEqual(['y']);
  });
});

describe('coalesced', () => {
  it('turns any number of reloads asked for during one into exactly one more', async () => {
    let calls = 0;
    let release: (() => void) | null = null;
    const reload = coalesced(
      () =>
        new Promise<void>((r) => {
          calls++;
          release = r;
        }),
    );
    const first = reload();
    void reload();
    void reload();
    expect(calls).toBe(1);
    release!();
    await Promise.resolve();
    await Promise.resolve();
    await Promise.resolve();
    expect(calls).toBe(2);
    release!();
    await first;
    expect(calls).toBe(2);
    void reload();
    expect(calls).toBe(3);
  });
});
