// Messages from the model and from files are Markdown. They become HTML through markdown-it with
// raw HTML off, and that HTML passes DOMPurify before it reaches the page. Links never navigate the
// window (the screen hands their address to the desktop), and images are not fetched from remote
// hosts: an image address can carry data out, so such an image shows as a link with its text.

import { escapeHtml, noteFenceLanguages, type MarkdownLabels } from './markdownShared';

// The screens take all of it from here, the one face of the page's Markdown.
export {
  currentHighlighter,
  escapeHtml,
  highlighterReady,
  isLinkAddress,
  isShownImage,
  loadHighlighter,
  onHighlighterReady,
  type MarkdownLabels,
} from './markdownShared';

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
