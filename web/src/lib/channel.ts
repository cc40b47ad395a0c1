// Page channels: a command argument "__CHANNEL__:N" on which the core sends messages for this
// call alone, in order. Both transports deliver them as "__channel__" events tagged with N; the
// number is drawn at random, so pages sharing the loopback event stream never read each other's.

import { listen } from './invoke';
import type { Unlisten } from './types/command';

export interface PageChannel {
  /** The value to pass as the command's argument. */
  readonly arg: string;
  close(): void;
}

interface ChannelEnvelope<T> {
  channel: number;
  message: T;
}

function randomChannelNumber(): number {
  const words = new Uint32Array(2);
  crypto.getRandomValues(words);
  // 48 random bits: exact as a JSON number on both sides.
  return (words[0]! & 0xffff) * 2 ** 32 + words[1]!;
}

/** Opens a channel; resolves once it is live, so a call made afterwards misses no message. */
export async function openChannel<T>(onMessage: (message: T) => void): Promise<PageChannel> {
  const id = randomChannelNumber();
  const unlisten: Unlisten = await listen<ChannelEnvelope<T>>('__channel__', (payload) => {
    if (payload && typeof payload === 'object' && payload.channel === id) onMessage(payload.message);
  });
  return { arg: `__CHANNEL__:${id}`, close: unlisten };
}
