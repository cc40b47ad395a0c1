import { afterEach, describe, expect, it } from 'vitest';
import { setLocale } from '../../lib/i18n';
import type { ActiveEvent } from '../../lib/types/purrnest';
import { shownEvent } from './events';

// The core's calendar as it sends it.
const event = (event_name: string, event_desc: string, points_multiplier: number, shop_discount: number): ActiveEvent => ({
  event_name,
  event_desc,
  event_icon: '🎄',
  points_multiplier,
  shop_discount,
});
const christmas = event('圣诞庆典', '圣诞期间积分×2，商店七五折', 2, 0.75);
const weekend = event('周末狂欢', '周末期间聊天积分×1.5，商店九折优惠', 1.5, 0.9);
const labour = event('劳动节奖励', '劳动节积分×2', 2, 1);
const unknown = event('新活动', '新活动积分×3', 3, 1);

afterEach(() => setLocale('zh-CN', { persist: false }));

describe('the event banner in the interface language', () => {
  it('says the core’s own words in Chinese', async () => {
    await setLocale('zh-CN', { persist: false });
    expect(shownEvent(christmas)).toEqual({ name: '圣诞庆典', desc: '圣诞期间积分×2，商店七五折' });
  });

  it.each([
    [christmas, { name: 'Christmas festival', desc: 'Points ×2, 25% off in the shop' }],
    [weekend, { name: 'Weekend party', desc: 'Points ×1.5, 10% off in the shop' }],
    [labour, { name: 'Labour Day bonus', desc: 'Points ×2' }],
    // An event the page does not know stays as the core sent it.
    [unknown, { name: '新活动', desc: '新活动积分×3' }],
  ])('in English, %j', async (e, shown) => {
    await setLocale('en-US', { persist: false });
    expect(shownEvent(e)).toEqual(shown);
  });
});
