// The Markdown renderer proper: markdown-it with raw HTML off and our rules, then DOMPurify. It
// is its own chunk, loaded when the first message needs it (see loadRenderer in ./markdown); what
// it shares with that front is in ./markdownShared.

import DOMPurify from 'dompurify';
import MarkdownIt from 'markdown-it';
import { currentHighlighter, isLinkAddress, isShownImage, escapeHtml, type MarkdownLabels } from './markdownShared';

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
  const highlighter = currentHighlighter();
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
export function renderMarkdownNow(text: string, labels?: MarkdownLabels): string {
  const html = md.render(text, { labels });
  return purifier().sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    // Addresses are checked by the hook above (http and https links, raster data images).
    ALLOW_DATA_ATTR: false,
  }) as string;
}

