// A small router on the History API: the view follows the path of the address (no hash).

import { useSyncExternalStore } from 'react';

export type ViewName = 'chat' | 'settings' | 'legal' | 'purrnest' | 'purrnest-panel';

export type Route = { view: ViewName } | { redirect: string };

/** Views drawn inside the main layout, kept mounted once shown. */
export const MAIN_LAYOUT_VIEWS: readonly ViewName[] = ['chat', 'settings'];

const VIEWS: Record<string, ViewName> = {
  '/': 'chat',
  '/settings': 'settings',
  '/legal': 'legal',
  '/purrnest': 'purrnest',
  '/purrnest-panel': 'purrnest-panel',
};

// Old entry points that now live in settings. Scheduled tasks are shown with the roles.
const REDIRECTS: Record<string, string> = {
  '/remote': '/settings?tab=remote',
  '/plugins': '/settings?tab=plugins',
  '/tasks': '/settings?tab=characters',
};

function normalizePath(pathname: string): string {
  const trimmed = pathname.replace(/\/+$/, '');
  return trimmed === '' ? '/' : trimmed;
}

/** Decides the view for a path; the query is left to the view. */
export function resolveRoute(pathname: string): Route {
  const path = normalizePath(pathname);
  const view = VIEWS[path];
  if (view) return { view };
  const target = REDIRECTS[path];
  if (target) return { redirect: target };
  return { redirect: '/' };
}

export interface Address {
  pathname: string;
  search: string;
}

const NAVIGATE_EVENT = 'zelvik:navigate';

function readAddress(): Address {
  return { pathname: window.location.pathname, search: window.location.search };
}

let snapshot: Address = readAddress();

// The chat's own query (its open session or new task), kept while another view is shown so that
// coming back opens the same one.
let chatSearch = normalizePath(snapshot.pathname) === '/' ? snapshot.search : '';

function refresh(): Address {
  const next = readAddress();
  if (next.pathname !== snapshot.pathname || next.search !== snapshot.search) snapshot = next;
  if (normalizePath(snapshot.pathname) === '/' && snapshot.search !== '') chatSearch = snapshot.search;
  return snapshot;
}

/** Where the chat was last: `/` with the query of the session or task it showed. */
export function chatAddress(): string {
  refresh();
  return `/${chatSearch}`;
}

function subscribe(notify: () => void): () => void {
  window.addEventListener('popstate', notify);
  window.addEventListener(NAVIGATE_EVENT, notify);
  return () => {
    window.removeEventListener('popstate', notify);
    window.removeEventListener(NAVIGATE_EVENT, notify);
  };
}

export function navigate(to: string, options: { replace?: boolean } = {}): void {
  refresh();
  if (options.replace) window.history.replaceState(window.history.state, '', to);
  else window.history.pushState(null, '', to);
  refresh();
  window.dispatchEvent(new Event(NAVIGATE_EVENT));
}

/** Changes query keys in place without a new history entry; `null` removes a key. */
export function replaceQuery(changes: Record<string, string | null>): void {
  const params = new URLSearchParams(window.location.search);
  for (const [key, value] of Object.entries(changes)) {
    if (value === null) params.delete(key);
    else params.set(key, value);
  }
  const query = params.toString();
  const to = window.location.pathname + (query ? `?${query}` : '') + window.location.hash;
  if (to !== window.location.pathname + window.location.search + window.location.hash) {
    navigate(to, { replace: true });
  }
}

/** The current address; re-renders the caller when it changes. */
export function useAddress(): Address {
  return useSyncExternalStore(subscribe, refresh, refresh);
}
