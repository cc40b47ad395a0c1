// Event subscriptions on top of the transport's `listen`.

import { listen } from './invoke';
import type { EventHandler, Unlisten } from './types/command';

/** Events of one chat turn carry its `request_id`; listeners ignore other turns. */
export interface RequestScoped {
  request_id: string;
}

/**
 * Subscribes to `name`, delivering only payloads of `requestId`. Resolves once the
 * subscription is live, so the caller can start the request afterwards.
 */
export function listenForRequest<T extends RequestScoped>(
  name: string,
  requestId: string,
  handler: EventHandler<T>,
): Promise<Unlisten> {
  return listen<T>(name, (payload) => {
    if (payload && typeof payload === 'object' && payload.request_id === requestId) handler(payload);
  });
}
