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

let highlighter: HLJSApi | null = null;
let highlighterLoad: Promise<void> | null = null;
const readyListeners = new Set<() => void>();

/** Loads highlight.js with a set of common languages, once; renders after that are highlighted. */
export function loadHighlighter(): Promise<void> {
  highlighterLoad ??= (async () => {
    const [core, ...langs] = await Promise.all([
      import('highlight.js/lib/core'),
      import('highlight.js/lib/languages/javascript'),
      import('highlight.js/lib/languages/typescript'),
      import('highlight.js/lib/languages/python'),
      import('highlight.js/lib/languages/bash'),
      import('highlight.js/lib/languages/json'),
      import('highlight.js/lib/languages/xml'),
      import('highlight.js/lib/languages/css'),
      import('highlight.js/lib/languages/cpp'),
      import('highlight.js/lib/languages/java'),
      import('highlight.js/lib/languages/go'),
      import('highlight.js/lib/languages/rust'),
      import('highlight.js/lib/languages/sql'),
      import('highlight.js/lib/languages/yaml'),
      import('highlight.js/lib/languages/markdown'),
      import('highlight.js/lib/languages/ini'),
      import('highlight.js/lib/languages/diff'),
    ]);
    const names = ['javascript', 'typescript', 'python', 'bash', 'json', 'xml', 'css', 'cpp', 'java', 'go', 'rust', 'sql', 'yaml', 'markdown', 'ini', 'diff'];
    const hl = core.default;
    names.forEach((name, i) => hl.registerLanguage(name, langs[i]!.default));
    hl.registerAliases(['js', 'jsx'], { languageName: 'javascript' });
    hl.registerAliases(['ts', 'tsx'], { languageName: 'typescript' });
    hl.registerAliases(['py'], { languageName: 'python' });
    hl.registerAliases(['sh', 'shell', 'zsh'], { languageName: 'bash' });
    hl.registerAliases(['html', 'svg'], { languageName: 'xml' });
    hl.registerAliases(['c', 'c++', 'h', 'hpp'], { languageName: 'cpp' });
    hl.registerAliases(['toml'], { languageName: 'ini' });
    highlighter = hl;
    readyListeners.forEach((f) => f());
  })();
  return highlighterLoad;
}

export function highlighterReady(): boolean {
  return highlighter !== null;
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

/** True when the text holds a fenced code block, so the highlighter is worth loading. */
export function hasCodeFence(text: string): boolean {
  return text.includes('```') || text.includes('~~~');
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
