// The page's one chat store and the hook that re-renders a component when it changes.

import { useSyncExternalStore } from 'react';
import { ChatStore, countChatForCats } from './chatStore';

export const chatStore = new ChatStore({ afterTurn: countChatForCats });

export function useChatStore(store: ChatStore = chatStore): ChatStore {
  useSyncExternalStore(store.subscribe, store.getVersion, store.getVersion);
  return store;
}
