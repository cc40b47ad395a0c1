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
} from '../../../lib/configPayload';
import { invokeEnvelope } from '../../../lib/invoke';
import { Field, InlineError } from './formKit';

const EMPTY_FORM: ProviderForm = { name: '', api_key: '', protocol: 'openai', base_url: '', models: '', headers: [] };

export function HeaderRowsEditor({ rows, onChange }: { rows: HeaderRow[]; onChange: (rows: HeaderRow[]) => void }) {
  const set = (index: number, change: Partial<HeaderRow>) =>
    onChange(rows.map((row, i) => (i === index ? { ...row, ...change } : row)));
  return (
    <div className="form-stack">
      {rows.map((row, i) => (
        <div className="row-inline" key={i}>
          <input
            className="input input-mono"
            placeholder="Header 名称"
            aria-label="Header 名称"
            value={row.key}
            onChange={(e) => set(i, { key: e.target.value })}
          />
          <input
            className="input input-mono"
            placeholder="值"
            aria-label="Header 值"
            value={row.value}
            onChange={(e) => set(i, { value: e.target.value })}
          />
          <button type="button" className="btn btn-quiet btn-small" onClick={() => onChange(rows.filter((_, j) => j !== i))}>
            移除
          </button>
        </div>
      ))}
      <div>
        <button type="button" className="btn btn-small" onClick={() => onChange([...rows, { key: '', value: '' }])}>
          + 添加 Header
        </button>
      </div>
    </div>
  );
}

export function AddProviderForm({ onAdded, onCancel }: { onAdded: (id: string) => void; onCancel: () => void }) {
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
    const reply = await invokeEnvelope<string>('add_provider_cmd', { req: checked.value });
    setBusy(false);
    if (!reply.ok) {
      setError({ text: reply.error ?? '添加供应商失败', field: null });
      return;
    }
    setError(null);
    setForm(EMPTY_FORM);
    setPreset('custom');
    onAdded(reply.data ?? '');
  };

  return (
    <form className="form-card" onSubmit={submit} aria-label="添加模型服务商" noValidate>
      <div className="form-card-head">
        <h2 className="form-card-title">添加模型服务商</h2>
      </div>
      <div className="form-grid">
        <Field label="服务商预设" hint="预设会填好名称、Base URL 和 OpenAI 协议">
          <select className="input" value={preset} onChange={(e) => pickPreset(e.target.value)} name="preset">
            <option value="custom">自定义</option>
            {VENDOR_PRESETS.map((v) => (
              <option key={v.id} value={v.id}>
                {v.label}
              </option>
            ))}
          </select>
        </Field>
        <Field label="名称 *" hint="服务商 ID 由名称生成（小写，空格变为下划线）" error={errorAt('name')}>
          <input className="input" name="name" value={form.name} onChange={(e) => set({ name: e.target.value })} />
        </Field>
        <Field label="协议" hint="OpenAI 兼容的服务选 OpenAI">
          <select className="input" name="protocol" value={form.protocol} onChange={(e) => set({ protocol: e.target.value })}>
            {PROTOCOL_OPTIONS.map((p) => (
              <option key={p.word} value={p.word}>
                {p.label}
              </option>
            ))}
          </select>
        </Field>
        <Field label="API Key *" hint="只写不读：保存后加密存放，不会再显示" error={errorAt('api_key')}>
          <input
            className="input input-mono"
            name="api_key"
            type="password"
            autoComplete="off"
            value={form.api_key}
            onChange={(e) => set({ api_key: e.target.value })}
          />
        </Field>
        <Field label="Base URL *" hint="例如 https://api.example.com/v1" error={errorAt('base_url')} wide>
          <input
            className="input input-mono"
            name="base_url"
            value={form.base_url}
            onChange={(e) => set({ base_url: e.target.value })}
          />
        </Field>
        <Field label="模型 ID *" hint="多个模型用逗号分隔" error={errorAt('models')} wide>
          <input
            className="input input-mono"
            name="models"
            placeholder="deepseek-chat, deepseek-reasoner"
            value={form.models}
            onChange={(e) => set({ models: e.target.value })}
          />
        </Field>
        <div className="field field-wide">
          <span className="field-label">自定义请求头（可选）</span>
          <HeaderRowsEditor rows={form.headers} onChange={(headers) => set({ headers })} />
        </div>
      </div>
      <InlineError text={error?.field === null ? error.text : null} />
      <div className="form-actions">
        <button type="submit" className="btn btn-primary" disabled={busy}>
          {busy ? '添加中…' : '添加'}
        </button>
        <button type="button" className="btn btn-quiet" onClick={onCancel}>
          取消
        </button>
      </div>
    </form>
  );
}
