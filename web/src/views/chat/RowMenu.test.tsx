import { act, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ModalDialog } from '../../components/Dialog';
import { active, drawUnlessHidden, focusAndClick as click, mount, press } from '../../lib/testing';
import { RowMenu } from './RowMenu';

beforeEach(drawUnlessHidden);
afterEach(() => vi.restoreAllMocks());

// 更多会话: a dialog whose rows have menus.
function DialogWithMenu({ onClosed }: { onClosed: () => void }) {
  const [open, setOpen] = useState(true);
  const [menu, setMenu] = useState(false);
  return (
    <>
      <button type="button" data-opener onClick={() => setOpen(true)}>
        more
      </button>
      {open && (
        <ModalDialog labelledBy="t" onCancel={() => (setOpen(false), onClosed())}>
          <h2 id="t">More</h2>
          <RowMenu open={menu} onOpen={() => setMenu(true)} onClose={() => setMenu(false)} label="actions" id="m">
            <button type="button" role="menuitem" tabIndex={-1}>
              rename
            </button>
            <button type="button" role="menuitem" tabIndex={-1}>
              delete
            </button>
          </RowMenu>
        </ModalDialog>
      )}
    </>
  );
}

describe('Escape in a row menu inside a dialog', () => {
  it('closes the menu inside a dialog alone, then the dialog, each giving the focus to its opener', () => {
    const closed = vi.fn();
    const { host } = mount(<DialogWithMenu onClosed={closed} />);
    // The dialog opened from its opener.
    const opener = host.querySelector<HTMLButtonElement>('[data-opener]')!;
    act(() => opener.focus());
    click(opener);
    const more = document.querySelector<HTMLButtonElement>('.session-more')!;
    click(more);
    expect(active().textContent).toBe('rename');
    press('ArrowDown');
    expect(active().textContent).toBe('delete');
    press('Escape');
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();
    expect(closed).not.toHaveBeenCalled();
    expect(active()).toBe(more);
    press('Escape');
    expect(closed).toHaveBeenCalledTimes(1);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });

});
