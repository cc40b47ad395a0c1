// One stored provider: its endpoints and models, editing, headers, tests and removal.

import { useState } from 'react';
import {
  checkBaseUrl,
  cleanBaseUrl,
  headersFromRows,
  normalizeProtocolWord,
  PROTOCOL_OPTIONS,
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
import { Field, InlineError } from './formKit';
import { HeaderRowsEditor } from './providersForm';

interface Props {
  provider: ProviderSummary;
  onChanged: (notice?: string) => void;
}

type Mode = 'view' | 'edit' | 'headers';

function TestResult({ result }: { result: ConnectionTestResult }) {
  return (
    <div className="result-box" data-success={result.success} role="status">
      {result.message}
      {result.error_detail && <div className="mono">{result.error_detail}</div>}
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

  const setEndpoint = (index: number, change: Partial<EndpointItem>) =>
    setEndpoints((list) => list.map((e, i) => (i === index ? { ...e, ...change } : e)));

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
        <Field label={t('form.name')}>
          <input className="input" value={name} onChange={(e) => setName(e.target.value)} />
        </Field>
        <Field label="API Key" hint={t('providers.keyKeepHint')}>
          <input
            className="input input-mono"
            type="password"
            autoComplete="off"
            placeholder={t('providers.keyPlaceholder')}
            value={apiKey}
            onChange={(e) => setApiKey(e.target.value)}
          />
        </Field>
      </div>
      <span className="field-label">{t('providers.endpoints')}</span>
      {endpoints.map((endpoint, i) => (
        <div className="row-inline" key={i}>
          <select
            className="input"
            style={{ flex: '0 0 10rem' }}
            aria-label={t('form.protocol')}
            value={endpoint.protocol}
            onChange={(e) => setEndpoint(i, { protocol: normalizeProtocolWord(e.target.value) })}
          >
            {PROTOCOL_OPTIONS.map((p) => (
              <option key={p.word} value={p.word}>
                {p.label}
              </option>
            ))}
          </select>
          <input
            className="input input-mono"
            aria-label="Base URL"
            value={endpoint.base_url}
            onChange={(e) => setEndpoint(i, { base_url: e.target.value })}
          />
          <button
            type="button"
            className="btn btn-quiet btn-small"
            onClick={() => setEndpoints((list) => list.filter((_, j) => j !== i))}
          >
            {t('form.remove')}
          </button>
        </div>
      ))}
      <div>
        <button
          type="button"
          className="btn btn-small"
          onClick={() => setEndpoints((list) => [...list, { protocol: 'openai', base_url: '' }])}
        >
          {t('providers.addEndpoint')}
        </button>
      </div>
      <InlineError text={error} />
      <div className="form-actions">
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void save()}>
          {t('form.save')}
        </button>
        <button type="button" className="btn btn-quiet" onClick={() => onDone(false)}>
          {t('form.cancel')}
        </button>
      </div>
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
      <div className="form-actions">
        <button type="button" className="btn btn-primary" onClick={() => void save()}>
          {t('providers.saveHeaders')}
        </button>
        <button type="button" className="btn btn-quiet" onClick={() => onDone(false)}>
          {t('form.cancel')}
        </button>
      </div>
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
    <section className="form-card" data-provider-id={provider.id} aria-label={provider.name}>
      <div className="form-card-head">
        <h2 className="form-card-title">
          {provider.name}
          <span className="form-card-sub">{provider.id}</span>
        </h2>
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
      </div>
      <InlineError text={deleteError} />

      {mode === 'edit' && (
        <EditBasic
          provider={provider}
          onDone={(saved) => {
            setMode('view');
            if (saved) onChanged(t('providers.updated'));
          }}
        />
      )}
      {mode === 'headers' && (
        <EditHeaders
          provider={provider}
          onDone={(saved) => {
            setMode('view');
            if (saved) onChanged(t('providers.headersSaved'));
          }}
        />
      )}

      {mode === 'view' && (
        <>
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
                <select
                  className="input"
                  value={testProtocol}
                  onChange={(e) => setTestProtocol(normalizeProtocolWord(e.target.value))}
                >
                  {[...new Set(protocols)].map((p) => (
                    <option key={p} value={p}>
                      {PROTOCOL_OPTIONS.find((o) => o.word === p)?.label ?? p}
                    </option>
                  ))}
                </select>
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
            <input
              className="input input-mono"
              placeholder={t('providers.newModel')}
              aria-label={t('providers.newModel')}
              value={newModel}
              onChange={(e) => setNewModel(e.target.value)}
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
    </section>
  );
}
