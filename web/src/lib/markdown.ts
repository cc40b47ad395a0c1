// Messages from the model and from files are Markdown. They become HTML through markdown-it with
// raw HTML off, and that HTML passes DOMPurify before it reaches the page. Links never navigate the
// window (the screen hands their address to the desktop), and images are not fetched from remote
// hosts: an image address can carry data out, so such an image shows as a link with its text.

import type { HLJSApi } from 'highlight.js';

/** http and https only: `javascript:`, `data:`, `file:` and custom schemes are never links. */
export function isLinkAddress(url: string): boolean {
  return /^https?:\/\/[^\s]+$/i.test(url.trim());
}

// Inline images the page may show: raster data URLs (an SVG could carry script).
const IMAGE_DATA_URL = /^data:image\/(?:png|jpe?g|gif|webp|bmp);base64,[a-z0-9+/=\s]+$/i;

export function isShownImage(src: string): boolean {
  return IMAGE_DATA_URL.test(src.trim());
}

// The highlighter loads on first use, and each language with the first message that shows a
// fence in it: its core with the first such fence, one chunk per language after that.
type LanguageModule = Promise<{ default: Parameters<HLJSApi['registerLanguage']>[1] }>;
const LANGUAGES: Record<string, () => LanguageModule> = {
  javascript: () => import('highlight.js/lib/languages/javascript'),
  typescript: () => import('highlight.js/lib/languages/typescript'),
  python: () => import('highlight.js/lib/languages/python'),
  bash: () => import('highlight.js/lib/languages/bash'),
  json: () => import('highlight.js/lib/languages/json'),
  xml: () => import('highlight.js/lib/languages/xml'),
  css: () => import('highlight.js/lib/languages/css'),
  cpp: () => import('highlight.js/lib/languages/cpp'),
  java: () => import('highlight.js/lib/languages/java'),
  go: () => import('highlight.js/lib/languages/go'),
  rust: () => import('highlight.js/lib/languages/rust'),
  sql: () => import('highlight.js/lib/languages/sql'),
  yaml: () => import('highlight.js/lib/languages/yaml'),
  markdown: () => import('highlight.js/lib/languages/markdown'),
  ini: () => import('highlight.js/lib/languages/ini'),
  diff: () => import('highlight.js/lib/languages/diff'),
};
const ALIASES: Record<string, string[]> = {
  javascript: ['js', 'jsx'],
  typescript: ['ts', 'tsx'],
  python: ['py'],
  bash: ['sh', 'shell', 'zsh'],
  xml: ['html', 'svg'],
  cpp: ['c', 'c++', 'h', 'hpp'],
  ini: ['toml'],
};
const LANGUAGE_OF: Record<string, string> = Object.fromEntries([
  ...Object.keys(LANGUAGES).map((name) => [name, name]),
  ...Object.entries(ALIASES).flatMap(([name, aliases]) => aliases.map((alias) => [alias, name])),
]);

let highlighter: HLJSApi | null = null;
let highlighterLoad: Promise<void> | null = null;
const wantedLanguages = new Set<string>(); // named by the fences seen so far
const loadedLanguages = new Set<string>();
const readyListeners = new Set<() => void>();

function noteFenceLanguages(text: string): void {
  for (const m of text.matchAll(/^\s{0,3}(?:`{3,}|~{3,})[ \t]*([^\s`]+)/gm)) {
    const name = LANGUAGE_OF[m[1]!.toLowerCase()];
    if (name && !loadedLanguages.has(name) && !wantedLanguages.has(name)) {
      wantedLanguages.add(name);
      // A fence in a language not loaded yet: once the highlighter is there, it follows at once.
      if (highlighter) void loadHighlighter().catch(() => undefined);
    }
  }
}

/**
 * Loads the highlighter's core and the languages the fences seen so far name (once each);
 * renders after that are highlighted.
 */
export function loadHighlighter(): Promise<void> {
  if (highlighterLoad) return highlighterLoad;
  if (highlighterReady()) return Promise.resolve();
  const load = (async () => {
    const missing = [...wantedLanguages].filter((name) => !loadedLanguages.has(name));
    const [core, ...langs] = await Promise.all([
      highlighter ? Promise.resolve({ default: highlighter }) : import('highlight.js/lib/core'),
      ...missing.map((name) => LANGUAGES[name]!()),
    ]);
    const hl = core.default;
    missing.forEach((name, i) => {
      hl.registerLanguage(name, langs[i]!.default);
      if (ALIASES[name]) hl.registerAliases(ALIASES[name]!, { languageName: name });
      loadedLanguages.add(name);
    });
    highlighter = hl;
  })();
  highlighterLoad = load;
  return load.then(
    () => {
      highlighterLoad = null;
      readyListeners.forEach((f) => f());
      // Languages named while this load ran come next.
      if (!highlighterReady()) return loadHighlighter();
    },
    (err: unknown) => {
      highlighterLoad = null;
      throw err;
    },
  );
}

/** The highlighter and every language the fences seen so far name are loaded. */
export function highlighterReady(): boolean {
  return highlighter !== null && [...wantedLanguages].every((name) => loadedLanguages.has(name));
}

export function onHighlighterReady(f: () => void): () => void {
  readyListeners.add(f);
  return () => readyListeners.delete(f);
}

export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

export interface MarkdownLabels {
  copy: string;
}

export function currentHighlighter(): HLJSApi | null {
  return highlighter;
}

// The renderer (markdown-it and DOMPurify) loads on first use, like the highlighter: a window
// that shows no message yet does not hold it.
type Render = (text: string, labels?: MarkdownLabels) => string;
let renderer: Render | null = null;
let rendererLoad: Promise<void> | null = null;
const rendererListeners = new Set<() => void>();

export function loadRenderer(): Promise<void> {
  rendererLoad ??= import('./markdownRender').then((m) => {
    renderer = m.renderMarkdownNow;
    rendererListeners.forEach((f) => f());
  });
  return rendererLoad;
}

export function rendererReady(): boolean {
  return renderer !== null;
}

export function onRendererReady(f: () => void): () => void {
  rendererListeners.add(f);
  return () => rendererListeners.delete(f);
}

/**
 * Safe HTML for a message's Markdown; before the renderer has loaded (loadRenderer), the text
 * escaped as it is, line breaks kept.
 */
export function renderMarkdown(text: string, labels?: MarkdownLabels): string {
  if (renderer) return renderer(text, labels);
  return `<p class="md-plain">${escapeHtml(text).replace(/\n/g, '<br>')}</p>`;
}

/**
 * True when the text holds a fenced code block, so the highlighter is worth loading; the
 * languages its fences name are noted for it.
 */
export function hasCodeFence(text: string): boolean {
  const fenced = text.includes('```') || text.includes('~~~');
  if (fenced) noteFenceLanguages(text);
  return fenced;
}

/**
 * Splits Markdown into top-level blocks at blank lines outside fenced code, keeping indented
 * continuations with their block. Each block renders on its own, so a growing answer only
 * re-renders its last block.
 */
export function splitBlocks(text: string): string[] {
  const lines = text.split('\n');
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  let blank = false;
  for (const line of lines) {
    const marker = /^\s{0,3}(`{3,}|~{3,})/.exec(line)?.[1];
    if (fence === null && blank && line.trim() !== '' && !/^\s/.test(line) && current.length > 0) {
      blocks.push(current.join('\n'));
      current = [];
    }
    current.push(line);
    if (marker) {
      if (fence === null) fence = marker;
      else if (marker[0] === fence[0] && marker.length >= fence.length) fence = null;
    }
    blank = fence === null && line.trim() === '';
  }
  if (current.length > 0) blocks.push(current.join('\n'));
  return blocks;
}
