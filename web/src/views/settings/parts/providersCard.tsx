// One stored provider: its endpoints and models, editing, headers, tests and removal. The card's
// state and calls live in its model (providerCardStore.ts).

import { normalizeProtocolWord, PROTOCOL_WORDS } from '../../../lib/config/providers';
import { useI18n } from '../../../lib/i18n';
import { useModel, useStore } from '../../../lib/store';
import type { EndpointItem, ProviderSummary } from '../../../lib/types/settings';
import { ItemCard } from '../../../components/Card';
import { Field, SecretInput, TextField, TextInput } from '../../../components/Field';
import { InlineError } from '../../../components/Notice';
import { RowsEditor } from '../../../components/RowsEditor';
import { ProtocolSelect, TestResult } from './modelBinding';
import { HeaderRowsEditor } from './providersForm';
import { ProviderCardModel, type BasicForm, type Changed, type HeadersForm } from './providerCardStore';
import { GeneralModelOffer } from './generalModelOffer';

interface Props {
  provider: ProviderSummary;
  onChanged: (notice?: string) => void;
}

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

function EditBasic({
  form,
  onChange,
  onSave,
  onCancel,
}: {
  form: BasicForm;
  onChange: (change: Partial<BasicForm>) => void;
  onSave: () => void;
  onCancel: () => void;
}) {
  const { t } = useI18n();
  return (
    <div className="form-stack">
      <div className="form-grid">
        <TextField label={t('form.name')} value={form.name} onChange={(name) => onChange({ name })} />
        <Field label="API Key" hint={t('providers.keyKeepHint')}>
          <SecretInput name="api_key" placeholder={t('providers.keyPlaceholder')} value={form.apiKey} onChange={(apiKey) => onChange({ apiKey })} />
        </Field>
      </div>
      <span className="field-label">{t('providers.endpoints')}</span>
      <RowsEditor
        rows={form.endpoints}
        onChange={(endpoints) => onChange({ endpoints })}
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
      <InlineError text={form.error} />
      <EditorActions saveLabel={t('form.save')} busy={form.busy} onSave={onSave} onCancel={onCancel} />
    </div>
  );
}

function EditHeaders({
  form,
  onRows,
  onSave,
  onCancel,
}: {
  form: HeadersForm;
  onRows: (rows: HeadersForm['rows']) => void;
  onSave: () => void;
  onCancel: () => void;
}) {
  const { t } = useI18n();
  return (
    <div className="form-stack">
      <span className="field-label">{t('providers.customHeaders')}</span>
      <HeaderRowsEditor rows={form.rows} onChange={onRows} />
      <InlineError text={form.error} />
      <EditorActions saveLabel={t('providers.saveHeaders')} onSave={onSave} onCancel={onCancel} />
    </div>
  );
}

export function ProviderCard({ provider, onChanged }: Props) {
  const { t } = useI18n();
  const model = useModel(() => new ProviderCardModel(provider));
  const { basic, headers, newModel, modelError, rowError, tests, testProtocol, confirmDelete, deleteError } = useStore(model.store);
  const protocols = provider.endpoints.map((e) => normalizeProtocolWord(e.protocol));
  const mode = basic ? 'edit' : headers ? 'headers' : 'view';
  // A change to the stored provider reloads the list, with its notice when it has one.
  const after = (call: Promise<Changed>) =>
    void call.then((changed) => {
      if (changed !== undefined) onChanged(changed ?? undefined);
    });
  const close = () => model.dispatch({ kind: 'closeEditor', saved: false });

  return (
    <ItemCard
      data-provider-id={provider.id}
      aria-label={provider.name}
      title={provider.name}
      sub={idRepeatsName(provider) ? undefined : provider.id}
      aside={
        <div className="row-inline">
          <button type="button" className="btn btn-small" onClick={() => (mode === 'edit' ? close() : model.dispatch({ kind: 'openBasic', provider }))}>
            {t('form.edit')}
          </button>
          <button type="button" className="btn btn-small" onClick={() => (mode === 'headers' ? close() : model.dispatch({ kind: 'openHeaders', provider }))}>
            {t('providers.headers')}
          </button>
          <button type="button" className="btn btn-small btn-danger" onClick={() => after(model.remove(provider))}
            onBlur={() => model.dispatch({ kind: 'confirmDelete', on: false })}>
            {confirmDelete ? t('form.confirmDelete') : t('form.delete')}
          </button>
        </div>
      }
    >
      <InlineError text={deleteError} />

      {basic && (
        <EditBasic
          form={basic}
          onChange={(change) => model.dispatch({ kind: 'basic', change })}
          onSave={() => after(model.saveBasic(provider))}
          onCancel={close}
        />
      )}
      {headers && (
        <EditHeaders
          form={headers}
          onRows={(rows) => model.dispatch({ kind: 'headerRows', rows })}
          onSave={() => after(model.saveHeaders(provider))}
          onCancel={close}
        />
      )}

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
                  onChange={(word) => model.dispatch({ kind: 'testProtocol', protocol: normalizeProtocolWord(word) })}
                />
              </label>
            )}
          </div>
          <ul className="list-rows" aria-label={t('form.model')}>
            {provider.models.map((m) => {
              const result = tests[m.id];
              return (
                <li key={m.id} data-model-id={m.id}>
                  <div className="list-row">
                    <span className="list-row-main mono">{m.id}</span>
                    <label className="row-inline field-hint">
                      <input
                        type="checkbox"
                        checked={m.capabilities.includes('image')}
                        onChange={(e) => after(model.setImage(provider, m.id, m.capabilities, e.target.checked))}
                      />
                      {t('providers.image')}
                    </label>
                    <button
                      type="button"
                      className="btn btn-small"
                      disabled={result === 'running'}
                      onClick={() => void model.test(provider, m.id)}
                    >
                      {result === 'running' ? t('form.testing') : t('providers.test')}
                    </button>
                    <button type="button" className="btn btn-quiet btn-small" onClick={() => after(model.deleteModel(provider, m.id))}>
                      {t('form.delete')}
                    </button>
                  </div>
                  {result && result !== 'running' && <TestResult result={result} />}
                  <InlineError text={rowError?.model === m.id ? rowError.text : null} />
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
              onChange={(text) => model.dispatch({ kind: 'newModel', text })}
              onKeyDown={(e) => {
                if (e.key === 'Enter') after(model.addModel(provider));
              }}
            />
            <button type="button" className="btn btn-small" onClick={() => after(model.addModel(provider))}>
              {t('providers.addModel')}
            </button>
          </div>
          <InlineError text={modelError} />
        </>
      )}
    </ItemCard>
  );
}
