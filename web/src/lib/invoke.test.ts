import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  DESKTOP_ONLY_TEXT,
  REQUEST_FAILED_TEXT,
  SERVER_UNREACHABLE_TEXT,
  SHELL_EVENT_ENTRY,
  TOKEN_MISSING_TEXT,
  TOKEN_REJECTED_TEXT,
  createTransport,
  errorText,
  invoke,
  invokeEnvelope,
  parseTokenFragment,
  startTransport,
  takeTokenFromAddress,
  unavailableText,
  unexpectedStatusText,
} from './invoke';

type FakeWindow = Parameters<typeof createTransport>[0];

function jsonResponse(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

class FakeEventSource {
  static instances: FakeEventSource[] = [];
  readyState = 0;
  private listeners = new Map<string, Set<(event: MessageEvent) => void>>();
  constructor(readonly url: string) {
    FakeEventSource.instances.push(this);
  }
  addEventListener(name: string, fn: (event: MessageEvent) => void) {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name)!.add(fn);
  }
  removeEventListener(name: string, fn: (event: MessageEvent) => void) {
    this.listeners.get(name)?.delete(fn);
  }
  emit(name: string, data: string) {
    if (name === 'open') this.readyState = 1;
    for (const fn of [...(this.listeners.get(name) ?? [])]) fn(new MessageEvent(name, { data }));
  }
}

// A window with just what the transports touch.
function fakeWindow(parts: { hash?: string; fetch?: typeof fetch; webkit?: unknown; protocol?: string }): FakeWindow {
  return {
    location: { hash: parts.hash ?? '', pathname: '/', search: '', protocol: parts.protocol ?? 'zelvik:' },
    history: { state: null, replaceState: vi.fn() },
    fetch: parts.fetch,
    EventSource: FakeEventSource,
    webkit: parts.webkit,
  } as unknown as FakeWindow;
}

afterEach(() => {
  FakeEventSource.instances = [];
  window.history.replaceState(null, '', '/');
});

describe('access token in the address', () => {
  it.each([
    ['#token=abc123', 'abc123', ''],
    ['#token=a+b%2Fc', 'a+b/c', ''],
    ['#x=1&token=t&y=2', 't', '#x=1&y=2'],
    ['#token=', null, ''],
    ['#section', null, '#section'],
    ['', null, ''],
    ['#token=%E0%A4%A', null, ''],
  ])('%s gives token %s and leaves %s', (hash, token, rest) => {
    expect(parseTokenFragment(hash)).toEqual({ token, rest });
  });

  it('is taken out of the address bar, keeping path and query, and stored nowhere', () => {
    window.history.replaceState(null, '', '/settings?tab=cron#token=s3cr3t');
    expect(takeTokenFromAddress(window)).toBe('s3cr3t');
    expect(window.location.href).not.toContain('s3cr3t');
    expect(window.location.pathname + window.location.search).toBe('/settings?tab=cron');
    expect(window.location.hash).toBe('');
    expect(document.cookie).toBe('');
    expect(window.localStorage.length + window.sessionStorage.length).toBe(0);
  });

  it('leaves an address without a token untouched', () => {
    window.history.replaceState(null, '', '/legal?tab=terms');
    const before = window.history.length;
    expect(takeTokenFromAddress(window)).toBeNull();
    expect(window.location.href).toMatch(/\/legal\?tab=terms$/);
    expect(window.history.length).toBe(before);
  });
});

describe('loopback transport', () => {
  it('posts the command with the bearer token and resolves with the reply', async () => {
    const fetchMock = vi.fn(async () => jsonResponse(200, { ok: true, data: 5, error: null }));
    const t = createTransport(fakeWindow({ hash: '#token=tk+1', fetch: fetchMock as unknown as typeof fetch }));
    expect(t.kind).toBe('loopback');
    await expect(t.invoke('get_thing')).resolves.toEqual({ ok: true, data: 5, error: null });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/invoke');
    expect(init.method).toBe('POST');
    expect(init.headers).toMatchObject({ Authorization: 'Bearer tk+1', 'Content-Type': 'application/json' });
    expect(JSON.parse(String(init.body))).toEqual({ cmd: 'get_thing', args: {} });
  });

  it.each([
    ['a 400 with the error text', async () => jsonResponse(400, 'Command no_such_cmd not found'), 'Command no_such_cmd not found'],
    ['a 401', async () => jsonResponse(401, 'unauthorized'), TOKEN_REJECTED_TEXT],
    ['another status', async () => new Response('x', { status: 502 }), unexpectedStatusText(502)],
    ['a network failure', async () => Promise.reject(new TypeError('Failed to fetch')), SERVER_UNREACHABLE_TEXT],
  ])('rejects on %s', async (_name, reply, message) => {
    const t = createTransport(fakeWindow({ hash: '#token=t', fetch: vi.fn(reply) as unknown as typeof fetch }));
    await expect(t.invoke('cmd', { a: 1 })).rejects.toThrow(new Error(message));
  });

  it('opens one event stream lazily and hands each listener its parsed payloads', async () => {
    const t = createTransport(fakeWindow({ hash: '#token=a/b' }));
    expect(FakeEventSource.instances).toHaveLength(0);

    const got: unknown[] = [];
    const first = t.listen('zelvik-test-event', (p) => got.push(p));
    const second = t.listen('other', () => got.push('other'));
    const [source] = FakeEventSource.instances;
    expect(FakeEventSource.instances).toHaveLength(1);
    expect(source!.url).toBe('/events?token=a%2Fb');

    source!.emit('open', '');
    const unlisten = await first;
    await second;
    source!.emit('zelvik-test-event', '{"n":7}');
    source!.emit('zelvik-test-event', 'not json');
    unlisten();
    source!.emit('zelvik-test-event', '{"n":8}');
    expect(got).toEqual([{ n: 7 }]);
  });
});

describe('desktop bridge', () => {
  it('passes commands to the script message handler and turns a rejection into an error', async () => {
    const postMessage = vi.fn(async (message: { cmd: string }) => {
      if (message.cmd === 'bad') throw 'Command bad not found';
      return { ok: true, data: message, error: null };
    });
    const win = fakeWindow({ webkit: { messageHandlers: { zelvik: { postMessage } } } });
    const t = createTransport(win);
    expect(t.kind).toBe('desktop');
    await expect(t.invoke('echo', { sessionId: 's', gone: undefined })).resolves.toEqual({
      ok: true,
      data: { cmd: 'echo', args: { sessionId: 's' } },
      error: null,
    });
    await expect(t.invoke('bad')).rejects.toThrow(new Error('Command bad not found'));
  });

  it('delivers events that the shell dispatches until the listener is removed', async () => {
    const win = fakeWindow({ webkit: { messageHandlers: { zelvik: { postMessage: vi.fn() } } } });
    const t = createTransport(win);
    const got: unknown[] = [];
    const unlisten = await t.listen('chat-stream-chunk', (p) => got.push(p));
    const dispatch = win[SHELL_EVENT_ENTRY]!;
    dispatch('chat-stream-chunk', { chunk: 'a' });
    dispatch('other', { chunk: 'x' });
    unlisten();
    dispatch('chat-stream-chunk', { chunk: 'b' });
    expect(got).toEqual([{ chunk: 'a' }]);
  });

  it('takes events under the name the desktop shell calls', () => {
    // The shell's C++ evaluates a script that calls the entry; a rename on either side alone would
    // leave every desktop window without events.
    const shell = import.meta.glob<string>('../../../src/shell/desktop/**/*.cpp', { query: '?raw', import: 'default', eager: true });
    const calls = Object.values(shell).flatMap((source) => [...source.matchAll(/window\.(\w+)\(/g)].map((m) => m[1]));
    expect(calls).toContain(SHELL_EVENT_ENTRY);
    // Only the desktop transport puts it in place.
    const loopback = fakeWindow({ hash: '#token=abc', protocol: 'http:', fetch: vi.fn() as unknown as typeof fetch });
    createTransport(loopback);
    expect(loopback[SHELL_EVENT_ENTRY]).toBeUndefined();
  });
});

describe('envelope calls', () => {
  it.each([
    ['a plain text', 'nope', 'nope'],
    ['an error', new Error('broken'), 'broken'],
    ['an empty text', '', REQUEST_FAILED_TEXT],
    ['an object', { code: 3 }, REQUEST_FAILED_TEXT],
    ['nothing', undefined, REQUEST_FAILED_TEXT],
  ])('show %s as its text', (_name, thrown, text) => {
    expect(errorText(thrown)).toBe(text);
  });

  it('turn every failure into an error envelope and pass replies through', async () => {
    const replies: Record<string, () => Promise<unknown>> = {
      good: async () => ({ ok: true, data: { id: 1 }, error: null }),
      refused: async () => ({ ok: false, data: null, error: '未配置模型' }),
      thrown: async () => Promise.reject('Command thrown not found'),
      odd: async () => [1, 2],
    };
    const postMessage = vi.fn(async (m: { cmd: string }) => replies[m.cmd]!());
    const win = fakeWindow({ webkit: { messageHandlers: { zelvik: { postMessage } } } });
    startTransport(win);
    expect(win.__zelvik).toBeDefined();
    await expect(invokeEnvelope('good')).resolves.toEqual({ ok: true, data: { id: 1 }, error: null });
    await expect(invokeEnvelope('refused')).resolves.toEqual({ ok: false, data: null, error: '未配置模型' });
    await expect(invokeEnvelope('thrown')).resolves.toEqual({ ok: false, data: null, error: 'Command thrown not found' });
    await expect(invokeEnvelope('odd')).resolves.toEqual({ ok: false, data: null, error: REQUEST_FAILED_TEXT });
  });

  it('have nothing to say against sending when a token or the desktop bridge is there', async () => {
    for (const win of [
      fakeWindow({ hash: '#token=abc', protocol: 'http:', fetch: vi.fn() as unknown as typeof fetch }),
      fakeWindow({ webkit: { messageHandlers: { zelvik: { postMessage: vi.fn() } } } }),
    ]) {
      startTransport(win);
      await expect(unavailableText()).resolves.toBeNull();
    }
  });

  it('say the function needs the desktop app when no transport exists', async () => {
    const win = fakeWindow({});
    startTransport(win);
    await expect(invokeEnvelope('get_global_config')).resolves.toEqual({
      ok: false,
      data: null,
      error: DESKTOP_ONLY_TEXT,
    });
    await expect(win.__zelvik!.invoke('purrnest_get_profile')).rejects.toThrow(DESKTOP_ONLY_TEXT);
  });

  it('keep the desktop shell’s own calls on the desktop: a browser page never sends them', async () => {
    const fetchMock = vi.fn(async () => jsonResponse(200, { ok: true, data: null, error: null }));
    startTransport(fakeWindow({ hash: '#token=abc', protocol: 'http:', fetch: fetchMock as unknown as typeof fetch }));
    const shellOnly = ['plugin:window|set_size', 'plugin:window|scale_factor', 'plugin:window|close', 'plugin:event|emit', 'plugin:dialog|open'];
    for (const cmd of shellOnly) await expect(invoke(cmd, {})).rejects.toThrow(DESKTOP_ONLY_TEXT);
    await expect(invokeEnvelope('plugin:window|outer_position')).resolves.toMatchObject({ ok: false, error: DESKTOP_ONLY_TEXT });
    expect(fetchMock).not.toHaveBeenCalled();
    // What `zelvik --serve` answers itself still goes to it.
    for (const cmd of ['plugin:app|version', 'plugin:updater|check', 'purrnest_get_profile']) await invoke(cmd, {});
    expect(fetchMock.mock.calls.map((c) => JSON.parse(String((c as unknown as [string, RequestInit])[1].body)).cmd)).toEqual([
      'plugin:app|version',
      'plugin:updater|check',
      'purrnest_get_profile',
    ]);
    // On the desktop they go to the shell.
    const postMessage = vi.fn(async () => 2);
    startTransport(fakeWindow({ webkit: { messageHandlers: { zelvik: { postMessage } } } }));
    await expect(invoke('plugin:window|scale_factor')).resolves.toBe(2);
    expect(postMessage).toHaveBeenCalledWith({ cmd: 'plugin:window|scale_factor', args: {} });
  });

  it('tell a loopback page that lost its token (a reload) to open the printed address again', async () => {
    // The loopback server refuses a call without the token; a plain preview server does not know the path.
    for (const [status, text] of [
      [401, TOKEN_MISSING_TEXT],
      [404, DESKTOP_ONLY_TEXT],
    ] as const) {
      const fetchMock = vi.fn(async () => jsonResponse(status, 'x'));
      const win = fakeWindow({ protocol: 'http:', fetch: fetchMock as unknown as typeof fetch });
      startTransport(win);
      // The page can say why before anything is sent (the composer shows it in place of sending).
      await expect(unavailableText()).resolves.toBe(text);
      await expect(invokeEnvelope('get_global_config')).resolves.toEqual({ ok: false, data: null, error: text });
      await expect(win.__zelvik!.invoke('purrnest_get_profile')).rejects.toThrow(text);
      // Asked once, without any token, whatever the number of calls.
      expect(fetchMock).toHaveBeenCalledTimes(1);
      const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
      expect(url).toBe('/invoke');
      expect(init.headers).not.toHaveProperty('Authorization');
    }
  });
});
