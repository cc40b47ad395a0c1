// Whether the general tier has a model, and the way to one on the first run: the card of a provider
// the user added offers "设为通用模型" while none is bound, and the chat's banner and the settings'
// way back lead to that card until one is, so a newcomer never lands on a chat that cannot send.

import { ADD_PROVIDER_ADDRESS, chatAddress, MODEL_BINDINGS_ADDRESS, providerSettingsAddress } from '../router';
import { getActiveConfig, listProviders, switchRole } from './commands/settings';
import { normalizeProtocolWord } from './config/providers';
import { createStore } from './store';
import type { ProviderSummary } from './types/settings';

/** A provider card's offer: the model picked (its first until another is), and how binding went. */
export interface Offer {
  model?: string;
  busy?: boolean;
  error?: string | null;
}

export interface GeneralModelState {
  /** null while unknown. */
  bound: boolean | null;
  /** Counts the times the page pointed the user at the offer (each time it takes the focus again). */
  pointed: number;
  offers: Readonly<Record<string, Offer>>;
}

export type GeneralModelAction =
  | { kind: 'bound'; bound: boolean | null }
  | { kind: 'pointed' }
  | { kind: 'offer'; providerId: string; change: Offer };

export function stepGeneralModel(s: GeneralModelState, a: GeneralModelAction): GeneralModelState {
  switch (a.kind) {
    case 'bound':
      return s.bound === a.bound ? s : { ...s, bound: a.bound };
    case 'pointed':
      return { ...s, pointed: s.pointed + 1 };
    case 'offer':
      return { ...s, offers: { ...s.offers, [a.providerId]: { ...s.offers[a.providerId], ...a.change } } };
  }
}

export const generalModel = createStore<GeneralModelState, GeneralModelAction>({ bound: null, pointed: 0, offers: {} }, stepGeneralModel);

/** Reads the binding again; resolves to whether the general tier has a model (null: could not tell). */
export async function refreshGeneralModel(): Promise<boolean | null> {
  const reply = await getActiveConfig();
  const bound = reply.ok && reply.data ? !!reply.data.general?.is_configured : null;
  generalModel.dispatch({ kind: 'bound', bound });
  return bound;
}

/** The model a card offers: the one picked, else the provider's first. */
export function offeredModel(provider: ProviderSummary, offer: Offer | undefined): string | null {
  const picked = offer?.model;
  if (picked && provider.models.some((m) => m.id === picked)) return picked;
  return provider.models[0]?.id ?? null;
}

/** Makes the card's model the general one. */
export async function bindGeneralModel(provider: ProviderSummary): Promise<void> {
  const modelId = offeredModel(provider, generalModel.get().offers[provider.id]);
  if (!modelId) return;
  const change = (c: Offer) => generalModel.dispatch({ kind: 'offer', providerId: provider.id, change: c });
  change({ busy: true, error: null });
  const protocol = normalizeProtocolWord(provider.endpoints[0]?.protocol ?? provider.protocols[0] ?? 'openai');
  const reply = await switchRole({ role: 'general', provider_id: provider.id, protocol, model_id: modelId });
  change({ busy: false, error: reply.ok ? null : reply.error ?? '' });
  if (reply.ok) await refreshGeneralModel();
}

/** The first provider that has a model to offer. */
function offering(providers: readonly ProviderSummary[]): ProviderSummary | null {
  return providers.find((p) => p.models.length > 0) ?? null;
}

/**
 * The way to a model from the chat: with no provider yet the add form; with one but no general
 * model, the card that offers to make it the general one; otherwise the tier bindings.
 */
export async function configureModelAddress(): Promise<string> {
  const [providers, bound] = await Promise.all([listProviders(), refreshGeneralModel()]);
  const list = providers.ok ? providers.data ?? [] : null;
  if (list && list.length === 0) return ADD_PROVIDER_ADDRESS;
  const offer = list ? offering(list) : null;
  if (bound === false && offer) {
    generalModel.dispatch({ kind: 'pointed' });
    return providerSettingsAddress(offer.id);
  }
  return MODEL_BINDINGS_ADDRESS;
}

/**
 * "← 返回对话": the chat it left, unless no general model is bound while a provider could give one;
 * then the card that offers it, whose button takes the focus again.
 */
export async function backToChatAddress(): Promise<string> {
  const back = chatAddress();
  const bound = await refreshGeneralModel();
  if (bound !== false) return back;
  const providers = await listProviders();
  const offer = providers.ok ? offering(providers.data ?? []) : null;
  if (!offer) return back;
  generalModel.dispatch({ kind: 'pointed' });
  return providerSettingsAddress(offer.id);
}
