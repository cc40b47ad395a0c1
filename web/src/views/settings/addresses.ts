// Addresses into the settings that other views link to.

import { listProviders } from '../../lib/commands/settings';

/** The `focus` word of the providers section that opens the add form at once. */
export const ADD_PROVIDER_FOCUS = 'add';
export const ADD_PROVIDER_ADDRESS = `/settings?tab=providers&focus=${ADD_PROVIDER_FOCUS}`;

/** The way to a model: with no provider yet it starts at the provider form, else at the tier bindings. */
export async function configureModelAddress(): Promise<string> {
  const reply = await listProviders();
  return reply.ok && (reply.data ?? []).length === 0 ? ADD_PROVIDER_ADDRESS : '/settings?tab=models';
}

/** A provider's settings, scrolled to its card. */
export function providerSettingsAddress(id: string | null): string {
  return id ? `/settings?tab=providers&focus=${encodeURIComponent(id)}` : '/settings?tab=providers';
}

/** The network proxy's settings. */
export const NETWORK_PROXY_ADDRESS = '/settings?tab=network';
