// Page-wide signals between views: a session's title, pin or existence changed; the roles changed.

export type PageSignal =
  | { kind: 'sessions-changed' }
  // `here`: deleted or archived by the user in this page (not in another window).
  | { kind: 'session-removed'; sessionId: string; here?: boolean }
  | { kind: 'roles-changed' };

const EVENT = 'zelvik:page-signal';

export function signal(detail: PageSignal): void {
  window.dispatchEvent(new CustomEvent<PageSignal>(EVENT, { detail }));
}

export function onSignal(handler: (s: PageSignal) => void): () => void {
  const listener = (e: Event) => handler((e as CustomEvent<PageSignal>).detail);
  window.addEventListener(EVENT, listener);
  return () => window.removeEventListener(EVENT, listener);
}
