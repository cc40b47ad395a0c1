import { describe, expect, it } from 'vitest';
import type { InventoryItem } from '../../lib/types/purrnest';
import { CAT_WINDOW_START, catWindowSize, stepCatWindow } from './catWindowStore';

const food = { item_id: 'f', name: '小鱼干', item_type: 'food', quantity: 2 } as InventoryItem;

describe('the cat window’s steps', () => {
  it('sizes the window for what it shows, and back to the cat’s size after the menu or a game', () => {
    expect(catWindowSize(CAT_WINDOW_START)).toEqual({ width: 130, height: 130 });
    let s = stepCatWindow(CAT_WINDOW_START, { kind: 'bubble', bubble: { kind: 'play' } });
    expect(catWindowSize(s)).toEqual({ width: 130, height: 155 });
    s = stepCatWindow(s, { kind: 'menu' });
    expect(catWindowSize(s)).toEqual({ width: 200, height: 400 });
    s = stepCatWindow(stepCatWindow(s, { kind: 'bubble', bubble: null }), { kind: 'back' });
    expect(catWindowSize(s)).toEqual({ width: 130, height: 130 });
    s = stepCatWindow(s, { kind: 'game', game: 'memory_match' });
    expect(catWindowSize(s)).toEqual({ width: 300, height: 360 });
    expect(catWindowSize(stepCatWindow(s, { kind: 'back' }))).toEqual({ width: 130, height: 130 });
  });

  it('reads the menu’s items afresh each time, and drops an answer that comes after it closed', () => {
    let s = stepCatWindow(CAT_WINDOW_START, { kind: 'menu' });
    s = stepCatWindow(s, { kind: 'items', items: [food] });
    expect(s.items).toEqual([food]);
    s = stepCatWindow(stepCatWindow(s, { kind: 'back' }), { kind: 'menu' });
    expect(s.items).toBeNull();
    const closed = stepCatWindow(s, { kind: 'back' });
    expect(stepCatWindow(closed, { kind: 'items', items: [food] })).toBe(closed);
  });

  it('changes nothing for the same look, counts plays and keeps a skill with the walk', () => {
    const look = { action: 'walk', skill: null, facing: -1 as const };
    const s = stepCatWindow(CAT_WINDOW_START, { kind: 'look', look });
    expect(stepCatWindow(s, { kind: 'look', look: { ...look } })).toBe(s);
    expect(stepCatWindow(s, { kind: 'skill', skill: 'eat' }).look).toEqual({ ...look, skill: 'eat' });
    expect(stepCatWindow(stepCatWindow(s, { kind: 'played' }), { kind: 'played' }).plays).toBe(2);
  });
});
