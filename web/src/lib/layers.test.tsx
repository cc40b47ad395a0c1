import { act, useRef, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConfirmButton } from '../components/Buttons';
import { focusLost, openingFocus, useLayer } from './layers';
import { menuStep } from './menu';
import { active, drawUnlessHidden, focusAndClick as click, mount, press } from './testing';

beforeEach(drawUnlessHidden);
afterEach(() => vi.restoreAllMocks());


describe('openingFocus', () => {
  it.each([
    ['what it marks', '<h2>T</h2><input name="a"><button data-autofocus>ok</button>', 'ok'],
    ['its first field, past disabled ones', '<h2>T</h2><button>b</button><input name="a" disabled><select name="s"></select>', 's'],
    ['its heading when it has no field', '<p>x</p><h3>Title</h3><button>b</button>', 'Title'],
    ['its first control when it has neither', '<p>x</p><button>first</button><button>second</button>', 'first'],
  ])('is %s', (_what, html, expected) => {
    const root = document.createElement('div');
    root.innerHTML = html;
    document.body.append(root);
    const to = openingFocus(root);
    expect(to.getAttribute('name') ?? to.textContent).toBe(expected);
    to.focus();
    expect(document.activeElement).toBe(to);
    root.remove();
  });

  it('is the layer itself when it holds nothing to focus', () => {
    const root = document.createElement('div');
    root.textContent = 'only text';
    document.body.append(root);
    expect(openingFocus(root)).toBe(root);
    expect(root.tabIndex).toBe(-1);
    root.remove();
  });
});

// A settings section whose 添加 button is replaced by its form while it is open, as the provider
// forms are: the button is drawn again when the form closes.
function Section() {
  const [adding, setAdding] = useState(false);
  const add = useRef<HTMLButtonElement>(null);
  return (
    <div>
      <button type="button">refresh</button>
      {adding ? <Form onClose={() => setAdding(false)} returnTo={() => add.current} /> : (
        <button ref={add} type="button" data-add onClick={() => setAdding(true)}>
          add
        </button>
      )}
      <input data-elsewhere aria-label="elsewhere" />
    </div>
  );
}

function Form({ onClose, returnTo }: { onClose: () => void; returnTo: () => HTMLElement | null }) {
  const ref = useRef<HTMLFormElement>(null);
  useLayer(ref, { returnTo });
  return (
    <form ref={ref}>
      <h2>New provider</h2>
      <select name="vendor" />
      <button type="button" data-cancel onClick={onClose}>
        cancel
      </button>
    </form>
  );
}

describe('a form opened in place of its button', () => {
  it('takes the focus on its first field and gives it back to the button drawn again', () => {
    const { host } = mount(<Section />);
    click(host.querySelector('[data-add]')!);
    expect(active().getAttribute('name')).toBe('vendor');
    click(host.querySelector('[data-cancel]')!);
    expect(active()).toBe(host.querySelector('[data-add]'));
  });

  it('leaves the focus where the user put it when it closes', () => {
    const { host } = mount(<Section />);
    click(host.querySelector('[data-add]')!);
    const cancel = host.querySelector<HTMLButtonElement>('[data-cancel]')!;
    // Focus moved on by the user before the form goes (a click on another field).
    const elsewhere = host.querySelector<HTMLInputElement>('[data-elsewhere]')!;
    act(() => elsewhere.focus());
    act(() => cancel.click());
    expect(active()).toBe(elsewhere);
  });
});

describe('Escape', () => {
  it('reaches a question in place of its button only from inside it, and gives the focus back to the button', () => {
    const done = vi.fn();
    const { host } = mount(
      <>
        <ConfirmButton label="clear" question="Clear all?" busy={false} onConfirm={done} testId="clear" />
        <input data-elsewhere aria-label="elsewhere" />
      </>,
    );
    click(host.querySelector('[data-action="clear"]')!);
    // Open on 取消, the safe answer.
    expect(active().textContent).toBe('取消');
    const elsewhere = host.querySelector<HTMLInputElement>('[data-elsewhere]')!;
    act(() => elsewhere.focus());
    press('Escape');
    expect(host.querySelector('[data-confirm="clear"]')).not.toBeNull();
    act(() => host.querySelector<HTMLButtonElement>('.confirm-box button')!.focus());
    press('Escape');
    expect(host.querySelector('[data-confirm="clear"]')).toBeNull();
    expect(active()).toBe(host.querySelector('[data-action="clear"]'));
    expect(done).not.toHaveBeenCalled();
  });

  it('is left to the page when no layer is open', () => {
    mount(<Section />);
    const key = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    act(() => void document.body.dispatchEvent(key));
    expect(key.defaultPrevented).toBe(false);
  });
});

describe('a control disabled while it works', () => {
  // A card with a control that is disabled while it works, focused as it is pressed.
  async function pressed() {
    const { host } = mount(
      <section>
        <h2>Roles</h2>
        <button type="button" data-test>
          test
        </button>
        <input aria-label="other" />
      </section>,
    );
    const button = host.querySelector<HTMLButtonElement>('[data-test]')!;
    act(() => button.focus());
    // The browser lets go of a focused control as it is disabled (jsdom blurs no disabled one).
    button.blur();
    button.disabled = true;
    await act(() => Promise.resolve());
    return { button, other: host.querySelector('input')! };
  }
  const enable = async (button: HTMLButtonElement) => {
    button.disabled = false;
    await act(() => Promise.resolve());
  };

  it('leaves the focus on its card’s heading meanwhile, and takes it back once enabled', async () => {
    const { button } = await pressed();
    expect(active().tagName).toBe('H2');
    await enable(button);
    expect(active()).toBe(button);
  });

  it('leaves a focus that moved on meanwhile where it is', async () => {
    const { button, other } = await pressed();
    act(() => other.focus());
    await enable(button);
    expect(active()).toBe(other);
  });
});

describe('a focused control taken out of the page', () => {
  // A card whose rows each have a delete button that removes its own row, and a question that
  // closes (as a layer) in place of its button: the focus goes back to the button, not the heading.
  function Card() {
    const [rows, setRows] = useState(['a', 'b']);
    const [asking, setAsking] = useState(false);
    const ask = useRef<HTMLButtonElement>(null);
    return (
      <section>
        <h2>Skills</h2>
        {rows.map((r) => (
          <button key={r} type="button" data-row={r} onClick={() => setRows((all) => all.filter((x) => x !== r))}>
            delete {r}
          </button>
        ))}
        {asking ? <Form onClose={() => setAsking(false)} returnTo={() => ask.current} /> : (
          <button ref={ask} type="button" data-ask onClick={() => setAsking(true)}>
            ask
          </button>
        )}
      </section>
    );
  }
  const frame = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));

  it('lands on its card’s heading a frame later, and counts as lost there', async () => {
    const { host } = mount(<Card />);
    const row = host.querySelector<HTMLButtonElement>('[data-row="a"]')!;
    click(row);
    expect(host.querySelector('[data-row="a"]')).toBeNull();
    await frame();
    expect(active().tagName).toBe('H2');
    expect(focusLost()).toBe(true);
    // A later step that gives the focus on where the control went (focusLost) may still do so.
    act(() => host.querySelector<HTMLButtonElement>('[data-row="b"]')!.focus());
    expect(focusLost()).toBe(false);
  });

  it('leaves a layer that closed to give the focus back itself', async () => {
    const { host } = mount(<Card />);
    click(host.querySelector<HTMLButtonElement>('[data-ask]')!);
    click(host.querySelector<HTMLButtonElement>('[data-cancel]')!);
    await frame();
    expect(active()).toBe(host.querySelector('[data-ask]'));
  });
});

describe('menuStep', () => {
  const items = ['a', 'b', 'c'].map((name) => Object.assign(document.createElement('button'), { textContent: name }));
  it.each([
    ['ArrowDown', 'a', 'b'],
    ['ArrowDown', 'c', 'a'],
    ['ArrowUp', 'a', 'c'],
    ['ArrowUp', null, 'c'],
    ['ArrowDown', null, 'a'],
    ['Home', 'c', 'a'],
    ['End', 'a', 'c'],
  ])('%s from %s goes to %s', (key, from, to) => {
    expect(menuStep(key, items, items.find((i) => i.textContent === from) ?? null)?.textContent).toBe(to);
  });
  it('leaves other keys alone', () => expect(menuStep('x', items, items[0]!)).toBeUndefined());
});
