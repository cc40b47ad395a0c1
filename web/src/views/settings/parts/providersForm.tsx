// The add-provider form: a vendor preset or a custom entry, a write-only key, the models and
// optional extra headers.

import { useRef, useState, type FormEvent } from 'react';
import {
  buildAddProviderRequest,
  PROTOCOL_WORDS,
  VENDOR_PRESETS,
  type HeaderRow,
  type ProviderForm,
  type ProviderFormField,
} from '../../../lib/config/providers';
import { useI18n, type MessageKey } from '../../../lib/i18n';
import { useLayer } from '../../../lib/layers';
import { addProvider } from '../../../lib/commands/settings';
import { CardHead } from '../../../components/Card';
import { Field, SecretInput, Select, TextField, TextInput } from '../../../components/Field';
import { InlineError } from '../../../components/Notice';
import { RowsEditor } from '../../../components/RowsEditor';
import { ProtocolSelect } from './modelBinding';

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
  return (
    <div className="form-stack">
      <RowsEditor rows={rows} onChange={onChange} blank={() => ({ key: '', value: '' })} addLabel={t('providers.addHeader')}>
        {(row, set) => (
          <>
            <TextInput
              mono
              placeholder={t('providers.headerName')}
              aria-label={t('providers.headerName')}
              value={row.key}
              onChange={(key) => set({ key })}
            />
            <TextInput
              mono
              placeholder={t('providers.headerValue')}
              aria-label={t('providers.headerValueLabel')}
              value={row.value}
              onChange={(value) => set({ value })}
            />
          </>
        )}
      </RowsEditor>
    </div>
  );
}

export function AddProviderForm({
  onAdded,
  onCancel,
  returnTo,
}: {
  onAdded: (id: string) => void;
  onCancel: () => void;
  /** The button that opened the form, drawn again once it closes: the focus goes back to it. */
  returnTo: () => HTMLElement | null;
}) {
  const { t } = useI18n();
  const root = useRef<HTMLFormElement>(null);
  useLayer(root, { returnTo });
  const [form, setForm] = useState<ProviderForm>(EMPTY_FORM);
  const [preset, setPreset] = useState('custom');
  // `fields` empty: a refusal of the whole form (the core's), shown under it.
  const [error, setError] = useState<{ text: string; fields: ProviderFormField[] } | null>(null);
  const [busy, setBusy] = useState(false);

  const set = (change: Partial<ProviderForm>) => {
    setForm((f) => ({ ...f, ...change }));
    // A field the user has just edited is no longer marked.
    setError((e) => {
      if (!e || e.fields.length === 0) return e;
      const left = e.fields.filter((field) => !(field in change));
      return left.length === e.fields.length ? e : left.length === 0 ? null : { ...e, fields: left };
    });
  };
  const pickPreset = (id: string) => {
    setPreset(id);
    const vendor = VENDOR_PRESETS.find((v) => v.id === id);
    if (vendor) set({ name: vendor.name, base_url: vendor.base_url, protocol: 'openai' });
  };
  // One marked field carries the text itself; several each say they are required, and the text
  // stands once under the form.
  const several = (error?.fields.length ?? 0) > 1;
  const errorAt = (field: ProviderFormField) =>
    error?.fields.includes(field) ? (several ? t('form.check.required') : error.text) : null;
  const formError = error && (error.fields.length === 0 || several) ? error.text : null;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const checked = buildAddProviderRequest(form);
    if (!checked.ok) {
      setError({ text: checked.error, fields: checked.fields });
      return;
    }
    setBusy(true);
    const reply = await addProvider(checked.value);
    setBusy(false);
    if (!reply.ok) {
      setError({ text: reply.error ?? t('providers.error.add'), fields: [] });
      return;
    }
    setError(null);
    setForm(EMPTY_FORM);
    setPreset('custom');
    onAdded(reply.data ?? '');
  };

  return (
    <form ref={root} className="form-card" onSubmit={submit} aria-label={t('providers.form.title')} noValidate>
      <CardHead title={t('providers.form.title')} />
      <div className="form-grid">
        <Field label={t('providers.form.preset')} hint={t('providers.form.presetHint')}>
          <Select value={preset} onChange={pickPreset} name="preset">
            <option value="custom">{t('providers.form.custom')}</option>
            {VENDOR_PRESETS.map((v) => (
              <option key={v.id} value={v.id}>
                {VENDOR_LABELS[v.id] ? t(VENDOR_LABELS[v.id]!) : v.label}
              </option>
            ))}
          </Select>
        </Field>
        <TextField
          label={t('providers.form.name')}
          hint={t('providers.form.nameHint')}
          error={errorAt('name')}
          name="name"
          value={form.name}
          onChange={(name) => set({ name })}
        />
        <Field label={t('form.protocol')} hint={t('providers.form.protocolHint')}>
          <ProtocolSelect name="protocol" words={PROTOCOL_WORDS} value={form.protocol} onChange={(protocol) => set({ protocol })} />
        </Field>
        <Field label="API Key *" hint={t('providers.form.keyHint')} error={errorAt('api_key')}>
          <SecretInput name="api_key" value={form.api_key} onChange={(api_key) => set({ api_key })} />
        </Field>
        <TextField
          label="Base URL *"
          hint={t('providers.form.baseUrlHint')}
          error={errorAt('base_url')}
          wide
          mono
          name="base_url"
          value={form.base_url}
          onChange={(base_url) => set({ base_url })}
        />
        <TextField
          label={t('providers.form.models')}
          hint={t('providers.form.modelsHint')}
          error={errorAt('models')}
          wide
          mono
          name="models"
          placeholder="deepseek-chat, deepseek-reasoner"
          value={form.models}
          onChange={(models) => set({ models })}
        />
        <div className="field field-wide">
          <span className="field-label">{t('providers.form.headers')}</span>
          <HeaderRowsEditor rows={form.headers} onChange={(headers) => set({ headers })} />
        </div>
      </div>
      <InlineError text={formError} />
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
