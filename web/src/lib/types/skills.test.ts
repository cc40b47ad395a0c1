import { describe, expect, it } from 'vitest';
import { parseTags } from './skills';

describe('parseTags', () => {
  it('splits on ASCII and full-width separators and drops blanks', () => {
    expect(parseTags(' a, b，c、 ,d ')).toEqual(['a', 'b', 'c', 'd']);
    expect(parseTags('   ')).toEqual([]);
  });
});
