import { describe, expect, it } from 'vitest';
import { eventIsForWindow, illnessCount, reactToNeighbour } from './catEvents';

const A = '0f8fad5b-d9cb-469f-a165-70867728950e';
const B = '1f8fad5b-d9cb-469f-a165-70867728950e';

describe('which window applies a cat event', () => {
  it.each([
    [{ id: A, is_active: false }, A, true],
    [{ id: B, is_active: true }, A, false],
    [{ id: A, is_active: true }, '', true],
    [{ id: A, is_active: false }, '', false],
    [null, '', false],
    [{ name: 'x' }, A, false],
  ])('record %o in window of %s: %s', (record, catId, want) => {
    expect(eventIsForWindow(record, catId)).toBe(want);
  });
});

describe('a neighbour nearby', () => {
  const self = { catId: A, x: 100, y: 100, personality: 'gentle' };
  const near = { cat_id: B, x: 300, y: 200, personality: 'lazy' };

  it('reacts with probability 0.3 within 250 px', () => {
    expect(reactToNeighbour(self, near, () => 0.29)).toBe('greet');
    expect(reactToNeighbour(self, near, () => 0.3)).toBeNull();
    expect(reactToNeighbour(self, { ...near, x: 400 }, () => 0)).toBeNull();
    expect(reactToNeighbour(self, { ...near, cat_id: A }, () => 0)).toBeNull();
  });

  it('fights instead with probability 0.3 when either cat is wild', () => {
    const rolls = (...v: number[]) => () => v.shift() ?? 0.99;
    expect(reactToNeighbour(self, { ...near, personality: 'wild' }, rolls(0.1, 0.29))).toBe('fight');
    expect(reactToNeighbour({ ...self, personality: 'wild' }, near, rolls(0.1, 0.3))).toBe('greet');
    expect(reactToNeighbour(self, near, rolls(0.1, 0.0))).toBe('greet');
  });
});

describe('illness count', () => {
  it.each([
    [null, 0],
    ['', 0],
    ['cold', 1],
    ['["cold","flea"]', 2],
    ['[]', 0],
    ['[broken', 1],
  ])('%s has %i', (text, n) => {
    expect(illnessCount(text)).toBe(n);
  });
});
