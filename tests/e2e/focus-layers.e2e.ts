// The keyboard is never left on the page's ground. Every settings button that opens a form (in
// place of itself or beside it) puts the focus on the form's first field, and the form's 取消 gives
// it back to that button, drawn again where it stood; a question in place of its button opens on
// 取消 and Escape hands the focus back. Escape closes the innermost layer only: a row's menu inside
// 更多会话 closes alone (the dialog keeps the pages it loaded), then the dialog, each giving the focus
// to its opener. The chat head's working folder and the cat window's menu are menus as the rail's
// row menu is: the focus moves in as they open, the arrows move, Escape and a click outside close
// them with the focus back on their button. All of it by the keyboard, with document.activeElement
// read after every opener and closer. A button disabled while it works leaves the focus on its
// card’s heading meanwhile, and takes it back.
import type { Locator, Page } from '@playwright/test';
import { seedOlderSessions } from './chatSteps';
import { invokeOn } from './fakes';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

// More sessions than the rail shows, so that it ends with 更多会话 and the dialog pages through them.
test.use({ serverOptions: { seed: seedOlderSessions(80) } });
let server: Server;
test.beforeAll(({ server: s }) => {
  server = s;
});

// What has the focus, never the page's body.
async function focused(page: Page): Promise<string> {
  const where = await page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body || a === document.documentElement) return 'body';
    return `${a.tagName.toLowerCase()}${a.getAttribute('name') ? `[name=${a.getAttribute('name')}]` : ''} “${(a.textContent ?? '').trim().slice(0, 20)}”`;
  });
  expect(where, 'the focus fell to the page').not.toBe('body');
  return where;
}

// A menu open on its first item, by the usual keys: ↓ to the next, ↑ round the top to the last,
// Home back to the first, and Escape closes it with the focus back on its button.
async function walksAndCloses(page: Page, menu: Locator, button: Locator) {
  const items = menu.getByRole('menuitem');
  await expect(items.first()).toBeFocused();
  for (const [key, to] of [
    ['ArrowDown', items.nth(1)],
    ['ArrowUp', items.first()],
    ['ArrowUp', items.last()],
    ['Home', items.first()],
  ] as const) {
    await page.keyboard.press(key);
    await expect(to, key).toBeFocused();
  }
  await page.keyboard.press('Escape');
  await expect(menu).toHaveCount(0);
  await expect(button).toBeFocused();
}

// Presses the control by the keyboard: focused, then Enter.
async function pressByKey(control: Locator) {
  await control.focus();
  await control.press('Enter');
}

const openSection = (page: Page, tab: string) => openApp(page, server, `/settings?tab=${tab}`);

interface Opener {
  what: string;
  tab: string;
  opener: string; // the button that opens the form
  form: string; // the form it opens
  first: string; // the field that takes the focus, inside the form
  // How the form is left: its 取消 (by Enter), or a save that makes what the next case edits.
  close?: (form: Locator, page: Page) => Promise<void>;
}

const cancel = async (form: Locator) => pressByKey(form.getByRole('button', { name: '取消', exact: true }));

const OPENERS: Opener[] = [
  { what: '语音输入 › 添加服务商', tab: 'asr', opener: '[data-action="new-asr"]', form: '#asr-editor', first: 'select[name="vendor"]', close: cancel },
  {
    what: '语音输入 › 添加服务商, saved',
    tab: 'asr',
    opener: '[data-action="new-asr"]',
    form: '#asr-editor',
    first: 'select[name="vendor"]',
    close: async (form, page) => {
      await form.locator('input[name="name"]').fill('键盘语音');
      await pressByKey(form.locator('[data-action="save-asr"]'));
      await expect(page.locator('[data-asr-provider]').first()).toBeVisible();
    },
  },
  { what: '语音输入 › 编辑', tab: 'asr', opener: '[data-asr-provider] [data-action="edit-asr"]', form: '#asr-editor', first: 'select[name="vendor"]', close: cancel },
  { what: '图像识别 › 添加服务商', tab: 'ocr', opener: '[data-action="ocr-add"]', form: '[data-ocr-editor="new"]', first: 'select[name="ocr_vendor"]', close: cancel },
  // The built-in engine's vendor cannot change: its name is the first field that takes input.
  { what: '图像识别 › 内置 OCR 的编辑', tab: 'ocr', opener: '[data-action="ocr-edit"]', form: '[data-ocr-editor]', first: 'input[name="ocr_name"]', close: cancel },
  { what: '模型服务商 › 添加服务商', tab: 'providers', opener: '[data-action="add-provider"]', form: 'form.form-card', first: 'select[name="preset"]', close: cancel },
  {
    what: '定时任务 › 新建任务, saved',
    tab: 'cron',
    opener: '[data-action="new-scheduled-task"]',
    form: '[data-task-editor="new"]',
    first: 'input[name="task_title"]',
    close: async (form, page) => {
      await form.locator('textarea[name="task_prompt"]').fill('每天早上总结一下');
      await pressByKey(form.getByRole('button', { name: '保存', exact: true }));
      await expect(page.locator('[data-task-id]').first()).toBeVisible();
    },
  },
  { what: '定时任务 › 新建任务', tab: 'cron', opener: '[data-action="new-scheduled-task"]', form: '[data-task-editor="new"]', first: 'input[name="task_title"]', close: cancel },
  // The editor takes the task's place in the list, its 编辑 with it.
  { what: '定时任务 › 编辑', tab: 'cron', opener: '[data-task-id] [data-action="edit-task"]', form: '[data-task-editor]', first: 'input[name="task_title"]', close: cancel },
  { what: '记忆 › 新建记忆', tab: 'memory', opener: '[data-action="new-memory"]', form: '[data-form="memory-entry"]', first: 'input[name="title"]', close: cancel },
  { what: '技能插件 › 新建技能', tab: 'plugins', opener: '[data-action="new-skill"]', form: '#skill-form', first: 'input', close: cancel },
  { what: '技能插件 › 从 GitHub 导入', tab: 'plugins', opener: '[data-action="import-skill"]', form: '#skill-form', first: 'input[name="github_url"]', close: cancel },
];

test.describe('focus after every opener and closer', () => {
  test('each settings form opens on its first field and gives the focus back to its opener', async ({ page }) => {
    test.setTimeout(240_000);
    for (const c of OPENERS) {
      await test.step(c.what, async () => {
        await openSection(page, c.tab);
        const opener = page.locator(c.opener).first();
        await pressByKey(opener);
        const form = page.locator(c.form).first();
        await expect(form.locator(c.first).first()).toBeFocused();
        await focused(page);
        if (c === OPENERS[0]) await shotBothThemes(page, 'asr-form-opened-by-keyboard', form);
        if (!c.close) return;
        await c.close(form, page);
        await expect(form).toHaveCount(0);
        await expect(page.locator(c.opener).first()).toBeFocused();
      });
    }
  });

  test('语音播报: 设置 opens its card on its first field, and a question in place of its button goes back to it', async ({ page }) => {
    await openSection(page, 'tts');
    const closed = page.locator('[data-tts-provider][data-open="false"]').first();
    const id = (await closed.getAttribute('data-tts-provider'))!;
    const card = page.locator(`[data-tts-provider="${id}"]`);
    await pressByKey(card.locator('[data-action="open"]'));
    await expect(card).toHaveAttribute('data-open', 'true');
    expect(await card.locator('.tts-card-body').evaluate((b) => b.contains(document.activeElement) && document.activeElement!.tagName)).toBe('INPUT');
    // The section opened on its own card first: only the one asked for took the focus.
    await expect(page.locator('[data-tts-provider][data-open="true"]')).toHaveCount(1);

    // 恢复六个默认服务商: its question opens on 取消, Escape leaves it with the focus on the button.
    const reset = page.locator('[data-action="tts-reset"]');
    await pressByKey(reset);
    await expect(page.locator('[data-confirm="tts-reset"]')).toBeVisible();
    await expect(page.locator('.confirm-box').getByRole('button', { name: '取消' })).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(page.locator('[data-confirm="tts-reset"]')).toHaveCount(0);
    await expect(reset).toBeFocused();

    // 设为默认 turns into its card's 默认 tag: the focus does not fall to the page with it.
    const activate = card.locator('[data-action="activate"]');
    await pressByKey(activate);
    await expect(activate).toHaveCount(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.tagName)).not.toBe('BODY');
    await focused(page);
  });

  test('助手: + 添加助手 focuses the new card’s name, and 移除 gives the focus back to it', async ({ page }) => {
    await openSection(page, 'pets');
    const add = page.locator('[data-action="add-pet"]');
    // Shown with the stored assistants, once the settings are read.
    await expect(add).toBeVisible();
    const before = await page.locator('input[name="pet_name"]').count();
    await pressByKey(add);
    await expect(page.locator('input[name="pet_name"]')).toHaveCount(before + 1);
    await expect(page.locator('input[name="pet_name"]').last()).toBeFocused();
    await pressByKey(page.locator('[data-screen="pets"] .form-card').last().getByRole('button', { name: '移除' }));
    await expect(page.locator('input[name="pet_name"]')).toHaveCount(before);
    await expect(add).toBeFocused();
  });
});

test('a button disabled while it works: the focus waits on its card’s heading, then comes back to it', async ({ page }) => {
  await openSection(page, 'models');
  const check = page.locator('.settings-content').getByRole('button', { name: '测试连接' }).first();
  await pressByKey(check);
  await focused(page);
  await expect(check).toBeEnabled();
  await expect(check).toBeFocused();
});

test.describe('Escape closes the innermost layer only', () => {
  test('更多会话: a row’s menu, its rename and its delete question each close alone, then the dialog', async ({ page }) => {
    await openApp(page, server, '/');
    const moreButton = page.locator('[data-action="more-sessions"]');
    await pressByKey(moreButton);
    const dialog = page.locator('.more-sessions');
    await expect(dialog).toBeVisible();
    // Opened on its heading.
    await expect(dialog.locator('#more-sessions-title')).toBeFocused();
    await shotBothThemes(page, 'more-sessions-opened-by-keyboard');
    const rows = dialog.locator('.session-row');
    await expect(rows.first()).toBeVisible();
    // A second page loaded: Escape on a menu must not lose it.
    await pressByKey(dialog.locator('[data-action="more-load"]'));
    await expect.poll(() => rows.count()).toBeGreaterThan(30);
    const loaded = await rows.count();
    const row = rows.nth(3);
    const more = row.locator('.session-more');
    const menu = row.getByRole('menu');

    await pressByKey(more);
    await expect(menu.getByRole('menuitem').first()).toBeFocused();
    await page.keyboard.press('ArrowDown');
    await expect(menu.getByRole('menuitem').nth(1)).toBeFocused();
    await shotBothThemes(page, 'more-sessions-row-menu');
    await page.keyboard.press('Escape');
    await expect(menu).toHaveCount(0);
    await expect(dialog).toBeVisible();
    await expect(more).toBeFocused();
    await expect(rows).toHaveCount(loaded);

    // Rename, left by Escape: the title stays, the dialog too, the focus is back on ⋯.
    const title = await row.locator('.session-title').textContent();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter'); // 重命名, the first item
    const field = row.locator('input.session-rename');
    await expect(field).toBeFocused();
    await field.fill('不要这个名字');
    await page.keyboard.press('Escape');
    await expect(field).toHaveCount(0);
    await expect(row.locator('.session-title')).toHaveText(title!);
    await expect(dialog).toBeVisible();
    await expect(more).toBeFocused();

    // The delete question, left by Escape: it holds the focus on 取消, and gives it back to ⋯.
    await page.keyboard.press('Enter');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    const question = row.locator('.rail-confirm');
    await expect(question.getByRole('button', { name: '取消' })).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(question).toHaveCount(0);
    await expect(dialog).toBeVisible();
    await expect(more).toBeFocused();
    await expect(rows).toHaveCount(loaded);

    // Then the dialog, with the focus back on the rail's 更多会话.
    await page.keyboard.press('Escape');
    await expect(dialog).toHaveCount(0);
    await expect(moreButton).toBeFocused();
  });

  test('the working folder’s menu is a menu button’s', async ({ page }) => {
    await openApp(page, server, '/?session=older-00');
    const button = page.locator('.workdir-btn');
    await expect(button).toBeVisible();
    await expect(button).toHaveAttribute('aria-haspopup', 'menu');
    const menu = page.locator('.workdir-menu');
    const items = menu.getByRole('menuitem');
    await pressByKey(button);
    await walksAndCloses(page, menu, button);
    // A click outside closes it too, with the focus back on its button.
    await button.click();
    await expect(items.first()).toBeFocused();
    await page.locator('.message-pane').click({ position: { x: 5, y: 5 } });
    await expect(menu).toHaveCount(0);
    await expect(button).toBeFocused();
  });

  test('the cat window’s menu: focus in as it opens, arrows, Escape and a click outside, and back from a game', async ({ page }) => {
    const cats = (await invokeOn(server, 'purrnest_list_cats')) as unknown as { id: string }[];
    const catId = cats[0]?.id ?? ((await invokeOn(server, 'purrnest_init_first_cat')) as unknown as { id: string }).id;
    await openApp(page, server, `/purrnest?cat_id=${catId}`);
    const win = page.locator('.cat-window');
    const cat = page.locator('button.cat-body');
    const menu = page.getByRole('menu');
    const items = menu.getByRole('menuitem');
    await expect(page.locator('.cat-name')).toBeVisible();

    // The right click: the menu takes the focus on its first item; the arrows move round its ends.
    await win.click({ button: 'right', position: { x: 10, y: 10 } });
    await walksAndCloses(page, menu, cat);

    // By the keyboard from the cat: Enter opens it on the first item, ↑ on the last.
    await page.keyboard.press('Enter');
    await expect(items.first()).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(cat).toBeFocused();
    await page.keyboard.press('ArrowUp');
    await expect(items.last()).toBeFocused();
    await shotBothThemes(page, 'cat-window-menu-by-keyboard');

    // A click outside it (on the cat's ground) closes it, with the focus back on the cat.
    await win.click({ position: { x: 5, y: 5 } });
    await expect(menu).toHaveCount(0);
    await expect(cat).toBeFocused();

    // A game chosen by the keyboard takes the focus; back from its result, the cat has it again.
    await page.keyboard.press('Enter');
    await items.and(page.locator('[data-game="memory_match"]')).focus();
    await page.keyboard.press('Enter');
    await expect(page.locator('.cat-game[data-game="memory_match"]')).toBeVisible();
    await focused(page);
    await pressByKey(page.locator('.cat-game-stop'));
    await expect(page.locator('[data-action="game-done"]')).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(win).toHaveAttribute('data-mode', 'cat');
    await expect(cat).toBeFocused();
  });
});

// Where the eye goes after a move, the focus goes too: a view loaded or opened with the focus
// nowhere starts on its first control, and a link to a part further down a screen leaves the
// focus on that part, so that Tab goes on from there and not from the top. Each focused element is
// on screen.
test.describe('the focus lands where the eye goes', () => {
  test('the cat panel starts on its first control: opened from the rail by the keyboard, loaded by its address, at 320 px', async ({ page }) => {
    const back = page.locator('.purrnest-panel [data-action="back"]');
    await openApp(page, server, '/');
    await pressByKey(page.locator('.rail .rail-cat[data-action="cat-panel"]'));
    await expect(back).toBeFocused();
    await expect(back).toBeInViewport();
    for (const size of [{ width: 1280, height: 800 }, { width: 320, height: 568 }]) {
      await page.setViewportSize(size);
      await page.goto('about:blank');
      await openApp(page, server, '/purrnest-panel');
      await expect(back).toBeFocused();
      await expect(back).toBeInViewport();
    }
  });

  test('remote chat’s 前往角色设置 leaves the focus on the bot’s card it scrolls to, and Tab goes on inside it', async ({ page }) => {
    await openSection(page, 'remote');
    await pressByKey(page.locator('[data-platform-bot] [data-connect-where] a').first());
    await expect(page.locator('.settings-content')).toHaveAttribute('data-section', 'characters');
    const card = page.locator('#role-bot');
    const heading = card.locator('h2').first();
    await expect(heading).toBeFocused();
    await expect(heading).toBeInViewport();
    await page.keyboard.press('Tab');
    expect(await card.evaluate((c) => c.contains(document.activeElement)), 'the next Tab stays in the card').toBe(true);
    await expect(page.locator(':focus')).toBeInViewport();
    await shotBothThemes(page, 'role-bot-linked-from-remote');
  });
});
