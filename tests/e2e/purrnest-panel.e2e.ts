// The cat panel played through the real `zelvik --serve` on a fresh home: the first cat, the daily
// reward, the built-in gift code and a purchase, single and ten draws, a crop harvested after the game's test
// clock moved on, every tab's screenshot; then the free-quota card with and without a free route
// and the game's reset behind its three questions. The figures depend on the day (holidays and
// weekends multiply points and lower prices), so the game is played on every kind of day, the
// program's clock and the page's pinned to it, and each figure is the one the rules give that day.
import type { Locator, Page } from '@playwright/test';
import { dayFigures, dayRules, GAME_DAYS, localDate } from './gameDays';
import { expect, onDay, openApp, shotBothThemes, test, type Server } from './server';

const points = (page: Page) => page.locator('[data-points]');
const core = <T>(page: Page, cmd: string, args?: Record<string, unknown>) =>
  page.evaluate(([c, a]) => window.__zelvik!.invoke(c as string, a as Record<string, unknown> | undefined), [cmd, args] as const) as Promise<T>;
const tab = (page: Page, name: string) => page.locator(`[data-tab="${name}"]`).click();
// A notice goes after a few seconds, so each one the panel shows is logged as it appears (an
// observer from the page's start): a busy machine that looks late still reads it.
declare global {
  interface Window {
    __notices?: { text: string; role: string | null }[];
  }
}
const logNotices = () => {
  const seen: { text: string; role: string | null; node: Element }[] = [];
  window.__notices = seen;
  new MutationObserver(() => {
    const n = document.querySelector('.purrnest-notice-slot .form-notice');
    const last = seen[seen.length - 1];
    if (n && (!last || last.node !== n || last.text !== n.textContent)) seen.push({ text: n.textContent ?? '', role: n.getAttribute('role'), node: n });
  }).observe(document, { subtree: true, childList: true, characterData: true });
};
// The first notice shown after the action began.
const noticeAfter = async (page: Page, act: () => Promise<unknown>) => {
  const before = await page.evaluate(() => window.__notices!.length);
  await act();
  await expect.poll(() => page.evaluate(() => window.__notices!.length)).toBeGreaterThan(before);
  return page.evaluate((i) => ({ text: window.__notices![i]!.text, role: window.__notices![i]!.role }), before);
};
// The points the shown draw results paid out.
const won = async (results: Locator) => {
  let sum = 0;
  for (const r of await results.all())
    if ((await r.getAttribute('data-kind')) === 'points') sum += Number((await r.textContent())!.match(/(\d+) 积分/)![1]);
  return sum;
};
// A fresh load of the page: going to the same address again would only change its fragment.
const reopen = async (page: Page, server: Server) => {
  await page.goto('about:blank');
  await openApp(page, server, '/purrnest-panel');
};

test.use({ firstRunDone: false });

for (const day of GAME_DAYS) {
  const rules = dayRules(localDate(day.at, day.tz));
  const figures = dayFigures(rules);
  // The screenshots of the first day only: the others look the same but for their figures.
  const shoot = day === GAME_DAYS[0] ? shotBothThemes : async () => {};

  const dayTest = onDay(day);
  dayTest.describe.serial(`cat panel game on ${day.name}`, () => {
    let server: Server;
    dayTest.beforeAll(({ server: s }) => {
      server = s;
    });
    dayTest.beforeEach(async ({ page }) => {
      await page.addInitScript(logNotices);
    });

    dayTest('adopts the first cat, claims the daily reward once, redeems the gift code and buys', async ({ page }) => {
      await openApp(page, server, '/purrnest-panel');
      await expect(page.getByRole('heading', { name: '你的猫窝还空着' })).toBeVisible();
      // The day's events as the core lists them for its local date.
      await expect(page.locator('.purrnest-event')).toHaveCount(rules.events);
      await shoot(page, 'purrnest-panel-welcome');
      expect((await noticeAfter(page, () => page.getByRole('button', { name: '领养第一只猫咪' }).click())).text).toContain('欢迎新伙伴');
      const cards = page.getByRole('list', { name: '我的猫咪' }).getByRole('listitem');
      await expect(cards).toHaveCount(1);
      await expect(page.getByRole('meter', { name: '饱食' })).toBeVisible();
      // In a browser the program has no cat windows, so its desktop buttons could only refuse: the
      // toolbar's is off with the reason beside it and the cat's own is absent. The cat came onto
      // the game's desktop list with its adoption, yet no desktop here shows it: it is not said to
      // be on one. (The desktop program's tags, by its open windows, are held by
      // tests/desktop/cat_windows.py under Xvfb.)
      const desk = page.getByRole('button', { name: '🖥️ 桌面猫咪' });
      await expect(desk).toBeDisabled();
      await expect(desk).toHaveAccessibleDescription('网页模式下没有猫咪窗口，请在桌面程序中打开');
      await expect(page.getByRole('button', { name: /从桌面收起|放到桌面/ })).toHaveCount(0);
      expect((await core<{ is_active: boolean }[]>(page, 'purrnest_list_cats'))[0]!.is_active).toBe(true);
      await expect(cards.first()).toBeVisible();
      await expect(page.locator('.purrnest-cat-tags')).not.toContainText('在桌面');

      await tab(page, 'daily');
      await expect(points(page)).toHaveAttribute('data-points', '0');
      const signed = await noticeAfter(page, () => page.getByRole('button', { name: '领取', exact: true }).first().click());
      // The first day of a streak pays 15, and the day's multiplier on top.
      const { credited: reward, shown } = figures.firstSignIn();
      expect(signed.text).toContain(`签到成功，获得 ${shown} 积分`);
      await expect(points(page)).toHaveAttribute('data-points', String(reward));
      await expect(page.locator('.purrnest-signin button')).toHaveText('已领取');
      await expect(page.locator('.purrnest-calendar td[data-signed]')).toHaveCount(1);
      // A second claim the same day is the core's to refuse, and pays nothing.
      await expect(core(page, 'purrnest_claim_daily_reward')).rejects.toThrow();
      expect((await core<{ points: number }>(page, 'purrnest_get_profile')).points).toBe(reward);

      await tab(page, 'cats');
      await page.getByLabel('兑换码').fill('  zelvik.gift ');
      expect((await noticeAfter(page, () => page.getByRole('button', { name: /兑换$/ }).click())).text).toContain('新手礼包已到账');
      await expect(points(page)).toHaveAttribute('data-points', String(reward + 500));
      // The same code twice: the core's text, nothing added.
      await page.getByLabel('兑换码').fill('zelvik.gift');
      expect(await noticeAfter(page, () => page.getByRole('button', { name: /兑换$/ }).click())).toEqual({ text: '该兑换码已使用过', role: 'alert' });
      await expect(points(page)).toHaveAttribute('data-points', String(reward + 500));

      await tab(page, 'shop');
      // The shop lists the list price; a purchase costs the day's price of it.
      const buy = page.locator('[data-item="basic_food"] button');
      const price = Number((await buy.textContent())!.replace(/\D/g, ''));
      const listed = (await core<{ item_id: string; price: number }[]>(page, 'purrnest_get_shop_items')).find((i) => i.item_id === 'basic_food')!;
      expect(price).toBe(listed.price);
      expect((await noticeAfter(page, () => buy.click())).text).toBe('买到了 小鱼干');
      await expect(points(page)).toHaveAttribute('data-points', String(reward + 500 - figures.cost(price)));
      await expect(page.getByRole('list', { name: '背包' })).toContainText('小鱼干 ×6');
      await shoot(page, 'purrnest-panel-shop');

      // Feeding from the cats tab takes one from the bag.
      await tab(page, 'cats');
      await page.getByLabel('物品').selectOption({ label: '小鱼干 ×6' });
      expect((await noticeAfter(page, () => page.getByRole('button', { name: '使用', exact: true }).click())).text).toContain('用了 小鱼干');
      await expect(page.getByLabel('物品').locator('option', { hasText: '小鱼干' })).toHaveText('小鱼干 ×5');
      await shoot(page, 'purrnest-panel-cats');

      // A play names a reward only when the core paid one (a curious cat's), and then the one paid.
      const beforePlay = (await core<{ points: number }>(page, 'purrnest_get_profile')).points;
      const played = await noticeAfter(page, () => page.getByRole('button', { name: /陪它玩$/ }).click());
      const paid = (await core<{ points: number }>(page, 'purrnest_get_profile')).points - beforePlay;
      const name = (await core<{ name: string }[]>(page, 'purrnest_list_cats'))[0]!.name;
      expect(played.text).toBe(paid > 0 ? `${name} 玩得很开心，奖励 ${paid} 积分` : `${name} 玩得很开心`);
    });

    dayTest('draws once and ten times: results shown, points spent as the core counted them', async ({ page }) => {
      await openApp(page, server, '/purrnest-panel');
      await tab(page, 'gacha');
      const before = (await core<{ points: number }>(page, 'purrnest_get_profile')).points;
      await page.getByRole('button', { name: /单抽/ }).click();
      const results = page.getByRole('list', { name: '抽卡结果' }).getByRole('listitem');
      await expect(results).toHaveCount(1);
      const afterOne = (await core<{ points: number }>(page, 'purrnest_get_profile')).points;
      expect(afterOne).toBe(before - 30 + (await won(results)));
      await expect(points(page)).toHaveAttribute('data-points', String(afterOne));

      await page.getByRole('button', { name: /十连/ }).click();
      await expect(results).toHaveCount(10);
      // The tenth draw of a ten is a cat at the latest.
      await expect(page.locator('.purrnest-result[data-kind="cat"]').first()).toBeVisible();
      const afterTen = (await core<{ points: number }>(page, 'purrnest_get_profile')).points;
      expect(afterTen).toBe(afterOne - 270 + (await won(results)));
      await expect(points(page)).toHaveAttribute('data-points', String(afterTen));
      await shoot(page, 'purrnest-panel-gacha');

      // The cats drawn are on the cats tab at once.
      const owned = (await core<unknown[]>(page, 'purrnest_list_cats')).length;
      await tab(page, 'cats');
      await expect(page.getByRole('list', { name: '我的猫咪' }).getByRole('listitem')).toHaveCount(owned);
    });

    dayTest('plants, refuses an early harvest, and harvests once the game clock moved on', async ({ page }) => {
      await openApp(page, server, '/purrnest-panel');
      await tab(page, 'farm');
      const plot = page.getByRole('listitem', { name: '地块 1', exact: true });
      await plot.getByLabel('作物').selectOption('catnip');
      expect((await noticeAfter(page, () => plot.getByRole('button', { name: '种下' }).click())).text).toBe('种下了');
      await expect(plot).toHaveAttribute('data-state', 'growing');
      await expect(core(page, 'purrnest_farm_harvest', { input: { plot_id: 0 } })).rejects.toThrow('作物尚未成熟');

      await core(page, 'purrnest_test_advance_clock', { minutes: 60 });
      // The kept farm state is 30 s fresh; the page loaded anew asks the core again.
      await reopen(page, server);
      await tab(page, 'farm');
      await expect(plot).toHaveAttribute('data-state', 'ripe');
      const before = (await core<{ points: number }>(page, 'purrnest_get_profile')).points;
      const harvested = await noticeAfter(page, () => plot.getByRole('button', { name: /收获/ }).click());
      expect(harvested.text).toMatch(/收获 .+×1，获得 \d+ 积分/);
      const gained = Number(harvested.text.match(/获得 (\d+) 积分/)![1]);
      await expect(points(page)).toHaveAttribute('data-points', String(before + gained));
      await expect(plot).toHaveAttribute('data-state', 'empty');
      await expect(page.getByRole('list', { name: '仓库' })).toContainText('×1');
      // Harvesting the cleared plot again is refused, nothing paid twice.
      await expect(core(page, 'purrnest_farm_harvest', { input: { plot_id: 0 } })).rejects.toThrow('地块没有作物');
      expect((await core<{ points: number }>(page, 'purrnest_get_profile')).points).toBe(before + gained);
      await shoot(page, 'purrnest-panel-farm');
    });

    dayTest('daily and collection tabs, and a refused action leaves the page as it was', async ({ page }) => {
      await openApp(page, server, '/purrnest-panel');
      await tab(page, 'daily');
      await expect(page.getByRole('list', { name: '每日任务' }).getByRole('listitem').first()).toBeVisible();
      await shoot(page, 'purrnest-panel-daily');
      await tab(page, 'collection');
      await expect(page.getByRole('heading', { name: /猫咪图鉴/ })).toBeVisible();
      await expect(page.locator('.purrnest-species[data-owned]').first()).toBeVisible();
      await shoot(page, 'purrnest-panel-collection');
      await tab(page, 'diary');
      await expect(page.getByRole('list', { name: '猫咪日记' }).getByRole('listitem').first()).toBeVisible();
      // The first cat's line as the core stored it carries the rarity's code; the page names it.
      const stored = (await core<{ event_type: string; event_desc: string; cat_name: string }[]>(page, 'purrnest_get_diary', { limit: 50 })).find(
        (d) => d.event_type === 'first_cat',
      )!;
      expect(stored.event_desc).toMatch(/ \((common|uncommon)\)$/);
      const line = page.locator('.purrnest-entry[data-event="first_cat"] .purrnest-entry-desc');
      await expect(line).toHaveText(new RegExp(`^获得了第一只猫咪：${stored.cat_name}（(普通|优秀)）$`));
      await shoot(page, 'purrnest-panel-diary');

      // Spend down to below one draw, then a draw is refused with the core's text.
      const have = (await core<{ points: number }>(page, 'purrnest_get_profile')).points;
      // A negative amount is taken as it is, whatever the day multiplies.
      await core(page, 'purrnest_add_points', { input: { amount: -have, reason: 'test_spend' } });
      await reopen(page, server);
      await tab(page, 'gacha');
      expect((await noticeAfter(page, () => page.getByRole('button', { name: /十连/ }).click())).text).toBe('积分不足，需要 270 积分，当前 0 积分');
      await expect(page.getByRole('list', { name: '抽卡结果' })).toHaveCount(0);
      await expect(points(page)).toHaveAttribute('data-points', '0');
    });

    dayTest('the reset asks three times, then the nest is empty again', async ({ page }) => {
      await openApp(page, server, '/settings?tab=storage');
      const row = page.locator('[data-clear="purrnest"]');
      await row.getByRole('button', { name: '重置猫咪游戏' }).click();
      await expect(row.getByRole('group')).toContainText('(1/3)');
      await row.getByRole('button', { name: '确认重置' }).click();
      await row.getByRole('button', { name: '确认重置' }).click();
      await expect(row.getByRole('group')).toContainText('(3/3)');
      // Nothing is deleted before the third answer.
      expect(await core(page, 'purrnest_has_cat')).toBe(true);
      await row.getByRole('button', { name: '确认重置' }).click();
      await expect(page.getByText('呼噜小窝数据已重置')).toBeVisible();
      expect(await core(page, 'purrnest_has_cat')).toBe(false);

      // A cancelled reset deletes nothing.
      await core(page, 'purrnest_init_first_cat');
      await row.getByRole('button', { name: '重置猫咪游戏' }).click();
      await row.getByRole('button', { name: '确认重置' }).click();
      await row.getByRole('button', { name: '取消' }).click();
      expect(await core(page, 'purrnest_has_cat')).toBe(true);
    });
  });
}

// Each test of the card on a program of its own: test mode off, or a free route on the day's clocks.
const withoutTestMode = test.extend({ serverOptions: { env: { ZELVIK_TEST_COMMANDS: '0' } } });

test.describe('free-model quota card', () => {
  withoutTestMode('is shown without a free route, saying so, and without test mode the game clock cannot be moved', async ({ page, server }) => {
    await openApp(page, server, '/settings?tab=providers');
    const card = page.locator('[data-card="free-quota"]');
    await expect(card.getByRole('heading', { name: '免费模型额度' })).toBeVisible();
    await expect(card.locator('[data-free-route-unused]')).toHaveText('通用模型当前未使用免费模型，这里的次数只在使用免费模型时计算');
    await expect(card.locator('[data-extra-requests]')).toHaveText('0');
    expect(await core(page, 'purrnest_get_free_quota')).toMatchObject({ hourly_used: 0, hourly_limit: 15, extra_requests: 0 });
    // The exchange is the same exchange: its refusals are the game's.
    await card.getByRole('button', { name: /积分换/ }).click();
    await expect(card.getByRole('alert')).toHaveText('积分不足，需要 5 积分，当前 0 积分');
    await shotBothThemes(page, 'purrnest-free-quota-unused', card);
    await expect(core(page, 'purrnest_test_advance_clock', { minutes: 60 })).rejects.toThrow();
  });

  for (const day of GAME_DAYS) {
    const freeRouteTest = onDay(day, { env: { ZELVIK_FREE_API_SIGNING_KEY: 'e2e-signing-key', ZELVIK_FREE_API_BASE_URL: 'https://127.0.0.1:9/v1' } });
    test.describe(`on ${day.name}`, () => {
      const figures = dayFigures(dayRules(localDate(day.at, day.tz)));
      freeRouteTest('with a free route shows the quota and trades points for requests', async ({ page, server }) => {
        await openApp(page, server, '/settings?tab=providers');
        const card = page.locator('[data-card="free-quota"]');
        await expect(card.getByRole('heading', { name: '免费模型额度' })).toBeVisible();
        await expect(card.locator('[data-extra-requests]')).toHaveText('0');
        await expect(card.locator('[data-free-route-unused]')).toHaveCount(0);
        await expect(card.locator('[data-game-points]')).toHaveText('猫咪积分：0');
        await card.getByRole('button', { name: /积分换/ }).click();
        await expect(card.getByRole('alert')).toHaveText(/^积分不足，需要 \d+ 积分，当前 0 积分$/);
        await expect(card.locator('[data-extra-requests]')).toHaveText('0');

        // A grant is multiplied on a day that multiplies; the exchange takes 5 of it.
        await core(page, 'purrnest_add_points', { input: { amount: 20, reason: 'test_grant' } });
        await card.getByRole('button', { name: /积分换/ }).click();
        await expect(card.locator('[data-extra-requests]')).toHaveText('10');
        await expect(card.getByRole('status')).toHaveText('兑换成功，额外次数 10');
        await expect(card.locator('[data-game-points]')).toHaveText(`猫咪积分：${figures.granted(20) - 5}`);
        if (day === GAME_DAYS[0]) await shotBothThemes(page, 'purrnest-free-quota', card);
      });
    });
  }
});
