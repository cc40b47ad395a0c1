// The chat never drops the keyboard. Where the focused control goes away (an approval answered, a
// dialog closed, a row renamed or deleted) the focus moves on to the control the user needs next:
// another approval still waiting, else the message box. A character typed while the focus is
// nowhere (on the page's body) or on a button of the rail or the chat is taken to the message box,
// so what the user types next is never lost.
// A click on a spot that takes no focus (to select text) is left alone. The chat and the rail are
// marked data-keeps-focus: the page-wide rescue of a disabled control's focus (lib/layers) leaves
// them to this keeper.

import { useEffect } from 'react';
import { inOpenLayer } from '../../lib/layers';

const COMPOSER = '.composer-input';
const WAITING_APPROVAL = '.approval-bar [data-approve="once"]';

function usable(el: HTMLElement | null): el is HTMLElement {
  return !!el && el.isConnected && !(el as HTMLTextAreaElement).disabled && el.closest('[hidden]') === null && el.getClientRects().length > 0;
}

/** A dialog over the page holds the focus itself. */
function dialogOpen(): boolean {
  return [...document.querySelectorAll<HTMLElement>('[aria-modal="true"]')].some((d) => d.closest('[hidden]') === null);
}

/** Moves the focus to the message box; false when there is none to take it. */
export function focusComposer(): boolean {
  const box = document.querySelector<HTMLTextAreaElement>(COMPOSER);
  if (!usable(box)) return false;
  box.focus({ preventScroll: true });
  return true;
}

/**
 * After an answer given from `from` (an approval card): the next approval still waiting, else the
 * message box.
 */
export function focusNext(from: Element | null): void {
  const next = [...document.querySelectorAll<HTMLElement>(WAITING_APPROVAL)].find((b) => !from?.contains(b) && usable(b));
  if (next) next.focus({ preventScroll: false });
  else focusComposer();
}

function focusIsNowhere(): boolean {
  const a = document.activeElement;
  return a === null || a === document.body || a === document.documentElement;
}

// A key that writes: a character, not a shortcut (nor the space that presses a button).
function writes(e: KeyboardEvent): boolean {
  return !e.ctrlKey && !e.metaKey && !e.altKey && e.key !== ' ' && (e.key.length === 1 || e.key === 'Process');
}

// Where a typed character has nowhere to go: no focus, or a button or link of the rail or the chat
// (a control left focused by a dialog that closed, an opener, a card's button).
function typedInVain(target: EventTarget | null): boolean {
  if (focusIsNowhere()) return true;
  if (!(target instanceof HTMLElement) || !target.closest('.rail, [data-view="chat"]')) return false;
  if (target.isContentEditable) return false;
  return target instanceof HTMLButtonElement || target instanceof HTMLAnchorElement || target.tagName === 'SUMMARY' || target.getAttribute('role') === 'option';
}

/** While `active` (the chat on screen): focus lost with its control moves on, and stray keys go to the box. */
export function useFocusKeeper(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    let last: HTMLElement | null = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    let pointing = false;
    const onFocusIn = (e: FocusEvent) => {
      if (e.target instanceof HTMLElement) last = e.target;
    };
    const onPointerDown = () => {
      pointing = true;
      setTimeout(() => (pointing = false));
    };
    // The focused control went away: nothing else said where the focus goes.
    // A control that went with a layer (a menu, a field opened in place) is the layer's to hand on:
    // it gives the focus back to its opener as it closes.
    const check = () => {
      if (pointing || !focusIsNowhere() || dialogOpen() || !last || last.isConnected || inOpenLayer(last)) return;
      const gone = last;
      last = null;
      focusNext(gone);
    };
    const watcher = new MutationObserver(check);
    watcher.observe(document.body, { childList: true, subtree: true });
    const onFocusOut = () => setTimeout(check);
    const onKeyDown = (e: KeyboardEvent) => {
      if (!writes(e) || !typedInVain(e.target) || dialogOpen()) return;
      // The key's character goes where the focus is when its default action runs: the box.
      focusComposer();
    };
    document.addEventListener('focusin', onFocusIn);
    document.addEventListener('focusout', onFocusOut);
    document.addEventListener('pointerdown', onPointerDown, true);
    document.addEventListener('keydown', onKeyDown, true);
    return () => {
      watcher.disconnect();
      document.removeEventListener('focusin', onFocusIn);
      document.removeEventListener('focusout', onFocusOut);
      document.removeEventListener('pointerdown', onPointerDown, true);
      document.removeEventListener('keydown', onKeyDown, true);
    };
  }, [active]);
}
