// Messages from the model and from files are Markdown. They become HTML through markdown-it with
// raw HTML off, and that HTML passes DOMPurify before it reaches the page. Links never navigate the
// window (the screen hands their address to the desktop), and images are not fetched from remote
// hosts: an image address can carry data out, so such an image shows as a link with its text.

import DOMPurify from 'dompurify';
import MarkdownIt from 'markdown-it';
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

function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

export interface MarkdownLabels {
  copy: string;
}

const md = new MarkdownIt({ html: false, linkify: true, breaks: true, typographer: false });

// Link addresses: only http and https become links; the rest stay as text.
md.validateLink = (url: string) => isLinkAddress(url) || isShownImage(url);

md.renderer.rules.link_open = (tokens, idx, options, _env, self) => {
  const token = tokens[idx]!;
  const href = token.attrGet('href') ?? '';
  if (!isLinkAddress(href)) {
    token.attrs = [];
    token.tag = 'span';
  } else {
    token.attrSet('rel', 'noreferrer noopener');
    token.attrSet('data-external', '1');
  }
  return self.renderToken(tokens, idx, options);
};
md.renderer.rules.link_close = (tokens, idx, options, _env, self) => {
  // Pair the closing tag with its opening, which may have become a span.
  let depth = 0;
  for (let i = idx - 1; i >= 0; i--) {
    const t = tokens[i]!;
    if (t.type === 'link_close') depth++;
    if (t.type === 'link_open') {
      if (depth === 0) {
        tokens[idx]!.tag = t.tag;
        break;
      }
      depth--;
    }
  }
  return self.renderToken(tokens, idx, options);
};

md.renderer.rules.image = (tokens, idx, options, env, self) => {
  const token = tokens[idx]!;
  const src = token.attrGet('src') ?? '';
  const alt = self.renderInlineAsText(token.children ?? [], options, env);
  if (isShownImage(src)) return `<img src="${escapeHtml(src)}" alt="${escapeHtml(alt)}" loading="lazy">`;
  const label = escapeHtml(alt || src);
  if (isLinkAddress(src)) return `<a href="${escapeHtml(src)}" rel="noreferrer noopener" data-external="1" class="md-image-link">🖼 ${label}</a>`;
  return `<span class="md-image-link">🖼 ${label}</span>`;
};

md.renderer.rules.fence = (tokens, idx, _options, env) => {
  const token = tokens[idx]!;
  const lang = token.info.trim().split(/\s+/)[0]?.toLowerCase() ?? '';
  const labels = (env as { labels?: MarkdownLabels }).labels ?? { copy: 'Copy' };
  let body = escapeHtml(token.content);
  if (highlighter && lang && highlighter.getLanguage(lang)) {
    try {
      body = highlighter.highlight(token.content, { language: lang, ignoreIllegals: true }).value;
    } catch {
      // Left plain.
    }
  }
  const cls = lang ? ` class="hljs language-${escapeHtml(lang)}"` : ' class="hljs"';
  return (
    `<div class="code-block"><div class="code-head"><span class="code-lang">${escapeHtml(lang)}</span>` +
    `<button type="button" class="code-copy" data-copy="1">${escapeHtml(labels.copy)}</button></div>` +
    `<pre><code${cls}>${body}</code></pre></div>`
  );
};
md.renderer.rules.code_block = (tokens, idx) =>
  `<pre><code class="hljs">${escapeHtml(tokens[idx]!.content)}</code></pre>`;

const ALLOWED_TAGS = [
  'a', 'b', 'blockquote', 'br', 'button', 'code', 'del', 'div', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i',
  'img', 'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'sub', 'sup', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul',
];
const ALLOWED_ATTR = ['href', 'src', 'alt', 'title', 'class', 'rel', 'data-external', 'data-copy', 'type', 'start', 'loading', 'align', 'style'];

let hooked = false;
function purifier() {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook('uponSanitizeAttribute', (node, data) => {
      // Table alignment is the one style markdown-it writes.
      if (data.attrName === 'style' && !/^text-align:(left|right|center)$/.test(data.attrValue)) data.keepAttr = false;
      if (data.attrName === 'href' && !(node.nodeName === 'A' && isLinkAddress(data.attrValue))) data.keepAttr = false;
      if (data.attrName === 'src' && !(node.nodeName === 'IMG' && isShownImage(data.attrValue))) data.keepAttr = false;
    });
    DOMPurify.addHook('afterSanitizeElements', (node) => {
      // An image without an allowed source is dropped rather than left to fetch nothing.
      if (node.nodeName === 'IMG' && !(node as Element).getAttribute('src')) (node as Element).remove();
    });
  }
  return DOMPurify;
}

/** Safe HTML for a message's Markdown. */
export function renderMarkdown(text: string, labels?: MarkdownLabels): string {
  const html = md.render(text, { labels });
  return purifier().sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    // Addresses are checked by the hook above (http and https links, raster data images).
    ALLOW_DATA_ATTR: false,
  }) as string;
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
