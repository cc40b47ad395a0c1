// A message's Markdown as safe HTML. Clicks on links go to the desktop (the window never
// navigates), and code blocks copy their text.

import { memo, useEffect, useMemo, useState, type MouseEvent } from 'react';
import { openExternalUrl } from '../../lib/commands/desktop_commands';
import { copyText } from '../../lib/clipboard';
import { useI18n } from '../../lib/i18n';
import { hasCodeFence, highlighterReady, loadHighlighter, onHighlighterReady, renderMarkdown, splitBlocks } from '../../lib/markdown';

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

const Block = memo(function Block({ text, lit, copy }: { text: string; lit: boolean; copy: string }) {
  const html = useMemo(() => renderMarkdown(text, { copy }), [text, lit, copy]);
  return <div className="md-block" dangerouslySetInnerHTML={{ __html: html }} />;
});

/** A message's Markdown, block by block: while an answer grows only its last block renders again. */
export const Markdown = memo(function Markdown({ text }: { text: string }) {
  const { t } = useI18n();
  const lit = useHighlighter(hasCodeFence(text));
  const blocks = useMemo(() => splitBlocks(text), [text]);
  const copy = t('chat.copyCode');
  return (
    <div className="md">
      {blocks.map((b, i) => (
        <Block key={i} text={b} lit={lit} copy={copy} />
      ))}
    </div>
  );
});
