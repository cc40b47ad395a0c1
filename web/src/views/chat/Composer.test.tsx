import { act, useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { enterValue, mount } from '../../lib/testing';
import { TOKEN_MISSING_TEXT } from '../../lib/invoke';
import { Composer } from './Composer';
import { readDraft, returnToDraft, writeDraft } from './drafts';
import { inputLength } from './inputLimit';

// A composer whose sends wait until the test answers them, as the chat's model check makes them wait.
function open() {
  const sends: { text: string; answer: (taken: boolean) => void }[] = [];
  const { host } = mount(
    <Composer
      sessionId="s1"
      running={false}
      planMode={false}
      allowedRoots={[]}
      onPlanMode={() => undefined}
      onSend={(text) => new Promise<boolean>((answer) => sends.push({ text, answer }))}
      onStop={() => undefined}
      onError={() => undefined}
    />,
  );
  const box = host.querySelector<HTMLTextAreaElement>('.composer-input')!;
  const typeText = (text: string) => act(() => enterValue(box, text));
  const enter = () => act(() => void box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
  return { box, sends, typeText, enter };
}

describe('Composer while a send is on its way', () => {
  it('sends a message once however often Enter is pressed, and keeps what was typed meanwhile', async () => {
    const { box, sends, typeText, enter } = open();
    typeText('第一条');
    enter();
    enter();
    expect(sends.map((s) => s.text)).toEqual(['第一条']);
    // The next message typed before the first was taken is neither cleared nor lost.
    typeText('第二条');
    await act(async () => sends[0]!.answer(true));
    expect(box.value).toBe('第二条');
    enter();
    expect(sends.map((s) => s.text)).toEqual(['第一条', '第二条']);
    await act(async () => sends[1]!.answer(true));
    expect(box.value).toBe('');
  });

  it('keeps the text of a refused send, and Enter tries it again', async () => {
    const { box, sends, typeText, enter } = open();
    typeText('模型没了');
    enter();
    await act(async () => sends[0]!.answer(false));
    expect(box.value).toBe('模型没了');
    enter();
    expect(sends.map((s) => s.text)).toEqual(['模型没了', '模型没了']);
  });
});

describe('Composer drafts', () => {
  // A composer whose session the test switches, as the chat does when another one is opened.
  function openSwitchable(first: string) {
    let show: (id: string) => void = () => undefined;
    const sends: { text: string; attachments: string[] }[] = [];
    function Switchable() {
      const [id, setId] = useState(first);
      show = setId;
      return (
        <Composer
          sessionId={id}
          running={false}
          planMode={false}
          allowedRoots={[]}
          onPlanMode={() => undefined}
          onSend={(text, attachments) => {
            sends.push({ text, attachments });
            return true;
          }}
          onStop={() => undefined}
          onError={() => undefined}
        />
      );
    }
    const view = mount(<Switchable />);
    const box = () => view.host.querySelector<HTMLTextAreaElement>('.composer-input')!;
    return {
      view,
      sends,
      box,
      switchTo: (id: string) => act(() => show(id)),
      typeText: (text: string) => act(() => enterValue(box(), text)),
      enter: () => act(async () => void box().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))),
    };
  }

  afterEach(() => localStorage.clear());

  it('keeps each session’s text with it across a switch and a reload, and sends it only there', async () => {
    writeDraft('b', { text: '', attachments: ['/home/u/图.png'] });
    const c = openSwitchable('a');
    c.typeText('给 A 的半句话');
    c.switchTo('b');
    expect(c.box().value).toBe('');
    expect(c.view.host.querySelectorAll('.composer-attachments .attachment')).toHaveLength(1);
    c.typeText('给 B 的');
    c.switchTo('new-task');
    expect(c.box().value).toBe('');
    c.switchTo('a');
    expect(c.box().value).toBe('给 A 的半句话');

    // A reload: the page starts again from what it kept.
    c.view.unmount();
    const again = openSwitchable('b');
    expect(again.box().value).toBe('给 B 的');
    await again.enter();
    expect(again.sends).toEqual([{ text: '给 B 的', attachments: ['/home/u/图.png'] }]);
    expect(again.box().value).toBe('');
    expect(readDraft('b')).toBeNull();
    expect(readDraft('a')).toMatchObject({ text: '给 A 的半句话', attachments: [] });
  });
});

describe('Composer on a page that cannot reach the program', () => {
  it('takes nothing, sends nothing and says why', async () => {
    writeDraft('s1', { text: '留着的草稿', attachments: [], picked: [] });
    const sends: string[] = [];
    const { host } = mount(
      <Composer
        sessionId="s1"
        running={false}
        planMode={false}
        allowedRoots={[]}
        onPlanMode={() => undefined}
        onSend={(text) => (sends.push(text), true)}
        onStop={() => undefined}
        onError={() => undefined}
        unavailable={TOKEN_MISSING_TEXT}
      />,
    );
    const box = host.querySelector<HTMLTextAreaElement>('.composer-input')!;
    const sendButton = host.querySelector<HTMLButtonElement>('[data-action="send"]')!;
    expect(box.disabled).toBe(true);
    expect(sendButton.disabled).toBe(true);
    const why = host.querySelector('.composer-unavailable')!;
    expect(why.getAttribute('role')).toBe('status');
    expect(why.textContent).toContain('访问令牌');
    expect(box.getAttribute('aria-describedby')).toBe(why.id);
    await act(async () => void box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    await act(async () => sendButton.click());
    expect(sends).toEqual([]);
    // The draft waits for a page that can send it.
    expect(readDraft('s1')?.text).toBe('留着的草稿');
  });
});

describe('Composer against the length limit', () => {
  it('counts as the core does (trimmed, by character), from 18,000 on', () => {
    const emoji = '😺'; // two UTF-16 units, one character
    const cases: [string, number | null, boolean][] = [
      ['a'.repeat(17_999), null, false],
      ['字'.repeat(18_000), 18_000, false],
      [`  ${'字'.repeat(20_000)}\n\n`, 20_000, false],
      ['字'.repeat(20_001), 20_001, true],
      // The core trims Unicode's white space: U+0085 goes, U+FEFF stays.
      [`\u0085${'字'.repeat(20_000)}\u0085`, 20_000, false],
      [`${'字'.repeat(20_000)}\ufeff`, 20_001, true],
      [emoji.repeat(10_001), null, false],
      [emoji.repeat(20_001), 20_001, true],
    ];
    for (const [text, count, over] of cases) expect(inputLength(text), `${text.length} units`).toEqual({ count, over });
  });

  it('shows the count near the limit and, past it, says so and sends nothing', async () => {
    const { box, sends, typeText, enter } = open();
    const host = box.closest('.composer')!;
    const sendButton = host.querySelector<HTMLButtonElement>('[data-action="send"]')!;
    typeText('字'.repeat(19_990));
    expect(host.querySelector('.composer-count')?.textContent).toBe('19990 / 20000 字');
    expect(host.querySelector('[role="alert"]')).toBeNull();
    typeText('字'.repeat(20_001));
    const alert = host.querySelector('[role="alert"]')!;
    expect(alert.textContent).toBe('超出 20000 字的上限 1 字，请删减后再发送。');
    expect(box.getAttribute('aria-invalid')).toBe('true');
    expect(box.getAttribute('aria-describedby')).toBe(alert.id);
    expect(sendButton.disabled).toBe(true);
    enter();
    await act(async () => sendButton.click());
    expect(sends).toEqual([]);
    // Shortened to the limit, it goes.
    typeText('字'.repeat(20_000));
    expect(sendButton.disabled).toBe(false);
    enter();
    expect(sends.map((s) => s.text.length)).toEqual([20_000]);
  });

  it('takes back a message the core refused, with the refusal, before what was typed since', async () => {
    const { box, sends, typeText, enter } = open();
    const host = box.closest('.composer')!;
    typeText('被拒绝的消息');
    enter();
    await act(async () => sends[0]!.answer(true));
    expect(box.value).toBe('');
    act(() => returnToDraft('s1', { text: '被拒绝的消息', attachments: [] }, '请输入任务描述或问题'));
    expect(box.value).toBe('被拒绝的消息');
    expect(host.querySelector('[data-refusal]')?.textContent).toBe('请输入任务描述或问题');
    // Edited, the refusal no longer speaks of what is there.
    typeText('改过的消息');
    expect(host.querySelector('[data-refusal]')).toBeNull();
    act(() => returnToDraft('s1', { text: '又一条', attachments: [] }, '请输入任务描述或问题'));
    expect(box.value).toBe('又一条\n\n改过的消息');
    expect(readDraft('s1')?.text).toBe('又一条\n\n改过的消息');
  });
});
