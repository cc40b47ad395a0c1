// A pin never hides its session: the rail reads the pages past its first for their pinned
// sessions, with the rail's own arguments, once and again after a pin change, not at every reload.
import { afterEach, describe, expect, it } from 'vitest';
import { installReplyTable, ok, removeBridge, type RecordedCall } from '../../lib/testing';
import type { SessionListItem } from '../../lib/types/session';
import { visibleSessions } from './sessionList';
import { RailModel } from './railStore';

afterEach(removeBridge);

describe('pinned sessions past the first page', () => {
  it('are read to the end of the list once, shown first, and read again after a pin change', async () => {
    // 250 sessions, newest first; two old ones pinned.
    const all: SessionListItem[] = Array.from(
      { length: 250 },
      (_, i) => ({ id: `s${i}`, title: `会话 ${i}`, pinned: i === 120 || i === 230, state: 'Completed' }) as unknown as SessionListItem,
    );
    const calls: RecordedCall[] = [];
    installReplyTable(calls, () => ({
      list_sessions: ({ limit, cursor }) => ok(all.slice(cursor as number, (cursor as number) + (limit as number))),
      set_session_pinned_cmd: ({ sessionId, pinned }) => {
        all.find((s) => s.id === sessionId)!.pinned = pinned as boolean;
        return ok(null);
      },
    }));
    const rail = new RailModel();
    const listCalls = () => calls.filter((c) => c.cmd === 'list_sessions').map((c) => c.args);
    await rail.reload();
    expect(listCalls()).toEqual([0, 96, 192].map((cursor) => ({ limit: 96, cursor, characterId: 'zelvik' })));
    const state = () => rail.store.get();
    expect(state().pinnedFar.map((s) => s.id)).toEqual(['s120', 's230']);
    const shown = visibleSessions(state().sessions, state().pinnedFar, state().openExtra);
    expect(shown.slice(0, 3).map((s) => s.id)).toEqual(['s120', 's230', 's0']);
    expect(shown).toHaveLength(24);

    // A timed reload reads the first page only.
    calls.length = 0;
    await rail.reload();
    expect(listCalls()).toEqual([{ limit: 96, cursor: 0, characterId: 'zelvik' }]);

    // Unpinned: out of the rail at once, and the pages read again with the next reload.
    await rail.pin(state().pinnedFar[0]!);
    expect(state().pinnedFar.map((s) => s.id)).toEqual(['s230']);
    calls.length = 0;
    await rail.reload();
    expect(listCalls().map((a) => a.cursor)).toEqual([0, 96, 192]);
    expect(state().pinnedFar.map((s) => s.id)).toEqual(['s230']);
  });
});

describe('visibleSessions with the pages past the first', () => {
  const s = (id: string, pinned = false) => ({ id, pinned }) as unknown as SessionListItem;
  it('puts the far pinned after the near ones, and shows the open session no list holds', () => {
    const near = [s('a'), s('p', true), s('b')];
    expect(visibleSessions(near, [s('far', true), s('p', true)], null).map((x) => x.id)).toEqual(['p', 'far', 'a', 'b']);
    expect(visibleSessions(near, [], s('open')).map((x) => x.id)).toEqual(['p', 'a', 'b', 'open']);
    expect(visibleSessions(near, [], s('open', true)).map((x) => x.id)).toEqual(['p', 'open', 'a', 'b']);
    expect(visibleSessions(near, [], s('a')).map((x) => x.id)).toEqual(['p', 'a', 'b']);
  });
});
