import { useCallback, useEffect, useRef, useState } from 'react';
import { useLayer } from '../../../lib/layers';
import { useI18n } from '../../../lib/i18n';
import {
  deleteAsrProvider,
  getAsrSettings,
  listAsrProviderTemplates,
  setActiveAsrProvider,
  testAsrProvider,
  upsertAsrProvider,
  validateAsrProvider,
} from '../../../lib/commands/speech';
import type {
  AsrMode,
  AsrProviderView,
  AsrSettingsView,
  AsrVendorTemplate,
  ConnectionTestResult,
  UpsertAsrProviderRequest,
} from '../../../lib/types/speech';
import type { SectionProps } from '../sectionProps';
import { ConfirmButton, RefreshButton } from '../../../components/Buttons';
import { Card, ItemCard, SectionHeader } from '../../../components/Card';
import { Field, SecretInput, Select, Switch, TextField } from '../../../components/Field';
import { InlineError, NoticeLine, ResultBox, useNotice } from '../../../components/Notice';

const MODES: readonly AsrMode[] = ['realtime', 'sentence', 'file'];

/** The upsert request of the provider edited, for a vendor the page has a template of. */
type Draft = Omit<UpsertAsrProviderRequest, 'vendor'> & Pick<AsrProviderView, 'vendor'>;

function fromTemplate(t: AsrVendorTemplate): Draft {
  return {
    name: '',
    vendor: t.vendor,
    enabled: true,
    supported_modes: [...t.supported_modes],
    endpoints: Object.fromEntries(t.endpoint_mapping.map((e) => [e.mode, e.default_url])),
    auth: {},
    params: { ...t.default_params },
  };
}

function fromProvider(p: AsrProviderView): Draft {
  return {
    provider_id: p.id,
    name: p.name,
    vendor: p.vendor,
    enabled: p.enabled,
    supported_modes: [...p.supported_modes],
    endpoints: { ...p.endpoints },
    // The masks stay as they came: sending one back keeps the stored secret.
    auth: { ...p.auth },
    params: { ...p.params },
  };
}

function Editor({
  templates,
  start,
  onSaved,
  onCancel,
  returnTo,
}: {
  templates: AsrVendorTemplate[];
  start: Draft;
  onSaved: (id: string) => void;
  onCancel: () => void;
  /** Where the focus goes back to when the button that opened the form went away with it. */
  returnTo: () => HTMLElement | null;
}) {
  const { t } = useI18n();
  const form = useRef<HTMLElement>(null);
  useLayer(form, { returnTo });
  const [draft, setDraft] = useState<Draft>(start);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const template = templates.find((x) => x.vendor === draft.vendor) ?? templates[0]!;
  const set = <K extends keyof Draft>(key: K, value: Draft[K]) => setDraft((d) => ({ ...d, [key]: value }));

  const save = async () => {
    setBusy(true);
    setError(null);
    const req: UpsertAsrProviderRequest = {
      name: draft.name.trim() === '' ? template.label : draft.name,
      vendor: draft.vendor,
      enabled: draft.enabled,
      supported_modes: draft.supported_modes,
      endpoints: Object.fromEntries(MODES.filter((m) => draft.supported_modes.includes(m)).map((m) => [m, draft.endpoints[m] ?? ''])),
      auth: draft.auth,
      params: draft.params,
    };
    if (draft.provider_id) req.provider_id = draft.provider_id;
    const reply = await upsertAsrProvider(req);
    setBusy(false);
    if (!reply.ok || reply.data === null) return setError(reply.error);
    onSaved(reply.data);
  };

  return (
    <Card ref={form} title={draft.provider_id ? t('asr.editTitle', { name: draft.name }) : t('asr.newTitle')} id="asr-editor">
      <div className="form-grid">
        <Field label={t('asr.vendor')} hint={<a href={template.docs_url} target="_blank" rel="noreferrer">{t('asr.docs')}</a>}>
          <Select
            name="vendor"
            value={draft.vendor}
            onChange={(v) => {
              const next = templates.find((x) => x.vendor === v);
              if (next) setDraft({ ...fromTemplate(next), provider_id: draft.provider_id, name: draft.name });
            }}
          >
            {templates.map((x) => (
              <option key={x.vendor} value={x.vendor}>
                {x.label}
              </option>
            ))}
          </Select>
        </Field>
        <TextField label={t('asr.name')} name="name" value={draft.name} placeholder={template.label} onChange={(v) => set('name', v)} />
      </div>
      <Field label={t('asr.modes')}>
        <span className="chip-row">
          {template.supported_modes.map((m) => (
            <label key={m} className="chip">
              <input
                type="checkbox"
                name={`mode-${m}`}
                checked={draft.supported_modes.includes(m)}
                onChange={(e) =>
                  set('supported_modes', e.target.checked ? MODES.filter((x) => x === m || draft.supported_modes.includes(x)) : draft.supported_modes.filter((x) => x !== m))
                }
              />
              {t(`asr.mode.${m}`)}
            </label>
          ))}
        </span>
      </Field>
      <div className="form-grid">
        {template.endpoint_mapping
          .filter((e) => draft.supported_modes.includes(e.mode))
          .map((e) => (
            <TextField
              key={e.mode}
              label={t('asr.endpointFor', { mode: t(`asr.mode.${e.mode}`) })}
              hint={e.description}
              mono
              name={`endpoint-${e.mode}`}
              value={draft.endpoints[e.mode] ?? ''}
              onChange={(v) => set('endpoints', { ...draft.endpoints, [e.mode]: v })}
            />
          ))}
        {template.auth_fields.map((f) => (
          <Field key={f.key} label={`${f.label}${f.required ? ' *' : ''}`} hint={f.description}>
            {f.sensitive ? (
              <SecretInput
                name={`auth-${f.key}`}
                value={draft.auth[f.key] ?? ''}
                placeholder={f.placeholder}
                onChange={(v) => set('auth', { ...draft.auth, [f.key]: v })}
              />
            ) : (
              <input
                className="input"
                name={`auth-${f.key}`}
                value={draft.auth[f.key] ?? ''}
                placeholder={f.placeholder}
                onChange={(e) => set('auth', { ...draft.auth, [f.key]: e.target.value })}
              />
            )}
          </Field>
        ))}
      </div>
      <Switch label={t('asr.enabled')} checked={draft.enabled} onChange={(v) => set('enabled', v)} />
      <div className="form-actions">
        <button type="button" className="btn btn-primary" data-action="save-asr" disabled={busy} onClick={() => void save()}>
          {t('asr.save')}
        </button>
        <button type="button" className="btn" onClick={onCancel}>
          {t('form.cancel')}
        </button>
      </div>
      <InlineError text={error} />
    </Card>
  );
}

function ProviderCard({
  provider,
  active,
  onEdit,
  onChanged,
}: {
  provider: AsrProviderView;
  active: boolean;
  onEdit: () => void;
  onChanged: (text: string) => void;
}) {
  const { t } = useI18n();
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<ConnectionTestResult | null>(null);
  const [check, setCheck] = useState<{ ok: boolean; text: string } | null>(null);
  const [error, setError] = useState<string | null>(null);

  const runTest = async () => {
    setTesting(true);
    setResult(null);
    setError(null);
    const reply = await testAsrProvider(provider.id);
    setTesting(false);
    if (!reply.ok || !reply.data) return setError(reply.error);
    setResult(reply.data);
  };
  const runValidate = async () => {
    const reply = await validateAsrProvider(provider.id);
    if (!reply.ok || !reply.data) return setError(reply.error);
    setCheck({ ok: reply.data.success, text: [reply.data.message, ...reply.data.warnings].join('；') });
  };
  const remove = async () => {
    const reply = await deleteAsrProvider(provider.id);
    if (!reply.ok) return setError(reply.error);
    onChanged(t('asr.deleted', { name: provider.name }));
  };
  const activate = async () => {
    const reply = await setActiveAsrProvider(provider.id);
    if (!reply.ok) return setError(reply.error);
    onChanged(t('asr.activated', { name: provider.name }));
  };

  return (
    <ItemCard
      title={provider.name}
      sub={provider.vendor}
      aria-label={provider.name}
      data-asr-provider={provider.id}
      aside={
        <span className="row-inline">
          <span className={`tag tag-long${provider.configured ? ' tag-ok' : ''}`}>
            {provider.unreadable ? t('asr.unreadable') : provider.configured ? t('asr.configured') : t('asr.incomplete')}
          </span>
          {active && <span className="tag tag-ok">{t('asr.active')}</span>}
          {!provider.enabled && <span className="tag">{t('asr.disabled')}</span>}
        </span>
      }
    >
      <ul className="list-rows">
        {provider.supported_modes.map((m) => (
          <li className="list-row mono" key={m}>
            {t(`asr.mode.${m}`)} · {provider.endpoints[m] ?? t('asr.noEndpoint')}
          </li>
        ))}
      </ul>
      {provider.missing_auth_fields.length > 0 && <p className="muted">{t('asr.missing', { fields: provider.missing_auth_fields.join(', ') })}</p>}
      {provider.warnings.map((w) => (
        <p className="muted" key={w}>
          {w}
        </p>
      ))}
      <div className="form-actions">
        <button type="button" className="btn" data-action="edit-asr" onClick={onEdit}>
          {t('asr.edit')}
        </button>
        <button type="button" className="btn" data-action="validate-asr" onClick={() => void runValidate()}>
          {t('asr.validate')}
        </button>
        <button type="button" className="btn btn-primary" data-action="test-asr" disabled={testing} onClick={() => void runTest()}>
          {testing ? t('asr.testing') : t('asr.test')}
        </button>
        {!active && (
          <button type="button" className="btn" data-action="activate-asr" onClick={() => void activate()}>
            {t('asr.makeActive')}
          </button>
        )}
        <ConfirmButton label={t('asr.delete')} question={t('asr.deleteQuestion', { name: provider.name })} confirmLabel={t('asr.delete')} busy={false} onConfirm={() => void remove()} testId="delete-asr" />
      </div>
      <InlineError text={error} />
      {check && <ResultBox success={check.ok}>{check.text}</ResultBox>}
      {result && (
        <ResultBox success={result.success} data-asr-test-result>
          <div>{result.message}</div>
          {result.response_text && <div className="mono">{result.response_text}</div>}
          {result.error_detail && <div className="mono">{result.error_detail}</div>}
        </ResultBox>
      )}
    </ItemCard>
  );
}

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const [view, setView] = useState<AsrSettingsView | null>(null);
  const [templates, setTemplates] = useState<AsrVendorTemplate[]>([]);
  const [editing, setEditing] = useState<{ key: string; draft: Draft } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, showNotice] = useNotice();
  const addButton = useRef<HTMLButtonElement>(null);

  const load = useCallback(async () => {
    const [settings, list] = await Promise.all([getAsrSettings(), listAsrProviderTemplates()]);
    setError(settings.ok ? (list.ok ? null : list.error) : settings.error);
    if (settings.ok) setView(settings.data);
    if (list.ok && list.data) setTemplates(list.data);
  }, []);
  useEffect(() => void load(), [load]);

  return (
    <div className="form-page" data-screen="asr">
      <SectionHeader title={title} intro={t('asr.intro')}>
        <RefreshButton onRefresh={load} />
      </SectionHeader>
      <NoticeLine notice={notice} />
      <InlineError text={error} />
      {editing ? (
        <Editor
          key={editing.key}
          templates={templates}
          start={editing.draft}
          onCancel={() => setEditing(null)}
          returnTo={() => addButton.current}
          onSaved={(id) => {
            setEditing(null);
            showNotice(t('asr.saved', { id }));
            void load();
          }}
        />
      ) : (
        templates.length > 0 && (
          <div className="form-actions">
            <button ref={addButton} type="button" className="btn btn-primary" data-action="new-asr" onClick={() => setEditing({ key: 'new', draft: fromTemplate(templates[0]!) })}>
              {t('asr.add')}
            </button>
          </div>
        )
      )}
      {view && view.providers.length === 0 && <p className="empty-note">{t('asr.empty')}</p>}
      {view?.providers.map((p) => (
        <ProviderCard
          key={p.id}
          provider={p}
          active={p.id === view.active_provider_id}
          onEdit={() => setEditing({ key: p.id, draft: fromProvider(p) })}
          onChanged={(text) => {
            showNotice(text);
            void load();
          }}
        />
      ))}
    </div>
  );
}
