// A message's Markdown as safe HTML. Clicks on links go to the desktop (the window never
// navigates), and code blocks copy their text.

import { memo, useEffect, useMemo, useState, type MouseEvent } from 'react';
import { openExternalUrl } from '../../lib/commands/desktop_commands';
import { copyText } from '../../lib/clipboard';
import { useI18n } from '../../lib/i18n';
import {
  hasCodeFence,
  highlighterReady,
  loadHighlighter,
  loadRenderer,
  onHighlighterReady,
  onRendererReady,
  renderMarkdown,
  rendererReady,
  splitBlocks,
} from '../../lib/markdown';

export const OPEN_LINK_FAILED_TEXT = '打开链接失败，请稍后重试';

function useHighlighter(wanted: boolean): boolean {
  const [ready, setReady] = useState(highlighterReady);
  useEffect(() => {
    if (!wanted || ready) return;
    const off = onHighlighterReady(() => setReady(true));
    void loadHighlighter().catch(() => undefined);
    return off;
  }, [wanted, ready]);
  return ready;
}

// The renderer's chunk loads with the first message shown; until then the text stands plain.
function useRenderer(): boolean {
  const [ready, setReady] = useState(rendererReady);
  useEffect(() => {
    if (ready) return;
    const off = onRendererReady(() => setReady(true));
    if (rendererReady()) setReady(true);
    else void loadRenderer().catch(() => undefined);
    return off;
  }, [ready]);
  return ready;
}

export async function handleMessageClick(e: MouseEvent, onError: (text: string) => void, copied: () => void) {
  const target = e.target as HTMLElement;
  const copy = target.closest('[data-copy]');
  if (copy) {
    e.preventDefault();
    const code = copy.closest('.code-block')?.querySelector('pre')?.textContent ?? '';
    const failed = await copyText(code);
    if (failed) onError(failed);
    else copied();
    return;
  }
  const link = target.closest('a');
  if (link) {
    // Never a navigation of the window: the address goes to the desktop's browser.
    e.preventDefault();
    const href = (link.getAttribute('href') ?? '').trim();
    if (href === '') return;
    const reply = await openExternalUrl(href);
    if (!reply.ok) onError(reply.error || OPEN_LINK_FAILED_TEXT);
  }
}

// Finished blocks' HTML, so a row scrolled back into view does not parse, highlight and sanitise
// its Markdown again. The output depends only on the text, the copy label and whether the
// highlighter was loaded, which together make the key. Oldest entries go first past the cap.
const BLOCK_CACHE_MAX = 4000;
const blockCache = new Map<string, string>();

export function cachedBlockHtml(text: string, lit: boolean, copy: string): string {
  // The plain stand-in shown before the renderer loaded is never kept.
  if (!rendererReady()) return renderMarkdown(text, { copy });
  const key = `${lit ? 1 : 0}\u0000${copy}\u0000${text}`;
  let html = blockCache.get(key);
  if (html === undefined) {
    html = renderMarkdown(text, { copy });
    if (blockCache.size >= BLOCK_CACHE_MAX) blockCache.delete(blockCache.keys().next().value as string);
    blockCache.set(key, html);
  }
  return html;
}

/** Fills the cache for a finished text ahead of its mount; true when it was all there already. */
export function warmMarkdown(text: string, copy: string): boolean {
  if (!rendererReady()) {
    void loadRenderer().catch(() => undefined);
    return false;
  }
  const lit = highlighterReady();
  let hit = true;
  for (const b of splitBlocks(text)) {
    if (!blockCache.has(`${lit ? 1 : 0}\u0000${copy}\u0000${b}`)) hit = false;
    cachedBlockHtml(b, lit, copy);
  }
  return hit;
}

const Block = memo(function Block({
  text,
  lit,
  rendered,
  copy,
  growing,
}: {
  text: string;
  lit: boolean;
  rendered: boolean;
  copy: string;
  growing: boolean;
}) {
  // A block still growing changes with every paint: rendered as it is, never kept.
  const html = useMemo(
    () => (growing ? renderMarkdown(text, { copy }) : cachedBlockHtml(text, lit, copy)),
    // `rendered`: the renderer arrived, so the plain stand-in is replaced.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [text, lit, copy, growing, rendered],
  );
  return <div className="md-block" dangerouslySetInnerHTML={{ __html: html }} />;
});

/**
 * A message's Markdown, block by block: while an answer grows (`live`) only its last block renders
 * again, and finished blocks come from the cache.
 */
export const Markdown = memo(function Markdown({ text, live = false }: { text: string; live?: boolean }) {
  const { t } = useI18n();
  const lit = useHighlighter(hasCodeFence(text));
  const rendered = useRenderer();
  const blocks = useMemo(() => splitBlocks(text), [text]);
  const copy = t('chat.copyCode');
  return (
    <div className="md">
      {blocks.map((b, i) => (
        <Block key={i} text={b} lit={lit} rendered={rendered} copy={copy} growing={live && i === blocks.length - 1} />
      ))}
    </div>
  );
});
