// Addresses into the settings that other views link to.

import { listProviders } from '../../lib/commands/settings';
import { settingsAddress } from '../../router';

/** The `focus` word of the providers section that opens the add form at once. */
export const ADD_PROVIDER_FOCUS = 'add';
export const ADD_PROVIDER_ADDRESS = settingsAddress('providers', { focus: ADD_PROVIDER_FOCUS });

/** The tier bindings of the models. */
export const MODEL_BINDINGS_ADDRESS = settingsAddress('models');

/** The way to a model: with no provider yet it starts at the provider form, else at the tier bindings. */
export async function configureModelAddress(): Promise<string> {
  const reply = await listProviders();
  return reply.ok && (reply.data ?? []).length === 0 ? ADD_PROVIDER_ADDRESS : MODEL_BINDINGS_ADDRESS;
}

/** A provider's settings, scrolled to its card. */
export function providerSettingsAddress(id: string | null): string {
  return id ? settingsAddress('providers', { focus: id }) : settingsAddress('providers');
}

/** The network proxy's settings. */
export const NETWORK_PROXY_ADDRESS = settingsAddress('network');
