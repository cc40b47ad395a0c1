// A session row's ⋯ menu, by the usual rules of a menu button: Enter, Space or ↓ open it on its
// first item (↑ on its last), ↑ ↓ Home End move within it, Escape or a click outside close it with
// the focus back on ⋯, Tab closes it and goes on from ⋯. It is laid over the page (fixed, below
// ⋯, or above it where the window ends), so the rail's scrolling list never cuts it; it moves with
// ⋯ when that list scrolls, and closes once ⋯ is out of sight.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';

const ITEM = '[role="menuitem"]:not([disabled])';

function items(menu: HTMLElement | null): HTMLElement[] {
  return menu ? [...menu.querySelectorAll<HTMLElement>(ITEM)] : [];
}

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
}: {
  open: boolean;
  onOpen: () => void;
  onClose: () => void;
  /** The ⋯ button's name. */
  label: string;
  /** The menu's element id, which ⋯ names as what it controls. */
  id: string;
  /** The items: buttons with role="menuitem". */
  children: ReactNode;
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

  // Where the menu goes beside ⋯ (below it, or above where the window ends); null when ⋯ has
  // scrolled out of its list's sight, where the menu has nothing to stand by.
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

  // Placed beside ⋯ before it paints, then the chosen item focused.
  useLayoutEffect(() => {
    if (!open) {
      setPlace(null);
      return;
    }
    setPlace(where() ?? { top: 4, left: 4 });
  }, [open]);
  const placed = place !== null;
  useEffect(() => {
    if (!open || !placed) return;
    const list = items(menu.current);
    (firstFocus.current === 'last' ? list.at(-1) : list[0])?.focus({ preventScroll: true });
  }, [open, placed]);

  // A press outside closes it; the focus goes back to ⋯ unless the press gives it to a control.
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
    // A scroll that moves ⋯ (its list, the page) takes the menu along, and closes it once ⋯ is
    // out of sight.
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

  const onButtonKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (open) (e.key === 'ArrowDown' ? items(menu.current)[0] : items(menu.current).at(-1))?.focus();
      else openAt(e.key === 'ArrowDown' ? 'first' : 'last');
    } else if (e.key === 'Escape' && open) {
      e.preventDefault();
      close();
    }
  };

  const onMenuKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const list = items(menu.current);
    const at = list.indexOf(document.activeElement as HTMLElement);
    const go = (i: number) => list[(i + list.length) % list.length]?.focus();
    switch (e.key) {
      case 'ArrowDown':
        go(at + 1);
        break;
      case 'ArrowUp':
        go(at < 0 ? -1 : at - 1);
        break;
      case 'Home':
        go(0);
        break;
      case 'End':
        go(-1);
        break;
      case 'Escape':
        e.stopPropagation();
        close();
        break;
      case 'Tab': {
        // Closed, and on from ⋯ as if the menu had not been there.
        const order = tabOrder(menu.current!);
        const from = order.indexOf(button.current!);
        close(false);
        (e.shiftKey ? button.current : order[from + 1] ?? button.current)?.focus();
        break;
      }
      default:
        return;
    }
    e.preventDefault();
  };

  return (
    <>
      <button
        ref={button}
        type="button"
        className="btn btn-quiet icon-btn session-more"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        onClick={() => (open ? close() : openAt('first'))}
        onKeyDown={onButtonKey}
      >
        ⋯
      </button>
      {open && (
        <div
          ref={menu}
          id={id}
          className="session-menu"
          role="menu"
          aria-label={label}
          style={place ? { top: place.top, left: place.left } : { visibility: 'hidden' }}
          onKeyDown={onMenuKey}
          // An item chosen hands the focus back to ⋯ first: the question or the field it opens
          // takes it from there, and gives it back to ⋯ when it closes.
          onClickCapture={(e) => {
            if ((e.target as Element).closest(ITEM)) button.current?.focus();
          }}
        >
          {children}
        </div>
      )}
    </>
  );
}
