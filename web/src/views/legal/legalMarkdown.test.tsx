import { describe, expect, it } from 'vitest';
import { mount } from '../../lib/testing';
import { LegalDocument } from './LegalDocument';
import privacyText from '../../../public/legal/privacy.md?raw';
import termsText from '../../../public/legal/terms.md?raw';
import { documentTitle, parseInline, parseLegalMarkdown, type InlineSpan } from './legalMarkdown';

const plain = (text: string): InlineSpan => ({ text, bold: false, code: false });

describe('legal text parsing', () => {
  it('reads headings, paragraphs and bullet lists with continuation lines', () => {
    const text = [
      '# 隐私政策',
      '版本：1.0',
      '',
      '## 一、本地优先',
      '第一行',
      '第二行',
      'and a',
      'second line',
      '- 会话保存在',
      '  本机。',
      '- keys are',
      '  encrypted',
      '### 小节',
      '#### not a heading',
      '-not a bullet',
    ].join('\r\n');
    expect(parseLegalMarkdown(text)).toEqual([
      { kind: 'heading', level: 1, spans: [plain('隐私政策')] },
      { kind: 'paragraph', spans: [plain('版本：1.0')] },
      { kind: 'heading', level: 2, spans: [plain('一、本地优先')] },
      { kind: 'paragraph', spans: [plain('第一行第二行and a second line')] },
      { kind: 'list', items: [[plain('会话保存在本机。')], [plain('keys are encrypted')]] },
      { kind: 'heading', level: 3, spans: [plain('小节')] },
      { kind: 'paragraph', spans: [plain('#### not a heading -not a bullet')] },
    ]);
  });

  it('turns no-break spaces into spaces', () => {
    expect(parseLegalMarkdown('版本\u00a01.0\u202f更新')).toEqual([
      { kind: 'paragraph', spans: [plain('版本 1.0 更新')] },
    ]);
  });

  it.each<[string, InlineSpan[]]>([
    ['a **b** c', [plain('a '), { text: 'b', bold: true, code: false }, plain(' c')]],
    ['run `ls -la` now', [plain('run '), { text: 'ls -la', bold: false, code: true }, plain(' now')]],
    [
      '**see `x`**',
      [
        { text: 'see ', bold: true, code: false },
        { text: 'x', bold: true, code: true },
      ],
    ],
    ['`**not bold**`', [{ text: '**not bold**', bold: false, code: true }]],
    ['2 ** 3 and `open', [plain('2 ** 3 and `open')]],
    ['empty `` code', [plain('empty `` code')]],
  ])('splits %j into spans', (text, spans) => {
    expect(parseInline(text)).toEqual(spans);
  });

  it('keeps markup as text, in the data and in the drawn page', () => {
    const hostile = [
      '# <script>alert(1)</script>',
      '- <img src=x onerror="alert(2)">',
      '',
      '**<a href="javascript:alert(3)">x</a>** `<iframe src=//evil>`',
    ].join('\n');
    const blocks = parseLegalMarkdown(hostile);
    expect(documentTitle(blocks)).toBe('<script>alert(1)</script>');

    const { host } = mount(<LegalDocument blocks={blocks} />);
    expect(host.querySelectorAll('script, img, a, iframe')).toHaveLength(0);
    expect(host.querySelector('h1')?.textContent).toBe('<script>alert(1)</script>');
    expect(host.querySelector('li')?.textContent).toBe('<img src=x onerror="alert(2)">');
    expect(host.querySelector('strong')?.textContent).toBe('<a href="javascript:alert(3)">x</a>');
    expect(host.querySelector('code')?.textContent).toBe('<iframe src=//evil>');
  });
});

describe('shipped legal texts', () => {
  it.each([
    ['privacy', privacyText],
    ['terms', termsText],
  ])('%s has a title, a version line and a model-risk section', (_name, text) => {
    const blocks = parseLegalMarkdown(text);
    expect(blocks[0]).toMatchObject({ kind: 'heading', level: 1 });
    expect(blocks[1]).toMatchObject({ kind: 'paragraph' });
    expect(blocks[1]?.kind === 'paragraph' && blocks[1].spans[0]?.text).toMatch(/^版本：\d/);
    const risk = blocks.filter((b) => b.kind === 'heading' && b.spans.some((s) => s.text.includes('模型风险')));
    expect(risk).toHaveLength(1);
  });
});
