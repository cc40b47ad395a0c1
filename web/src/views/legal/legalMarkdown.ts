// The small Markdown subset of the legal texts, parsed into plain data. The result is drawn as
// React elements, so nothing in the text can become markup.

export interface InlineSpan {
  text: string;
  bold: boolean;
  code: boolean;
}

export type LegalBlock =
  | { kind: 'heading'; level: 1 | 2 | 3; spans: InlineSpan[] }
  | { kind: 'list'; items: InlineSpan[][] }
  | { kind: 'paragraph'; spans: InlineSpan[] };

const NO_BREAK_SPACES = /[\u00a0\u202f\u2007]/g;
const HEADING = /^(#{1,3}) (.*)$/;
const BULLET = /^- (.*)$/;
const CJK = /[\u2e80-\u9fff\uf900-\ufaff\uff00-\uffef\u3000-\u303f]/;

// Chinese lines are joined without a space, other text with one.
function joinLines(left: string, right: string): string {
  if (left === '') return right;
  if (right === '') return left;
  const glue = CJK.test(left.slice(-1)) || CJK.test(right.charAt(0)) ? '' : ' ';
  return left + glue + right;
}

/** Splits text into plain, bold and code spans. Unpaired markers stay as written. */
export function parseInline(text: string): InlineSpan[] {
  const spans: InlineSpan[] = [];
  let bold = false;
  let buffer = '';
  const push = (value: string, code: boolean) => {
    if (value === '') return;
    const last = spans[spans.length - 1];
    if (last && !code && !last.code && last.bold === bold) last.text += value;
    else spans.push({ text: value, bold, code });
  };
  let i = 0;
  while (i < text.length) {
    if (text[i] === '`') {
      const end = text.indexOf('`', i + 1);
      if (end > i + 1) {
        push(buffer, false);
        buffer = '';
        push(text.slice(i + 1, end), true);
        i = end + 1;
        continue;
      }
    }
    if (text.startsWith('**', i)) {
      // Bold opens only when a closing marker follows; it always closes when open.
      if (bold || text.indexOf('**', i + 2) !== -1) {
        push(buffer, false);
        buffer = '';
        bold = !bold;
        i += 2;
        continue;
      }
    }
    buffer += text[i];
    i += 1;
  }
  push(buffer, false);
  return spans;
}

export function parseLegalMarkdown(source: string): LegalBlock[] {
  const lines = source.replace(/\r\n?/g, '\n').replace(NO_BREAK_SPACES, ' ').split('\n');
  const blocks: LegalBlock[] = [];
  let paragraph: string | null = null;
  let items: string[] | null = null;

  const endParagraph = () => {
    if (paragraph !== null) blocks.push({ kind: 'paragraph', spans: parseInline(paragraph) });
    paragraph = null;
  };
  const endList = () => {
    if (items !== null) blocks.push({ kind: 'list', items: items.map(parseInline) });
    items = null;
  };

  for (const rawLine of lines) {
    const line = rawLine.trim();
    if (line === '') {
      endParagraph();
      endList();
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      endParagraph();
      endList();
      const level = (heading[1] ?? '#').length as 1 | 2 | 3;
      blocks.push({ kind: 'heading', level, spans: parseInline((heading[2] ?? '').trim()) });
      continue;
    }
    const bullet = BULLET.exec(line);
    if (bullet) {
      endParagraph();
      (items ??= []).push((bullet[1] ?? '').trim());
      continue;
    }
    if (items !== null) {
      // A continuation line belongs to the bullet above it.
      const list: string[] = items;
      list[list.length - 1] = joinLines(list[list.length - 1] ?? '', line);
      continue;
    }
    paragraph = paragraph === null ? line : joinLines(paragraph, line);
  }
  endParagraph();
  endList();
  return blocks;
}

/** The first level-one heading's text, for the page title. */
export function documentTitle(blocks: readonly LegalBlock[]): string | null {
  const first = blocks.find((b) => b.kind === 'heading' && b.level === 1);
  return first && first.kind === 'heading' ? first.spans.map((s) => s.text).join('') : null;
}
