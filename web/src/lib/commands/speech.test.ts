import { afterEach, describe, expect, it, vi } from 'vitest';
import { ttsPiece as piece } from '../speechTesting';
import type { TtsStreamEvent } from '../types/speech';

afterEach(() => {
  vi.doUnmock('../invoke');
  vi.resetModules();
});

// The loopback transport: the reply comes first, the stream's last pieces after it (as on a busy
// machine, where the event stream lags behind the command's own answer).
async function withReplyBeforeLastPieces(success: boolean) {
  vi.resetModules();
  let deliver: ((payload: unknown) => void) | null = null;
  let closed = false;
  vi.doMock('../invoke', () => ({
    errorText: (e: unknown) => String(e),
    listen: async (_name: string, handler: (payload: unknown) => void) => {
      deliver = handler;
      return () => {
        closed = true;
      };
    },
    invokeEnvelope: async (_cmd: string, args: { onEvent: string }) => {
      const channel = Number(args.onEvent.split(':')[1]);
      const send = (message: TtsStreamEvent) => deliver?.({ channel, message });
      send(piece('attempt_started'));
      send(piece('audio_chunk', btoa('goo')));
      setTimeout(() => {
        if (closed) return;
        send(piece('audio_chunk', btoa('d')));
        if (success) send(piece('done'));
      }, 20);
      return { ok: true, error: null, data: { success, message: success ? 'ok' : 'failed' } };
    },
  }));
  const { synthesizeTtsStream } = await import('./speech');
  const seen: string[] = [];
  const reply = await synthesizeTtsStream({ text: 'hi' }, (e) => {
    if (e.event === 'audio_chunk') seen.push(atob(e.chunk_base64!));
  });
  return { reply, seen, closed };
}

describe('synthesizeTtsStream', () => {
  it('a successful call waits for its stream to say done, so the pieces after the reply are kept', async () => {
    const { reply, seen, closed } = await withReplyBeforeLastPieces(true);
    expect(reply.ok).toBe(true);
    expect(seen.join('')).toBe('good');
    expect(closed).toBe(true);
  });

  it('a failed call closes its channel with the reply, without waiting', async () => {
    const { reply, seen, closed } = await withReplyBeforeLastPieces(false);
    expect(reply.data?.success).toBe(false);
    expect(closed).toBe(true);
    // Closed before the late piece came: it did not wait for a "done" that a failure never sends.
    expect(seen.join('')).toBe('goo');
  });
});
