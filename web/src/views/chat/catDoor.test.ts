import { describe, expect, it } from 'vitest';
import { CAT_DOOR_START, stepCatDoor } from './catDoor';

describe('the rail’s cat door', () => {
  it('shows the active cat and the points, and the nest without a cat', () => {
    const s = stepCatDoor(CAT_DOOR_START, { kind: 'read', catName: '咪咪', points: 120 });
    expect(s).toEqual({ catName: '咪咪', points: 120 });
    expect(stepCatDoor(s, { kind: 'read', catName: '咪咪', points: 120 })).toBe(s);
    expect(stepCatDoor(s, { kind: 'read', catName: null, points: 122 })).toEqual({ catName: null, points: 122 });
    expect(stepCatDoor(s, { kind: 'read', catName: '   ', points: 1 })).toEqual({ catName: null, points: 1 });
  });
  it('forgets what it showed when the game cannot be read', () => {
    const s = stepCatDoor(CAT_DOOR_START, { kind: 'read', catName: 'A', points: 5 });
    expect(stepCatDoor(s, { kind: 'unreadable' })).toEqual(CAT_DOOR_START);
    expect(stepCatDoor(CAT_DOOR_START, { kind: 'unreadable' })).toBe(CAT_DOOR_START);
  });
});
