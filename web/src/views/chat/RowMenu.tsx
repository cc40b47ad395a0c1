// A menu button, by the usual rules of one: Enter, Space or ↓ open its menu on the first item (↑
// on the last), ↑ ↓ Home End move within it, Escape or a click outside close it with the focus
// back on the button, Tab closes it and goes on from the button. The menu is a layer (lib/layers):
// inside a dialog, Escape closes the menu alone. It is laid over the page (fixed, below the button,
// or above it where the window ends), so a scrolling list never cuts it; it moves with the button
// when that list scrolls, and closes once the button is out of sight. A session row's ⋯ is one,
// and so is the chat head's working folder.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { useLayer } from '../../lib/layers';
import { MENU_ITEM, menuItems as items, menuStep } from '../../lib/menu';

// The controls Tab reaches, in order, outside the menu.
function tabOrder(menu: HTMLElement): HTMLElement[] {
  const all = document.querySelectorAll<HTMLElement>('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])');
  return [...all].filter((el) => !menu.contains(el) && !(el as HTMLButtonElement).disabled && el.tabIndex >= 0 && el.getClientRects().length > 0);
}

export function RowMenu({
  open,
  onOpen,
  onClose,
  label,
  id,
  children,
  trigger,
  buttonClass = 'btn btn-quiet icon-btn session-more',
  menuClass = 'session-menu',
  title,
}: {
  open: boolean;
  onOpen: () => void;
  onClose: () => void;
  /** The menu's name, and the button's unless it shows a text of its own (`trigger`). */
  label: string;
  /** The menu's element id, which the button names as what it controls. */
  id: string;
  /** The items: buttons with role="menuitem". */
  children: ReactNode;
  /** What the button shows (default ⋯, named by `label`). */
  trigger?: ReactNode;
  buttonClass?: string;
  menuClass?: string;
  title?: string;
}) {
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  // Which item takes the focus when the menu opens.
  const firstFocus = useRef<'first' | 'last'>('first');
  const [place, setPlace] = useState<{ top: number; left: number } | null>(null);

  const close = (focusButton = true) => {
    onClose();
    if (focusButton) button.current?.focus();
  };

  // Where the menu goes beside the button (below it, or above where the window ends); null when
  // the button has scrolled out of its list's sight, where the menu has nothing to stand by.
  const where = (): { top: number; left: number } | null => {
    const b = button.current!.getBoundingClientRect();
    for (let up = button.current!.parentElement; up; up = up.parentElement) {
      if (!/(auto|scroll|hidden)/.test(getComputedStyle(up).overflowY)) continue;
      const v = up.getBoundingClientRect();
      if (b.bottom <= v.top || b.top >= v.bottom) return null;
    }
    const m = menu.current!.getBoundingClientRect();
    const below = b.bottom + 2;
    const top = below + m.height <= window.innerHeight - 4 ? below : Math.max(4, b.top - 2 - m.height);
    const left = Math.min(Math.max(4, b.right - m.width), window.innerWidth - m.width - 4);
    return { top, left };
  };

  // Placed beside the button before it paints, then the chosen item focused.
  useLayoutEffect(() => {
    if (!open) {
      setPlace(null);
      return;
    }
    setPlace(where() ?? { top: 4, left: 4 });
  }, [open]);
  const placed = place !== null;
  useLayer(
    menu,
    {
      onEscape: () => close(),
      returnTo: () => button.current,
      inSight: true,
      initialFocus: (root) => {
        const list = items(root);
        return (firstFocus.current === 'last' ? list.at(-1) : list[0]) ?? null;
      },
    },
    open && placed,
  );

  // A press outside closes it; the focus goes back to the button unless the press gives it to a
  // control.
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      const t = e.target as Node;
      if (menu.current?.contains(t) || button.current?.contains(t)) return;
      close(false);
      // Once the press has moved the focus: a spot that takes none left it nowhere.
      const b = button.current;
      setTimeout(() => {
        const a = document.activeElement;
        if (b?.isConnected && (a === null || a === document.body)) b.focus();
      });
    };
    // A scroll that moves the button (its list, the page) takes the menu along, and closes it
    // once the button is out of sight.
    const onMoved = (e: Event) => {
      const t = e.type === 'resize' ? document : e.target;
      if (!(t instanceof Node) || !button.current || !t.contains(button.current)) return;
      const next = where();
      if (next) setPlace(next);
      else close(false);
    };
    document.addEventListener('pointerdown', onDown, true);
    document.addEventListener('scroll', onMoved, true);
    window.addEventListener('resize', onMoved);
    return () => {
      document.removeEventListener('pointerdown', onDown, true);
      document.removeEventListener('scroll', onMoved, true);
      window.removeEventListener('resize', onMoved);
    };
  });

  const openAt = (which: 'first' | 'last') => {
    firstFocus.current = which;
    onOpen();
  };

  // Escape is the layer's: it closes the menu, whether the focus is in it or on the button.
  const onButtonKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    if (open) (e.key === 'ArrowDown' ? items(menu.current)[0] : items(menu.current).at(-1))?.focus();
    else openAt(e.key === 'ArrowDown' ? 'first' : 'last');
  };

  const onMenuKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Tab') {
      // Closed, and on from the button as if the menu had not been there.
      const order = tabOrder(menu.current!);
      const from = order.indexOf(button.current!);
      close(false);
      (e.shiftKey ? button.current : order[from + 1] ?? button.current)?.focus();
      e.preventDefault();
      return;
    }
    const to = menuStep(e.key, items(menu.current), document.activeElement);
    if (!to) return;
    e.preventDefault();
    to.focus();
  };

  return (
    <>
      <button
        ref={button}
        type="button"
        className={buttonClass}
        aria-label={trigger === undefined ? label : undefined}
        title={title}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        onClick={() => (open ? close() : openAt('first'))}
        onKeyDown={onButtonKey}
      >
        {trigger ?? '⋯'}
      </button>
      {open && (
        <div
          ref={menu}
          id={id}
          className={menuClass}
          role="menu"
          aria-label={label}
          style={place ? { top: place.top, left: place.left } : { visibility: 'hidden' }}
          onKeyDown={onMenuKey}
          // An item chosen hands the focus back to the button first: the question or the field it
          // opens takes it from there, and gives it back to the button when it closes.
          onClickCapture={(e) => {
            if ((e.target as Element).closest(MENU_ITEM)) button.current?.focus();
          }}
        >
          {children}
        </div>
      )}
    </>
  );
}
