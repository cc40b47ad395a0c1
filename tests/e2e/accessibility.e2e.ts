// Every screen and dialog the rail leads to, checked by a real accessibility engine (axe-core) in
// the light and the dark theme, in Chinese and in English: the chat (empty, answered, an approval
// waiting, a tool card opened, the working folder's menu, the rail folded, a page without its
// token), the rail's row menu, its rename, delete and archive questions and 更多会话, the first
// run's welcome and risk dialogs, every section of the settings and every tab of the cat panel.
// No WCAG 2.1 A or AA violation is left, but for the ones listed in LEFT with the reason each
// stays; text over a gradient, which axe leaves undecided, is measured here against each stop.
import AxeBuilder from '@axe-core/playwright';
import { expect, test, type Page } from '@playwright/test';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { invokeOn, scriptFakeProvider, startFakeProvider, type FakeProvider } from './fakes';
import { bindGeneralFake, openNewTask, send } from './chatSteps';
import { failOnPageErrors, openApp, startServer, type Server } from './server';

const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
const LANGUAGES = ['zh-CN', 'en-US'] as const;
type Language = (typeof LANGUAGES)[number];

// Violations left on purpose: the rule, where (a part of the element's selector) and why.
const LEFT: { rule: string; target: RegExp; reason: string }[] = [];

interface Finding {
  screen: string;
  rule: string;
  target: string;
  detail: string;
}

let server: Server;
let provider: FakeProvider;
let home: string;
const SCRIPT = 'axe';

test.beforeAll(async () => {
  // Enough older sessions for the rail to end with 更多会话.
  home = mkdtempSync(join(tmpdir(), 'zelvik-e2e-axe-'));
  for (let i = 0; i < 30; i++) {
    const id = `older-${String(i).padStart(2, '0')}`;
    const at = new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString().replace('.000Z', '+00:00');
    const dir = join(home, '.zelvik/work/sessions', id);
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    writeFileSync(join(dir, 'state.json'), JSON.stringify({ id, state: 'Completed', title: `旧会话 ${i}`, updated_at: at, message_count: 2 }));
    writeFileSync(
      join(dir, 'messages.jsonl'),
      `${JSON.stringify({ role: 'user', content: `旧问题 ${i}`, timestamp: at })}\n${JSON.stringify({ role: 'assistant', content: `旧回答 ${i}`, timestamp: at })}\n`,
    );
  }
  provider = await startFakeProvider(2);
  server = await startServer({ home });
  await bindGeneralFake(server, provider, SCRIPT);
});

test.afterAll(async () => {
  await server?.stop();
  await provider?.close();
  rmSync(home, { recursive: true, force: true });
});

// The page in the given language, past the first run unless asked otherwise. The page counts the
// transitions and (ending) animations that start in it, so that a reading can tell whether the
// screen moved while it was read.
async function prepare(page: Page, language: Language, firstRunDone = true) {
  await page.addInitScript(
    ([lang, done]) => {
      let starts = 0;
      const count = (e: Event) => {
        if (e instanceof AnimationEvent) {
          const el = e.target as Element;
          if (getComputedStyle(el, e.pseudoElement || null).animationIterationCount.split(',').includes('infinite')) return;
        }
        starts++;
      };
      document.addEventListener('transitionrun', count, true);
      document.addEventListener('animationstart', count, true);
      (window as unknown as { __motionStarts: () => number }).__motionStarts = () => starts;
      if (location.protocol !== 'http:') return;
      localStorage.setItem('zelvik.locale', lang as string);
      if (done) for (const k of ['welcomeShown', 'riskConfirmed', 'greeted']) localStorage.setItem(`zelvik.chat.${k}`, '1');
    },
    [language, firstRunDone] as const,
  );
}

const motionStarts = (page: Page) => page.evaluate(() => (window as unknown as { __motionStarts: () => number }).__motionStarts());

// axe's reading of the screen once it stands still: every transition and ending animation has
// ended, and none started while axe read (colours mid-fade would be judged as they pass: the
// message actions fading out once the pointer left them read 1.01:1). Read again when it moved.
async function readStill(page: Page) {
  for (let attempt = 1; ; attempt++) {
    await settled(page);
    const before = await motionStarts(page);
    const result = await new AxeBuilder({ page }).withTags(TAGS).analyze();
    if ((await motionStarts(page)) === before) return result;
    expect(attempt, 'the screen kept moving while it was read').toBeLessThan(5);
  }
}

// The screen as it is now, in both themes; what axe finds is added to `found`.
async function audit(page: Page, screen: string, found: Finding[]) {
  for (const scheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const result = await readStill(page);
    for (const v of result.violations)
      for (const n of v.nodes)
        found.push({ screen: `${screen} (${scheme})`, rule: v.id, target: n.target.join(' '), detail: n.failureSummary ?? v.help });
    // Text over a gradient axe cannot judge: judged here against every colour stop.
    for (const v of result.incomplete.filter((i) => i.id === 'color-contrast'))
      for (const n of v.nodes.filter((x) => x.any.some((c) => /gradient/.test(c.message)))) {
        const target = n.target.join(' ');
        const worst = await page.evaluate(lowestContrast, target);
        if (worst.ratio < worst.needed)
          found.push({
            screen: `${screen} (${scheme})`,
            rule: 'color-contrast',
            target,
            detail: `contrast ${worst.ratio.toFixed(2)} (need ${worst.needed}) of ${worst.text} on the gradient stop ${worst.stop}`,
          });
      }
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// In the page: the lowest contrast of an element's text against what is behind it (each stop of a
// gradient there, or the opaque colour, with the see-through colours above laid over it), and the
// ratio its size needs.
function lowestContrast(selector: string) {
  const el = document.querySelector(selector) as HTMLElement;
  type Rgba = [number, number, number, number];
  const parse = (c: string): Rgba => {
    const n = (c.match(/[\d.]+/g) ?? ['0', '0', '0']).map(Number);
    return [n[0]!, n[1]!, n[2]!, n[3] ?? 1];
  };
  const over = (top: Rgba, under: Rgba): Rgba => [0, 1, 2].map((i) => top[i]! * top[3] + under[i]! * (1 - top[3])).concat(1) as Rgba;
  const lum = (c: Rgba) => {
    const [r, g, b] = [0, 1, 2].map((i) => {
      const v = c[i]! / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
  };
  const ratio = (a: Rgba, b: Rgba) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x! + 0.05) / (y! + 0.05);
  };
  // Behind the text, nearest first: see-through colours, down to an opaque colour or a gradient
  // (whose stops lie over the opaque colour under it, or the page's white).
  const glazes: Rgba[] = [];
  let bases: Rgba[] = [[255, 255, 255, 1]];
  const solidFrom = (from: HTMLElement | null): Rgba => {
    for (let up = from; up; up = up.parentElement) {
      const c = parse(getComputedStyle(up).backgroundColor);
      if (c[3] >= 1) return c;
    }
    return [255, 255, 255, 1];
  };
  for (let up: HTMLElement | null = el; up; up = up.parentElement) {
    const st = getComputedStyle(up);
    if (st.backgroundImage.includes('gradient')) {
      const own = parse(st.backgroundColor);
      const under = own[3] >= 1 ? own : solidFrom(up.parentElement);
      bases = (st.backgroundImage.match(/rgba?\([^)]*\)/g) ?? []).map((c) => over(parse(c), under));
      break;
    }
    const c = parse(st.backgroundColor);
    if (c[3] >= 1) {
      bases = [c];
      break;
    }
    if (c[3] > 0) glazes.push(c);
  }
  const stops = bases.map((b) => glazes.reduceRight((acc, g) => over(g, acc), b));
  const style = getComputedStyle(el);
  const text = parse(style.color);
  const size = parseFloat(style.fontSize);
  const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
  let worst = { ratio: Infinity, text: style.color, stop: '' };
  for (const stop of stops) {
    const r = ratio(over(text, stop), stop);
    if (r < worst.ratio) worst = { ratio: r, text: style.color, stop: `rgb(${stop.slice(0, 3).map(Math.round).join(', ')})` };
  }
  return { ...worst, needed: large ? 3 : 4.5 };
}

// Fails with every finding not in LEFT, each with its screen and what axe says of it.
function expectNoneLeft(found: Finding[]) {
  const open = found.filter((f) => !LEFT.some((l) => l.rule === f.rule && l.target.test(f.target)));
  const shown = open.map((f) => `${f.screen}: ${f.rule} at ${f.target}\n    ${f.detail.replace(/\n/g, '\n    ')}`);
  expect(shown, `${open.length} accessibility violation(s)`).toEqual([]);
}

// Nothing on screen still says it is loading, and every transition and animation that ends has
// ended (a fixed pause promises neither on a busy machine). Endless ones (a pulse, a cat's bob)
// are judged as they are.
async function settled(page: Page) {
  await expect(page.getByText(/^(加载中…|Loading…)$/)).toHaveCount(0);
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );
}

const row = (page: Page, id: string) => page.locator(`.rail .session-row[data-session="${id}"]`);
const menuItem = (page: Page, id: string, n: number) => row(page, id).locator('[role="menuitem"]').nth(n);

test.describe('accessibility', () => {
  const pageErrors = failOnPageErrors(() => server);

  for (const language of LANGUAGES) {
    test(`the chat and the rail’s dialogs (${language})`, async ({ page }) => {
      const found: Finding[] = [];
      await prepare(page, language);
      await openNewTask(page, server);
      await audit(page, 'new task', found);

      expect(
        await scriptFakeProvider(provider, SCRIPT, [
          { text: '## 计划\n\n1. 先看 `README`\n2. 再运行 **测试**\n\n```sh\nmake check\n```' },
          { tool_calls: [{ id: 'axe1', name: 'run_command', arguments: JSON.stringify({ command: 'echo axe' }) }] },
          { text: '好的，不运行了' },
        ]),
      ).toBe(204);
      // No word of a task type: no assistant takes part of it, whenever their list came.
      await send(page, '先说说你会怎么做');
      const answer = page.locator('.msg-assistant').last();
      await expect(answer).toHaveAttribute('data-stage', 'done');
      const id = new URL(page.url()).searchParams.get('session') ?? new URL(page.url()).searchParams.get('new_task')!;
      await audit(page, 'an answered turn', found);
      // Its actions shown by the pointer, then by the keyboard (each once its fade has ended).
      await answer.hover();
      await expect(answer.locator('.msg-actions')).toHaveCSS('opacity', '1');
      await audit(page, 'a message’s actions, hovered', found);
      await page.mouse.move(0, 0);
      await answer.locator('[data-msg-action="copy"]').focus();
      await page.keyboard.press('Tab');
      await expect(answer.locator('[data-msg-action="fork"]')).toBeFocused();
      await audit(page, 'a message’s actions, focused', found);

      await send(page, '运行一条命令');
      const card = page.locator('.tool-card[data-call="axe1"]');
      await expect(card).toHaveAttribute('data-status', 'waiting');
      await audit(page, 'an approval waiting', found);
      await card.locator('[data-reject]').click();
      await expect(card).toHaveAttribute('data-status', 'rejected');
      await expect(page.locator('.msg-assistant').last()).toHaveAttribute('data-stage', 'done');
      const head = card.locator('.tool-head');
      if ((await head.getAttribute('aria-expanded')) !== 'true') await head.click();
      await expect(head).toHaveAttribute('aria-expanded', 'true');
      await audit(page, 'a tool card opened', found);
      await page.locator('.workdir-btn').click();
      await expect(page.locator('.workdir-menu')).toBeVisible();
      await audit(page, 'the working folder’s menu', found);
      await page.locator('.workdir-btn').click();
      await expect(page.locator('.workdir-menu')).toHaveCount(0);

      await row(page, id).locator('.session-more').click();
      await expect(menuItem(page, id, 0)).toBeVisible();
      await audit(page, 'a row’s menu', found);
      await menuItem(page, id, 0).click();
      await expect(row(page, id).locator('input')).toBeFocused();
      await audit(page, 'a row being renamed', found);
      await page.keyboard.press('Escape');

      for (const [n, what] of [
        [3, 'the archive question'],
        [4, 'the delete question'],
      ] as const) {
        await row(page, id).locator('.session-more').click();
        await menuItem(page, id, n).click();
        await expect(page.locator('.rail-confirm')).toBeVisible();
        await audit(page, what, found);
        await page.keyboard.press('Escape');
        await expect(page.locator('.rail-confirm')).toHaveCount(0);
      }

      await page.locator('[data-action="more-sessions"]').click();
      await expect(page.locator('.more-sessions')).toBeVisible();
      await audit(page, '更多会话', found);
      await page.keyboard.press('Escape');

      await page.locator('.rail button.icon-btn').first().click();
      await expect(page.locator('.rail-collapsed')).toBeVisible();
      await audit(page, 'the rail folded', found);
      await page.locator('.rail-collapsed button').first().click();
      await expect(page.locator('.rail-collapsed')).toHaveCount(0);

      // Reloaded without the token: the page says why nothing can be sent.
      await page.reload();
      await expect(page.locator('.composer-unavailable')).toBeVisible();
      await audit(page, 'a page without its token', found);
      pageErrors.ignore((e) => e.includes('status of 401'));
      expectNoneLeft(found);
    });

    test(`the first run’s dialogs (${language})`, async ({ page }) => {
      const found: Finding[] = [];
      await prepare(page, language, false);
      await openApp(page, server, '/');
      await expect(page.locator('#welcome-title')).toBeVisible();
      await audit(page, 'the welcome', found);
      await page.keyboard.press('Escape');
      await expect(page.locator('#welcome-title')).toHaveCount(0);
      await expect(page.locator('#risk-title')).toBeVisible();
      await audit(page, 'the risk question', found);
      expectNoneLeft(found);
    });

    test(`every section of the settings (${language})`, async ({ page }) => {
      test.setTimeout(300_000);
      const found: Finding[] = [];
      await prepare(page, language);
      await openApp(page, server, '/settings');
      const links = page.locator('.settings-list a.settings-item');
      await expect(links.first()).toBeVisible();
      const sections = await links.evaluateAll((as) => as.map((a) => (a as HTMLElement).dataset.sectionId!));
      expect(sections.length).toBeGreaterThan(15);
      for (const section of sections) {
        await page.locator(`.settings-item[data-section-id="${section}"]`).click();
        await expect(page.locator('.settings-content')).toHaveAttribute('data-section', section);
        await audit(page, `settings: ${section}`, found);
      }
      expectNoneLeft(found);
    });

    test(`every tab of the cat panel (${language})`, async ({ page }) => {
      test.setTimeout(180_000);
      const found: Finding[] = [];
      await prepare(page, language);
      // The game's commands answer bare (no envelope).
      const listed = (await invokeOn(server, 'purrnest_list_cats')) as unknown as unknown[];
      if (listed.length === 0) {
        await openApp(page, server, '/purrnest-panel');
        await expect(page.locator('.purrnest-welcome')).toBeVisible();
        await audit(page, 'the cat panel before the first cat', found);
        const adopted = (await invokeOn(server, 'purrnest_init_first_cat')) as unknown as { id?: string };
        expect(adopted.id).toBeTruthy();
        await page.goto('about:blank'); // the panel loads afresh
      }
      await openApp(page, server, '/purrnest-panel');
      await expect(page.locator('.purrnest-cat-card').first()).toBeVisible();
      // The way back to the chat is plainly readable in both themes.
      for (const scheme of ['light', 'dark'] as const) {
        await page.emulateMedia({ colorScheme: scheme });
        const back = await page.evaluate(lowestContrast, '.purrnest-back');
        expect(back.ratio, `← 返回 (${scheme}): ${back.text} on ${back.stop}`).toBeGreaterThanOrEqual(4.5);
      }
      await page.emulateMedia({ colorScheme: 'light' });
      for (const tab of await page.locator('[data-tab]').evaluateAll((bs) => bs.map((b) => (b as HTMLElement).dataset.tab!))) {
        await page.locator(`[data-tab="${tab}"]`).click();
        await expect(page.locator(`[data-tab="${tab}"]`)).toHaveAttribute('aria-current', 'page');
        await audit(page, `the cat panel: ${tab}`, found);
      }
      expectNoneLeft(found);
    });
  }

  // Asked for less motion, the page shows each state at once: the message actions a key brings up
  // are there in full the moment they have the focus, and nothing fades. Without the request they
  // fade in (which is what the rule takes away).
  test('a request for less motion is honoured', async ({ page }) => {
    await prepare(page, 'zh-CN');
    await openApp(page, server, '/?session=older-00');
    const answer = page.locator('.msg-assistant').last();
    await expect(answer).toContainText('旧回答 0');
    const focusAndLook = () =>
      answer.evaluate((m) => {
        (document.activeElement as HTMLElement | null)?.blur();
        const actions = m.querySelector('.msg-actions')!;
        (actions.querySelector('[data-msg-action="copy"]') as HTMLElement).focus();
        return { opacity: getComputedStyle(actions).opacity, moving: document.getAnimations().length };
      });
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    const fading = await focusAndLook();
    expect(Number(fading.opacity)).toBeLessThan(1);
    expect(fading.moving).toBeGreaterThan(0);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    expect(await focusAndLook()).toEqual({ opacity: '1', moving: 0 });
  });
});
