import { useCallback, useEffect, useRef, useState } from 'react';
import { showPart } from '../../../lib/layers';
import { normalizeProtocolWord, providerProtocols } from '../../../lib/config/providers';
import { t, useI18n } from '../../../lib/i18n';
import { testRole } from '../../../lib/commands/llm';
import { getActiveConfig, listProviders, switchRole } from '../../../lib/commands/settings';
import type { ConnectionTestResult } from '../../../lib/types/llm';
import type {
  ActiveConfigView,
  ModelChoice,
  ProviderSummary,
  RoleBindingView,
  TierRole,
} from '../../../lib/types/settings';
import type { SectionProps } from '../sectionProps';
import { ItemCard, SectionHeader } from '../../../components/Card';
import { Field } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import { PageLink } from '../../../components/PageLink';
import { ADD_PROVIDER_ADDRESS } from '../../../router';
import { ModelIdInput, ProtocolSelect, ProviderSelect, TestResult } from '../parts/modelBinding';

const TIERS: readonly TierRole[] = ['general', 'fast', 'pro'];

const tierName = (role: TierRole) => t(`roles.tier.${role}.name`);

/** The tier's binding as edited. */
type Draft = ModelChoice;

function draftOf(binding: RoleBindingView | undefined): Draft {
  return {
    provider_id: binding?.provider_id ?? '',
    protocol: normalizeProtocolWord(binding?.protocol ?? 'openai'),
    model_id: binding?.model_id ?? '',
  };
}

type TestState = ConnectionTestResult | 'running' | undefined;

function TierCard({
  tier,
  binding,
  providers,
  test,
  onSaved,
  onTest,
  onBindingChanged,
}: {
  tier: TierRole;
  binding: RoleBindingView | undefined;
  providers: ProviderSummary[];
  test: TestState;
  onSaved: (text: string) => void;
  onTest: () => void;
  /** The binding on screen is no longer the one the last test tried. */
  onBindingChanged: () => void;
}) {
  const { t } = useI18n();
  const name = tierName(tier);
  const [draft, setDraftState] = useState<Draft>(() => draftOf(binding));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const setDraft = (next: Draft | ((d: Draft) => Draft)) => {
    setDraftState(next);
    onBindingChanged();
  };
  // Follows the stored binding when it really changed, not each time the list is read again.
  const stored = draftOf(binding);
  const storedKey = `${stored.provider_id}\n${stored.protocol}\n${stored.model_id}`;
  const seenKey = useRef(storedKey);
  useEffect(() => {
    if (seenKey.current === storedKey) return;
    seenKey.current = storedKey;
    setDraft(draftOf(binding));
  });

  const provider = providers.find((p) => p.id === draft.provider_id);
  const protocols = providerProtocols(provider);

  const pickProvider = (id: string) => {
    const next = providers.find((p) => p.id === id);
    setDraft({ provider_id: id, protocol: providerProtocols(next)[0] ?? 'openai', model_id: next?.models[0]?.id ?? '' });
  };

  const switchTo = async (req: Draft, done: string) => {
    setBusy(true);
    const reply = await switchRole({ role: tier, ...req });
    setBusy(false);
    if (!reply.ok) return setError(reply.error ?? t('roles.switchFailed'));
    setError(null);
    onSaved(done);
  };

  const save = () => {
    const model = draft.model_id.trim();
    if (draft.provider_id === '' || model === '') return setError(t('roles.pickFirst'));
    void switchTo({ ...draft, model_id: model }, t('roles.bound', { name }));
  };

  return (
    <ItemCard
      id={`tier-${tier}`}
      data-tier={tier}
      aria-label={name}
      title={name}
      sub={tier}
      aside={
        <span className={binding?.is_configured ? 'tag tag-ok' : 'tag'}>
          {binding?.is_configured ? `${binding.provider_id} / ${binding.model_id}` : t('roles.notConfigured')}
        </span>
      }
    >
      <p className="field-hint" style={{ marginTop: 0 }}>
        {t(`roles.tier.${tier}.hint`)}
      </p>
      {providers.length === 0 && (
        <p className="field-hint" data-hint="no-provider">
          {t('roles.noProviders')}{' '}
          <PageLink to={ADD_PROVIDER_ADDRESS} data-action="add-provider">
            {t('roles.addProvider')}
          </PageLink>
        </p>
      )}
      <div className="form-grid">
        <Field label={t('form.provider')}>
          <ProviderSelect
            name="provider"
            providers={providers}
            value={draft.provider_id}
            onChange={pickProvider}
            noneLabel={t('roles.noProvider')}
            goneLabel={(id) => t('roles.providerGone', { id })}
          />
        </Field>
        <Field label={t('form.protocol')}>
          <ProtocolSelect
            name="protocol"
            words={protocols.length > 0 ? protocols : [draft.protocol]}
            value={draft.protocol}
            onChange={(protocol) => setDraft((d) => ({ ...d, protocol }))}
          />
        </Field>
        <Field label={t('form.modelId')} hint={t('roles.modelHint')}>
          <ModelIdInput
            name="model"
            listId={`tier-models-${tier}`}
            provider={provider}
            value={draft.model_id}
            onChange={(model_id) => setDraft((d) => ({ ...d, model_id }))}
          />
        </Field>
      </div>
      <InlineError text={error} />
      <div className="form-actions">
        <button type="button" className="btn btn-primary" disabled={busy} onClick={save}>
          {t('roles.saveBinding')}
        </button>
        <button type="button" className="btn" disabled={test === 'running'} onClick={onTest}>
          {test === 'running' ? t('form.testing') : t('roles.testConnection')}
        </button>
        {tier !== 'general' && binding?.is_configured && (
          <button
            type="button"
            className="btn btn-quiet"
            disabled={busy}
            onClick={() => void switchTo({ provider_id: '', protocol: 'openai', model_id: '' }, t('roles.cleared', { name }))}
          >
            {t('roles.clear')}
          </button>
        )}
      </div>
      {test && test !== 'running' && <TestResult result={test} />}
    </ItemCard>
  );
}

export default function Section({ title, focus }: SectionProps) {
  const { t } = useI18n();
  const [active, setActive] = useState<ActiveConfigView | null>(null);
  const [providers, setProviders] = useState<ProviderSummary[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [tests, setTests] = useState<Partial<Record<TierRole, TestState>>>({});
  const [progress, setProgress] = useState<string | null>(null);
  const [notice, showNotice] = useNotice();
  const focused = useRef(false);

  const load = useCallback(async () => {
    const [config, list] = await Promise.all([
      getActiveConfig(),
      listProviders(),
    ]);
    if (!config.ok || !config.data) setLoadError(config.error ?? t('roles.loadActiveFailed'));
    else if (!list.ok) setLoadError(list.error ?? t('providers.loadFailed'));
    else setLoadError(null);
    if (config.ok && config.data) setActive(config.data);
    if (list.ok) setProviders(list.data ?? []);
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    if (focus !== 'general' || active === null || focused.current) return;
    focused.current = true;
    const card = document.getElementById('tier-general');
    showPart(card, { block: 'nearest', behavior: 'smooth' });
    card?.classList.add('card-focus');
    const timer = setTimeout(() => card?.classList.remove('card-focus'), 2000);
    return () => clearTimeout(timer);
  }, [focus, active]);

  const testOne = async (role: TierRole) => {
    setTests((all) => ({ ...all, [role]: 'running' }));
    const reply = await testRole({ role });
    const result: ConnectionTestResult =
      reply.ok && reply.data
        ? reply.data
        : { success: false, message: reply.error ?? t('roles.testFailed'), response_text: null, error_detail: null };
    setTests((all) => ({ ...all, [role]: result }));
    return result;
  };

  // A finished result goes once its binding changes; one still running is left to arrive.
  const clearTest = (role: TierRole) =>
    setTests((all) => (all[role] === undefined || all[role] === 'running' ? all : { ...all, [role]: undefined }));

  const testAll = async () => {
    let passed = 0;
    for (const [index, tier] of TIERS.entries()) {
      setProgress(t('roles.testing', { i: index + 1, n: TIERS.length, name: tierName(tier) }));
      if ((await testOne(tier)).success) passed += 1;
    }
    setProgress(null);
    showNotice(t('roles.testDone', { passed, n: TIERS.length }), passed === TIERS.length ? 'ok' : 'error');
  };

  return (
    <div className="form-page" data-screen="roles">
      <SectionHeader
        title={title}
        intro={
          <>
            {t('roles.intro')} <PageLink to={ADD_PROVIDER_ADDRESS}>{t('roles.addProvider')}</PageLink>
          </>
        }
      >
        <NoticeLine notice={notice} />
        {progress && <span className="field-hint" role="status">{progress}</span>}
        <button type="button" className="btn" disabled={progress !== null} onClick={() => void testAll()}>
          {t('roles.testAll')}
        </button>
      </SectionHeader>
      <InlineError text={loadError} />
      {active &&
        TIERS.map((tier) => (
          <TierCard
            key={tier}
            tier={tier}
            binding={active[tier]}
            providers={providers}
            test={tests[tier]}
            onTest={() => void testOne(tier)}
            onBindingChanged={() => clearTest(tier)}
            onSaved={(text) => {
              showNotice(text);
              void load();
            }}
          />
        ))}
    </div>
  );
}
