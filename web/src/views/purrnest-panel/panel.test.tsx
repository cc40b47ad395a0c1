// The cat panel's own logic: the 30 s tab cache, the month grid of the calendar, and the panel
// against a stub core behind the desktop bridge (what it fetches again, how long a refusal shows,
// what it tells the cat windows).
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { advanceTimers, installReplyTable, mountAsync, removeBridge, unmountAll, type RecordedCall } from '../../lib/testing';
import type { InventoryItem, PurrnestCat, PurrnestProfile, ShopItem } from '../../lib/types/purrnest';
import { monthGrid } from './DailyTab';
import PurrnestPanelView from './PurrnestPanelView';
import { calendarKey, TabCache } from './tabCache';

describe('tab cache', () => {
  it('keeps a value for 30 s, per key, and a dropped or failed load is fetched again', async () => {
    let now = 1_000;
    const cache = new TabCache(() => now);
    let fetched = 0;
    const loader = async () => ++fetched;
    expect(await cache.load('shop:items', loader)).toBe(1);
    now += 29_999;
    expect(await cache.load('shop:items', loader)).toBe(1);
    now += 1;
    expect(await cache.load('shop:items', loader)).toBe(2);
    expect(await cache.load('shop:items', loader, true)).toBe(3);

    // Each month of the calendar is its own entry.
    await cache.load(calendarKey(2026, 12), loader);
    expect(cache.get(calendarKey(2026, 11))).toBeUndefined();
    expect(calendarKey(2026, 1)).toBe('daily:calendar:2026-01');

    cache.set('farm:state', 'a');
    cache.set('farm:inventory', 'b');
    cache.drop('farm:');
    expect(cache.get('farm:state')).toBeUndefined();
    expect(cache.get('farm:inventory')).toBeUndefined();
    expect(cache.get('shop:items')).toBe(3);

    await expect(cache.load('gacha:banners', () => Promise.reject(new Error('查询失败')))).rejects.toThrow('查询失败');
    expect(cache.get('gacha:banners')).toBeUndefined();
  });
});

describe('calendar grid', () => {
  it('lays a month out in weeks from Monday', () => {
    // 1 December 2026 is a Tuesday; 1 February 2026 a Sunday; 1 June 2026 a Monday.
    const dec = monthGrid(2026, 12);
    expect(dec[0]).toEqual([null, 1, 2, 3, 4, 5, 6]);
    expect(dec.at(-1)).toEqual([28, 29, 30, 31, null, null, null]);
    const feb = monthGrid(2026, 2);
    expect(feb[0]).toEqual([null, null, null, null, null, null, 1]);
    expect(feb.flat().filter((d) => d !== null)).toHaveLength(28);
    expect(monthGrid(2024, 2).flat().filter((d) => d !== null)).toHaveLength(29);
    expect(monthGrid(2026, 6)[0]![0]).toBe(1);
  });
});

const cat = (over: Partial<PurrnestCat> = {}): PurrnestCat => ({
  id: 'c1',
  species_id: 'orange_tabby',
  name: '橘子',
  rarity: 'common',
  personality: 'lazy',
  hunger: 50,
  happiness: 60,
  energy: 70,
  affection: 5,
  is_active: true,
  obtained_at: '2026-12-01T08:00:00+00:00',
  last_interaction: '2026-12-01T08:00:00+00:00',
  equipped_decorations: '[]',
  merge_count: 0,
  illness: null,
  illness_since: null,
  gender: 'female',
  generation: 1,
  parent_a_id: null,
  parent_b_id: null,
  lineage: '[]',
  is_dead: false,
  dead_at: null,
  danger_since: null,
  death_cause: null,
  is_neutered: false,
  ...over,
});
const profile = (points: number): PurrnestProfile => ({
  points,
  total_points_earned: points,
  created_at: '2026-12-01T08:00:00+00:00',
  last_daily_reward: null,
  consecutive_days: 0,
  gacha_pity: 0,
});
const fish: ShopItem = {
  item_id: 'basic_food',
  item_type: 'food',
  name: '小鱼干',
  description: '基础猫粮',
  price: 5,
  effect_type: 'hunger',
  effect_value: 20,
  category: '食品',
  consumable: true,
};

let calls: RecordedCall[] = [];
let replies: Record<string, (args: Record<string, unknown>) => unknown> = {};
let host: HTMLElement | null = null;

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  const bag: InventoryItem[] = [{ ...fish, quantity: 2, equipped: false }];
  replies = {
    purrnest_list_cats: () => [cat()],
    purrnest_get_profile: () => profile(3),
    purrnest_has_cat: () => true,
    purrnest_apply_decay: () => cat(),
    purrnest_get_active_events: () => [],
    purrnest_get_seasonal_banners: () => [],
    purrnest_check_growth_events: () => [],
    purrnest_get_inventory: () => bag,
    purrnest_get_cat_notes: () => [],
    purrnest_get_cat_relationships: () => [],
    purrnest_get_all_attractions: () => [],
    purrnest_get_social_logs: () => [],
    purrnest_get_shop_items: () => [fish],
    purrnest_buy_item: () => {
      throw new Error('积分不足，需要 5 积分，当前 3 积分');
    },
    purrnest_use_item: () => cat({ hunger: 70 }),
    purrnest_update_daily_task: () => null,
    'plugin:event|emit': () => null,
  };
  installReplyTable(calls, () => replies);
});

afterEach(() => {
  unmountAll();
  removeBridge();
  vi.useRealTimers();
});

async function flush() {
  for (let i = 0; i < 4; i++) await advanceTimers(0);
}
async function open() {
  host = (await mountAsync(<PurrnestPanelView />)).host;
  await flush();
}
const tab = async (name: string) => {
  await act(async () => host!.querySelector<HTMLButtonElement>(`[data-tab="${name}"]`)!.click());
  await flush();
};
const count = (cmd: string) => calls.filter((c) => c.cmd === cmd).length;
const button = (text: string) =>
  [...host!.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.includes(text))!;

describe('cat panel', () => {
  it('decays the desktop cats on open and fetches a tab again once its data is 30 s old or on a refresh', async () => {
    await open();
    expect(calls.find((c) => c.cmd === 'purrnest_apply_decay')?.args).toEqual({ input: { cat_id: 'c1' } });
    await tab('shop');
    expect(count('purrnest_get_shop_items')).toBe(1);
    await tab('daily');
    replies.purrnest_get_daily_tasks = () => [];
    await tab('shop');
    expect(count('purrnest_get_shop_items')).toBe(1);
    await advanceTimers(30_000);
    await tab('cats');
    await tab('shop');
    expect(count('purrnest_get_shop_items')).toBe(2);
    // The refresh asks again at once.
    await act(async () => button('刷新').click());
    await flush();
    expect(count('purrnest_get_shop_items')).toBe(3);
  });

  it("shows the core's refusal for 3 s and leaves the points as they were", async () => {
    await open();
    await tab('shop');
    await act(async () => host!.querySelector<HTMLButtonElement>('[data-item="basic_food"] button')!.click());
    await flush();
    const alert = host!.querySelector('[role="alert"]');
    expect(alert?.textContent).toBe('积分不足，需要 5 积分，当前 3 积分');
    expect(host!.querySelector('[data-points]')?.getAttribute('data-points')).toBe('3');
    expect(count('purrnest_update_daily_task')).toBe(0);
    await advanceTimers(2_900);
    expect(host!.querySelector('[role="alert"]')).not.toBeNull();
    await advanceTimers(100);
    expect(host!.querySelector('[role="alert"]')).toBeNull();
  });

  it('feeds from the bag, tells the cat windows and reports the tasks', async () => {
    await open();
    const select = host!.querySelector<HTMLSelectElement>('select[aria-label="物品"]')!;
    await act(async () => {
      select.value = 'basic_food';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await act(async () => button('使用').click());
    await flush();
    expect(calls.find((c) => c.cmd === 'purrnest_use_item')?.args).toEqual({ input: { cat_id: 'c1', item_id: 'basic_food' } });
    const emitted = calls.find((c) => c.cmd === 'plugin:event|emit')?.args as { event: string; payload: PurrnestCat };
    expect(emitted.event).toBe('purrnest:cat-fed');
    expect(emitted.payload.hunger).toBe(70);
    const reported = calls.filter((c) => c.cmd === 'purrnest_update_daily_task').map((c) => (c.args.input as { task_id: string }).task_id);
    expect(reported.sort()).toEqual(['feed_cat_1', 'feed_cat_3', 'use_item_1']);
    expect(host!.querySelector('[role="status"]')?.textContent).toBe('给 橘子 用了 小鱼干');
  });

  it('tags a cat on the desktop by its window, and says a put-away is on its way until the window is gone', async () => {
    let windows: string[] = [];
    let active = true;
    let answer: (on: boolean) => void = () => undefined;
    replies.purrnest_list_cats = () => [cat({ is_active: active })];
    replies.purrnest_get_open_cat_windows = () => windows;
    replies.purrnest_toggle_cat_active = () => new Promise<boolean>((r) => (answer = r));
    const tags = () => [...host!.querySelectorAll('.purrnest-cat-tags .purrnest-tag')].map((t) => t.textContent);
    await open();
    // On the desktop's list, its window put away: not "on the desktop".
    expect(tags()).toEqual(['已收起']);
    await act(async () => host!.querySelector<HTMLButtonElement>('.purrnest-cat-card')!.click());
    await act(async () => button('从桌面收起').click());
    const moving = button('正在收起…');
    expect(moving.disabled).toBe(true);
    expect(moving.getAttribute('aria-busy')).toBe('true');
    active = false;
    await act(async () => answer(false));
    await flush();
    expect(tags()).toEqual([]);
    expect(button('放到桌面').disabled).toBe(false);
    // A window opened elsewhere (the desktop toggle) shows once the panel is in front again.
    active = true;
    windows = ['c1'];
    await act(async () => void window.dispatchEvent(new Event('focus')));
    await flush();
    expect(tags()).toEqual(['在桌面']);
  });

  it('offers the desktop buttons only where the program has cat windows', async () => {
    // In a browser: no windows at all. The toolbar's toggle is off with the reason as its
    // description, the cat's own toggle is absent, and no cat is said to be on a desktop.
    replies.purrnest_get_open_cat_windows = () => null;
    await open();
    await act(async () => host!.querySelector<HTMLButtonElement>('.purrnest-cat-card')!.click());
    await flush();
    const all = button('桌面猫咪');
    expect(all.disabled).toBe(true);
    expect(host!.querySelector(`#${all.getAttribute('aria-describedby')}`)?.textContent).toBe('网页模式下没有猫咪窗口，请在桌面程序中打开');
    expect(button('从桌面收起')).toBeUndefined();
    expect(host!.querySelector('.purrnest-tag-desk')).toBeNull();
    // In the desktop program both are there to press.
    unmountAll();
    replies.purrnest_get_open_cat_windows = () => ['c1'];
    await open();
    await act(async () => host!.querySelector<HTMLButtonElement>('.purrnest-cat-card')!.click());
    await flush();
    expect(button('桌面猫咪').disabled).toBe(false);
    expect(button('桌面猫咪').hasAttribute('aria-describedby')).toBe(false);
    expect(button('从桌面收起').disabled).toBe(false);
    expect(host!.querySelector('#purrnest-no-windows')).toBeNull();
  });

  it('says the first cat is on its way while its window opens', async () => {
    let hasCat = false;
    let answer: (c: PurrnestCat) => void = () => undefined;
    replies.purrnest_has_cat = () => hasCat;
    replies.purrnest_list_cats = () => (hasCat ? [cat()] : []);
    replies.purrnest_get_open_cat_windows = () => (hasCat ? ['c1'] : []);
    replies.purrnest_init_first_cat = () => new Promise<PurrnestCat>((r) => (answer = r));
    await open();
    await act(async () => button('领养第一只猫咪').click());
    expect(button('正在领养…').disabled).toBe(true);
    hasCat = true;
    await act(async () => answer(cat()));
    await flush();
    expect([...host!.querySelectorAll('.purrnest-tag-desk')].map((t) => t.textContent)).toEqual(['在桌面']);
  });
});
