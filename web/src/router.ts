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
  '/remote': settingsAddress('remote'),
  '/plugins': settingsAddress('plugins'),
  '/tasks': settingsAddress('characters'),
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

// ---- The screens' addresses and their query keys
// Every address of a screen is built here and every view reads its keys here. Links the user kept,
// browser flows and the shell's windows depend on these forms: they change only with all of them.

/** The chat with a session open; a fresh switch token opens it again even when it is the one shown. */
export function sessionAddress(id: string, options: { switchToken?: string } = {}): string {
  const token = options.switchToken === undefined ? '' : `&switch_token=${encodeURIComponent(options.switchToken)}`;
  return `/?session=${encodeURIComponent(id)}${token}`;
}

/** The chat with a new, empty task under an id the page made. */
export function newTaskAddress(id: string): string {
  return `/?new_task=${encodeURIComponent(id)}`;
}

export interface ChatQuery {
  session: string | null;
  newTask: string | null;
  switchToken: string | null;
}

export function chatQuery(search: string): ChatQuery {
  const q = new URLSearchParams(search);
  return { session: q.get('session'), newTask: q.get('new_task'), switchToken: q.get('switch_token') };
}

/** The chat's query names neither a session nor a new task (an empty value names none). */
export function chatQueryNamesNothing(search: string): boolean {
  const q = chatQuery(search);
  return !q.session && !q.newTask;
}

/**
 * The settings, at a section by its tab word; `focus` names a card or form of the section, `sub`
 * a page within it. Without a tab word the settings open where they open by default.
 */
export function settingsAddress(tab?: string, options: { focus?: string; sub?: string } = {}): string {
  const keys: string[] = [];
  if (tab !== undefined) keys.push(`tab=${encodeURIComponent(tab)}`);
  if (options.focus !== undefined) keys.push(`focus=${encodeURIComponent(options.focus)}`);
  if (options.sub !== undefined) keys.push(`sub=${encodeURIComponent(options.sub)}`);
  return keys.length === 0 ? '/settings' : `/settings?${keys.join('&')}`;
}

/** The `focus` word of the providers section that opens the add form at once. */
export const ADD_PROVIDER_FOCUS = 'add';
export const ADD_PROVIDER_ADDRESS = settingsAddress('providers', { focus: ADD_PROVIDER_FOCUS });

/** The tier bindings of the models. */
export const MODEL_BINDINGS_ADDRESS = settingsAddress('models');

/** A provider's settings, scrolled to its card. */
export function providerSettingsAddress(id: string | null): string {
  return id ? settingsAddress('providers', { focus: id }) : settingsAddress('providers');
}

/** The network proxy's settings. */
export const NETWORK_PROXY_ADDRESS = settingsAddress('network');

export interface SettingsQuery {
  /** The section's word as written (`tab`, or the older `section` key); the settings resolve it. */
  tab: string | null;
  /** Trimmed; null when missing or blank. */
  focus: string | null;
  /** Trimmed; null when missing or blank. */
  sub: string | null;
}

export function settingsQuery(search: string): SettingsQuery {
  const q = new URLSearchParams(search);
  return {
    tab: q.get('tab') ?? q.get('section'),
    focus: q.get('focus')?.trim() || null,
    sub: q.get('sub')?.trim() || null,
  };
}

/** The query names the section by this tab word, and not also by the older `section` key. */
export function settingsQueryNamesTab(search: string, tab: string): boolean {
  const q = new URLSearchParams(search);
  return q.get('tab') === tab && !q.has('section');
}

export type LegalTab = 'privacy' | 'terms';

export function legalAddress(tab: LegalTab): string {
  return `/legal?tab=${tab}`;
}

/** The legal text the query asks for; anything but the terms (in any case) is the privacy notice. */
export function legalQuery(search: string): { tab: LegalTab } {
  const word = new URLSearchParams(search).get('tab');
  return { tab: word?.trim().toLowerCase() === 'terms' ? 'terms' : 'privacy' };
}

export const PURRNEST_PANEL_ADDRESS = '/purrnest-panel';

/** A cat's own window, as the shell opens it. */
export function catWindowAddress(catId: string): string {
  return `/purrnest?cat_id=${encodeURIComponent(catId)}`;
}

/** The cat a cat window is for; empty when the address names none. */
export function purrnestQuery(search: string): { catId: string } {
  return { catId: new URLSearchParams(search).get('cat_id') ?? '' };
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
