// The stand-ins the flows talk to: the fake model provider of tests/fixtures/provider_server.mjs,
// the relay platforms' fakes of tests/fixtures/relay, and commands sent to `zelvik --serve`
// straight over HTTP (as another window or a remote bot would).
import type { Page } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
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
