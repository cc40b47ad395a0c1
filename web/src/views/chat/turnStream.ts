// Following one turn's stream of events: every event of the turn heard from before the page asks
// anything of it (so none is missed in between), what the events do to its answer (the feed), and
// the pace of the looks at a turn this page follows but did not send. The chat store drives it:
// the store reads the sessions, dispatches the steps and keeps the state; this file holds no
// session.

import { listenForRequest } from '../../lib/events';
import type { Unlisten } from '../../lib/types/command';
import { liveAfterSnapshot, type TurnEvent } from './observe';
import type { ReplyAction } from './reply';
import { readStreamEvent, STREAM_EVENTS, type ChatStreamEvent } from './streamEvents';

export const PAINT_MS = 48;
// After the turn's last event: soon, then less often, until the core no longer lists it.
const FOLLOW_END_FIRST_MS = 100;

/** Listens to every event of one turn; gives the ways to stop (none when a subscription failed). */
async function listenToTurn(requestId: string, onEvent: (e: ChatStreamEvent) => void): Promise<Unlisten[]> {
  const unlistens: Unlisten[] = [];
  try {
    for (const name of STREAM_EVENTS) {
      unlistens.push(
        await listenForRequest(name, requestId, (payload) => {
          // Unknown or malformed payloads are dropped here, before they can touch the turn.
          const event = readStreamEvent({ name, payload });
          if (event) onEvent(event);
        }),
      );
    }
  } catch (err) {
    unlistens.forEach((u) => u());
    throw err;
  }
  return unlistens;
}

export interface TurnFeed {
  onEvent(event: ChatStreamEvent): void;
  /** Paints the chunks held back now. */
  flush(): void;
}

export interface FeedOptions {
  paintDelay?: number;
  now: () => number;
  /** After three failed tools in a row: true once the free route's hint was shown (it is asked no more). */
  freeRouteHint: () => boolean;
}

/**
 * What a turn's events do to its answer (`step`): chunks painted together, at most every 48 ms;
 * the approval's clock started; the free route's hint after three failed tools in a row.
 */
export function turnFeed(requestId: string, step: (action: ReplyAction) => void, o: FeedOptions): TurnFeed {
  let pending = '';
  let timer: ReturnType<typeof setTimeout> | null = null;
  let failedInRow = 0;
  let hinted = false;
  const flush = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (pending === '') return;
    const text = pending;
    pending = '';
    step({ name: 'reply-came', event: { name: 'chat-stream-chunk', payload: { request_id: requestId, chunk: text } }, at: o.now() });
  };
  const onEvent = (event: ChatStreamEvent) => {
    if (event.name === 'chat-stream-chunk') {
      pending += event.payload.chunk;
      timer ??= setTimeout(flush, o.paintDelay ?? PAINT_MS);
      return;
    }
    flush();
    if (event.name === 'chat-stream-tool-result') {
      failedInRow = event.payload.success ? 0 : failedInRow + 1;
      if (failedInRow >= 3 && !hinted) hinted = o.freeRouteHint();
    }
    step(event.name === 'chat-stream-thinking-chunk' ? { name: 'reply-came', event, at: o.now() } : event);
    if (event.name === 'chat-stream-tool-pending' && event.payload.timeout_secs) {
      step({ name: 'reply-card', callId: event.payload.call_id, change: { approvalDeadline: o.now() + event.payload.timeout_secs * 1000 } });
    }
  };
  return { flush, onEvent };
}

/**
 * One turn's events, heard from the moment `listen` returns. With a feed they go to it as they
 * come; without one they are kept until `follow` gives one, after the core's list of the turn so
 * far (the kept events that list already has are dropped).
 */
export class TurnStream {
  private feed: TurnFeed | null;
  private kept: TurnEvent[] = [];
  private ended_ = false;
  private wake = () => {};
  private quick = FOLLOW_END_FIRST_MS;

  private constructor(feed: TurnFeed | null, private unlistens: Unlisten[] = []) {
    this.feed = feed;
  }

  /** Subscribes to every event of the turn; throws when a subscription failed (nothing stays subscribed). */
  static async listen(requestId: string, feed?: TurnFeed): Promise<TurnStream> {
    const t = new TurnStream(feed ?? null);
    t.unlistens = await listenToTurn(requestId, (e) => t.heard(e));
    return t;
  }

  private heard(e: ChatStreamEvent) {
    if (!this.feed) {
      this.kept.push(e);
      return;
    }
    this.feed.onEvent(e);
    if (e.name === 'chat-stream-done' || e.name === 'chat-stream-error') {
      this.ended_ = true;
      this.wake();
    }
  }

  /** The turn so far as the core listed it, then what came live after it, then every later event: into `feed`. */
  follow(feed: TurnFeed, listed: readonly TurnEvent[]) {
    this.feed = feed;
    const events = listed.map((e) => readStreamEvent({ name: e.name, payload: e.payload })).filter((e): e is ChatStreamEvent => !!e);
    for (const e of events) this.heard(e);
    for (const e of liveAfterSnapshot(events, this.kept)) {
      const typed = readStreamEvent(e);
      if (typed) this.heard(typed);
    }
    this.kept = [];
    feed.flush();
  }

  /** Whether the turn's last event (done or error) came. */
  get ended(): boolean {
    return this.ended_;
  }

  /** Waits for the turn's last event, at most `ms`. */
  async untilEnded(ms: number): Promise<void> {
    if (this.ended_) return;
    await this.sleep(ms);
  }

  /**
   * Waits until the next look at a followed turn: `recheckMs` while it runs; after its last event
   * soon, then less often, up to `recheckMs`.
   */
  async untilNextLook(recheckMs: number): Promise<void> {
    const pause = this.ended_ ? this.quick : recheckMs;
    if (this.ended_) this.quick = Math.min(this.quick * 2, recheckMs);
    await this.sleep(pause);
  }

  // `ms`, or less when the last event comes meanwhile.
  private async sleep(ms: number): Promise<void> {
    await new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, ms);
      this.wake = () => {
        clearTimeout(timer);
        resolve();
      };
    });
    this.wake = () => {};
  }

  /** Hears no more of the turn. */
  stop() {
    this.unlistens.forEach((u) => u());
    this.unlistens = [];
  }
}
