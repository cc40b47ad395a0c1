// The provider behind the general model, named in a refused key's sentence with a link to its
// settings. Read when such a failure is shown (the binding may have changed since the turn).

import { getActiveConfig, listProviders } from '../../lib/commands/settings';
import { createStore } from '../../lib/store';

export interface TurnProvider {
  id: string | null;
  name: string | null;
}

export type TurnProviderAction = { kind: 'read'; id: string | null; name: string | null };

export function stepTurnProvider(s: TurnProvider, a: TurnProviderAction): TurnProvider {
  const id = a.id || null;
  const name = (id && a.name?.trim()) || null;
  return id === s.id && name === s.name ? s : { id, name };
}

export const turnProvider = createStore<TurnProvider, TurnProviderAction>({ id: null, name: null }, stepTurnProvider);

export async function refreshTurnProvider(): Promise<void> {
  const [active, providers] = await Promise.all([getActiveConfig(), listProviders()]);
  const id = active.ok ? (active.data?.general?.provider_id ?? null) : null;
  const name = providers.ok ? (providers.data?.find((p) => p.id === id)?.name ?? null) : null;
  turnProvider.dispatch({ kind: 'read', id, name });
}
