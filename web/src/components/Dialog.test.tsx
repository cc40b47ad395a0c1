import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { ModalDialog } from './Dialog';

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
  host = null;
});

// A dialog open in one view slot and a button in another, as the main layout keeps its views mounted.
function mount(dialogViewHidden: boolean) {
  const clicks: string[] = [];
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  act(() =>
    root!.render(
      <>
        <div hidden={dialogViewHidden}>
          <ModalDialog labelledBy="t">
            <h2 id="t">Welcome</h2>
            <button type="button" onClick={() => clicks.push('inside')}>
              ok
            </button>
          </ModalDialog>
        </div>
        <div>
          <button type="button" data-outside onClick={() => clicks.push('outside')}>
            preview
          </button>
        </div>
      </>,
    ),
  );
  const outside = host.querySelector<HTMLButtonElement>('[data-outside]')!;
  return { clicks, outside };
}

describe('ModalDialog', () => {
  it('holds the page behind it while its view is shown', () => {
    const { clicks, outside } = mount(false);
    act(() => outside.click());
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    act(() => void outside.dispatchEvent(tab));
    expect(clicks).toEqual([]);
    expect(tab.defaultPrevented).toBe(true);
  });

  it('in a hidden view takes neither the clicks nor the keys of the view that is shown', () => {
    const { clicks, outside } = mount(true);
    act(() => outside.click());
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    act(() => void outside.dispatchEvent(tab));
    act(() => outside.focus());
    expect(clicks).toEqual(['outside']);
    expect(tab.defaultPrevented).toBe(false);
    expect(document.activeElement).toBe(outside);
  });
});
