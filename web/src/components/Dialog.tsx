// A dialog that holds the keyboard and the pointer until it closes: it is a layer (lib/layers: the
// focus moves in when it opens and back to its opener when it closes, Escape cancels where
// cancelling is allowed, and only the innermost dialog or menu), and Tab and Shift+Tab cycle
// through its own controls.

import { useEffect, useRef, type ReactNode } from 'react';
import { focusables, useLayer } from '../lib/layers';

/** Keeps focus inside `ref` while mounted; `onCancel` (when given) runs on Escape. */
export function useFocusTrap(ref: React.RefObject<HTMLElement | null>, onCancel?: () => void) {
  // Before the layer: its listeners are gone by the time the layer hands the focus back.
  useEffect(() => {
    const root = ref.current;
    if (!root) return;
    // A dialog left open in a view that is not shown (views stay mounted) holds nothing: the
    // shown view keeps its clicks, keys and focus.
    const held = () => root.closest('[hidden]') === null;
    const onKey = (e: KeyboardEvent) => {
      if (!held() || e.key !== 'Tab') return;
      const items = focusables(root);
      if (items.length === 0) {
        e.preventDefault();
        root.focus();
        return;
      }
      const first = items[0]!;
      const last = items[items.length - 1]!;
      const active = document.activeElement;
      const inside = active instanceof Node && root.contains(active);
      if (e.shiftKey && (active === first || !inside)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (active === last || !inside)) {
        e.preventDefault();
        first.focus();
      }
    };
    // Focus that reaches the page behind (a click there) is brought back.
    const bringBack = () => (focusables(root)[0] ?? root).focus();
    const onFocusIn = (e: FocusEvent) => {
      if (held() && e.target instanceof Node && !root.contains(e.target)) bringBack();
    };
    // A click on a spot that takes no focus (the second click of a double click on the opener)
    // drops focus to the body without a focusin: once the focus has settled, it comes back too.
    let settling = false;
    const onFocusOut = () => {
      if (settling) return;
      settling = true;
      setTimeout(() => {
        settling = false;
        const active = document.activeElement;
        if (root.isConnected && held() && (active === null || active === document.body)) bringBack();
      });
    };
    // The page behind takes no clicks while the dialog is open: the second click of a double click
    // on the opener would otherwise act on whatever lies under the pointer once the opener is gone.
    const onPointer = (e: MouseEvent) => {
      if (!held() || (e.target instanceof Node && root.contains(e.target))) return;
      e.preventDefault();
      e.stopPropagation();
    };
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocusIn);
    root.addEventListener('focusout', onFocusOut);
    for (const kind of ['mousedown', 'click', 'dblclick'] as const) document.addEventListener(kind, onPointer, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocusIn);
      root.removeEventListener('focusout', onFocusOut);
      for (const kind of ['mousedown', 'click', 'dblclick'] as const) document.removeEventListener(kind, onPointer, true);
    };
  }, [ref]);
  useLayer(ref, { onEscape: onCancel });
}

/** A modal dialog over the page: `onCancel` makes Escape close it. */
export function ModalDialog({
  labelledBy,
  onCancel,
  children,
  className = 'modal',
}: {
  labelledBy: string;
  onCancel?: () => void;
  children: ReactNode;
  className?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, onCancel);
  return (
    <div className="modal-backdrop">
      <div ref={ref} className={className} role="dialog" aria-modal="true" aria-labelledby={labelledBy} tabIndex={-1}>
        {children}
      </div>
    </div>
  );
}
