// The page's one chat store and the hook that re-renders a component when it changes.

import { useStore } from '../../lib/store';
import { ChatStore, countChatForCats } from './chatStore';

export const chatStore = new ChatStore({ afterTurn: countChatForCats });

export function useChatStore(store: ChatStore = chatStore): ChatStore {
  useStore(store.store);
  return store;
}
