// The command client. The page never knows which transport it runs on: the desktop shell's
// script-message bridge when it exists, the loopback server of `zelvik --serve` when the page was
// opened with its access token, and otherwise nothing (a plain browser preview).

import type { CommandArgs, CommandReply, EventHandler, Unlisten } from './types/command';

export const DESKTOP_ONLY_TEXT = '该功能仅在桌面应用中可用';
export const REQUEST_FAILED_TEXT = '请求失败，请稍后重试';
export const TOKEN_REJECTED_TEXT =
  '访问令牌缺失或错误：请从 zelvik --serve 启动时打印的地址重新打开本页面';
export const TOKEN_MISSING_TEXT =
  '页面地址中没有访问令牌（刷新页面后就会这样）：请重新打开 zelvik --serve 启动时打印的地址';
export const SERVER_UNREACHABLE_TEXT = '无法连接本地服务，请确认 zelvik --serve 仍在运行';
export const BAD_REPLY_TEXT = '本地服务返回了无法解析的回复';
export const EVENTS_UNAVAILABLE_TEXT = '无法连接本地服务的事件流';

/**
 * The page has no way to the program at all (a browser tab without the desktop bridge, or a page
 * of `zelvik --serve` reloaded without its token): every call fails with this text until the page
 * is opened anew. The message box says it; the other places that met it leave it to the box.
 */
export function noWayToProgram(text: string | null | undefined): boolean {
  return text === TOKEN_MISSING_TEXT || text === DESKTOP_ONLY_TEXT;
}

/**
 * The desktop shell's own calls: on the window the page runs in, on the event bus between the
 * program's windows, and its file dialogs. A browser has none of these, and `zelvik --serve`
 * answers them with a 400 that the browser logs: a page outside the desktop never sends them, and
 * each is refused at once with DESKTOP_ONLY_TEXT (their callers already go on without them).
 */
export function desktopOnly(cmd: string): boolean {
  return /^plugin:(?:window|event|dialog)\|/.test(cmd);
}

/** A refusal that the same call made again cannot get past: no 重试 is offered for it. */
export function retryCannotHelp(text: string | null | undefined): boolean {
  return noWayToProgram(text) || text === TOKEN_REJECTED_TEXT;
}

export function unexpectedStatusText(status: number): string {
  return `本地服务返回了意外的状态（HTTP ${status}）`;
}

interface DesktopBridge {
  postMessage(message: unknown): Promise<unknown>;
}

interface AutomationHandle {
  invoke: typeof invoke;
  invokeEnvelope: typeof invokeEnvelope;
  listen: typeof listen;
}

/**
 * What the desktop shell calls to hand this page an event: it evaluates
 * `window.__zelvikDispatchEvent(name, payload)` in the page (the shell's bridge, which a page test
 * reads to hold both sides to this name). The desktop transport puts it in place; it is the
 * shell's way in, not a test's.
 */
export const SHELL_EVENT_ENTRY = '__zelvikDispatchEvent';

declare global {
  interface Window {
    webkit?: { messageHandlers?: { zelvik?: DesktopBridge } };
    [SHELL_EVENT_ENTRY]?: (name: string, payload: unknown) => void;
    __zelvik?: AutomationHandle;
  }
}

type PageWindow = Window & typeof globalThis;

export type TransportKind = 'desktop' | 'loopback' | 'none';

export interface Transport {
  readonly kind: TransportKind;
  invoke(cmd: string, args?: CommandArgs): Promise<unknown>;
  /** Resolves once the subscription is live, so a call made afterwards cannot miss its events. */
  listen<T = unknown>(name: string, handler: EventHandler<T>): Promise<Unlisten>;
  /** Without a way to the program: why (every call fails with this text). */
  unavailable?(): Promise<string>;
}

/** Splits `#token=…` off a location fragment; other fragment parameters are kept. */
export function parseTokenFragment(hash: string): { token: string | null; rest: string } {
  const raw = hash.startsWith('#') ? hash.slice(1) : hash;
  if (raw === '') return { token: null, rest: '' };
  // Split by hand: URLSearchParams would turn a `+` in the token into a space.
  const parts = raw.split('&');
  const index = parts.findIndex((part) => part.startsWith('token='));
  if (index === -1) return { token: null, rest: hash };
  let token: string | null;
  try {
    token = decodeURIComponent((parts[index] ?? '').slice('token='.length));
  } catch {
    token = null;
  }
  parts.splice(index, 1);
  const left = parts.join('&');
  return { token: token === '' ? null : token, rest: left === '' ? '' : `#${left}` };
}

/** Reads the access token from the address and removes it from the address bar at once. */
export function takeTokenFromAddress(win: PageWindow): string | null {
  const { token, rest } = parseTokenFragment(win.location.hash);
  if (win.location.hash !== rest) {
    win.history.replaceState(win.history.state, '', win.location.pathname + win.location.search + rest);
  }
  return token;
}

// Drops keys whose value is absent, as the core expects, and gives the bridge plain data.
function plainArgs(args: CommandArgs | undefined): CommandArgs {
  return args === undefined ? {} : (JSON.parse(JSON.stringify(args)) as CommandArgs);
}

function asError(value: unknown): Error {
  if (value instanceof Error) return value;
  if (typeof value === 'string') return new Error(value);
  return new Error(REQUEST_FAILED_TEXT);
}

function deliver<T>(handler: EventHandler<T>, payload: unknown): void {
  // A faulty handler must not take the page down through the global error screen.
  try {
    handler(payload as T);
  } catch (err) {
    console.error('event handler failed', err);
  }
}

function desktopTransport(win: PageWindow, bridge: DesktopBridge): Transport {
  const handlers = new Map<string, Set<EventHandler<unknown>>>();
  win[SHELL_EVENT_ENTRY] = (name, payload) => {
    const set = handlers.get(name);
    if (!set) return;
    for (const handler of [...set]) deliver(handler, payload);
  };
  return {
    kind: 'desktop',
    async invoke(cmd, args) {
      try {
        return await bridge.postMessage({ cmd, args: plainArgs(args) });
      } catch (err) {
        throw asError(err);
      }
    },
    async listen(name, handler) {
      const entry = handler as EventHandler<unknown>;
      let set = handlers.get(name);
      if (!set) handlers.set(name, (set = new Set()));
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
  };
}

function loopbackTransport(win: PageWindow, token: string): Transport {
  let source: EventSource | null = null;
  let opened: Promise<void> | null = null;

  function openEvents(): { source: EventSource; opened: Promise<void> } {
    if (source === null || opened === null || source.readyState === 2 /* CLOSED */) {
      const es = new win.EventSource(`/events?token=${encodeURIComponent(token)}`);
      source = es;
      opened = new Promise<void>((resolve, reject) => {
        es.addEventListener('open', () => resolve(), { once: true });
        // EventSource retries by itself; only a closed stream (refused token, wrong reply) is final.
        es.addEventListener('error', () => {
          if (es.readyState === 2) reject(new Error(EVENTS_UNAVAILABLE_TEXT));
        });
      });
      opened.catch(() => undefined);
    }
    return { source, opened };
  }

  return {
    kind: 'loopback',
    async invoke(cmd, args) {
      let response: Response;
      try {
        response = await win.fetch('/invoke', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
          body: JSON.stringify({ cmd, args: args ?? {} }),
        });
      } catch {
        throw new Error(SERVER_UNREACHABLE_TEXT);
      }
      if (response.status === 401) throw new Error(TOKEN_REJECTED_TEXT);
      let body: unknown;
      try {
        body = await response.json();
      } catch {
        throw new Error(response.status === 200 ? BAD_REPLY_TEXT : unexpectedStatusText(response.status));
      }
      if (response.status === 200) return body;
      // A refused call (400) and the server's own refusals (403, 413, …) carry their text as a JSON string.
      if (typeof body === 'string' && body !== '') throw new Error(body);
      throw new Error(response.status === 400 ? REQUEST_FAILED_TEXT : unexpectedStatusText(response.status));
    },
    async listen(name, handler) {
      const events = openEvents();
      const onMessage = (event: MessageEvent) => {
        let payload: unknown;
        try {
          payload = JSON.parse(String(event.data));
        } catch {
          console.warn(`event ${name} carried no JSON payload`);
          return;
        }
        deliver(handler, payload);
      };
      // Attached before the stream is open, so nothing sent right after the opening is missed.
      events.source.addEventListener(name, onMessage as EventListener);
      const unlisten = () => events.source.removeEventListener(name, onMessage as EventListener);
      try {
        await events.opened;
      } catch (err) {
        unlisten();
        throw err;
      }
      return unlisten;
    },
  };
}

// Without bridge and token the page is either a plain preview or a page of `zelvik --serve` that
// lost its token (a reload: the token never stays in the address). The loopback server refuses a
// call without the token with a 401, so one such call tells the two apart.
async function missingTransportText(win: PageWindow): Promise<string> {
  const scheme = win.location.protocol;
  if ((scheme !== 'http:' && scheme !== 'https:') || typeof win.fetch !== 'function') return DESKTOP_ONLY_TEXT;
  try {
    const response = await win.fetch('/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{}',
    });
    return response.status === 401 ? TOKEN_MISSING_TEXT : DESKTOP_ONLY_TEXT;
  } catch {
    return DESKTOP_ONLY_TEXT;
  }
}

function noTransport(win: PageWindow): Transport {
  let text: Promise<string> | null = null;
  return {
    kind: 'none',
    async invoke() {
      text ??= missingTransportText(win);
      throw new Error(await text);
    },
    unavailable() {
      text ??= missingTransportText(win);
      return text;
    },
    async listen() {
      return () => undefined;
    },
  };
}

/** Picks the transport for this window; takes the loopback token out of the address. */
export function createTransport(win: PageWindow): Transport {
  const token = takeTokenFromAddress(win);
  const bridge = win.webkit?.messageHandlers?.zelvik;
  if (bridge) return desktopTransport(win, bridge);
  if (token !== null) return loopbackTransport(win, token);
  return noTransport(win);
}

let current: Transport | null = null;

/** Chooses the transport once at start-up and exposes the client for automation. */
export function startTransport(win: PageWindow = window): Transport {
  current = createTransport(win);
  win.__zelvik = { invoke, invokeEnvelope, listen };
  return current;
}

function transport(): Transport {
  return current ?? startTransport();
}

// Every call goes through here, so the desktop's own calls stay on the desktop.
function send(t: Transport, cmd: string, args?: CommandArgs): Promise<unknown> {
  if (t.kind !== 'desktop' && desktopOnly(cmd)) return Promise.reject(new Error(DESKTOP_ONLY_TEXT));
  return t.invoke(cmd, args);
}

export function transportKind(): TransportKind {
  return transport().kind;
}

/** Why no command can reach the program from this page (no desktop bridge, no token); null when one can. */
export async function unavailableText(): Promise<string | null> {
  const t = transport();
  return t.unavailable ? t.unavailable() : null;
}

/** Calls a command and yields its bare reply; failures arrive as thrown errors (the cat game's way). */
export function invoke<T = unknown>(cmd: string, args?: CommandArgs): Promise<T> {
  return send(transport(), cmd, args) as Promise<T>;
}

export function listen<T = unknown>(name: string, handler: EventHandler<T>): Promise<Unlisten> {
  return transport().listen(name, handler);
}

/** The text to show for a thrown error. */
export function errorText(err: unknown): string {
  if (typeof err === 'string' && err !== '') return err;
  if (err instanceof Error && err.message !== '') return err.message;
  return REQUEST_FAILED_TEXT;
}

function isEnvelope(value: unknown): value is CommandReply<unknown> {
  return typeof value === 'object' && value !== null && typeof (value as { ok?: unknown }).ok === 'boolean';
}

/** Calls an envelope command; never throws. */
export async function invokeEnvelope<T>(cmd: string, args?: CommandArgs): Promise<CommandReply<T>> {
  const t = transport();
  try {
    const reply = await send(t, cmd, args);
    if (!isEnvelope(reply)) return { ok: false, data: null, error: REQUEST_FAILED_TEXT };
    const out: CommandReply<T> = {
      ok: reply.ok,
      data: (reply.data ?? null) as T | null,
      error: reply.error ?? (reply.ok ? null : REQUEST_FAILED_TEXT),
    };
    if (typeof reply.error_kind === 'string' && reply.error_kind !== '') out.error_kind = reply.error_kind;
    return out;
  } catch (err) {
    return { ok: false, data: null, error: errorText(err) };
  }
}
