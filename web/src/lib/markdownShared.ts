// What the Markdown front (markdown.ts) and the renderer it loads later (markdownRender.ts) both
// use: the address rules, HTML escaping and the lazily loaded highlighter. It sits below both, so
// the renderer's chunk never imports the front that loads it.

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

/** Notes the languages the fences of text name, for the highlighter to load. */
export function noteFenceLanguages(text: string): void {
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
