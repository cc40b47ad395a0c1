// A cat's own window page (/purrnest?cat_id=…) in a browser tab of the real `zelvik --serve`: it
// shows the cat it was opened for and its right-click menu, without one of the desktop window's
// own calls (a browser has no such window: nothing is refused, nothing logged), and a mini-game
// played to its end reports its score to the core once (points logged under the game's reason,
// then a play with the cat), while a round that ends with score 0 reports nothing. Memory match's
// cards are named by what they show and each turn is said in its live region. The page's clock is Playwright's, so a 30 s round takes no
// real time and the time bonus of memory match is known exactly.
import type { Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { invokeOn } from './fakes';
import { dayFigures, dayRules, GAME_DAYS, localDate } from './gameDays';
import { expect, onDay, openApp, shotBothThemes, shots, type Server } from './server';

interface Cat {
  id: string;
  name: string;
  personality: string;
  hunger: number;
  energy: number;
  happiness: number;
}

// The commands the page sent, in order, with what the server answered.
interface Call {
  cmd: string;
  args: Record<string, unknown>;
  status: number;
}
function recordCalls(page: Page): Call[] {
  const calls: Call[] = [];
  page.on('response', (res) => {
    if (!res.url().endsWith('/invoke')) return;
    const body = JSON.parse(res.request().postData() ?? '{}') as { cmd: string; args: Record<string, unknown> };
    calls.push({ cmd: body.cmd, args: body.args, status: res.status() });
  });
  return calls;
}

// The cat commands answer with the bare value; a refusal is the core's text as a JSON string.
async function core<T>(server: Server, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const reply = (await invokeOn(server, cmd, args)) as unknown;
  expect(typeof reply, `${cmd}: ${JSON.stringify(reply)}`).toBe('object');
  return reply as T;
}

const points = async (server: Server) => (await core<{ points: number }>(server, 'purrnest_get_profile')).points;

// The points log of the game database, read with the sqlite3 command line as any other reader would.
function pointsLog(server: Server): { amount: number; reason: string }[] {
  const out = execFileSync(
    'sqlite3',
    ['-json', join(server.home, '.zelvik', 'work', 'purrnest.sqlite3'), 'SELECT amount, reason FROM purrnest_points_log ORDER BY id'],
    { encoding: 'utf8' },
  ).trim();
  return out ? (JSON.parse(out) as { amount: number; reason: string }[]) : [];
}

// What the page sent and what the browser logged, seen from outside the page: every command asked
// for (as it leaves, answered or not), every answer that is not a 200, every request that failed,
// and every console error (the refused call's own "status of 400" line included).
function watchWire(page: Page) {
  const sent: string[] = [];
  const trouble: string[] = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/invoke')) sent.push((JSON.parse(req.postData() ?? '{}') as { cmd?: string }).cmd ?? '');
  });
  page.on('response', (res) => res.status() !== 200 && trouble.push(`${res.status()} ${res.url()} ${res.request().postData() ?? ''}`));
  page.on('requestfailed', (req) => trouble.push(`failed ${req.url()}: ${req.failure()?.errorText}`));
  page.on('console', (msg) => msg.type() === 'error' && trouble.push(`console: ${msg.text()}`));
  return { sent, trouble };
}

const catWindow = (page: Page) => page.locator('.cat-window');
const cards = (page: Page) => page.locator('.cat-game-card');

// What each face of memory match is called, in the page's language (Chinese here).
const FACE_NAMES: Record<string, string> = { '🐟': '小鱼', '🧶': '毛线球', '🐭': '老鼠', '🥛': '牛奶', '🦴': '骨头', '🌸': '花' };
const news = (page: Page) => page.locator('.cat-game [data-game-news]');

// Turns every card of a memory round and matches all pairs, reading each face from the page as it
// turns up: a first pass over neighbouring cards learns the faces (a miss scores nothing), the
// second turns each remaining pair. Each card is named by what it shows, and each turn is said in
// the game's live region: the card turned, the pair found, or the two that are no pair.
async function solveMemory(page: Page) {
  const count = await cards(page).count();
  const faces: string[] = [];
  let found = 0;
  let first: string | null = null; // the name of the pair's first card, while it waits for the second
  // A card's face once it is up; null when that turn found the last pair and the round ended.
  const turn = async (i: number) => {
    await cards(page).nth(i).click();
    const up = page.locator(`.cat-game-card:nth-child(${i + 1})[data-up="1"], .cat-game-result`);
    await expect(up).toHaveCount(1);
    if ((await up.getAttribute('class'))!.includes('cat-game-result')) return null;
    const face = (await up.textContent())!;
    const name = FACE_NAMES[face]!;
    expect(name, `a face of its own: ${face}`).toBeTruthy();
    if (first === null) {
      first = name;
      await expect(up).toHaveAccessibleName(`第 ${i + 1} 张牌：${name}`);
      await expect(news(page)).toHaveText(`第 ${i + 1} 张牌：${name}`);
    } else if (first === name) {
      found++;
      await expect(up).toHaveAccessibleName(`第 ${i + 1} 张牌：${name}，已配对`);
      await expect(news(page)).toHaveText(`配对成功：${name}，已找到 ${found}/6 对`);
      first = null;
    } else {
      await expect(up).toHaveAccessibleName(`第 ${i + 1} 张牌：${name}`);
      await expect(news(page)).toHaveText(`${first}和${name}不成对`);
      first = null;
    }
    return face;
  };
  for (let i = 0; i < count; i += 2) {
    faces[i] = (await turn(i))!;
    const second = await turn(i + 1);
    if (second === null) return; // every pair lay side by side
    faces[i + 1] = second;
  }
  const places = new Map<string, number[]>();
  for (let i = 0; i < count; i++) places.set(faces[i]!, [...(places.get(faces[i]!) ?? []), i]);
  for (const pair of places.values()) {
    expect(pair).toHaveLength(2);
    // Two neighbours turned together in the first pass are matched already.
    if (pair[0]! % 2 === 0 && pair[1] === pair[0]! + 1) continue;
    await turn(pair[0]!);
    await turn(pair[1]!);
  }
}

// A mini-game's points are multiplied on a day that multiplies: the page is played on every kind of
// day, the program's clock and the page's pinned to it.
for (const day of GAME_DAYS) {
  const figures = dayFigures(dayRules(localDate(day.at, day.tz)));
  const first = day === GAME_DAYS[0];

  const dayTest = onDay(day);
  dayTest.describe.serial(`cat window page on ${day.name}`, () => {
    dayTest.use({ firstRunDone: false });
    let server: Server;
    let cat: Cat;
    dayTest.beforeAll(async ({ server: s }) => {
      server = s;
      cat = await core<Cat>(server, 'purrnest_init_first_cat');
      // Things in the bag for the menu: the gift code's points buy fish, and a bow tie that the
      // care menu has no use for.
      await core(server, 'purrnest_redeem_code', { input: { code: 'zelvik.gift' } });
      await core(server, 'purrnest_buy_item', { input: { item_id: 'basic_food' } });
      await core(server, 'purrnest_buy_item', { input: { item_id: 'bow_tie' } });
    });

    dayTest('shows the cat of its cat_id and opens its menu, asking a browser only what a browser answers', async ({ page }) => {
      const calls = recordCalls(page);
      const wire = watchWire(page);
      await openApp(page, server, `/purrnest?cat_id=${encodeURIComponent(cat.id)}`);
      await expect(catWindow(page)).toHaveAttribute('data-view', 'purrnest');
      await expect(page.locator('.cat-name')).toHaveText(cat.name);
      await expect(catWindow(page)).toHaveAttribute('data-mode', 'cat');
      await expect(catWindow(page)).toHaveAttribute('data-hunger', /^\d+$/);
      // The window's cat is found in the list and its decay applied once.
      await expect.poll(() => calls.filter((c) => c.cmd === 'purrnest_apply_decay').length).toBe(1);
      expect(calls.find((c) => c.cmd === 'purrnest_apply_decay')!.args).toEqual({ input: { cat_id: cat.id } });
      expect(calls.some((c) => c.cmd === 'purrnest_list_cats')).toBe(true);
      expect(calls.some((c) => c.cmd === 'purrnest_get_active_cat')).toBe(false);
      if (first) await shotBothThemes(page, 'purrnest-view-cat');

      await catWindow(page).click({ button: 'right' });
      const menu = page.getByRole('menu');
      await expect(menu).toBeVisible();
      await expect(catWindow(page)).toHaveAttribute('data-mode', 'menu');
      await expect(menu.locator('[data-game]')).toHaveCount(3);
      // The bag's food, toys and medicine with a positive count are offered, nothing else of it.
      const bag = await core<{ item_id: string; name: string; item_type: string; quantity: number }[]>(server, 'purrnest_get_inventory');
      const care = bag.filter((i) => ['food', 'toy', 'medicine'].includes(i.item_type) && i.quantity > 0);
      expect(care.some((i) => i.item_id === 'basic_food')).toBe(true);
      expect(bag.some((i) => i.item_type === 'decoration')).toBe(true);
      await expect(menu.locator('[data-item-type]')).toHaveCount(care.length);
      for (const [n, item] of care.entries())
        await expect(menu.locator('[data-item-type]').nth(n)).toHaveAttribute('data-item-type', item.item_type);
      for (const item of care) await expect(menu).toContainText(`${item.name} ×${item.quantity}`);
      await expect(page.locator('.cat-notice')).toHaveCount(0);
      if (first) await page.screenshot({ path: join(shots, 'purrnest-view-menu.png') });

      // A second right click closes the menu again.
      await catWindow(page).click({ button: 'right', position: { x: 5, y: 5 } });
      await expect(catWindow(page)).toHaveAttribute('data-mode', 'cat');
      // A round played and left, then the cat sent home: a browser tab is no cat window, so home
      // is the cat panel.
      await catWindow(page).click({ button: 'right' });
      await page.getByRole('menu').locator('[data-game="catch_fish"]').click();
      await page.locator('.cat-game-stop').click();
      await page.locator('[data-action="game-done"]').click();
      await expect(catWindow(page)).toHaveAttribute('data-mode', 'cat');
      await catWindow(page).click({ button: 'right' });
      await page.getByRole('menu').locator('[data-action="dismiss"]').click();
      await expect(page.locator('[data-view="purrnest-panel"]')).toBeVisible();
      await expect(page.locator('.purrnest-cat-card').first()).toBeVisible();
      // The page asked only what a browser can answer: no call on the window or between windows,
      // nothing refused or failed, and a clean console.
      expect(wire.sent.filter((c) => c.startsWith('plugin:'))).toEqual([]);
      expect(wire.sent).toContain('purrnest_apply_decay');
      expect(wire.trouble).toEqual([]);
    });

    dayTest('memory match played out reports its score and a play once; a round of score 0 reports nothing', async ({ page }) => {
      const calls = recordCalls(page);
      await openApp(page, server, `/purrnest?cat_id=${encodeURIComponent(cat.id)}`);
      await expect(page.locator('.cat-name')).toHaveText(cat.name);
      await expect.poll(() => calls.filter((c) => c.cmd === 'purrnest_apply_decay').length).toBe(1);
      // From here on the page's time stands still unless the test moves it.
      await page.clock.pauseAt(server.now() + 60_000);

      const before = await points(server);
      const logBefore = pointsLog(server).length;
      const energyBefore = (await core<Cat[]>(server, 'purrnest_list_cats')).find((c) => c.id === cat.id)!.energy;

      await catWindow(page).click({ button: 'right' });
      await page.getByRole('menu').locator('[data-game="memory_match"]').click();
      await expect(catWindow(page)).toHaveAttribute('data-mode', 'game');
      await expect(cards(page)).toHaveCount(12);
      // Twelve cards face down, each named so, and the game's polite live region still silent.
      for (let i = 0; i < 12; i++) await expect(cards(page).nth(i)).toHaveAccessibleName(`第 ${i + 1} 张牌：背面朝上`);
      await expect(news(page)).toHaveAttribute('aria-live', 'polite');
      await expect(news(page)).toHaveText('');
      await solveMemory(page);
      // Six pairs at 3 points, and the 30 whole seconds left on the stopped clock. The round ends
      // on its score and the points the core credited for it (the day's multiplier applied).
      const score = 6 * 3 + 30;
      await expect(page.locator('.cat-game-result-score')).toHaveAttribute('data-score', String(score));
      await expect(page.locator('.cat-game-result-points')).toHaveAttribute('data-earned', String(figures.granted(score)));
      await expect.poll(() => calls.filter((c) => c.cmd === 'purrnest_play_with_cat').length).toBe(1);
      await page.locator('[data-action="game-done"]').click();
      await expect(catWindow(page)).toHaveAttribute('data-mode', 'cat');

      const reports = calls.filter((c) => c.cmd === 'purrnest_add_points' || c.cmd === 'purrnest_play_with_cat');
      expect(reports.map((c) => [c.cmd, c.args, c.status])).toEqual([
        ['purrnest_add_points', { input: { amount: score, reason: 'minigame_memory_match' } }, 200],
        ['purrnest_play_with_cat', { input: { cat_id: cat.id } }, 200],
      ]);
      // The core logged the score once, multiplied as the day multiplies; a curious cat's play may add
      // its own bonus on top.
      const added = pointsLog(server).slice(logBefore);
      expect(added.filter((r) => r.reason.startsWith('minigame_'))).toEqual([{ amount: figures.granted(score), reason: 'minigame_memory_match' }]);
      expect(added.every((r) => r.reason === 'minigame_memory_match' || r.reason === 'curious_play_bonus')).toBe(true);
      expect(await points(server)).toBe(before + added.reduce((s, r) => s + r.amount, 0));
      // The play after the game took the cat's energy.
      const energyAfter = (await core<Cat[]>(server, 'purrnest_list_cats')).find((c) => c.id === cat.id)!.energy;
      expect(energyAfter).toBeLessThan(energyBefore);

      // A second round in which no pair is found runs out its 30 s on the test clock: score 0.
      const afterGame = await points(server);
      const logAfterGame = pointsLog(server).length;
      const sent = calls.length;
      await catWindow(page).click({ button: 'right' });
      await page.getByRole('menu').locator('[data-game="memory_match"]').click();
      await expect(cards(page)).toHaveCount(12);
      await page.clock.runFor(31_000);
      await expect(page.locator('.cat-game-result-score')).toHaveAttribute('data-score', '0');
      await expect(page.locator('.cat-game-result-points')).toHaveText('这一局没有获得积分');
      await page.locator('[data-action="game-done"]').click();
      await expect(catWindow(page)).toHaveAttribute('data-mode', 'cat');
      await expect(page.locator('.cat-bubble')).toHaveCount(0);
      // The round's end sent nothing: the menu's bag was all the page asked.
      const later = calls.slice(sent).map((c) => c.cmd);
      expect(later.filter((c) => c !== 'purrnest_get_inventory')).toEqual([]);
      expect(pointsLog(server).length).toBe(logAfterGame);
      expect(await points(server)).toBe(afterGame);
    });
  });
}
