// The stand-ins the flows talk to: the fake model provider of tests/fixtures/provider_server.mjs,
// the relay platforms' fakes of tests/fixtures/relay, and commands sent to `zelvik --serve`
// straight over HTTP (as another window or a remote bot would).
import { expect, type Page } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import { createServer, request as httpRequest, type Server as HttpServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { dirname, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { startProviderServer } from '../fixtures/provider_server.mjs';
import type { Server } from './server';

const here = dirname(fileURLToPath(import.meta.url));

export interface FakeProvider {
  port: number;
  // Every request the fake was sent, in order.
  requests: { path: string; body: string }[];
  close(): Promise<void>;
}

export async function startFakeProvider(delayMs = 0): Promise<FakeProvider> {
  return (await startProviderServer({ delayMs })) as FakeProvider;
}

// The fake's answers for the requests under /s/<name>/…, in order (the last one again and again
// with repeatLast). Gives the HTTP status of the scripting request (204 when taken).
export async function scriptFakeProvider(provider: FakeProvider, name: string, replies: unknown[], repeatLast = false) {
  const res = await fetch(`http://127.0.0.1:${provider.port}/_script/${name}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(repeatLast ? { replies, repeat_last: true } : { replies }),
  });
  return res.status;
}

// Adds the fake as the anthropic provider "Fake" answering under /s/<name>/ and binds it to the
// three model tiers, through the page's own commands. A "Fake" provider already there (from an
// earlier test on the same server) is bound again. Gives the provider's id.
export async function bindFakeProvider(page: Page, provider: FakeProvider, name: string): Promise<string> {
  return page.evaluate(
    async ([port, script]) => {
      const z = window.__zelvik!;
      const added = await z.invokeEnvelope<string>('add_provider_cmd', {
        req: {
          name: 'Fake',
          api_key: 'sk-fake-key-123456',
          protocol: 'anthropic',
          base_url: `http://127.0.0.1:${port}/s/${script}/anthropic`,
          models: ['m-1'],
          custom_headers: {},
        },
      });
      let id = added.data;
      if (!added.ok) {
        const list = await z.invokeEnvelope<Array<{ id: string; name: string }>>('list_providers', {});
        id = list.data?.find((p) => p.name === 'Fake')?.id ?? null;
        if (!id) throw new Error(added.error ?? 'add_provider_cmd failed');
      }
      for (const role of ['general', 'fast', 'pro']) {
        const r = await z.invokeEnvelope('switch_role_cmd', { req: { role, provider_id: id, protocol: 'anthropic', model_id: 'm-1' } });
        if (!r.ok) throw new Error(r.error ?? 'switch_role_cmd failed');
      }
      return id!;
    },
    [provider.port, name] as const,
  );
}

/** Adds the fake as the OpenAI provider "Fake" answering script `name`, bound as the general model. */
export async function bindGeneralFake(server: Server, provider: FakeProvider, name: string): Promise<string> {
  const added = await invokeOn<string>(server, 'add_provider_cmd', {
    req: { name: 'Fake', api_key: 'sk-e2e-key-0000', protocol: 'openai', base_url: `http://127.0.0.1:${provider.port}/s/${name}/openai`, models: ['m-1'] },
  });
  expect(added.ok, JSON.stringify(added)).toBe(true);
  const switched = await invokeOn(server, 'switch_role_cmd', { req: { role: 'general', provider_id: added.data, protocol: 'openai', model_id: 'm-1' } });
  expect(switched.ok, JSON.stringify(switched)).toBe(true);
  return added.data;
}

// The fast tier (memory upkeep after a quiet spell, a chat's compression) bound to a script of its
// own, `${name}-background`, answering "{}" to every call: work the program does on its own never
// takes a reply the flow scripted for its turns (a file that runs past the five-minute quiet time
// met its sessions' upkeep in the middle of a later turn).
export async function bindBackgroundFake(server: Server, provider: FakeProvider, name: string): Promise<void> {
  const script = `${name}-background`;
  expect(await scriptFakeProvider(provider, script, [{ text: '{}' }], true)).toBe(204);
  const added = await invokeOn<string>(server, 'add_provider_cmd', {
    req: { name: 'Background', api_key: 'sk-e2e-key-0001', protocol: 'openai', base_url: `http://127.0.0.1:${provider.port}/s/${script}/openai`, models: ['b-1'] },
  });
  expect(added.ok, JSON.stringify(added)).toBe(true);
  const switched = await invokeOn(server, 'switch_role_cmd', { req: { role: 'fast', provider_id: added.data, protocol: 'openai', model_id: 'b-1' } });
  expect(switched.ok, JSON.stringify(switched)).toBe(true);
}

export interface Envelope<T = unknown> {
  ok: boolean;
  data: T;
  error: string | null;
}

// One command sent to the server with its token, outside any page.
export async function invokeOn<T = unknown>(server: Server, cmd: string, args: Record<string, unknown> = {}): Promise<Envelope<T>> {
  const res = await fetch(`${server.base}/invoke`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd, args }),
  });
  return (await res.json()) as Envelope<T>;
}

export interface RelayFake {
  port: number;
  // Each JSON line the fake printed (what it was sent, frames acknowledged, …).
  lines: Record<string, unknown>[];
  proc: ChildProcess;
}

// Starts one of tests/fixtures/relay's fakes (TLS on 127.0.0.1) and waits for its ready line.
export async function startRelayFake(fixture: string, args: string[]): Promise<RelayFake> {
  const proc = spawn(process.execPath, [resolve(here, '../fixtures/relay', fixture), ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines: Record<string, unknown>[] = [];
  const port = await new Promise<number>((resolvePort, reject) => {
    proc.once('exit', (code) => reject(new Error(`${fixture} exited (${code}) before it was ready`)));
    createInterface({ input: proc.stdout! }).on('line', (l) => {
      const j = JSON.parse(l) as Record<string, unknown>;
      lines.push(j);
      if (typeof j.ready === 'number') resolvePort(j.ready);
    });
  });
  return { port, lines, proc };
}

export interface ProxyStandIn {
  port: number;
  url: string;
  /** What the proxy does with the requests that come next: refuse them with a status, or pass them on. */
  answer(how: { refuse: 403 | 407 } | 'relay'): void;
  /** The requests it was sent, as "CONNECT host:port" or "METHOD absolute-url". */
  seen: string[];
  close(): Promise<void>;
}

// An HTTP proxy stand-in on 127.0.0.1, as tinyproxy or squid answer when they refuse: a page of
// their own for a plain request, a bare status for a CONNECT (407 with its Proxy-Authenticate).
// Set to relay, it passes plain requests on to their server and its answer back unchanged.
export async function startProxyStandIn(): Promise<ProxyStandIn> {
  let how: { refuse: 403 | 407 } | 'relay' = { refuse: 403 };
  const seen: string[] = [];
  const own = (status: number) => ({
    'Content-Type': 'text/html',
    Server: 'tinyproxy/1.11.1',
    Via: '1.1 stand-in (tinyproxy/1.11.1)',
    ...(status === 407 ? { 'Proxy-Authenticate': 'Basic realm="proxy"' } : {}),
  });
  const server: HttpServer = createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    if (how === 'relay') {
      const out = httpRequest(req.url!, { method: req.method, headers: req.headers }, (back) => {
        res.writeHead(back.statusCode ?? 502, back.headers);
        back.pipe(res);
      });
      out.on('error', () => res.writeHead(502).end());
      req.pipe(out);
      return;
    }
    const status = how.refuse;
    res.writeHead(status, own(status));
    res.end(`<html><head><title>${status} Access denied</title></head><body><h1>Access denied</h1><p>The administrator of this proxy has not configured it to service requests from your host.</p></body></html>`);
  });
  server.on('connect', (req, socket) => {
    seen.push(`CONNECT ${req.url}`);
    const status = how === 'relay' ? 403 : how.refuse;
    const head = Object.entries(own(status)).map(([k, v]) => `${k}: ${v}\r\n`).join('');
    socket.end(`HTTP/1.1 ${status} ${status === 407 ? 'Proxy Authentication Required' : 'Forbidden'}\r\n${head}Content-Length: 0\r\n\r\n`);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const port = (server.address() as AddressInfo).port;
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    answer: (h) => {
      how = h;
    },
    seen,
    close: () => new Promise<void>((r) => server.close(() => r())),
  };
}
