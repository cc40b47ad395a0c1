// A session's queue of messages typed while its turn runs. They are sent one after another; until
// then they can be removed, moved or cleared.

export interface QueuedMessage {
  id: string;
  text: string;
  attachments: string[];
}

export type Queue = readonly QueuedMessage[];

export function enqueue(q: Queue, m: QueuedMessage): Queue {
  return [...q, m];
}

export function removeQueued(q: Queue, id: string): Queue {
  return q.filter((m) => m.id !== id);
}

/** Moves an entry `delta` places (negative: towards the front); past either end it stops there. */
export function moveQueued(q: Queue, id: string, delta: number): Queue {
  const from = q.findIndex((m) => m.id === id);
  if (from === -1) return q;
  const to = Math.min(q.length - 1, Math.max(0, from + delta));
  if (to === from) return q;
  const next = q.slice();
  const [m] = next.splice(from, 1);
  next.splice(to, 0, m!);
  return next;
}

/** The next message to send and the queue without it. */
export function takeNext(q: Queue): [QueuedMessage | null, Queue] {
  if (q.length === 0) return [null, q];
  return [q[0]!, q.slice(1)];
}
