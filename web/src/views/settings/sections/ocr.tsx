import { useCallback, useEffect, useRef, useState } from 'react';
import { useLayer } from '../../../lib/layers';
import { formFor, secretStored, templateOf, upsertRequest, type OcrForm } from '../../../lib/config/ocr';
import { useI18n } from '../../../lib/i18n';
import { openExternalUrl } from '../../../lib/commands/desktop_commands';
import {
  deleteOcrProvider,
  getOcrSettings,
  listOcrProviderTemplates,
  setActiveOcrProvider,
  upsertOcrProvider,
} from '../../../lib/commands/ocr';
import type { OcrProviderView, OcrSettingsView, OcrVendorTemplate } from '../../../lib/types/ocr';
import type { SectionProps } from '../sectionProps';
import { ConfirmButton, RefreshButton } from '../../../components/Buttons';
import { ItemCard, SectionHeader } from '../../../components/Card';
import { Field, SecretInput, Select, Switch, TextField, TextInput } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';

function DocsLink({ url }: { url: string }) {
  const { t } = useI18n();
  const [error, setError] = useState<string | null>(null);
  if (url === '') return null;
  return (
    <>
      <button
        type="button"
        className="btn btn-quiet btn-small"
        onClick={() => void openExternalUrl(url).then((r) => setError(r.ok ? null : r.error))}
      >
        {t('ocr.docs')}
      </button>
      <InlineError text={error} />
    </>
  );
}

function ProviderEditor({
  templates,
  provider,
  onDone,
  returnTo,
}: {
  templates: OcrVendorTemplate[];
  provider?: OcrProviderView;
  onDone: (savedId?: string) => void;
  /** The button that opened the form, drawn again once it closes: the focus goes back to it. */
  returnTo: () => HTMLElement | null;
}) {
  const { t } = useI18n();
  const root = useRef<HTMLDivElement>(null);
  useLayer(root, { returnTo });
  const [form, setForm] = useState<OcrForm>(() => formFor(templates, provider));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const tmpl = templateOf(templates, form.vendor);
  const isNew = provider === undefined;
  const change = (c: Partial<OcrForm>) => setForm((f) => ({ ...f, ...c }));
  const pickVendor = (vendor: string) => {
    const next = templates.find((x) => x.vendor === vendor);
    if (!next) return;
    setForm((f) => ({
      ...f,
      vendor: next.vendor,
      auth: {},
      // The name and address follow the vendor until the user types their own.
      name: f.name === (tmpl?.label ?? '') ? next.label : f.name,
      endpoint: f.endpoint === (tmpl?.default_endpoint ?? '') ? next.default_endpoint : f.endpoint,
    }));
  };
  const save = async () => {
    setBusy(true);
    const reply = await upsertOcrProvider(upsertRequest(templates, form));
    setBusy(false);
    if (!reply.ok) return setError(reply.error ?? t('form.saveFailed'));
    onDone(reply.data ?? undefined);
  };
  return (
    <div ref={root} className="ocr-editor" data-ocr-editor={provider?.id ?? 'new'}>
      <div className="form-grid">
        <Field label={t('ocr.vendor')}>
          <Select value={form.vendor} name="ocr_vendor" disabled={!isNew} onChange={pickVendor}>
            {templates
              .filter((x) => x.vendor !== 'builtin' || !isNew)
              .map((x) => (
                <option key={x.vendor} value={x.vendor}>
                  {x.label}
                </option>
              ))}
          </Select>
        </Field>
        <TextField label={t('form.name')} name="ocr_name" value={form.name} onChange={(name) => change({ name })} />
        {form.vendor !== 'builtin' && (
          <TextField
            label={t('ocr.endpoint')}
            wide
            mono
            name="ocr_endpoint"
            placeholder={tmpl?.default_endpoint}
            value={form.endpoint}
            onChange={(endpoint) => change({ endpoint })}
          />
        )}
        {tmpl?.auth_fields.map((f) => (
          <Field
            key={f.key}
            label={f.required ? `${f.label} *` : f.label}
            hint={f.sensitive && secretStored(provider, f.key) ? t('ocr.secretKept') : undefined}
          >
            {f.sensitive ? (
              <SecretInput
                name={`ocr_auth_${f.key}`}
                placeholder={secretStored(provider, f.key) ? t('ocr.secretStoredPlaceholder') : f.placeholder}
                value={form.auth[f.key] ?? ''}
                onChange={(v) => change({ auth: { ...form.auth, [f.key]: v } })}
              />
            ) : (
              <TextInput
                mono
                name={`ocr_auth_${f.key}`}
                placeholder={f.placeholder}
                value={form.auth[f.key] ?? ''}
                onChange={(v) => change({ auth: { ...form.auth, [f.key]: v } })}
              />
            )}
          </Field>
        ))}
        <Switch label={t('form.enabled')} checked={form.enabled} onChange={(enabled) => change({ enabled })} />
      </div>
      {form.vendor !== 'builtin' && <p className="field-hint">{t('ocr.cloudNote')}</p>}
      <InlineError text={error} />
      <div className="form-actions">
        <button type="button" className="btn btn-primary" disabled={busy} data-action="ocr-save" onClick={() => void save()}>
          {busy ? t('form.saving') : t('form.save')}
        </button>
        <button type="button" className="btn btn-quiet" onClick={() => onDone()}>
          {t('form.cancel')}
        </button>
        <DocsLink url={tmpl?.docs_url ?? ''} />
      </div>
    </div>
  );
}

function ProviderCard({
  provider,
  active,
  templates,
  onChanged,
}: {
  provider: OcrProviderView;
  active: boolean;
  templates: OcrVendorTemplate[];
  onChanged: (notice?: string) => void;
}) {
  const { t } = useI18n();
  const [editing, setEditing] = useState(false);
  const editButton = useRef<HTMLButtonElement>(null);
  const [error, setError] = useState<string | null>(null);
  const tmpl = templateOf(templates, provider.vendor);
  const builtin = provider.vendor === 'builtin';
  const run = async (reply: Promise<{ ok: boolean; error: string | null }>, notice: string) => {
    const r = await reply;
    if (!r.ok) return setError(r.error ?? t('form.saveFailed'));
    setError(null);
    onChanged(notice);
  };
  const missing = provider.missing_auth_fields
    .map((key) => tmpl?.auth_fields.find((f) => f.key === key)?.label ?? key)
    .join('、');
  return (
    <ItemCard
      data-ocr-provider={provider.id}
      aria-label={provider.name || provider.id}
      title={
        <span className="row-inline">
          {provider.name || provider.id}
          {active && <span className="tag tag-ok">{t('ocr.active')}</span>}
          {builtin && <span className="tag">{t('ocr.builtinTag')}</span>}
          {!provider.enabled && <span className="tag">{t('ocr.disabled')}</span>}
        </span>
      }
      sub={`${tmpl?.label ?? provider.vendor} · ${provider.id}`}
      aside={
        !editing && (
          <div className="row-inline">
            {!active && (
              <button type="button" className="btn btn-small" onClick={() => void run(setActiveOcrProvider(provider.id), t('ocr.madeActive'))}>
                {t('ocr.makeActive')}
              </button>
            )}
            <button ref={editButton} type="button" className="btn btn-quiet btn-small" data-action="ocr-edit" onClick={() => setEditing(true)}>
              {t('form.edit')}
            </button>
            {!builtin && (
              <ConfirmButton
                label={t('form.delete')}
                question={t('ocr.deleteQuestion', { name: provider.name || provider.id })}
                confirmLabel={t('form.confirmDelete')}
                busy={false}
                testId="ocr-delete"
                onConfirm={() => void run(deleteOcrProvider(provider.id), t('ocr.deleted'))}
              />
            )}
          </div>
        )
      }
    >
      {editing ? (
        <ProviderEditor
          templates={templates}
          provider={provider}
          returnTo={() => editButton.current}
          onDone={(saved) => {
            setEditing(false);
            if (saved) onChanged(t('form.saved'));
          }}
        />
      ) : (
        <div className="field-hint" data-ocr-status>
          {builtin
            ? t('ocr.builtinNote')
            : provider.unreadable
              ? t('ocr.unreadable')
              : provider.configured
                ? t('ocr.configured')
                : t('ocr.missing', { fields: missing })}
          {provider.endpoint && <span className="mono"> · {provider.endpoint}</span>}
        </div>
      )}
      <InlineError text={error} />
    </ItemCard>
  );
}

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const [view, setView] = useState<OcrSettingsView | null>(null);
  const [templates, setTemplates] = useState<OcrVendorTemplate[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const addButton = useRef<HTMLButtonElement>(null);
  const [notice, showNotice] = useNotice();

  const load = useCallback(async () => {
    const [settings, list] = await Promise.all([getOcrSettings(), listOcrProviderTemplates()]);
    if (!settings.ok || !list.ok) return setLoadError(settings.error ?? list.error ?? t('ocr.loadFailed'));
    setLoadError(null);
    setView(settings.data);
    setTemplates(list.data ?? []);
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const changed = (text?: string) => {
    if (text) showNotice(text);
    void load();
  };

  return (
    <div className="form-page" data-screen="ocr">
      <SectionHeader title={title} intro={t('ocr.intro')}>
        <NoticeLine notice={notice} />
        <RefreshButton onRefresh={load} />
        {!adding && templates.length > 0 && (
          // Secondary: nothing reads with these providers yet.
          <button ref={addButton} type="button" className="btn" data-action="ocr-add" onClick={() => setAdding(true)}>
            {t('ocr.add')}
          </button>
        )}
      </SectionHeader>
      <InlineError text={loadError} />
      {adding && (
        <ItemCard title={t('ocr.newProvider')}>
          <ProviderEditor
            templates={templates}
            returnTo={() => addButton.current}
            onDone={(saved) => {
              setAdding(false);
              if (saved) changed(t('ocr.added'));
            }}
          />
        </ItemCard>
      )}
      {view === null && !loadError && <p className="field-hint">{t('common.loading')}</p>}
      {view?.providers.map((p, i) => (
        <ProviderCard
          key={`${p.id}-${i}`}
          provider={p}
          active={p.id === view.active_provider_id}
          templates={templates}
          onChanged={changed}
        />
      ))}
    </div>
  );
}
