// Every screen and dialog the rail leads to, checked by a real accessibility engine (axe-core) in
// the light and the dark theme, in Chinese and in English: the chat (empty, answered, an approval
// waiting, a tool card opened, the working folder's menu, the rail folded, a page without its
// token), the rail's row menu, its rename, delete and archive questions and 更多会话, the first
// run's welcome and risk dialogs, every section of the settings and every tab of the cat panel.
// No WCAG 2.2 A or AA violation is left, but for the ones listed in LEFT with the reason each
// stays; text over a gradient, which axe leaves undecided, is measured here against each stop.
import AxeBuilder from '@axe-core/playwright';
import type { Page } from '@playwright/test';
import axe, { type AxeResults } from 'axe-core';
import { invokeOn, scriptFakeProvider, type FakeProvider } from './fakes';
import { openNewTask, seedOlderSessions, send } from './chatSteps';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];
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
const SCRIPT = 'axe';

test.use({
  // Enough older sessions for the rail to end with 更多会话.
  serverOptions: { seed: seedOlderSessions(30) },
  providerOptions: { delayMs: 2, general: SCRIPT },
  // Each screen's prepare() says whether the first run is done: its own dialogs are audited too.
  firstRunDone: false,
});
test.beforeAll(({ server: s, provider: p }) => {
  server = s;
  provider = p;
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

// axe's reading of the screen as it is: what it found wrong or could not decide, the one thing an
// audit reads (each of those in full; the passes are left at one element a rule, which halves a
// reading). The builder's own way opens a fresh tab for every reading to merge what each frame
// found, and injects axe again each time: most of a reading's time. A page without frames is read
// the same by axe.run in it (the same rules on the same document, checked to give the same
// results), with axe injected once a document; a page with a frame is read the builder's way, its
// frames and all.
const AXE_OPTIONS: axe.RunOptions = { runOnly: { type: 'tag', values: TAGS }, resultTypes: ['violations', 'incomplete'] };
async function readAxe(page: Page): Promise<AxeResults> {
  if (page.frames().length > 1) return new AxeBuilder({ page }).options({ ...AXE_OPTIONS }).analyze();
  if (!(await page.evaluate(() => typeof (window as unknown as { axe?: unknown }).axe === 'object'))) await page.evaluate(axe.source);
  return page.evaluate((options) => (window as unknown as { axe: typeof axe }).axe.run(document, options), AXE_OPTIONS);
}

// axe's reading of the screen once it stands still: every transition and ending animation has
// ended, and none started while axe read (colours mid-fade would be judged as they pass: the
// message actions fading out once the pointer left them read 1.01:1). Read again when it moved.
async function readStill(page: Page) {
  for (let attempt = 1; ; attempt++) {
    await settled(page);
    const before = await motionStarts(page);
    const result = await readAxe(page);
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

// A fence in every language the highlighter colours, each with the tokens it colours.
const CODE: Record<string, string> = {
  javascript: '// greet\nfunction greet(name) {\n  return `hi ${name}` + 42 + null;\n}\nclass A extends B {}',
  typescript: "interface P {\n  id: number;\n}\nexport type T = 'a' | 'b';\nconst x: P = { id: 1 };",
  python: '@cache\ndef f(x: int) -> str:\n    """doc"""\n    return f"{x}" if x else None  # note',
  bash: '#!/bin/bash\nfor f in *.txt; do echo "$f" $((1 + 2)); done',
  json: '{"a": 1, "b": [true, null, "s"]}',
  html: "<!DOCTYPE html>\n<div class=\"a\" id='b'><!-- c --><span>t &amp;</span></div>",
  css: '@media (min-width: 600px) {\n  .a > #b:hover { color: #fff; margin: 0 auto !important; }\n}',
  cpp: '#include <vector>\ntemplate <typename T> int main() {\n  std::vector<int> v{1, 2}; // c\n  return 0;\n}',
  java: '@Override\npublic class A {\n  private static final int X = 1;\n  String s = "x";\n}',
  go: 'package main\n\nimport "fmt"\n\nfunc main() { fmt.Println("hi", 42) }',
  rust: '#[derive(Debug)]\nfn main() -> Result<(), String> {\n    let v: Vec<u8> = vec![1];\n    println!("{:?}", v);\n    Ok(())\n}',
  sql: "SELECT id, COUNT(*) FROM t WHERE name = 'x' GROUP BY id; -- c",
  yaml: 'key: value\nlist:\n  - 1\n  - "two" # c\nanchor: &a true',
  markdown: '# Title\n*em* **strong** [link](http://x) `code`\n- item',
  toml: '[section]\nkey = "value"\nnum = 42 # c',
  diff: '--- a\n+++ b\n@@ -1 +1 @@\n-old\n+new',
};

const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
] as const;
// With 200 % and 400 % of the widest: the screens whose keyboard ways were mended are read at all four.
const FOUR_SIZES = [...SIZES, { width: 640, height: 400 }, { width: 320, height: 256 }] as const;

// A code line wider than the chat column at any window size.
const LONG_LINE = 'long_name_'.repeat(20);

const row = (page: Page, id: string) => page.locator(`.rail .session-row[data-session="${id}"]`);
const menuItem = (page: Page, id: string, n: number) => row(page, id).locator('[role="menuitem"]').nth(n);

test.describe('accessibility', () => {
  // Each test opens its own screens on its own task, so they share nothing but the seed: in
  // parallel, each worker has a program of its own, and the longest test, not the file, bounds it.
  test.describe.configure({ mode: 'parallel' });
  for (const language of LANGUAGES) {
    test(`the chat and the rail’s dialogs (${language})`, async ({ page, pageErrors }) => {
      // Eleven audits, each in both themes: 90 s ran out on a machine running two suites at once.
      test.setTimeout(300_000);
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

    test(`chats with code in every language the highlighter colours, each with a 200-character line (${language})`, async ({ page }) => {
      test.setTimeout(300_000);
      const found: Finding[] = [];
      await prepare(page, language);
      // Every fence ends with a line wider than the column at any size; one more has a line of 80
      // characters, which fits the column at 1280×800 and not at 320×256.
      const fences = Object.entries(CODE).map(([lang, code]) => `${lang}:\n\n\`\`\`${lang}\n${code}\n${LONG_LINE}\n\`\`\``);
      fences.push(`medium:\n\n\`\`\`python\n# ${'m'.repeat(78)}\n\`\`\``);
      expect(await scriptFakeProvider(provider, SCRIPT, [{ text: fences.join('\n\n') }])).toBe(204);
      await openNewTask(page, server);
      await send(page, '给我看看代码');
      const answer = page.locator('.msg-assistant').last();
      await expect(answer).toHaveAttribute('data-stage', 'done');
      // Every block coloured: the highlighter has marked tokens in each.
      const blocks = answer.locator('pre code');
      await expect(blocks).toHaveCount(Object.keys(CODE).length + 1);
      await expect
        .poll(() => blocks.evaluateAll((cs) => cs.filter((c) => c.querySelector('[class^="hljs-"]') === null).map((c) => c.className)))
        .toEqual([]);
      // Each block in view (axe reads what is on screen); the colours are the same at any size, so
      // the smaller windows are read once each.
      for (const block of await blocks.all()) {
        await block.scrollIntoViewIfNeeded();
        await audit(page, `code in ${await block.getAttribute('class')}`, found);
      }
      const medium = answer.locator('pre').last();
      const named = (lang: string) => (language === 'zh-CN' ? `${lang} 代码` : `${lang} code`);
      for (const size of FOUR_SIZES) {
        await page.setViewportSize(size);
        const at = `at ${size.width}×${size.height}`;
        // A block that overflows is a named stop of its own; one that fits is none. Decided again at
        // each size: the 80-character line fits the widest window and not the narrowest.
        await expect
          .poll(() =>
            answer.locator('pre').evaluateAll((pres) =>
              pres
                .map((p) => ({
                  lang: p.closest('.code-block')!.querySelector('.code-lang')!.textContent,
                  overflows: p.scrollWidth > p.clientWidth + 1,
                  stop: p.getAttribute('tabindex') === '0' && p.getAttribute('role') === 'region' && !!p.getAttribute('aria-label'),
                  none: !p.hasAttribute('tabindex') && !p.hasAttribute('role') && !p.hasAttribute('aria-label'),
                }))
                .filter((b) => (b.overflows ? !b.stop : !b.none)),
            ),
          )
          .toEqual([]);
        await expect(answer.locator('pre').first()).toHaveAttribute('aria-label', named('javascript'));
        if (size.width >= 1280) await expect(medium).not.toHaveAttribute('tabindex');
        if (size.width <= 320) await expect(medium).toHaveAttribute('aria-label', named('python'));
        // Its cut-off end is reached by the keyboard: Tab stops on it, and the arrows scroll it.
        const first = answer.locator('pre').first();
        await first.evaluate((p) => (p.scrollLeft = 0));
        await answer.locator('.code-copy').first().focus();
        await page.keyboard.press('Tab');
        await expect(first).toBeFocused();
        for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowRight');
        await expect.poll(() => first.evaluate((p) => p.scrollLeft)).toBeGreaterThan(0);
        if (size.width < 1280) {
          await first.scrollIntoViewIfNeeded();
          await audit(page, `code ${at}`, found);
        }
        if (size.width === 800) await shotBothThemes(page, `code-focused-800-${language}`, first);
      }
      expectNoneLeft(found);
    });

    test(`the chat’s other states: a failed turn, a question, a plan, a queue, a stall, a long text (${language})`, async ({ page }) => {
      test.setTimeout(180_000);
      const found: Finding[] = [];
      await prepare(page, language);
      await page.clock.install();
      const ask = { question: '用哪种方案？', clarification_type: 'approach_choice', options: ['方案A', '方案B'], context: '两种都可行' };
      const todos = {
        todos: [
          { id: '1', content: '读代码', status: 'completed' },
          { id: '2', content: '改代码', status: 'in_progress' },
          { id: '3', content: '跑测试', status: 'pending' },
        ],
      };
      expect(
        await scriptFakeProvider(provider, SCRIPT, [
          { status: 401, body: '{"error":{"message":"Incorrect API key provided"}}' },
          { thinking: '先想一想', tool_calls: [{ id: 'td1', name: 'write_todos', arguments: JSON.stringify(todos) }] },
          { tool_calls: [{ id: 'q1', name: 'ask_clarification', arguments: JSON.stringify(ask) }] },
          { text: '好的，就用方案A' },
          { gate: `stall_${language.slice(0, 2)}`, text: '开了个头' },
          { text: '排队的也答了' },
        ]),
      ).toBe(204);
      await openNewTask(page, server);
      await send(page, '第一问');
      await expect(page.locator('.msg-error[data-failure="auth"]')).toBeVisible();
      await audit(page, 'a turn refused for its key', found);
      await send(page, '列个计划');
      await expect(page.locator('.clarify-card[data-clarification="q1"]')).toBeVisible();
      await expect(page.locator('.todo-list')).toBeVisible();
      await audit(page, 'a plan, its reasoning and a question', found);
      await page.locator('.clarify-card').getByRole('button', { name: '方案A' }).click();
      await expect(page.locator('.msg-assistant').last()).toHaveAttribute('data-stage', 'done');

      // At 800×600: a stream that stalls after its first text, a message queued behind it, a text
      // over the limit, then one counted near it.
      await page.setViewportSize(SIZES[1]);
      await send(page, '再问');
      await expect(page.locator('.msg-assistant').last()).toContainText('开了个头');
      await page.clock.fastForward(31_000);
      await expect(page.locator('.msg-assistant').last().locator('[data-wait="stalled"]')).toBeVisible();
      await send(page, '排在后面');
      await expect(page.locator('.queue')).toBeVisible();
      await page.locator('.composer-input').fill('长'.repeat(20_001));
      await expect(page.locator('.composer-refusal')).toBeVisible();
      await audit(page, 'a stalled answer, a queue and a text over the limit at 800×600', found);
      await page.locator('.composer-input').fill('长'.repeat(19_000));
      await expect(page.locator('.composer-count')).toBeVisible();
      await audit(page, 'a long text counted at 800×600', found);
      await page.locator('.composer-input').fill('');
      await fetch(`http://127.0.0.1:${provider.port}/_open/stall_${language.slice(0, 2)}`, { method: 'POST' });
      await expect(page.locator('.msg-assistant').last()).toContainText('排队的也答了');
      expectNoneLeft(found);
    });

    // Whatever scrolls in an answer (a wide table, the reasoning, a tool's long arguments and output,
    // a failure's detail) is reached by the keyboard where it overflows, and the layers over the chat
    // (a row's menu in 更多会话, the working folder's menu) read clean, at all four sizes.
    test(`what scrolls in an answer and the layers over the chat, at four sizes (${language})`, async ({ page }) => {
      test.setTimeout(300_000);
      const found: Finding[] = [];
      await prepare(page, language);
      // Its cells wrap as far as they can: forty columns are wider than the column at any size.
      const table = `| ${Array.from({ length: 40 }, (_, i) => `列${i}`).join(' | ')} |\n|${' --- |'.repeat(40)}\n| ${Array.from({ length: 40 }, (_, i) => `${i * 7}`).join(' | ')} |`;
      const command = `echo ${'w'.repeat(240)}; seq 1 60`;
      expect(
        await scriptFakeProvider(provider, SCRIPT, [
          { status: 400, body: JSON.stringify({ error: { message: Array.from({ length: 150 }, (_, i) => `line ${i} of a long refusal`).join('\n') } }) },
          {
            thinking: Array.from({ length: 60 }, (_, i) => `第 ${i} 步想法`).join('\n'),
            tool_calls: [{ id: 'wide1', name: 'run_command', arguments: JSON.stringify({ command }) }],
          },
          { text: `表格：\n\n${table}\n\n    indented_code_line_${'x'.repeat(200)}` },
        ]),
      ).toBe(204);
      await openNewTask(page, server);
      await send(page, '这次会失败');
      const failed = page.locator('.msg-error');
      await expect(failed).toBeVisible();
      await failed.locator('summary').click();
      await send(page, '给我一张宽表');
      const card = page.locator('.tool-card[data-call="wide1"]');
      await expect(card).toHaveAttribute('data-status', 'waiting');
      await card.locator('[data-approve="once"]').click();
      const answer = page.locator('.msg-assistant').last();
      await expect(answer).toHaveAttribute('data-stage', 'done');
      await expect(answer.locator('.md table')).toBeVisible();
      if ((await card.locator('.tool-head').getAttribute('aria-expanded')) !== 'true') await card.locator('.tool-head').click();
      await expect(card.locator('.tool-output')).toContainText('60');
      await answer.locator('.thinking summary').click();
      await expect(answer.locator('.thinking-text')).toBeVisible();
      const regions = page.locator('.msg pre, .msg .md table, .msg .thinking-text');
      for (const size of FOUR_SIZES) {
        await page.setViewportSize(size);
        const at = `at ${size.width}×${size.height}`;
        // Each one that overflows and holds no control is a named stop; none that fits is one.
        await expect
          .poll(() =>
            regions.evaluateAll((els) =>
              els
                .map((el) => {
                  const st = getComputedStyle(el);
                  const scrolls = (o: string) => o === 'auto' || o === 'scroll';
                  const over = (scrolls(st.overflowX) && el.scrollWidth > el.clientWidth + 1) || (scrolls(st.overflowY) && el.scrollHeight > el.clientHeight + 1);
                  const control = el.querySelector('a[href], button, input, select, textarea') !== null;
                  const stop = el.getAttribute('tabindex') === '0' && el.getAttribute('role') === 'region' && !!el.getAttribute('aria-label');
                  return { what: el.className || el.tagName, over, stop, control };
                })
                .filter((r) => (r.over && !r.control) !== r.stop),
            ),
          )
          .toEqual([]);
        for (const what of ['.tool-output', '.thinking-text', '.md table', 'pre.tool-args'])
          await expect(page.locator(what).first(), `${what} ${at}`).toHaveAttribute('tabindex', '0');
        for (const el of [failed, card, answer.locator('.md table')]) {
          await el.scrollIntoViewIfNeeded();
          await audit(page, `an answer’s ${await el.evaluate((e) => e.className || e.tagName)} ${at}`, found);
        }
      }
      await page.setViewportSize(SIZES[1]);
      await shotBothThemes(page, `answer-regions-800-${language}`, card);

      // The layers over the chat, open, at each size.
      for (const size of FOUR_SIZES) {
        await page.setViewportSize(size);
        const at = `at ${size.width}×${size.height}`;
        // A narrow window keeps the rail behind the chat head's button: 更多会话 is in its drawer.
        const narrow = size.width < 720;
        if (narrow) await page.locator('[data-action="rail-open"]').click();
        await page.locator('[data-action="more-sessions"]').click();
        const dialog = page.locator('.more-sessions');
        await expect(dialog).toBeVisible();
        await dialog.locator('.session-more').first().click();
        await expect(dialog.getByRole('menuitem').first()).toBeFocused();
        await audit(page, `a row’s menu in 更多会话 ${at}`, found);
        await page.keyboard.press('Escape');
        await expect(dialog.getByRole('menu')).toHaveCount(0);
        await page.keyboard.press('Escape');
        await expect(dialog).toHaveCount(0);
        if (narrow) {
          await expect(page.locator('.rail-drawer')).toBeVisible();
          await page.keyboard.press('Escape');
          await expect(page.locator('.rail-drawer')).toHaveCount(0);
          await expect(page.locator('[data-action="rail-open"]')).toBeFocused();
        }
        await page.locator('.workdir-btn').click();
        await expect(page.locator('.workdir-menu [role="menuitem"]').first()).toBeFocused();
        await audit(page, `the working folder’s menu ${at}`, found);
        await page.keyboard.press('Escape');
        await expect(page.locator('.workdir-menu')).toHaveCount(0);
      }
      expectNoneLeft(found);
    });

    test(`the cat window with and without a cat, its menu, its games and their ends (${language})`, async ({ page }) => {
      test.setTimeout(360_000);
      const found: Finding[] = [];
      await prepare(page, language);
      const cats = (await invokeOn(server, 'purrnest_list_cats')) as unknown as { id: string }[];
      const catId = cats[0]?.id ?? ((await invokeOn(server, 'purrnest_init_first_cat')) as unknown as { id: string }).id;
      expect(catId).toBeTruthy();
      const win = page.locator('.cat-window');
      for (const size of FOUR_SIZES) {
        const at = `at ${size.width}×${size.height}`;
        await page.setViewportSize(size);
        await openApp(page, server, '/purrnest?cat_id=no-such-cat');
        await expect(page.locator('.cat-status')).toBeVisible();
        await audit(page, `the cat window without a cat ${at}`, found);
        if (size.width === 800) await shotBothThemes(page, `cat-window-no-cat-${language}`);
        await openApp(page, server, `/purrnest?cat_id=${catId}`);
        await expect(page.locator('.cat-name')).toBeVisible();
        await audit(page, `the cat window ${at}`, found);
        for (const game of ['catch_fish', 'whack_mole', 'memory_match']) {
          await win.click({ button: 'right' });
          await expect(page.getByRole('menu')).toBeVisible();
          if (game === 'catch_fish') await audit(page, `the cat’s menu ${at}`, found);
          await page.getByRole('menu').locator(`[data-game="${game}"]`).click();
          await expect(page.locator(`.cat-game[data-game="${game}"]`)).toBeVisible();
          await audit(page, `${game} ${at}`, found);
          await page.locator('.cat-game-stop').click();
          await expect(page.locator('.cat-game-result-points')).toHaveAttribute('data-earned', /\d/);
          await audit(page, `the end of ${game} ${at}`, found);
          if (game === 'memory_match' && size.width === 800) await shotBothThemes(page, `cat-window-game-end-${language}`);
          await page.locator('[data-action="game-done"]').click();
          await expect(win).toHaveAttribute('data-mode', 'cat');
        }
      }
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

    test(`every section of the settings and its sub-screens (${language})`, async ({ page }) => {
      test.setTimeout(600_000);
      const found: Finding[] = [];
      await prepare(page, language);
      await openApp(page, server, '/settings');
      const links = page.locator('.settings-list a.settings-item');
      await expect(links.first()).toBeVisible();
      const sections = await links.evaluateAll((as) => as.map((a) => (a as HTMLElement).dataset.sectionId!));
      expect(sections.length).toBeGreaterThan(15);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        const at = `at ${size.width}×${size.height}`;
        for (const section of sections) {
          await page.locator(`.settings-item[data-section-id="${section}"]`).click();
          await expect(page.locator('.settings-content')).toHaveAttribute('data-section', section);
          await audit(page, `settings: ${section} ${at}`, found);
          // A section's own sub-screens too.
          for (const sub of await page.locator('.settings-content [data-sub-id]').evaluateAll((bs) => bs.map((b) => (b as HTMLElement).dataset.subId!))) {
            await page.locator(`.settings-content [data-sub-id="${sub}"]`).click();
            await expect(page.locator('.settings-content')).toHaveAttribute('data-sub', sub);
            await audit(page, `settings: ${section} › ${sub} ${at}`, found);
          }
        }
      }
      expectNoneLeft(found);
    });

    test(`the settings’ forms and a failed provider test (${language})`, async ({ page }) => {
      test.setTimeout(480_000);
      const found: Finding[] = [];
      await prepare(page, language);
      for (const size of FOUR_SIZES) {
        await page.setViewportSize(size);
        const at = `at ${size.width}×${size.height}`;
        // The provider form, opened by the address the chat's banner leads to.
        await openApp(page, server, '/settings?tab=providers&focus=add');
        await expect(page.locator('.settings-content input[name="base_url"]')).toBeVisible();
        await audit(page, `the provider form ${at}`, found);
        // A test the provider refuses: one sentence, its message, the raw answer folded (opened here).
        expect(await scriptFakeProvider(provider, SCRIPT, [{ status: 401, body: '{"error":{"message":"Incorrect API key provided"}}' }], true)).toBe(204);
        await openApp(page, server, '/settings?tab=providers');
        const card = page.locator('[data-provider-id]').filter({ hasText: 'Fake' }).first();
        await card.locator('[data-model-id] button').first().click();
        const result = card.locator('.result-box');
        await expect(result).toHaveAttribute('data-failure', 'key');
        await expect(result.locator('.result-detail')).toContainText('Incorrect API key provided');
        await result.locator('.result-raw summary').click();
        await audit(page, `a refused provider test ${at}`, found);
        // The OCR provider form.
        await openApp(page, server, '/settings?tab=ocr');
        await page.locator('[data-action="ocr-add"]').click();
        await expect(page.locator('[data-action="ocr-add"]')).toHaveCount(0);
        await expect(page.locator('.settings-content .form-card select, .settings-content .form-card input').first()).toBeVisible();
        await audit(page, `the OCR provider form ${at}`, found);
        // The other forms a button opens in place, each open with the focus in it.
        for (const [tab, opener, form] of [
          // (The page stays as it was on the same address: the form for a new one is still open.)
          ['ocr', '[data-action="ocr-edit"]', '[data-ocr-editor]:not([data-ocr-editor="new"])'],
          ['asr', '[data-action="new-asr"]', '#asr-editor'],
          ['tts', '[data-tts-provider][data-open="false"] [data-action="open"]', '[data-tts-provider][data-open="true"]'],
          ['cron', '[data-action="new-scheduled-task"]', '[data-task-editor="new"]'],
          ['memory', '[data-action="new-memory"]', '[data-form="memory-entry"]'],
          ['plugins', '[data-action="new-skill"]', '#skill-form'],
          ['tts', '[data-action="tts-reset"]', '.confirm-box'],
        ] as const) {
          await openApp(page, server, `/settings?tab=${tab}`);
          await page.locator(opener).first().click();
          // Attached, not asked to be seen: at 320 px the settings' own layout may squeeze it.
          await expect(page.locator(form).first()).toBeAttached();
          expect(await page.locator(form).first().evaluate((f) => f.contains(document.activeElement)), `${opener} took the focus into its form`).toBe(true);
          await audit(page, `${tab}: ${opener} opened ${at}`, found);
        }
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
      // In a browser the program has no cat windows: no cat is said to be on the desktop.
      await expect(page.locator('.purrnest-cat-card')).not.toHaveCount(0);
      await expect(page.locator('.purrnest-tag-desk')).toHaveCount(0);
      // The day's events (if the day has any) speak the interface language.
      if (language === 'en-US') expect(await page.locator('.purrnest-events').allTextContents()).not.toContainEqual(expect.stringMatching(/[\u4e00-\u9fff]/));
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
