// The keys of a menu, as the usual menu pattern has them: ↓ and ↑ move to the next and the
// previous item, round the ends, Home and End to the first and the last.

export const MENU_ITEM = '[role="menuitem"]:not([disabled])';

export function menuItems(menu: ParentNode | null): HTMLElement[] {
  return menu ? [...menu.querySelectorAll<HTMLElement>(MENU_ITEM)] : [];
}

/** The item a key moves to from `at` (null: from outside the items); undefined for a key a menu leaves alone. */
export function menuStep(key: string, items: readonly HTMLElement[], at: Element | null): HTMLElement | undefined {
  if (items.length === 0) return undefined;
  const i = at ? items.indexOf(at as HTMLElement) : -1;
  const go = (n: number) => items[(n + items.length) % items.length];
  switch (key) {
    case 'ArrowDown':
      return go(i + 1);
    case 'ArrowUp':
      return go(i < 0 ? -1 : i - 1);
    case 'Home':
      return items[0];
    case 'End':
      return items[items.length - 1];
    default:
      return undefined;
  }
}
