import { describe, expect, it } from 'vitest';
import { heartbeatHoursToSend, movedIds } from './character';

describe('movedIds', () => {
  it('swaps with the neighbour and stops at the ends', () => {
    expect(movedIds(['a', 'b', 'c'], 'b', -1)).toEqual(['b', 'a', 'c']);
    expect(movedIds(['a', 'b', 'c'], 'b', 1)).toEqual(['a', 'c', 'b']);
    expect(movedIds(['a', 'b', 'c'], 'a', -1)).toEqual(['a', 'b', 'c']);
    expect(movedIds(['a', 'b', 'c'], 'c', 1)).toEqual(['a', 'b', 'c']);
    expect(movedIds(['a', 'b'], 'x', 1)).toEqual(['a', 'b']);
  });
});

describe('heartbeatHoursToSend', () => {
  it('sends whole hours from 1 to 720, and 24 for an entry that is none', () => {
    const cases: [unknown, number][] = [[0, 24], [-3, 24], [NaN, 24], ['5', 24], [undefined, 24], [1, 1], [6.7, 6], [720, 720], [1000, 720]];
    for (const [given, sent] of cases) expect(heartbeatHoursToSend(given), String(given)).toBe(sent);
  });
});
