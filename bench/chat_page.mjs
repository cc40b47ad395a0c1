#!/usr/bin/env node
// The chat screen's own speed in Debian's chromium, with the built page served from build/web-dist
// and a stand-in desktop bridge answering its commands (the core is not what is measured here):
//   open    a 2,000-message session (mixed Markdown with code blocks) opened from the sidebar's
//           address change to its last message painted (two animation frames after it is in the page)
//   stream  a 100,000-character answer in 5,000 chunks, one every 2 ms: the longest main-thread task
//           (long-task observer) and chunk-to-paint (a chunk's arrival to the first frame after the
//           page changed for it)
//   scroll  the whole 2,000-message session scrolled from bottom to top, 120 px per frame: frame times
//
//   node bench/chat_page.mjs [runs]     (after scripts/build)

import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from '../tests/e2e/node_modules/playwright-core/index.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(here, '../build/web-dist');
const runs = Number(process.argv[2] ?? 5);

const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.png': 'image/png', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };
const server = createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  let file = path.join(dist, path.normalize(url.pathname));
  if (!file.startsWith(dist) || url.pathname === '/' || !path.extname(file)) file = path.join(dist, 'index.html');
  try {
    const body = await readFile(file);
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

// The page-side stand-in for the desktop bridge, with a 2,000-message session.
function bridge() {
  const code = (i) => '```ts\nexport function f' + i + '(x: number): number {\n  return x * ' + i + ' + 1; // step ' + i + '\n}\n```';
  const log = [];
  for (let i = 0; i < 2000; i++) {
    const user = i % 2 === 0;
    const content = user
      ? `第 ${i} 个问题：请解释一下 **这个** 函数，并给出例子。`
      : `## 回答 ${i}\n\n这是一个 *Markdown* 回答，带有列表：\n\n- 第一点 \`inline\`\n- 第二点 [链接](https://example.com/${i})\n\n${i % 4 === 1 ? code(i) : '> 引用一段文字。\n\n| a | b |\n|---|---|\n| 1 | 2 |'}`;
    log.push({ role: user ? 'user' : 'assistant', content, timestamp: '2026-01-01T00:00:00Z' });
  }
  const ok = (data) => ({ ok: true, data, error: null });
  window.__bench = { chunkTimes: [], longTasks: [], paints: [] };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      window.__bench.longTasks.push(e.duration);
      (window.__bench.longAt ??= []).push([Math.round(e.startTime), Math.round(e.duration)]);
    }
  }).observe({ type: 'longtask', buffered: true });
  for (const k of ['welcomeShown', 'riskConfirmed', 'greeted']) localStorage.setItem(`zelvik.chat.${k}`, '1');
  const session = { id: 'big', state: 'Completed', title: '大会话', pinned: false, character_id: 'zelvik', message_count: 2000, read_only: false };
  const answers = {
    list_characters_cmd: () => ok([{ id: 'zelvik', name: '泽维克', avatar_emoji: '🐱', enabled: true, description: '' }]),
    list_sessions: () => ok([session]),
    get_default_session_cmd: () => ok({ ...session, id: 'default' }),
    get_character_cmd: () => ok({ id: 'zelvik', name: '泽维克' }),
    get_active_config: () => ok({ general: { provider_id: 'p', protocol: 'openai', model_id: 'm', is_configured: true } }),
    get_global_config: () => ok({ approval_mode: 'auto_read', auto_allow_all_commands: true, max_context_tokens: 128000, pet_agents: [] }),
    list_attachment_allowed_roots: () => ok([]),
    get_working_directory: () => ok('/home/user/.zelvik/work/workspace'),
    get_session_context_info: () => ok({ total_tokens: 1000, total_prompt_tokens: 800, total_completion_tokens: 200, message_count: 2000, has_compression: false }),
    get_session_detail: (a) => {
      if (a.sessionId !== 'big') return ok({ info: {}, messages: [], messages_truncated: false, omitted_message_count: 0 });
      const limit = a.messageLimit ?? log.length;
      const from = Math.max(0, log.length - limit);
      return ok({ info: session, messages: log.slice(from), messages_truncated: from > 0, omitted_message_count: from });
    },
    get_session_messages_page: (a) => ok({ messages: log.slice(a.offset, a.offset + a.limit), has_more: a.offset > 0 }),
    chat_assistant_stream: async (a) => {
      const r = a.req.request_id;
      const piece = '流式文本的一小段，带一些 `code` 和 **粗体**。'.padEnd(20, '。').slice(0, 20);
      let sent = 0;
      await new Promise((done) => {
        const timer = setInterval(() => {
          for (let k = 0; k < 1 && sent < 5000; k++, sent++) {
            window.__bench.chunkTimes.push(performance.now());
            window.__zelvikDispatchEvent('chat-stream-chunk', { request_id: r, chunk: sent % 100 === 99 ? piece + '\n\n' : piece });
          }
          if (sent >= 5000) {
            clearInterval(timer);
            done();
          }
        }, 2);
      });
      window.__zelvikDispatchEvent('chat-stream-done', { request_id: r });
      return ok({ reply: '（完）', mode: 'agent', session_id: a.req.session_id });
    },
  };
  window.webkit = {
    messageHandlers: {
      zelvik: {
        async postMessage({ cmd, args }) {
          const f = answers[cmd];
          if (!f) throw new Error(`Command ${cmd} not found`);
          return f(args);
        },
      },
    },
  };
}

const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { n: s.length, median: q(0.5), p95: q(0.95), max: s.at(-1) };
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const results = { open: [], streamLongest: [], streamMedian: [], scroll95: [], scrollUnder20: [] };
try {
  for (let run = 0; run < runs; run++) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.addInitScript(bridge);
    await page.goto(`${base}/?new_task=00000000-0000-4000-8000-000000000000`);
    await page.locator('.composer-input').waitFor();
    await frames(page);

    // open
    const opened = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const start = performance.now();
          history.pushState(null, '', '/?session=big&switch_token=t');
          window.dispatchEvent(new Event('zelvik:navigate'));
          const check = () => {
            const rows = document.querySelectorAll('.message-row');
            const last = rows.length && [...rows].some((r) => r.getAttribute('data-index') === '199');
            if (last) requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - start)));
            else requestAnimationFrame(check);
          };
          check();
        }),
    );
    results.open.push(opened);

    // scroll: every page of older messages loaded, then bottom to top
    while (await page.locator('.load-older button').count()) {
      await page.locator('.load-older button').click();
      await page.waitForTimeout(30);
    }
    await frames(page);
    const frameTimes = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const el = document.querySelector('.message-scroller');
          el.scrollTop = el.scrollHeight;
          const times = [];
          let last = performance.now();
          const step = () => {
            const now = performance.now();
            times.push(now - last);
            last = now;
            if (el.scrollTop <= 0) return resolve(times.slice(1));
            el.scrollTop -= 120;
            requestAnimationFrame(step);
          };
          requestAnimationFrame(step);
        }),
    );
    const fs = stats(frameTimes);
    results.scroll95.push(fs.p95);
    results.scrollUnder20.push(frameTimes.filter((t) => t < 20).length / frameTimes.length);

    // stream, in a new task
    await page.evaluate(() => {
      history.pushState(null, '', '/?new_task=11111111-1111-4111-8111-111111111111');
      window.dispatchEvent(new Event('zelvik:navigate'));
    });
    await page.locator('.chat-empty').waitFor();
    await page.evaluate(() => {
      window.__bench.longTasks = [];
      const scroller = () => document.querySelector('.message-scroller');
      const watch = () => {
        const el = scroller();
        if (!el) return requestAnimationFrame(watch);
        new MutationObserver(() => {
          const t = performance.now();
          requestAnimationFrame(() => window.__bench.paints.push([t, performance.now()]));
        }).observe(el, { subtree: true, childList: true, characterData: true });
      };
      watch();
    });
    await page.locator('.composer-input').fill('写一篇长文');
    await page.locator('.composer-input').press('Enter');
    for (let w = 0; w < 240; w++) {
      if (await page.locator('.msg-assistant[data-stage="done"]').count()) break;
      if (process.env.BENCH_DEBUG === '2' && w % 10 === 0) console.log(await page.evaluate(() => [window.__bench.chunkTimes.length, document.querySelector('.msg-assistant')?.getAttribute('data-stage'), document.querySelector('.msg-assistant')?.textContent.length]));
      await page.waitForTimeout(500);
    }
    await page.locator('.msg-assistant[data-stage="done"]').waitFor({ timeout: 1000 });
    const { chunkTimes, paints, longTasks, longAt } = await page.evaluate(() => window.__bench);
    if (process.env.BENCH_DEBUG) console.log('stream from', Math.round(chunkTimes[0]), 'to', Math.round(chunkTimes.at(-1)), 'long tasks', JSON.stringify(longAt.filter((x) => x[0] >= chunkTimes[0] - 100)));
    const latencies = [];
    let j = 0;
    for (const t of chunkTimes) {
      while (j < paints.length && paints[j][0] < t) j++;
      if (j < paints.length) latencies.push(paints[j][1] - t);
    }
    const ls = stats(latencies);
    results.streamLongest.push(longTasks.length ? Math.max(...longTasks) : 0);
    results.streamMedian.push(ls.median);
    console.log(
      `run ${run + 1}: open ${opened.toFixed(0)} ms; scroll frames median ${fs.median.toFixed(1)} p95 ${fs.p95.toFixed(1)} ms (${frameTimes.length} frames); ` +
        `stream chunk-to-paint median ${ls.median.toFixed(1)} p95 ${ls.p95.toFixed(1)} ms over ${latencies.length} chunks, ` +
        `${longTasks.length} long tasks, longest ${(longTasks.length ? Math.max(...longTasks) : 0).toFixed(0)} ms`,
    );
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}
const med = (a) => stats(a).median;
console.log(
  `median of ${runs}: open ${med(results.open).toFixed(0)} ms (target < 400); stream longest task ${med(results.streamLongest).toFixed(0)} ms (target ≤ 50), ` +
    `chunk-to-paint median ${med(results.streamMedian).toFixed(1)} ms (target < 60); scroll frames under 20 ms ${(100 * med(results.scrollUnder20)).toFixed(1)} % (target ≥ 95 %)`,
);
