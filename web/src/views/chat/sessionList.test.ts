import { describe, expect, it } from 'vitest';
import type { SessionListItem } from '../../lib/types/session';
import { coalesced, descendantsOf, hasMoreSessions, reloadInterval, SESSION_FETCH_LIMIT, startingSessions, visibleSessions } from './sessionList';
import { stepChat, type ChatState } from './chatStore';
import { userMessage } from './turn';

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

describe('the sessions past the rail’s', () => {
  it.each([
    ['all 24 in the rail', 24, false],
    ['one more than it shows', 25, true],
    ['a full first read (there may be more behind it)', SESSION_FETCH_LIMIT, true],
  ])('更多会话 is offered: %s', (_what, n, more) => {
    expect(hasMoreSessions(Array.from({ length: n }, (_, i) => s(`x${i}`)))).toBe(more);
  });

  it('lists a new task of this page as soon as its first message went, until the core lists it', () => {
    let chat: ChatState = { sessions: {} };
    chat = stepChat(chat, { kind: 'opened', id: 'new', fresh: true });
    expect(startingSessions([], chat.sessions, 'zelvik')).toEqual([]);
    chat = stepChat(chat, { kind: 'appended', id: 'new', messages: [userMessage('  讲个\n长故事 ', [])] });
    const req = { content: '讲个长故事', mode: 'agent' as const, attachments: [], session_id: 'new', request_id: 'r', history: [], character_id: 'zelvik' };
    chat = stepChat(chat, { kind: 'started', id: 'new', run: { requestId: 'r', messageKey: 'k', req }, message: userMessage('', []) });
    expect(startingSessions([], chat.sessions, 'zelvik').map((x) => [x.id, x.title])).toEqual([['new', '讲个 长故事']]);
    // Another role's rail, the core's own row, or a task being deleted: no row of its own.
    expect(startingSessions([], chat.sessions, 'other')).toEqual([]);
    expect(startingSessions([s('new')], chat.sessions, 'zelvik')).toEqual([]);
    expect(startingSessions([], stepChat(chat, { kind: 'closing', id: 'new' }).sessions, 'zelvik')).toEqual([]);
  });
});
