// Support for the page tests only (never imported by the page): a stored configuration as the core
// sends it, a stand-in for the desktop bridge that answers from the test's own table, and React
// trees mounted into the document and taken down after each test.
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, vi } from 'vitest';
import { DEFAULT_THINKING } from './config/globalConfig';
import { DEFAULT_MEMORY_STRATEGY } from './config/memory';
import { normalizeNetworkProxy } from './config/network';
import { SHELL_EVENT_ENTRY, startTransport } from './invoke';
import type { GlobalConfigView } from './types/settings';

/** The core's view of a fresh configuration, with the fields a test cares about replaced. */
export function globalConfigView(overrides: Partial<GlobalConfigView> = {}): GlobalConfigView {
  return {
    approval_mode: 'auto_read',
    approval_timeout_secs: 60,
    default_allowed_commands: ['ls'],
    auto_allow_all_commands: false,
    log_level: 'info',
    max_steps: 300,
    log_retention_days: 7,
    max_context_tokens: 0,
    max_output_tokens: 8000,
    custom_prompt_file: null,
    max_concurrent_subagents: null,
    persona_preset: 'office_partner',
    persona_prompt: null,
    pet_agents: [],
    memory_strategy: { ...DEFAULT_MEMORY_STRATEGY },
    network_proxy: normalizeNetworkProxy(null),
    web_search_enabled: true,
    tavily_api_key: '****',
    jina_api_key: '',
    summarization_enabled: true,
    summarization_max_messages: 40,
    summarization_keep_recent: 10,
    sandbox_enabled: true,
    sandbox_timeout_secs: 30,
    python_package_index_url: 'https://cdn.jsdelivr.net/pyodide/v0.27.5/full/',
    sandbox_allowed_env_vars: [],
    debug_trace_enabled: false,
    thinking: { ...DEFAULT_THINKING },
    ...overrides,
  };
}

/**
 * Puts a desktop bridge in place whose replies come from answer (a command it does not know
 * throws, as the shell's "Command … not found" does) and starts the page's transport on it.
 */
export function installBridge(answer: (cmd: string, args: Record<string, unknown>) => unknown): void {
  window.webkit = {
    messageHandlers: {
      zelvik: {
        async postMessage(message: unknown) {
          const { cmd, args } = message as { cmd: string; args: Record<string, unknown> };
          return answer(cmd, args);
        },
      },
    },
  };
  startTransport(window);
}

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/**
 * A bridge answering from a table of replies by command name (read at each call, so a test may
 * swap or add replies), each call recorded in calls; a command not in the table is unknown.
 */
export function installReplyTable(calls: RecordedCall[], replies: () => Record<string, (args: Record<string, unknown>) => unknown>): void {
  installBridge((cmd, args) => {
    calls.push({ cmd, args });
    const reply = replies()[cmd];
    if (!reply) throw new Error(`Command ${cmd} not found`);
    return reply(args);
  });
}

export function removeBridge(): void {
  delete window.webkit;
}

/** A command's reply envelope, as the core answers a call it carried out. */
export const ok = (data: unknown = null) => ({ ok: true, data, error: null });

/** A refused call's envelope: the core's error text, and data where the core sends some along. */
export const fail = (error: string, data: unknown = null) => ({ ok: false, data, error });

/** Hands an event to the page as the desktop shell does, through the entry its transport put in place. */
export const emit = (name: string, payload: unknown) => window[SHELL_EVENT_ENTRY]!(name, payload);

/**
 * Puts value into a form field as the user's typing or choice does: through the element's own
 * setter (React tracks the value it set itself), then the event React listens for. Not act-wrapped:
 * the caller wraps it as its updates need.
 */
export function enterValue(el: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, value: string): void {
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el) as object, 'value')!.set!.call(el, value);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
}

/**
 * One turn of the event loop: the callbacks of every promise settled by now run, and those they
 * settle in turn. No clock is read; under fake timers use vi.advanceTimersByTimeAsync(0) instead.
 */
export const flushPromises = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/**
 * Waits until check stops throwing (or rejecting), and fails with its last error if that never
 * comes. The bound is for a wait that would never end, on a machine busy many times over; it is
 * not a measure of anything.
 */
export const until = <T>(check: () => T | Promise<T>): Promise<T> => vi.waitFor(check, { timeout: 20_000, interval: 2 });

/** Moves the fake clock on by ms inside act(): the timers due run, and the promises they settle. */
export async function advanceTimers(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** A key pressed where the focus is now (on the body when nothing has it), inside act(). */
export const press = (key: string, init: KeyboardEventInit = {}) =>
  act(() => void (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init })));
/** A click as the user's: the element takes the focus, then the click, inside act(). */
export const focusAndClick = (el: Element) => act(() => ((el as HTMLElement).focus(), (el as HTMLElement).click()));
/** The element that has the focus. */
export const active = () => document.activeElement as HTMLElement;
/**
 * jsdom lays nothing out: from now to the test's end an element counts as drawn unless a hidden
 * element holds it (restore with vi.restoreAllMocks()).
 */
export function drawUnlessHidden(): void {
  vi.spyOn(Element.prototype, 'getClientRects').mockImplementation(function (this: Element) {
    return (this.closest('[hidden]') ? [] : [{}]) as unknown as DOMRectList;
  });
}

/** A tree drawn into its own root, on its own element of the document. */
export interface Mounted {
  host: HTMLElement;
  /** Unmounts the tree (inside act()) and removes its element; a second call does nothing. */
  unmount(): void;
}

const mounted = new Set<Mounted>();

function freshRoot(): { root: Root; view: Mounted } {
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = createRoot(host);
  const view: Mounted = {
    host,
    unmount() {
      if (!mounted.delete(view)) return;
      act(() => root.unmount());
      host.remove();
    },
  };
  mounted.add(view);
  return { root, view };
}

/** Renders ui into a fresh root inside act(); the tree is unmounted after the test. */
export function mount(ui: ReactNode): Mounted {
  const { root, view } = freshRoot();
  act(() => root.render(ui));
  return view;
}

/** As mount, inside an async act(): what the first effects start has landed when it resolves. */
export async function mountAsync(ui: ReactNode): Promise<Mounted> {
  const { root, view } = freshRoot();
  await act(async () => root.render(ui));
  return view;
}

/**
 * Unmounts every tree still mounted. It runs after each test by itself, after the test file's own
 * afterEach; a file whose afterEach takes away what the trees still use (the bridge, fake timers,
 * the language) calls it first, so the trees leave while that is still in place.
 */
export function unmountAll(): void {
  for (const view of [...mounted]) view.unmount();
}

afterEach(unmountAll);
