// The add-provider form: a vendor preset or a custom entry, a write-only key, the models and
// optional extra headers.

import { useState, type FormEvent } from 'react';
import {
  buildAddProviderRequest,
  PROTOCOL_OPTIONS,
  VENDOR_PRESETS,
  type HeaderRow,
  type ProviderForm,
  type ProviderFormField,
} from '../../../lib/config/providers';
import { useI18n, type MessageKey } from '../../../lib/i18n';
import { addProvider } from '../../../lib/commands/settings';
import { Field, InlineError } from './formKit';

const EMPTY_FORM: ProviderForm = { name: '', api_key: '', protocol: 'openai', base_url: '', models: '', headers: [] };

// Vendors whose list label is a translated name; the others are shown by their brand as it is.
const VENDOR_LABELS: Partial<Record<string, MessageKey>> = {
  qwen: 'providers.vendor.qwen',
  kimi: 'providers.vendor.kimi',
  glm: 'providers.vendor.glm',
  qianfan: 'providers.vendor.qianfan',
  hunyuan: 'providers.vendor.hunyuan',
  siliconflow: 'providers.vendor.siliconflow',
  lkeap: 'providers.vendor.lkeap',
};

export function HeaderRowsEditor({ rows, onChange }: { rows: HeaderRow[]; onChange: (rows: HeaderRow[]) => void }) {
  const { t } = useI18n();
  const set = (index: number, change: Partial<HeaderRow>) =>
    onChange(rows.map((row, i) => (i === index ? { ...row, ...change } : row)));
  return (
    <div className="form-stack">
      {rows.map((row, i) => (
        <div className="row-inline" key={i}>
          <input
            className="input input-mono"
            placeholder={t('providers.headerName')}
            aria-label={t('providers.headerName')}
            value={row.key}
            onChange={(e) => set(i, { key: e.target.value })}
          />
          <input
            className="input input-mono"
            placeholder={t('providers.headerValue')}
            aria-label={t('providers.headerValueLabel')}
            value={row.value}
            onChange={(e) => set(i, { value: e.target.value })}
          />
          <button type="button" className="btn btn-quiet btn-small" onClick={() => onChange(rows.filter((_, j) => j !== i))}>
            {t('form.remove')}
          </button>
        </div>
      ))}
      <div>
        <button type="button" className="btn btn-small" onClick={() => onChange([...rows, { key: '', value: '' }])}>
          {t('providers.addHeader')}
        </button>
      </div>
    </div>
  );
}

export function AddProviderForm({ onAdded, onCancel }: { onAdded: (id: string) => void; onCancel: () => void }) {
  const { t } = useI18n();
  const [form, setForm] = useState<ProviderForm>(EMPTY_FORM);
  const [preset, setPreset] = useState('custom');
  const [error, setError] = useState<{ text: string; field: ProviderFormField | null } | null>(null);
  const [busy, setBusy] = useState(false);

  const set = (change: Partial<ProviderForm>) => setForm((f) => ({ ...f, ...change }));
  const pickPreset = (id: string) => {
    setPreset(id);
    const vendor = VENDOR_PRESETS.find((v) => v.id === id);
    if (vendor) set({ name: vendor.name, base_url: vendor.base_url, protocol: 'openai' });
  };
  const errorAt = (field: ProviderFormField) => (error?.field === field ? error.text : null);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const checked = buildAddProviderRequest(form);
    if (!checked.ok) {
      setError({ text: checked.error, field: checked.field });
      return;
    }
    setBusy(true);
    const reply = await addProvider(checked.value);
    setBusy(false);
    if (!reply.ok) {
      setError({ text: reply.error ?? t('providers.error.add'), field: null });
      return;
    }
    setError(null);
    setForm(EMPTY_FORM);
    setPreset('custom');
    onAdded(reply.data ?? '');
  };

  return (
    <form className="form-card" onSubmit={submit} aria-label={t('providers.form.title')} noValidate>
      <div className="form-card-head">
        <h2 className="form-card-title">{t('providers.form.title')}</h2>
      </div>
      <div className="form-grid">
        <Field label={t('providers.form.preset')} hint={t('providers.form.presetHint')}>
          <select className="input" value={preset} onChange={(e) => pickPreset(e.target.value)} name="preset">
            <option value="custom">{t('providers.form.custom')}</option>
            {VENDOR_PRESETS.map((v) => (
              <option key={v.id} value={v.id}>
                {VENDOR_LABELS[v.id] ? t(VENDOR_LABELS[v.id]!) : v.label}
              </option>
            ))}
          </select>
        </Field>
        <Field label={t('providers.form.name')} hint={t('providers.form.nameHint')} error={errorAt('name')}>
          <input className="input" name="name" value={form.name} onChange={(e) => set({ name: e.target.value })} />
        </Field>
        <Field label={t('form.protocol')} hint={t('providers.form.protocolHint')}>
          <select className="input" name="protocol" value={form.protocol} onChange={(e) => set({ protocol: e.target.value })}>
            {PROTOCOL_OPTIONS.map((p) => (
              <option key={p.word} value={p.word}>
                {p.label}
              </option>
            ))}
          </select>
        </Field>
        <Field label="API Key *" hint={t('providers.form.keyHint')} error={errorAt('api_key')}>
          <input
            className="input input-mono"
            name="api_key"
            type="password"
            autoComplete="off"
            value={form.api_key}
            onChange={(e) => set({ api_key: e.target.value })}
          />
        </Field>
        <Field label="Base URL *" hint={t('providers.form.baseUrlHint')} error={errorAt('base_url')} wide>
          <input
            className="input input-mono"
            name="base_url"
            value={form.base_url}
            onChange={(e) => set({ base_url: e.target.value })}
          />
        </Field>
        <Field label={t('providers.form.models')} hint={t('providers.form.modelsHint')} error={errorAt('models')} wide>
          <input
            className="input input-mono"
            name="models"
            placeholder="deepseek-chat, deepseek-reasoner"
            value={form.models}
            onChange={(e) => set({ models: e.target.value })}
          />
        </Field>
        <div className="field field-wide">
          <span className="field-label">{t('providers.form.headers')}</span>
          <HeaderRowsEditor rows={form.headers} onChange={(headers) => set({ headers })} />
        </div>
      </div>
      <InlineError text={error?.field === null ? error.text : null} />
      <div className="form-actions">
        <button type="submit" className="btn btn-primary" disabled={busy}>
          {busy ? t('providers.form.adding') : t('providers.form.submit')}
        </button>
        <button type="button" className="btn btn-quiet" onClick={onCancel}>
          {t('form.cancel')}
        </button>
      </div>
    </form>
  );
}
