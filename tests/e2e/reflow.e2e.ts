// Every screen reflows down to 320 CSS px, the width WCAG 2.1 asks for (400 % zoom of 1280): at
// 1280×800, 800×600, 640×400 and 320×256, light and dark, Chinese and English, with 320 sessions and a
// chat of wide code and a wide table, no screen scrolls sideways (code and tables scroll inside
// themselves), nothing is drawn past the window's edge or cut off inside its box, the composer
// keeps 200 px with 发送 in view, and the header's texts do not overlap. Below 720 px the rail
// folds behind a button of the chat's head (named, with aria-expanded) that Escape and its close
// button answer with the focus back on it; the settings' section list folds the same way.
import type { Locator, Page } from '@playwright/test';
import { invokeOn } from './fakes';
import { writeSession, writeSessions } from './seeds';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

const SESSIONS = 320;
const CODE_SESSION = 'reflow-code';
const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
  { width: 640, height: 400 },
  { width: 320, height: 256 },
] as const;
const LANGUAGES = ['zh-CN', 'en-US'] as const;
const NARROW = 720;

// What a wide answer holds: a 200-character line in a few highlighted languages, a wide table and
// a long unbroken word, the things that pushed the chat past the window's edge.
const LONG = 'x'.repeat(60);
const WIDE_ANSWER = [
  '下面是几段很长的代码：',
  ...['python', 'bash', 'json', 'typescript'].map(
    (lang) => `\`\`\`${lang}\n${`value = "${LONG}" + "${LONG}" + "${LONG}"`.slice(0, 200)}\n\`\`\``,
  ),
  [
    '| 列一 | 列二 | 列三 | 列四 | 列五 | 列六 | 列七 | 列八 |',
    '|---|---|---|---|---|---|---|---|',
    `| ${Array.from({ length: 8 }, (_, i) => `很长的单元格内容第${i}列`).join(' | ')} |`,
  ].join('\n'),
  `一个很长的词：${'a'.repeat(120)}`,
].join("\n\n");

function seed(home: string) {
  writeSessions(home, 'reflow', SESSIONS);
  writeSession(home, CODE_SESSION, '代码与表格', SESSIONS + 1, [
    { role: 'user', content: `请给我很宽的代码和表格 ${'b'.repeat(80)}` },
    { role: 'assistant', content: WIDE_ANSWER },
  ]);
}

let server: Server;
test.use({ serverOptions: { seed } });
test.beforeAll(({ server: s }) => {
  server = s;
});

interface Layout {
  sideways: number;
  offenders: string[];
}

// Where the screen breaks the reflow: how far the page scrolls sideways, and each element drawn
// past the window's side edges or a control cut off by a box that clips it. A box that scrolls
// sideways itself is one of the offenders unless it holds code or a table.
function measure(): Layout {
  const vw = document.documentElement.clientWidth;
  const se = document.scrollingElement!;
  const offenders: string[] = [];
  const name = (e: Element) => {
    const cls = typeof e.className === 'string' && e.className ? `.${e.className.trim().split(/\s+/).join('.')}` : '';
    const text = (e.textContent ?? '').trim().slice(0, 30);
    return `${e.tagName.toLowerCase()}${cls} "${text}"`;
  };
  const CONTROL = 'button, a[href], input, select, textarea, summary, [role="button"], [role="tab"], [role="option"], [role="menuitem"]';
  const SCROLLS_INSIDE = 'pre, table, .md-table';
  for (const e of document.querySelectorAll('body *')) {
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    const style = getComputedStyle(e);
    if (style.visibility === 'hidden' || style.position === 'fixed' && r.right <= 0) continue;
    if (e.closest('.visually-hidden')) continue;
    if ((style.overflowX === 'auto' || style.overflowX === 'scroll') && e.scrollWidth > e.clientWidth + 1 && !e.matches(SCROLLS_INSIDE)) {
      // Named by what sticks out of it: the innermost boxes past its right edge.
      const edge = r.left + e.clientWidth;
      const out = [...e.querySelectorAll('*')].filter((d) => d.getBoundingClientRect().right > edge + 1);
      const innermost = out.filter((d) => !out.some((o) => o !== d && d.contains(o))).slice(0, 3).map(name);
      offenders.push(`scrolls sideways: ${name(e)} (${e.scrollWidth} > ${e.clientWidth}) by ${innermost.join(', ')}`);
    }
    // The part of it that shows: cut by the boxes around it that clip; one that scrolls sideways
    // holds it where the user can scroll to it.
    let left = r.left;
    let right = r.right;
    let cut = false;
    for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === 'visible') continue;
      if (s.overflowX === 'auto' || s.overflowX === 'scroll') {
        left = right = NaN;
        break;
      }
      const ar = a.getBoundingClientRect();
      if (r.left < ar.left - 1 || r.right > ar.right + 1) cut = true;
      left = Math.max(left, ar.left);
      right = Math.min(right, ar.right);
    }
    if (Number.isNaN(left)) continue;
    if (right > left && (right > vw + 1 || left < -1)) offenders.push(`past the edge: ${name(e)} (${Math.round(r.left)}–${Math.round(r.right)} of ${vw})`);
    else if (cut && e.matches(CONTROL) && !e.closest('[aria-hidden="true"]')) offenders.push(`cut off: ${name(e)}`);
  }
  return { sideways: se.scrollWidth - se.clientWidth, offenders };
}

async function expectReflows(page: Page, what: string) {
  for (const scheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    const layout = await page.evaluate(measure);
    expect.soft(layout, `${what} (${scheme})`).toEqual({ sideways: 0, offenders: [] });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// Escape folds the layer away and gives the focus back to the button that opened it.
async function escapeFolds(page: Page, layer: Locator, opener: Locator) {
  await page.keyboard.press('Escape');
  await expect(layer).toBeHidden();
  await expect(opener).toBeFocused();
  await expect(opener).toHaveAttribute('aria-expanded', 'false');
}

type Size = (typeof SIZES)[number];
type Language = (typeof LANGUAGES)[number];

// One test per language and size, its page in that language and at that size.
function atEverySize(what: string, body: (page: Page, size: Size, language: Language, at: string) => Promise<void>) {
  for (const language of LANGUAGES)
    for (const size of SIZES) {
      const at = `${size.width}×${size.height}, ${language}`;
      test(`${what} at ${at}`, async ({ page }) => {
        await page.addInitScript((lang) => location.protocol === 'http:' && localStorage.setItem('zelvik.locale', lang), language);
        await page.setViewportSize(size);
        await body(page, size, language, at);
      });
    }
}

// The chat's own promises at every size: the head's texts side by side or wrapped, never over each
// other; the composer 200 px wide or more with 发送 wholly in the window.
async function expectChatFits(page: Page, what: string) {
  const boxes = await page.evaluate(() => {
    const box = (q: string) => {
      const e = document.querySelector(q);
      if (!e) return null;
      const r = e.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
    };
    return {
      parts: ['.rail-open', '.chat-title', '.workdir', '.context-gauge'].map(box).filter((b) => b !== null),
      composer: box('.composer'),
      send: box('[data-action="send"]'),
      window: { width: window.innerWidth, height: window.innerHeight },
      // The hint of /cron and /pet: how much of it its box hides.
      hintHidden: (() => {
        const e = document.querySelector('.composer-hint');
        return e ? Math.max(e.scrollWidth - e.clientWidth, e.scrollHeight - e.clientHeight) : null;
      })(),
    };
  });
  const { parts, composer, send, window: win, hintHidden } = boxes;
  expect(hintHidden, `${what}: the composer's hint is read whole`).toBe(0);
  for (let i = 0; i < parts.length; i++)
    for (let j = i + 1; j < parts.length; j++) {
      const a = parts[i]!;
      const b = parts[j]!;
      const apart = a.right <= b.left + 0.5 || b.right <= a.left + 0.5 || a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5;
      expect(apart, `${what}: the head's parts ${i} and ${j} overlap (${JSON.stringify([a, b])})`).toBe(true);
    }
  expect(composer!.width, `${what}: the composer's width`).toBeGreaterThanOrEqual(200);
  expect(send!.left, `${what}: 发送`).toBeGreaterThanOrEqual(0);
  expect(send!.top, `${what}: 发送`).toBeGreaterThanOrEqual(0);
  expect(send!.right, `${what}: 发送`).toBeLessThanOrEqual(win.width);
  expect(send!.bottom, `${what}: 发送`).toBeLessThanOrEqual(win.height);
}

test.describe('reflow', () => {
  test.describe.configure({ mode: 'parallel' });
  atEverySize('the chat and its rail', async (page, size, language, at) => {
    const narrow = size.width < NARROW;
    // The role's own session works in …/workspace/default_zelvik: its name is shown whole until
    // the path before it is down to its "…" (the path's middle, its parent's end, gives way
    // first), and at 1280 px nothing is cut.
    await openApp(page, server, '/');
    await expect(page.locator('.workdir-name')).toHaveText('default_zelvik');
    const folder = await page.evaluate(() => {
      const cut = (e: Element) => e.scrollWidth > e.clientWidth;
      const parent = document.querySelector('.workdir-parent')!;
      const least = parseFloat(getComputedStyle(parent).fontSize) * 1.05;
      return { name: cut(document.querySelector('.workdir-name')!), parent: cut(parent), parentLeft: parent.getBoundingClientRect().width > least };
    });
    if (folder.parentLeft) expect(folder.name, `the folder's name ${at}: ${JSON.stringify(folder)}`).toBe(false);
    if (size.width === 1280) expect(folder.parent, `the folder's path ${at}`).toBe(false);
    await openApp(page, server, `/?session=${CODE_SESSION}`);
    await expect(page.locator('.msg-assistant pre').first()).toBeVisible();
    await expectReflows(page, `the chat ${at}`);
    await expectChatFits(page, `the chat ${at}`);
    const shot = (name: string) => (size.width === 320 ? shotBothThemes(page, `reflow-${name}-${language}-320`) : Promise.resolve());
    await shot('chat');
    const opener = page.locator('[data-action="rail-open"]');
    const rail = page.locator('#rail');
    if (!narrow) {
      // Room enough: the rail stands beside the chat, its foot in sight, and nothing opens it.
      await expect(opener).toHaveCount(0);
      await expect(rail).toBeVisible();
      await expect(rail.getByRole('button', { name: language === 'zh-CN' ? '⚙ 设置' : '⚙ Settings' })).toBeInViewport({ ratio: 1 });
      return;
    }
    // Folded behind a named button of the chat's head that says whether it is open.
    await expect(rail).toBeHidden();
    await expect(opener).toHaveAttribute('aria-expanded', 'false');
    await expect(opener).toHaveAttribute('aria-controls', 'rail');
    await expect(opener).toHaveAccessibleName(language === 'zh-CN' ? '角色与会话' : 'Roles and sessions');
    await opener.focus();
    await page.keyboard.press('Enter');
    await expect(rail).toBeVisible();
    await expect(opener).toHaveAttribute('aria-expanded', 'true');
    await expect(page.locator('.rail-drawer')).toHaveAttribute('aria-modal', 'true');
    // The focus went in with it, and the rail's foot is within reach: wholly in sight where
    // the window is 400 px high, a scroll of the rail away where it is lower still.
    await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest('#rail'))).toBe(true);
    const settings = rail.getByRole('button', { name: language === 'zh-CN' ? '⚙ 设置' : '⚙ Settings' });
    if (size.height >= 400) await expect(settings).toBeInViewport({ ratio: 1 });
    await expectReflows(page, `the rail opened ${at}`);
    await shot('rail');
    await escapeFolds(page, rail, opener);
    // Its close button does the same; a session opened from it closes it too.
    await opener.click();
    await rail.locator('[data-action="rail-close"]').click();
    await expect(rail).toBeHidden();
    await expect(opener).toBeFocused();
    // Escape closes the innermost layer only: a row's menu inside it, then 更多会话, then the rail.
    await opener.click();
    const row = rail.locator('.session-row[data-session="reflow-319"]');
    await row.locator('.session-more').click();
    await expect(row.getByRole('menu')).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(row.getByRole('menu')).toHaveCount(0);
    await expect(row.locator('.session-more')).toBeFocused();
    await rail.locator('[data-action="more-sessions"]').click();
    await expect(page.locator('.more-sessions .session-row').first()).toBeVisible();
    await expectReflows(page, `更多会话 ${at}`);
    await page.keyboard.press('Escape');
    await expect(page.locator('.more-sessions')).toHaveCount(0);
    await expect(rail).toBeVisible();
    await escapeFolds(page, rail, opener);
    await opener.click();
    await rail.locator('.session-row[data-session="reflow-318"] .session-open').click();
    await expect(rail).toBeHidden();
    await expect(page.locator('.msg-user .user-text')).toHaveText('问题 318');
    await expectChatFits(page, `another session ${at}`);
  });

  // Every section of the settings, the general configuration's every page with it.
  const SECTIONS = [
    'characters', 'models', 'providers', 'remote', 'plugins', 'tts', 'asr', 'ocr', 'pets', 'network', 'file-access',
    'screenshot-permission', 'memory', 'favorites', 'token-stats', 'storage', 'debug-trace', 'developer-tools', 'language', 'about',
  ];
  const CONFIG_PAGES = ['approval', 'persona', 'model', 'tools', 'context', 'logs'];
  atEverySize('every settings section', async (page, size, language, at) => {
    test.setTimeout(180_000);
    const screens = [...SECTIONS.map((tab) => `/settings?tab=${tab}`), ...CONFIG_PAGES.map((sub) => `/settings?tab=config&sub=${sub}`)];
    for (const address of screens) {
      await openApp(page, server, address);
      await expect(page.locator('.settings-content h1, .settings-content h2').first()).toBeVisible();
      // The section's data is in (its loading lines gone).
      await expect(page.locator('.settings-content').getByText(language === 'zh-CN' ? '加载中…' : 'Loading…')).toHaveCount(0);
      await expectReflows(page, `${address} ${at}`);
      if (size.width === 320 && ['/settings?tab=providers', '/settings?tab=plugins', '/settings?tab=developer-tools', '/settings?tab=config&sub=approval'].includes(address))
        await shotBothThemes(page, `reflow-settings-${address.split('=').at(-1)}-${language}-320`);
    }
    // Below 720 px the section list folds behind a button naming the section shown.
    const toggle = page.locator('[data-action="sections-open"]');
    const list = page.locator('#settings-sections');
    if (size.width >= NARROW) {
      await expect(toggle).toHaveCount(0);
      await expect(list).toBeVisible();
      return;
    }
    await expect(list).toBeHidden();
    await expect(toggle).toHaveAttribute('aria-expanded', 'false');
    await expect(toggle).toHaveAccessibleName(language === 'zh-CN' ? '设置分区: 通用配置' : 'Settings sections: General');
    await toggle.click();
    await expect(list).toBeVisible();
    await expect(toggle).toHaveAttribute('aria-expanded', 'true');
    await expect(list.getByRole('searchbox')).toBeFocused();
    await expectReflows(page, `the section list ${at}`);
    if (size.width === 320) await shotBothThemes(page, `reflow-settings-list-${language}-320`);
    await escapeFolds(page, list, toggle);
    // A section chosen from it folds it, and the section's title takes the focus.
    await toggle.click();
    await list.locator('[data-section-id="network"]').click();
    await expect(list).toBeHidden();
    await expect(page.locator('.settings-content h1')).toBeFocused();
    await expect(toggle).toHaveAccessibleName(language === 'zh-CN' ? '设置分区: 网络代理' : 'Settings sections: Network proxy');
  });

  // The cat panel's every tab with a cat in the nest, and the legal texts.
  const TABS = ['cats', 'shop', 'daily', 'collection', 'diary', 'farm', 'gacha'];
  atEverySize('the cat panel and the legal texts', async (page, size, language, at) => {
    if (!(await invokeOn(server, 'purrnest_has_cat'))) await invokeOn(server, 'purrnest_init_first_cat');
    await openApp(page, server, '/purrnest-panel');
    for (const tab of TABS) {
      await page.locator(`[data-tab="${tab}"]`).click();
      await expect(page.locator(`[data-tab="${tab}"]`)).toHaveAttribute('aria-current', 'page');
      await expect(page.locator('.purrnest-body').getByText(language === 'zh-CN' ? '加载中…' : 'Loading…')).toHaveCount(0);
      if (tab === 'cats') await page.locator('.purrnest-cat-card').first().click();
      await expectReflows(page, `the cat panel's ${tab} tab ${at}`);
      if (size.width === 320 && (tab === 'cats' || tab === 'daily')) await shotBothThemes(page, `reflow-cat-panel-${tab}-${language}-320`);
    }
    for (const doc of ['privacy', 'terms']) {
      await openApp(page, server, `/legal?tab=${doc}`);
      await expect(page.locator('.legal-doc h1')).toBeVisible();
      await expectReflows(page, `the ${doc} text ${at}`);
    }
  });
});
