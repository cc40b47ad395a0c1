// One stored provider: its endpoints and models, editing, headers, tests and removal.

import { useState } from 'react';
import {
  checkBaseUrl,
  cleanBaseUrl,
  headersFromRows,
  normalizeProtocolWord,
  PROTOCOL_WORDS,
  toggleImageCapability,
  type HeaderRow,
} from '../../../lib/config/providers';
import { useI18n } from '../../../lib/i18n';
import { testProvider } from '../../../lib/commands/llm';
import {
  addModelToProvider,
  deleteModelFromProvider,
  deleteProvider,
  updateModelCapabilities,
  updateProviderBasic,
  updateProviderHeaders,
} from '../../../lib/commands/settings';
import type { ConnectionTestResult } from '../../../lib/types/llm';
import type { EndpointItem, ProviderSummary, UpdateProviderBasicRequest } from '../../../lib/types/settings';
import { ItemCard } from '../../../components/Card';
import { Field, SecretInput, TextField, TextInput } from '../../../components/Field';
import { InlineError } from '../../../components/Notice';
import { RowsEditor } from '../../../components/RowsEditor';
import { ProtocolSelect, TestResult } from './modelBinding';
import { HeaderRowsEditor } from './providersForm';
import { GeneralModelOffer } from './generalModelOffer';

interface Props {
  provider: ProviderSummary;
  onChanged: (notice?: string) => void;
}

type Mode = 'view' | 'edit' | 'headers';

/** True when the id is only the name as the core derives ids (lower case, spaces as `_`). */
function idRepeatsName(provider: ProviderSummary): boolean {
  return provider.id === provider.name.trim().toLowerCase().replaceAll(' ', '_');
}

function EditorActions({
  saveLabel,
  busy,
  onSave,
  onCancel,
}: {
  saveLabel: string;
  busy?: boolean;
  onSave: () => void;
  onCancel: () => void;
}) {
  const { t } = useI18n();
  return (
    <div className="form-actions">
      <button type="button" className="btn btn-primary" disabled={busy} onClick={onSave}>
        {saveLabel}
      </button>
      <button type="button" className="btn btn-quiet" onClick={onCancel}>
        {t('form.cancel')}
      </button>
    </div>
  );
}

function EditBasic({ provider, onDone }: { provider: ProviderSummary; onDone: (saved: boolean) => void }) {
  const { t } = useI18n();
  const [name, setName] = useState(provider.name);
  const [apiKey, setApiKey] = useState('');
  const [endpoints, setEndpoints] = useState<EndpointItem[]>(
    provider.endpoints.map((e) => ({ protocol: normalizeProtocolWord(e.protocol), base_url: e.base_url })),
  );
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const save = async () => {
    if (name.trim() === '') return setError(t('providers.error.nameEmpty'));
    if (endpoints.length === 0) return setError(t('providers.error.noEndpoint'));
    for (const endpoint of endpoints) {
      const urlError = checkBaseUrl(endpoint.base_url);
      if (urlError) return setError(urlError);
    }
    const req: UpdateProviderBasicRequest = {
      provider_id: provider.id,
      name: name.trim(),
      endpoints: endpoints.map((e) => ({ protocol: e.protocol, base_url: cleanBaseUrl(e.base_url) })),
    };
    if (apiKey.trim() !== '') req.api_key = apiKey.trim();
    setBusy(true);
    const reply = await updateProviderBasic(req);
    setBusy(false);
    if (!reply.ok) return setError(reply.error ?? t('providers.error.update'));
    onDone(true);
  };

  return (
    <div className="form-stack">
      <div className="form-grid">
        <TextField label={t('form.name')} value={name} onChange={setName} />
        <Field label="API Key" hint={t('providers.keyKeepHint')}>
          <SecretInput name="api_key" placeholder={t('providers.keyPlaceholder')} value={apiKey} onChange={setApiKey} />
        </Field>
      </div>
      <span className="field-label">{t('providers.endpoints')}</span>
      <RowsEditor
        rows={endpoints}
        onChange={setEndpoints}
        blank={(): EndpointItem => ({ protocol: 'openai', base_url: '' })}
        addLabel={t('providers.addEndpoint')}
      >
        {(endpoint, set) => (
          <>
            <ProtocolSelect
              style={{ flex: '0 0 10rem' }}
              aria-label={t('form.protocol')}
              words={PROTOCOL_WORDS}
              value={endpoint.protocol}
              onChange={(word) => set({ protocol: normalizeProtocolWord(word) })}
            />
            <TextInput mono aria-label="Base URL" value={endpoint.base_url} onChange={(base_url) => set({ base_url })} />
          </>
        )}
      </RowsEditor>
      <InlineError text={error} />
      <EditorActions saveLabel={t('form.save')} busy={busy} onSave={() => void save()} onCancel={() => onDone(false)} />
    </div>
  );
}

function EditHeaders({ provider, onDone }: { provider: ProviderSummary; onDone: (saved: boolean) => void }) {
  const [rows, setRows] = useState<HeaderRow[]>(
    Object.entries(provider.custom_headers ?? {}).map(([key, value]) => ({ key, value })),
  );
  const { t } = useI18n();
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    const reply = await updateProviderHeaders({ provider_id: provider.id, headers: headersFromRows(rows) });
    if (!reply.ok) return setError(reply.error ?? t('providers.error.headers'));
    onDone(true);
  };
  return (
    <div className="form-stack">
      <span className="field-label">{t('providers.customHeaders')}</span>
      <HeaderRowsEditor rows={rows} onChange={setRows} />
      <InlineError text={error} />
      <EditorActions saveLabel={t('providers.saveHeaders')} onSave={() => void save()} onCancel={() => onDone(false)} />
    </div>
  );
}

export function ProviderCard({ provider, onChanged }: Props) {
  const { t } = useI18n();
  const [mode, setMode] = useState<Mode>('view');
  const [newModel, setNewModel] = useState('');
  const [modelError, setModelError] = useState<string | null>(null);
  const [rowError, setRowError] = useState<{ model: string; text: string } | null>(null);
  const [tests, setTests] = useState<Record<string, ConnectionTestResult | 'running'>>({});
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const protocols = provider.endpoints.map((e) => normalizeProtocolWord(e.protocol));
  const [testProtocol, setTestProtocol] = useState(protocols[0] ?? 'openai');

  const addModel = async () => {
    const modelId = newModel.trim();
    if (modelId === '') return setModelError(t('providers.error.modelIdEmpty'));
    const reply = await addModelToProvider(provider.id, modelId);
    if (!reply.ok) return setModelError(reply.error ?? t('providers.error.addModel'));
    setModelError(null);
    setNewModel('');
    onChanged(t('providers.modelAdded'));
  };

  const deleteModel = async (modelId: string) => {
    const reply = await deleteModelFromProvider(provider.id, modelId);
    if (!reply.ok) return setRowError({ model: modelId, text: reply.error ?? t('providers.error.deleteModel') });
    setRowError(null);
    onChanged(t('providers.modelDeleted'));
  };

  const setImage = async (modelId: string, capabilities: string[], on: boolean) => {
    const reply = await updateModelCapabilities(provider.id, modelId, toggleImageCapability(capabilities, on));
    if (!reply.ok) return setRowError({ model: modelId, text: reply.error ?? t('providers.error.capabilities') });
    setRowError(null);
    onChanged();
  };

  const test = async (modelId: string) => {
    setTests((all) => ({ ...all, [modelId]: 'running' }));
    const reply = await testProvider({ provider_id: provider.id, protocol: testProtocol, model_id: modelId });
    const result: ConnectionTestResult =
      reply.ok && reply.data
        ? reply.data
        : { success: false, message: reply.error ?? t('providers.error.test'), response_text: null, error_detail: null };
    setTests((all) => ({ ...all, [modelId]: result }));
  };

  // Back to the list after an editor; a save is announced and reloads the providers.
  const closeEditor = (saved: string) => (done: boolean) => {
    setMode('view');
    if (!done) return;
    // Results of the old endpoints, key or headers say nothing about the new ones.
    setTests({});
    onChanged(saved);
  };

  const remove = async () => {
    if (!confirmDelete) return setConfirmDelete(true);
    const reply = await deleteProvider(provider.id);
    if (!reply.ok) {
      setConfirmDelete(false);
      return setDeleteError(reply.error ?? t('providers.error.delete'));
    }
    onChanged(t('providers.deleted'));
  };

  return (
    <ItemCard
      data-provider-id={provider.id}
      aria-label={provider.name}
      title={provider.name}
      sub={idRepeatsName(provider) ? undefined : provider.id}
      aside={
        <div className="row-inline">
          <button type="button" className="btn btn-small" onClick={() => setMode(mode === 'edit' ? 'view' : 'edit')}>
            {t('form.edit')}
          </button>
          <button type="button" className="btn btn-small" onClick={() => setMode(mode === 'headers' ? 'view' : 'headers')}>
            {t('providers.headers')}
          </button>
          <button type="button" className="btn btn-small btn-danger" onClick={() => void remove()} onBlur={() => setConfirmDelete(false)}>
            {confirmDelete ? t('form.confirmDelete') : t('form.delete')}
          </button>
        </div>
      }
    >
      <InlineError text={deleteError} />

      {mode === 'edit' && <EditBasic provider={provider} onDone={closeEditor(t('providers.updated'))} />}
      {mode === 'headers' && <EditHeaders provider={provider} onDone={closeEditor(t('providers.headersSaved'))} />}

      {mode === 'view' && (
        <>
          <GeneralModelOffer provider={provider} />
          <ul className="list-rows" aria-label={t('providers.endpoints')}>
            {provider.endpoints.map((e, i) => (
              <li className="list-row" key={i}>
                <span className="tag">{e.protocol}</span>
                <span className="list-row-main mono">{e.base_url}</span>
              </li>
            ))}
          </ul>
          {Object.keys(provider.custom_headers ?? {}).length > 0 && (
            <p className="field-hint">
              {t('providers.customHeadersList', { names: Object.keys(provider.custom_headers).join(t('form.listSep')) })}
            </p>
          )}

          <div className="form-card-head" style={{ marginTop: '1rem' }}>
            <h3 className="field-label">{t('form.model')}</h3>
            {protocols.length > 1 && (
              <label className="row-inline field-hint">
                {t('providers.testProtocol')}
                <ProtocolSelect
                  words={[...new Set(protocols)]}
                  value={testProtocol}
                  onChange={(word) => {
                    setTestProtocol(normalizeProtocolWord(word));
                    setTests({});
                  }}
                />
              </label>
            )}
          </div>
          <ul className="list-rows" aria-label={t('form.model')}>
            {provider.models.map((model) => {
              const result = tests[model.id];
              return (
                <li key={model.id} data-model-id={model.id}>
                  <div className="list-row">
                    <span className="list-row-main mono">{model.id}</span>
                    <label className="row-inline field-hint">
                      <input
                        type="checkbox"
                        checked={model.capabilities.includes('image')}
                        onChange={(e) => void setImage(model.id, model.capabilities, e.target.checked)}
                      />
                      {t('providers.image')}
                    </label>
                    <button
                      type="button"
                      className="btn btn-small"
                      disabled={result === 'running'}
                      onClick={() => void test(model.id)}
                    >
                      {result === 'running' ? t('form.testing') : t('providers.test')}
                    </button>
                    <button type="button" className="btn btn-quiet btn-small" onClick={() => void deleteModel(model.id)}>
                      {t('form.delete')}
                    </button>
                  </div>
                  {result && result !== 'running' && <TestResult result={result} />}
                  <InlineError text={rowError?.model === model.id ? rowError.text : null} />
                </li>
              );
            })}
          </ul>
          <div className="row-inline" style={{ marginTop: '0.6rem' }}>
            <TextInput
              mono
              placeholder={t('providers.newModel')}
              aria-label={t('providers.newModel')}
              value={newModel}
              onChange={setNewModel}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void addModel();
              }}
            />
            <button type="button" className="btn btn-small" onClick={() => void addModel()}>
              {t('providers.addModel')}
            </button>
          </div>
          <InlineError text={modelError} />
        </>
      )}
    </ItemCard>
  );
}
