// A region that scrolls is reachable by the keyboard. One that overflows (a code block wider than
// the column, a long tool output) and holds no control of its own takes a tab stop, the role of a
// region and a name ("python 代码"), so that once focused the arrow keys scroll it; one that fits
// takes none, and gives back what it was given when it fits again (a wider window). It is decided
// when the region is drawn and again whenever its size or its content changes.

import { useLayoutEffect, useRef, type RefObject } from 'react';
import { focusables } from './layers';

// Set by fitScrollRegion, so that only what it gave is taken back.
const MARK = 'data-scroll-region';

function scrollsOn(overflow: string): boolean {
  return overflow === 'auto' || overflow === 'scroll';
}

/** Whether el has content past its edges that it scrolls to (sideways or down). */
export function overflows(el: HTMLElement): boolean {
  const style = getComputedStyle(el);
  // A pixel's slack: a fraction rounded up is no overflow.
  const sideways = scrollsOn(style.overflowX) && el.scrollWidth > el.clientWidth + 1;
  const down = scrollsOn(style.overflowY) && el.scrollHeight > el.clientHeight + 1;
  return sideways || down;
}

/** Gives el a tab stop, the role of a region and `name` while it scrolls without a control of its own; takes them back when it does not. */
export function fitScrollRegion(el: HTMLElement, name: string): void {
  const reach = overflows(el) && focusables(el).length === 0;
  if (reach) {
    if (el.getAttribute(MARK) === null && el.hasAttribute('tabindex')) return; // a stop of its own
    el.setAttribute(MARK, '');
    if (el.getAttribute('tabindex') !== '0') el.tabIndex = 0;
    if (el.getAttribute('role') !== 'region') el.setAttribute('role', 'region');
    if (el.getAttribute('aria-label') !== name) el.setAttribute('aria-label', name);
  } else if (el.getAttribute(MARK) !== null) {
    for (const a of [MARK, 'tabindex', 'role', 'aria-label']) el.removeAttribute(a);
  }
}

/** Watches the regions of root: fitted now, and again (once a frame) when their size or root's content changes. */
function watchRegions(root: HTMLElement, find: () => Iterable<[HTMLElement, string]>): () => void {
  const watched = new Set<HTMLElement>();
  let frame = 0;
  const fit = () => {
    for (const [el, name] of find()) {
      fitScrollRegion(el, name);
      if (!watched.has(el)) {
        watched.add(el);
        sizes.observe(el);
      }
    }
    for (const el of watched)
      if (!root.contains(el)) {
        watched.delete(el);
        sizes.unobserve(el);
      }
  };
  // Changes come in bursts (a streamed answer): fitted once a frame.
  const schedule = () => {
    if (frame === 0) frame = requestAnimationFrame(() => ((frame = 0), fit()));
  };
  const sizes = new ResizeObserver(schedule);
  const changes = new MutationObserver(schedule);
  changes.observe(root, { childList: true, subtree: true, characterData: true });
  fit();
  return () => {
    cancelAnimationFrame(frame);
    changes.disconnect();
    sizes.disconnect();
  };
}

/**
 * Keeps the scrolling regions inside ref reachable: `regions` names those it finds (each with its
 * name). The element in ref may come and go between renders (a list shown once it has rows).
 */
export function useScrollRegions(ref: RefObject<HTMLElement | null>, regions: (root: HTMLElement) => Iterable<[HTMLElement, string]>): void {
  const find = useRef(regions);
  find.current = regions;
  const watching = useRef<{ root: HTMLElement; stop: () => void } | null>(null);
  useLayoutEffect(() => {
    const root = ref.current;
    if (watching.current?.root === root || typeof ResizeObserver === 'undefined') return;
    watching.current?.stop();
    watching.current = root ? { root, stop: watchRegions(root, () => find.current(root)) } : null;
  });
  useLayoutEffect(
    () => () => {
      watching.current?.stop();
      watching.current = null;
    },
    [],
  );
}
