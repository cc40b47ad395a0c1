import { describe, expect, it } from 'vitest';
import type { PurrnestProfile } from '../../lib/types/purrnest';
import { PANEL_START, stepPanel } from './panelStore';

const profile = { points: 10 } as PurrnestProfile;

describe('the cat panel’s steps', () => {
  it('keeps what was read when a later read is refused, and clears the refusal with the next read', () => {
    let s = stepPanel(PANEL_START, { kind: 'read', profile, cats: [], hasCat: false });
    s = stepPanel(s, { kind: 'unreadable', error: '数据库未初始化' });
    expect(s).toMatchObject({ profile, hasCat: false, loadError: '数据库未初始化' });
    s = stepPanel(s, { kind: 'read', profile: { ...profile, points: 12 }, cats: [], hasCat: true });
    expect(s).toMatchObject({ hasCat: true, loadError: null });
    expect(s.profile?.points).toBe(12);
  });

  it('switches tabs and counts the changes the tabs re-read on', () => {
    const s = stepPanel(PANEL_START, { kind: 'tab', tab: 'farm' });
    expect(s.tab).toBe('farm');
    expect(stepPanel(s, { kind: 'tab', tab: 'farm' })).toBe(s);
    expect(stepPanel(stepPanel(s, { kind: 'changed' }), { kind: 'changed' }).version).toBe(2);
  });
});
