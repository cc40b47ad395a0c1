import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { mount } from '../lib/testing';
import { ModalDialog } from './Dialog';

// A dialog open in one view slot and a button in another, as the main layout keeps its views mounted.
function open(dialogViewHidden: boolean) {
  const clicks: string[] = [];
  const { host } = mount(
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
  );
  const outside = host.querySelector<HTMLButtonElement>('[data-outside]')!;
  return { clicks, outside };
}

describe('ModalDialog', () => {
  it('holds the page behind it while its view is shown', () => {
    const { clicks, outside } = open(false);
    act(() => outside.click());
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    act(() => void outside.dispatchEvent(tab));
    expect(clicks).toEqual([]);
    expect(tab.defaultPrevented).toBe(true);
  });

  it('in a hidden view takes neither the clicks nor the keys of the view that is shown', () => {
    const { clicks, outside } = open(true);
    act(() => outside.click());
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    act(() => void outside.dispatchEvent(tab));
    act(() => outside.focus());
    expect(clicks).toEqual(['outside']);
    expect(tab.defaultPrevented).toBe(false);
    expect(document.activeElement).toBe(outside);
  });
});
