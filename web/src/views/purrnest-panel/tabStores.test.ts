import { describe, expect, it } from 'vitest';
import type { CatNote, PurrnestCat } from '../../lib/types/purrnest';
import {
  createTabDataStore,
  diaryLine,
  playedText,
  DIARY_START,
  shownCat,
  shownData,
  stepCatDetail,
  stepCats,
  stepDiary,
  stepMonth,
  stepPicks,
  stepTabData,
} from './tabStores';

const cat = (id: string) => ({ id, name: id }) as PurrnestCat;

describe('the panel tabs’ steps', () => {
  it('shows the chosen cat while it exists and the first one once it is gone; a redeemed code leaves the box', () => {
    const cats = [cat('a'), cat('b')];
    let s = stepCats({ selectedId: null, code: '' }, { kind: 'code', text: 'SPRING' });
    expect(shownCat(s, cats)?.id).toBe('a');
    s = stepCats(s, { kind: 'select', id: 'b' });
    expect(stepCats(s, { kind: 'select', id: 'b' })).toBe(s);
    expect(shownCat(s, cats)?.id).toBe('b');
    expect(shownCat(s, [cat('a')])?.id).toBe('a');
    expect(shownCat(s, [])).toBeNull();
    expect(stepCats(s, { kind: 'redeemed' })).toEqual({ selectedId: 'b', code: '' });
  });

  it('forgets the used item but keeps the partner and the typed name', () => {
    let s = stepCatDetail({ name: '咪咪', itemId: '', otherId: '' }, { kind: 'name', text: '大咪' });
    s = stepCatDetail(stepCatDetail(s, { kind: 'item', id: 'fish' }), { kind: 'partner', id: 'b' });
    expect(stepCatDetail(s, { kind: 'used' })).toEqual({ name: '大咪', itemId: '', otherId: 'b' });
  });

  it.each([
    [{ year: 2026, month: 1 }, -1, { year: 2025, month: 12 }],
    [{ year: 2026, month: 12 }, 1, { year: 2027, month: 1 }],
    [{ year: 2026, month: 6 }, 1, { year: 2026, month: 7 }],
    [{ year: 2026, month: 6 }, -1, { year: 2026, month: 5 }],
  ])('moves the calendar from %o by %i to %o', (from, step, to) => {
    expect(stepMonth(from, { kind: 'move', step })).toEqual(to);
  });

  it('keeps each farm pick apart and leaves the state alone when nothing changed', () => {
    const s = stepPicks(stepPicks({}, { kind: 'pick', field: 'crop', id: 'carrot' }), { kind: 'pick', field: 'helper', id: 'a' });
    expect(s).toEqual({ crop: 'carrot', helper: 'a' });
    expect(stepPicks(s, { kind: 'pick', field: 'crop', id: 'carrot' })).toBe(s);
  });

  it('keeps a refused note’s text, empties the box once stored, and keeps the chosen cat', () => {
    const note = { id: 1, content: '爱吃鱼' } as CatNote;
    let s = stepDiary(DIARY_START, { kind: 'unreadable', error: '数据库未初始化' });
    s = stepDiary(s, { kind: 'read', diary: [], notes: [], cats: [cat('a')] });
    expect(s.loadError).toBeNull();
    s = stepDiary(stepDiary(s, { kind: 'draft', text: '爱吃鱼' }), { kind: 'cat', id: 'a' });
    s = stepDiary(stepDiary(s, { kind: 'adding' }), { kind: 'refused', error: '内容过长' });
    s = stepDiary(s, { kind: 'settled' });
    expect(s).toMatchObject({ draft: '爱吃鱼', noteError: '内容过长', busy: false });
    s = stepDiary(stepDiary(s, { kind: 'adding' }), { kind: 'stored' });
    s = stepDiary(stepDiary(s, { kind: 'notes', notes: [note] }), { kind: 'settled' });
    expect(s).toMatchObject({ draft: '', noteError: null, catId: 'a', notes: [note], busy: false });
  });

  it('keeps what a tab showed under a later refusal, and shows the cache’s value for a key not fetched yet', () => {
    const store = createTabDataStore<number>();
    store.dispatch({ kind: 'loaded', key: 'daily:calendar:2026-12', value: 1 });
    store.dispatch({ kind: 'failed', error: '查询失败' });
    const s = store.get();
    expect(s.error).toBe('查询失败');
    expect(shownData(s, 'daily:calendar:2026-12', undefined)).toBe(1);
    // Moving to another month shows what the cache keeps for it, or nothing, never the old month.
    expect(shownData(s, 'daily:calendar:2026-11', 7)).toBe(7);
    expect(shownData(s, 'daily:calendar:2026-11', undefined)).toBeNull();
    expect(stepTabData(s, { kind: 'loaded', key: 'daily:calendar:2026-11', value: 2 }).error).toBeNull();
  });
});

describe('what the panel says of a cat', () => {
  it('names a play’s reward only when there was one', () => {
    expect(playedText('小橘', 0)).toBe('小橘 玩得很开心');
    expect(playedText('小橘', 5)).toBe('小橘 玩得很开心，奖励 5 积分');
  });

  it('says the diary’s rarity codes as the rarity’s name, and leaves any other line as stored', () => {
    const cases: [string, string, string, string][] = [
      ['first_cat', '小橘', '获得了第一只猫咪: 小橘 (common)', '获得了第一只猫咪：小橘（普通）'],
      ['seasonal_gacha', '雪球', '限定抽卡获得了 雪球 (legendary)', '限定抽卡获得了 雪球（传说）'],
      ['gacha_rare', '阿花', '抽到了 epic 猫咪: 阿花', '抽到了史诗猫咪：阿花'],
      ['decompose', 'a.b (x)', '分解了 a.b (x) (uncommon), 获得 14 积分', '分解了 a.b (x)（优秀），获得 14 积分'],
      // A name that only looks like the pattern, another event, an unknown word: as stored.
      ['first_cat', '小橘', '获得了第一只猫咪: 大橘 (common)', '获得了第一只猫咪: 大橘 (common)'],
      ['birth', '小橘', '小橘 (common) 和 …', '小橘 (common) 和 …'],
      ['gacha_rare', '阿花', '抽到了 shiny 猫咪: 阿花', '抽到了 shiny 猫咪: 阿花'],
    ];
    for (const [event_type, cat_name, event_desc, shown] of cases)
      expect([event_desc, diaryLine({ event_type, cat_name, event_desc })]).toEqual([event_desc, shown]);
  });
});
