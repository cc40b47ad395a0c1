import { describe, expect, it } from 'vitest';
import type { PurrnestProfile } from '../../lib/types/purrnest';
import { deskTag, PANEL_START, stepPanel } from './panelStore';

const profile = { points: 10 } as PurrnestProfile;

describe('the cat panel’s steps', () => {
  it('keeps what was read when a later read is refused, and clears the refusal with the next read', () => {
    let s = stepPanel(PANEL_START, { kind: 'read', profile, cats: [], hasCat: false, openWindows: null });
    s = stepPanel(s, { kind: 'unreadable', error: '数据库未初始化' });
    expect(s).toMatchObject({ profile, hasCat: false, loadError: '数据库未初始化' });
    s = stepPanel(s, { kind: 'read', profile: { ...profile, points: 12 }, cats: [], hasCat: true, openWindows: ['a'] });
    expect(s).toMatchObject({ hasCat: true, loadError: null, openWindows: ['a'] });
    expect(s.profile?.points).toBe(12);
  });

  it('switches tabs and counts the changes the tabs re-read on', () => {
    const s = stepPanel(PANEL_START, { kind: 'tab', tab: 'farm' });
    expect(s.tab).toBe('farm');
    expect(stepPanel(s, { kind: 'tab', tab: 'farm' })).toBe(s);
    expect(stepPanel(stepPanel(s, { kind: 'changed' }), { kind: 'changed' }).version).toBe(2);
  });

  it.each([
    // active, windows the program has open (null: it has no windows), the tag
    [true, ['a'], 'onDesk'],
    [true, [], 'putAway'],
    [true, ['b'], 'putAway'],
    [true, null, null],
    [false, ['a'], null],
    [false, null, null],
  ] as const)('a cat active %s with windows %j is tagged %s', (active, open, tag) => {
    expect(deskTag({ id: 'a', is_active: active }, open)).toBe(tag);
  });
});
