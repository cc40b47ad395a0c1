import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { enterValue, mount } from '../../lib/testing';
import { Composer } from './Composer';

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
