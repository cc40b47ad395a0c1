// The game's event banner in the interface language. The core names its events in Chinese, from
// a fixed calendar (weekends and six holidays); the page knows them by those names and says them
// in the language shown, their terms built from the event's own multiplier and discount. An event
// it does not know, and every event in Chinese, shows as the core sent it.

import { currentLocale, t, type MessageKey } from '../../lib/i18n';
import type { ActiveEvent } from '../../lib/types/purrnest';

const KNOWN: Readonly<Record<string, string>> = {
  周末狂欢: 'weekend',
  新春庆典: 'newYear',
  情人节特惠: 'valentine',
  劳动节奖励: 'labourDay',
  儿童节: 'childrensDay',
  万圣节狂欢: 'halloween',
  圣诞庆典: 'christmas',
};

/** The event's name and terms as the banner shows them. */
export function shownEvent(e: ActiveEvent): { name: string; desc: string } {
  const id = KNOWN[e.event_name];
  if (!id || currentLocale() === 'zh-CN') return { name: e.event_name, desc: e.event_desc };
  const points = t('purrnest.event.points', { multiplier: e.points_multiplier });
  const off = Math.round((1 - e.shop_discount) * 100);
  return {
    name: t(`purrnest.event.${id}` as MessageKey),
    desc: off > 0 ? t('purrnest.event.pointsAndShop', { points, off }) : points,
  };
}
