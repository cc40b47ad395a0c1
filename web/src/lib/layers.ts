// Layers: what opens over or in place of the page's ground (a dialog, a menu, a form that takes
// the place of its button) and hands the keyboard back when it goes. Opening one moves the focus
// into it: what it marks with data-autofocus, else its first field, else its heading. Closing it
// gives the focus back to the control that opened it; where that control went away with the
// opening (a button replaced by its form, then drawn again), to the one the layer names instead.
// The focus is only given back when the layer held it or it fell to nowhere: a click that closed a
// menu by giving the focus to another control keeps it there.
// Escape closes the innermost layer that takes it, and only that one: a menu inside a dialog
// closes alone, a dialog over a page leaves the page as it is. A modal layer takes Escape wherever
// the focus is; any other layer only from inside itself or from its opener.
// A control disabled while it works (the browser then drops its focus to the page's body) leaves
// the focus on the nearest heading around it until it is enabled again and takes it back.

import { useEffect, useRef, type RefObject } from 'react';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
const FIELD = 'input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled])';
const HEADING = 'h1, h2, h3, h4, h5, h6';

/** On screen and able to take the focus: connected, enabled, outside a hidden view, laid out. */
function usable(el: Element | null | undefined): el is HTMLElement {
  return (
    el instanceof HTMLElement &&
    el.isConnected &&
    !(el as HTMLButtonElement).disabled &&
    el.closest('[hidden], [inert]') === null &&
    el.getClientRects().length > 0
  );
}

/** The controls Tab reaches inside root, in order. */
export function focusables(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(usable);
}

/**
 * Where the focus goes when root opens: what it marks with data-autofocus, its first field, its
 * heading (made focusable for that), its first control, or root itself.
 */
export function openingFocus(root: HTMLElement): HTMLElement {
  const marked = root.querySelector('[data-autofocus]');
  if (usable(marked)) return marked;
  const field = [...root.querySelectorAll(FIELD)].find(usable);
  if (field) return field as HTMLElement;
  const heading = [...root.querySelectorAll<HTMLElement>(HEADING)].find(usable);
  if (heading) {
    if (!heading.hasAttribute('tabindex')) heading.tabIndex = -1;
    return heading;
  }
  const control = focusables(root)[0];
  if (control) return control;
  if (!root.hasAttribute('tabindex')) root.tabIndex = -1;
  return root;
}

function nowhere(): boolean {
  const a = document.activeElement;
  return a === null || a === document.body || a === document.documentElement;
}

/** The focus is where no one sees it: on the page's body, or on a control hidden with the view it was in. */
function unseen(): boolean {
  const a = document.activeElement;
  return nowhere() || a === null || a.closest('[hidden], [inert]') !== null || a.getClientRects().length === 0;
}

/**
 * A view shown with the focus nowhere (its opener went with the view it left, or the page was
 * loaded on it) puts the focus on its first control, where the eye starts.
 */
export function useLandingFocus(ref: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const root = ref.current;
    if (root && unseen()) focusables(root)[0]?.focus({ preventScroll: true });
  }, [ref]);
}

/**
 * A part of a screen the address points at is scrolled to and takes the focus: its heading (made
 * focusable for that), else the part itself, so that the next Tab goes on inside it. The focus
 * already inside the part (a control of it that took it) stays.
 */
export function showPart(part: Element | null | undefined, scroll: ScrollIntoViewOptions = { block: 'start' }): void {
  if (!(part instanceof HTMLElement)) return;
  part.scrollIntoView?.(scroll);
  if (part.contains(document.activeElement)) return;
  const heading = [...part.querySelectorAll<HTMLElement>(HEADING)].find(usable);
  const to = heading ?? part;
  if (!to.hasAttribute('tabindex')) to.tabIndex = -1;
  to.focus({ preventScroll: true });
}

// Where the focus waits for a control that let go of it: the nearest card, form, dialog or view
// around it that has a heading.
const LANDING = 'section, form, [role="dialog"], [role="alertdialog"], [data-view]';
// A part of the page that hands on the focus of its own controls itself (the chat's keeper).
const KEEPS_FOCUS = '[data-keeps-focus]';

function landingOf(el: Element | null): HTMLElement | null {
  for (let at = el?.closest<HTMLElement>(LANDING); at; at = at.parentElement?.closest<HTMLElement>(LANDING) ?? null) {
    const heading = [...at.querySelectorAll<HTMLElement>(HEADING)].find(usable);
    if (heading) return heading;
  }
  return null;
}

function land(heading: HTMLElement) {
  if (!heading.hasAttribute('tabindex')) heading.tabIndex = -1;
  heading.focus({ preventScroll: true });
}

// The control that had the focus last, kept when it is taken out of the page: a button that a
// click replaced by its form is the form's opener, though it is gone by the time the form opens.
let lastFocused: HTMLElement | null = null;
// A control disabled while it works (测试连接 turning into 测试中…) and the heading that holds the
// focus meanwhile: the control takes it back once it is enabled again, if the focus is still there.
let waiting: { control: HTMLElement; heading: HTMLElement } | null = null;
// Where the focused control stood (its ancestors, nearest first) and the heading the focus landed
// on when that control was taken out of the page: a later step that gives the focus on where its
// control went asks focusLost(), which counts that heading as lost too.
let lastPlace: Element[] = [];
let landed: HTMLElement | null = null;
let tracking = false;
function track() {
  if (tracking || typeof document === 'undefined') return;
  tracking = true;
  document.addEventListener(
    'focusin',
    (e) => {
      if (!(e.target instanceof HTMLElement)) return;
      lastFocused = e.target;
      if (waiting && e.target !== waiting.heading) waiting = null;
      if (e.target !== landed) {
        landed = null;
        lastPlace = [];
        for (let at = e.target.parentElement; at; at = at.parentElement) lastPlace.push(at);
      }
    },
    true,
  );
  // The focused control was disabled: the browser leaves the focus on the page's body, where no
  // key does anything (chromium lets go of it a moment after the change, with a focusout; others
  // at once). It waits on the nearest heading instead.
  const rescue = (lost: HTMLElement | null) => {
    if (!lost || waiting?.control === lost || !nowhere() || !lost.isConnected || !(lost as HTMLButtonElement).disabled) return;
    if (lost.closest(KEEPS_FOCUS)) return;
    const heading = landingOf(lost);
    if (!heading) return;
    land(heading);
    waiting = { control: lost, heading };
  };
  document.addEventListener(
    'focusout',
    (e) => {
      if (e.relatedTarget === null && e.target instanceof HTMLElement) {
        const lost = e.target;
        queueMicrotask(() => rescue(lost));
      }
    },
    true,
  );
  const watch = new MutationObserver((records) => {
    if (waiting && !(waiting.control as HTMLButtonElement).disabled && waiting.control.isConnected) {
      const { control, heading } = waiting;
      waiting = null;
      if (document.activeElement === heading || nowhere()) control.focus({ preventScroll: true });
      return;
    }
    if (records.some((r) => r.target === lastFocused)) rescue(lastFocused);
  });
  // The focused control was taken out of the page (a deleted row, a 设为默认 that turned into a
  // label): the browser leaves the focus on the body. A frame later, unless something took it
  // meanwhile (a closing layer hands it back, in the same frame at the latest), it lands on the
  // nearest heading around where the control stood.
  let removalSeen = false;
  const removed = new MutationObserver(() => {
    if (removalSeen || !lastFocused || lastFocused.isConnected || !nowhere()) return;
    removalSeen = true;
    requestAnimationFrame(() => {
      removalSeen = false;
      if (!lastFocused || lastFocused.isConnected || !nowhere()) return;
      const place = lastPlace.find((a) => a.isConnected && a !== document.body && a !== document.documentElement);
      if (!place || place.closest(KEEPS_FOCUS) || lastPlace.some((a) => a.matches(KEEPS_FOCUS))) return;
      const heading = landingOf(place);
      if (!heading) return;
      landed = heading;
      land(heading);
    });
  });
  const start = () => {
    watch.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['disabled'] });
    removed.observe(document.body, { subtree: true, childList: true });
  };
  if (document.body) start();
  else document.addEventListener('DOMContentLoaded', start, { once: true });
}
track();

/**
 * Whether the focus is lost: on the page's body, on the heading where it waits for a control
 * that was disabled, or on the one it landed on when its control was taken out of the page. What
 * moves the focus on where a control went away asks this, not for the body.
 */
export function focusLost(): boolean {
  const a = document.activeElement;
  return nowhere() || (waiting !== null && a === waiting.heading) || (landed !== null && a === landed);
}

/** The control that opens a layer mounted now, outside root: the focused one, else the last one focused. */
function openerOf(root: HTMLElement): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && !nowhere() && !root.contains(active)) return active;
  return lastFocused && !root.contains(lastFocused) ? lastFocused : null;
}

/**
 * Where the focus goes back to when a layer closes: its opener while that is usable, else what the
 * layer names in its place, else the first control of what held the layer; null when none is.
 */
function returnTarget(opener: HTMLElement | null, returnTo: (() => HTMLElement | null) | undefined, around: Element | null): HTMLElement | null {
  if (usable(opener)) return opener;
  const named = returnTo?.();
  if (usable(named)) return named;
  return around?.isConnected ? (focusables(around)[0] ?? null) : null;
}

interface OpenLayer {
  root: HTMLElement;
  opener: HTMLElement | null;
  /** Runs on Escape; undefined: the layer takes no Escape. */
  escape?: () => void;
}

// The open layers, in the order they opened: an inner layer opens after the one that holds it.
const open: OpenLayer[] = [];

/**
 * Whether el lies in a layer that has not closed yet: when el goes with it, the layer is about to
 * hand the focus back, and nothing else need catch it.
 */
export function inOpenLayer(el: Node): boolean {
  return open.some((l) => l.root.contains(el));
}

/** The innermost layer of `layers` (in the order they opened) that an Escape pressed at target closes. */
function innermost(layers: readonly OpenLayer[], target: EventTarget | null): OpenLayer | undefined {
  for (let i = layers.length - 1; i >= 0; i--) {
    const l = layers[i]!;
    if (!l.escape || !l.root.isConnected || l.root.closest('[hidden]') !== null) continue;
    const modal = l.root.getAttribute('aria-modal') === 'true';
    const fromNowhere = !(target instanceof Node) || target === document.body || target === document.documentElement;
    const fromInside = target instanceof Node && (l.root.contains(target) || !!l.opener?.contains(target));
    if (modal || fromNowhere || fromInside) return l;
  }
  return undefined;
}

let listening = false;
function listen() {
  if (listening) return;
  listening = true;
  // First of all the page's key handlers (capture, on the document), so no outer layer's own
  // handler sees an Escape that an inner one takes.
  document.addEventListener(
    'keydown',
    (e) => {
      if (e.key !== 'Escape' || e.isComposing) return;
      const layer = innermost(open, e.target);
      if (!layer) return;
      e.preventDefault();
      e.stopPropagation();
      layer.escape!();
    },
    true,
  );
}

export interface LayerOptions {
  /** Escape closes the layer (the innermost one only). */
  onEscape?: () => void;
  /** Where the focus goes back to when the opener went away with the opening. */
  returnTo?: () => HTMLElement | null;
  /** What takes the focus when it opens (a menu's first or last item); default: openingFocus. */
  initialFocus?: (root: HTMLElement) => HTMLElement | null;
  /**
   * The layer is laid in sight already (a menu placed beside its button): opening it scrolls
   * nothing, where scrolling its list would move the button away from it.
   */
  inSight?: boolean;
}

/**
 * Makes the element in ref a layer while `shown` (and mounted): the focus moves into it as it
 * opens and back to its opener as it closes, and Escape closes it when it is the innermost. A
 * `shown` that changes from one word to another opens it afresh (another form in the same place).
 */
export function useLayer(ref: RefObject<HTMLElement | null>, options: LayerOptions = {}, shown: boolean | string = true): void {
  const latest = useRef(options);
  latest.current = options;
  useEffect(() => {
    const root = ref.current;
    if (!shown || !root) return;
    const opener = openerOf(root);
    const around = root.parentElement;
    const { initialFocus, inSight = false } = latest.current;
    (initialFocus ? initialFocus(root) : openingFocus(root))?.focus({ preventScroll: inSight });
    const layer: OpenLayer = { root, opener };
    if (latest.current.onEscape) {
      layer.escape = () => latest.current.onEscape?.();
      listen();
    }
    open.push(layer);
    return () => {
      open.splice(open.indexOf(layer), 1);
      // Handed back only when the layer held it or it fell to nowhere.
      const held = focusLost() || root.contains(document.activeElement);
      if (!held) return;
      const back = () => returnTarget(opener, latest.current.returnTo, around);
      const to = back();
      if (to) return to.focus({ preventScroll: true });
      // Drawn a frame later (a list read again): tried once more then.
      requestAnimationFrame(() => {
        if (nowhere()) back()?.focus({ preventScroll: true });
      });
    };
  }, [ref, shown]);
}
