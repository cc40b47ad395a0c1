import type { ReactNode } from 'react';
import type { InlineSpan, LegalBlock } from './legalMarkdown';

function Spans({ spans }: { spans: InlineSpan[] }): ReactNode {
  return spans.map((span, i) => {
    let node: ReactNode = span.code ? <code>{span.text}</code> : span.text;
    if (span.bold) node = <strong>{node}</strong>;
    return <span key={i}>{node}</span>;
  });
}

/** Draws parsed legal text; every piece of it is a text node. */
export function LegalDocument({ blocks }: { blocks: LegalBlock[] }) {
  return (
    // The texts are Chinese whatever the interface language, so they keep Chinese glyph forms.
    <article className="legal-doc" lang="zh-CN">
      {blocks.map((block, i) => {
        switch (block.kind) {
          case 'heading': {
            const Tag = (['h1', 'h2', 'h3'] as const)[block.level - 1] ?? 'h3';
            return (
              <Tag key={i}>
                <Spans spans={block.spans} />
              </Tag>
            );
          }
          case 'list':
            return (
              <ul key={i}>
                {block.items.map((item, j) => (
                  <li key={j}>
                    <Spans spans={item} />
                  </li>
                ))}
              </ul>
            );
          case 'paragraph':
            return (
              <p key={i}>
                <Spans spans={block.spans} />
              </p>
            );
        }
      })}
    </article>
  );
}
