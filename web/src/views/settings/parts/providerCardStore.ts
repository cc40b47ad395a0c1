// One provider card outside React: which editor is open (with its form), the new model's id, the
// refusals beside the control they came from, the model tests and the two-step delete. Every
// change goes through stepProviderCard; the calls live in ProviderCardModel and dispatch what
// they learned. The provider itself comes from the list (props), so each call is handed it.

import {
  checkBaseUrl,
  cleanBaseUrl,
  headersFromRows,
  normalizeProtocolWord,
  toggleImageCapability,
  type HeaderRow,
} from '../../../lib/config/providers';
import { t } from '../../../lib/i18n';
import { testProvider } from '../../../lib/commands/llm';
import {
  addModelToProvider,
  deleteModelFromProvider,
  deleteProvider,
  updateModelCapabilities,
  updateProviderBasic,
  updateProviderHeaders,
} from '../../../lib/commands/settings';
import { StoreModel } from '../../../lib/store';
import type { ConnectionTestResult } from '../../../lib/types/llm';
import type { EndpointItem, ProtocolWord, ProviderSummary, UpdateProviderBasicRequest } from '../../../lib/types/settings';

export interface BasicForm {
  name: string;
  apiKey: string;
  endpoints: EndpointItem[];
  error: string | null;
  busy: boolean;
}

export interface HeadersForm {
  rows: HeaderRow[];
  error: string | null;
}

export type TestState = ConnectionTestResult | 'running';

export interface ProviderCardState {
  /** The open editor: the basics, the headers, or none (the card's view). */
  basic: BasicForm | null;
  headers: HeadersForm | null;
  newModel: string;
  modelError: string | null;
  rowError: { model: string; text: string } | null;
  tests: Record<string, TestState>;
  testProtocol: ProtocolWord;
  confirmDelete: boolean;
  deleteError: string | null;
}

export type ProviderCardAction =
  | { kind: 'openBasic'; provider: ProviderSummary }
  | { kind: 'openHeaders'; provider: ProviderSummary }
  | { kind: 'closeEditor'; saved: boolean }
  | { kind: 'basic'; change: Partial<BasicForm> }
  | { kind: 'headerRows'; rows: HeaderRow[] }
  | { kind: 'headersError'; text: string }
  | { kind: 'newModel'; text: string }
  | { kind: 'modelAdded' }
  | { kind: 'modelError'; text: string }
  | { kind: 'rowError'; model: string; text: string | null }
  | { kind: 'test'; model: string; result: TestState }
  | { kind: 'testProtocol'; protocol: ProtocolWord }
  | { kind: 'confirmDelete'; on: boolean }
  | { kind: 'deleteFailed'; text: string };

export function providerCardStart(provider: ProviderSummary): ProviderCardState {
  return {
    basic: null,
    headers: null,
    newModel: '',
    modelError: null,
    rowError: null,
    tests: {},
    testProtocol: normalizeProtocolWord(provider.endpoints[0]?.protocol ?? 'openai'),
    confirmDelete: false,
    deleteError: null,
  };
}

export function stepProviderCard(s: ProviderCardState, a: ProviderCardAction): ProviderCardState {
  switch (a.kind) {
    case 'openBasic':
      // The key field starts empty: an empty key on save keeps the stored one.
      return {
        ...s,
        headers: null,
        basic: {
          name: a.provider.name,
          apiKey: '',
          endpoints: a.provider.endpoints.map((e) => ({ protocol: normalizeProtocolWord(e.protocol), base_url: e.base_url })),
          error: null,
          busy: false,
        },
      };
    case 'openHeaders':
      return {
        ...s,
        basic: null,
        headers: { rows: Object.entries(a.provider.custom_headers ?? {}).map(([key, value]) => ({ key, value })), error: null },
      };
    case 'closeEditor':
      // Results of the old endpoints, key or headers say nothing about the saved ones.
      return { ...s, basic: null, headers: null, tests: a.saved ? {} : s.tests };
    case 'basic':
      return s.basic ? { ...s, basic: { ...s.basic, ...a.change } } : s;
    case 'headerRows':
      return s.headers ? { ...s, headers: { ...s.headers, rows: a.rows } } : s;
    case 'headersError':
      return s.headers ? { ...s, headers: { ...s.headers, error: a.text } } : s;
    case 'newModel':
      return { ...s, newModel: a.text };
    case 'modelAdded':
      return { ...s, newModel: '', modelError: null };
    case 'modelError':
      return { ...s, modelError: a.text };
    case 'rowError':
      return { ...s, rowError: a.text === null ? null : { model: a.model, text: a.text } };
    case 'test':
      return { ...s, tests: { ...s.tests, [a.model]: a.result } };
    case 'testProtocol':
      // Results through another protocol's endpoint do not hold for this one.
      return { ...s, testProtocol: a.protocol, tests: {} };
    case 'confirmDelete':
      return s.confirmDelete === a.on ? s : { ...s, confirmDelete: a.on };
    case 'deleteFailed':
      return { ...s, confirmDelete: false, deleteError: a.text };
  }
}

/** The request of the basics editor, or the text that refuses it. */
export function basicRequest(provider: ProviderSummary, form: BasicForm): UpdateProviderBasicRequest | string {
  if (form.name.trim() === '') return t('providers.error.nameEmpty');
  if (form.endpoints.length === 0) return t('providers.error.noEndpoint');
  for (const endpoint of form.endpoints) {
    const urlError = checkBaseUrl(endpoint.base_url);
    if (urlError) return urlError;
  }
  const req: UpdateProviderBasicRequest = {
    provider_id: provider.id,
    name: form.name.trim(),
    endpoints: form.endpoints.map((e) => ({ protocol: e.protocol, base_url: cleanBaseUrl(e.base_url) })),
  };
  if (form.apiKey.trim() !== '') req.api_key = form.apiKey.trim();
  return req;
}

/**
 * What a call changed in the stored providers: nothing (undefined), something the list shows
 * (null), or something with a notice to say (its text). The card reloads the list on either.
 */
export type Changed = string | null | undefined;

/** The card's calls. */
export class ProviderCardModel extends StoreModel<ProviderCardState, ProviderCardAction> {
  constructor(provider: ProviderSummary) {
    super(providerCardStart(provider), stepProviderCard);
  }

  async addModel(provider: ProviderSummary): Promise<Changed> {
    const modelId = this.state.newModel.trim();
    if (modelId === '') return void this.dispatch({ kind: 'modelError', text: t('providers.error.modelIdEmpty') });
    const reply = await addModelToProvider(provider.id, modelId);
    if (!reply.ok) return void this.dispatch({ kind: 'modelError', text: reply.error ?? t('providers.error.addModel') });
    this.dispatch({ kind: 'modelAdded' });
    return t('providers.modelAdded');
  }

  async deleteModel(provider: ProviderSummary, modelId: string): Promise<Changed> {
    const reply = await deleteModelFromProvider(provider.id, modelId);
    if (!reply.ok) return void this.dispatch({ kind: 'rowError', model: modelId, text: reply.error ?? t('providers.error.deleteModel') });
    this.dispatch({ kind: 'rowError', model: modelId, text: null });
    return t('providers.modelDeleted');
  }

  async setImage(provider: ProviderSummary, modelId: string, capabilities: string[], on: boolean): Promise<Changed> {
    const reply = await updateModelCapabilities(provider.id, modelId, toggleImageCapability(capabilities, on));
    if (!reply.ok) return void this.dispatch({ kind: 'rowError', model: modelId, text: reply.error ?? t('providers.error.capabilities') });
    this.dispatch({ kind: 'rowError', model: modelId, text: null });
    return null;
  }

  async test(provider: ProviderSummary, modelId: string) {
    this.dispatch({ kind: 'test', model: modelId, result: 'running' });
    const reply = await testProvider({ provider_id: provider.id, protocol: this.state.testProtocol, model_id: modelId });
    const result: ConnectionTestResult =
      reply.ok && reply.data
        ? reply.data
        : { success: false, message: reply.error ?? t('providers.error.test'), response_text: null, error_detail: null };
    this.dispatch({ kind: 'test', model: modelId, result });
  }

  async saveBasic(provider: ProviderSummary): Promise<Changed> {
    const form = this.state.basic;
    if (!form) return undefined;
    const req = basicRequest(provider, form);
    if (typeof req === 'string') return void this.dispatch({ kind: 'basic', change: { error: req } });
    this.dispatch({ kind: 'basic', change: { busy: true } });
    const reply = await updateProviderBasic(req);
    if (!reply.ok) return void this.dispatch({ kind: 'basic', change: { busy: false, error: reply.error ?? t('providers.error.update') } });
    this.dispatch({ kind: 'closeEditor', saved: true });
    return t('providers.updated');
  }

  async saveHeaders(provider: ProviderSummary): Promise<Changed> {
    const form = this.state.headers;
    if (!form) return undefined;
    const reply = await updateProviderHeaders({ provider_id: provider.id, headers: headersFromRows(form.rows) });
    if (!reply.ok) return void this.dispatch({ kind: 'headersError', text: reply.error ?? t('providers.error.headers') });
    this.dispatch({ kind: 'closeEditor', saved: true });
    return t('providers.headersSaved');
  }

  /** The first press asks; the second deletes. */
  async remove(provider: ProviderSummary): Promise<Changed> {
    if (!this.state.confirmDelete) return void this.dispatch({ kind: 'confirmDelete', on: true });
    const reply = await deleteProvider(provider.id);
    if (!reply.ok) return void this.dispatch({ kind: 'deleteFailed', text: reply.error ?? t('providers.error.delete') });
    return t('providers.deleted');
  }
}
