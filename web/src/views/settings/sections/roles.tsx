import { useCallback, useEffect, useRef, useState } from 'react';
import { normalizeProtocolWord, PROTOCOL_OPTIONS } from '../../../lib/configPayload';
import { invokeEnvelope } from '../../../lib/invoke';
import type {
  ActiveConfigView,
  ConnectionTestResult,
  ProviderSummary,
  RoleBindingView,
  TierRole,
} from '../../../lib/types/settings';
import type { SectionProps } from '../sectionProps';
import { Field, InlineError, NoticeLine, SectionHeader, useNotice } from '../parts/formKit';

const TIERS: readonly { role: TierRole; name: string; hint: string }[] = [
  { role: 'general', name: '通用模型', hint: '日常对话与任务执行使用的主力模型，必须配置。' },
  { role: 'fast', name: '快速模型', hint: '摘要、标题等轻量任务使用；未配置时回退到通用模型。' },
  { role: 'pro', name: '专业模型', hint: '复杂推理与规划使用；未配置时回退到通用模型。' },
];

interface Draft {
  provider_id: string;
  protocol: string;
  model_id: string;
}

function draftOf(binding: RoleBindingView | undefined): Draft {
  return {
    provider_id: binding?.provider_id ?? '',
    protocol: normalizeProtocolWord(binding?.protocol ?? 'openai'),
    model_id: binding?.model_id ?? '',
  };
}

function protocolsOf(provider: ProviderSummary | undefined): string[] {
  return [...new Set((provider?.endpoints ?? []).map((e) => normalizeProtocolWord(e.protocol)))];
}

type TestState = ConnectionTestResult | 'running' | undefined;

function TierCard({
  tier,
  binding,
  providers,
  test,
  onSaved,
  onTest,
}: {
  tier: (typeof TIERS)[number];
  binding: RoleBindingView | undefined;
  providers: ProviderSummary[];
  test: TestState;
  onSaved: (text: string) => void;
  onTest: () => void;
}) {
  const [draft, setDraft] = useState<Draft>(() => draftOf(binding));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => setDraft(draftOf(binding)), [binding]);

  const provider = providers.find((p) => p.id === draft.provider_id);
  const protocols = protocolsOf(provider);

  const pickProvider = (id: string) => {
    const next = providers.find((p) => p.id === id);
    setDraft({ provider_id: id, protocol: protocolsOf(next)[0] ?? 'openai', model_id: next?.models[0]?.id ?? '' });
  };

  const switchTo = async (req: Draft, done: string) => {
    setBusy(true);
    const reply = await invokeEnvelope<null>('switch_role_cmd', { req: { role: tier.role, ...req } });
    setBusy(false);
    if (!reply.ok) return setError(reply.error ?? '切换角色失败');
    setError(null);
    onSaved(done);
  };

  const save = () => {
    const model = draft.model_id.trim();
    if (draft.provider_id === '' || model === '') return setError('请选择服务商并填写模型 ID');
    void switchTo({ ...draft, model_id: model }, `${tier.name}已绑定`);
  };

  return (
    <section className="form-card" id={`tier-${tier.role}`} data-tier={tier.role} aria-label={tier.name}>
      <div className="form-card-head">
        <h2 className="form-card-title">
          {tier.name}
          <span className="form-card-sub">{tier.role}</span>
        </h2>
        <span className={binding?.is_configured ? 'tag tag-ok' : 'tag'}>
          {binding?.is_configured ? `${binding.provider_id} / ${binding.model_id}` : '未配置'}
        </span>
      </div>
      <p className="field-hint" style={{ marginTop: 0 }}>
        {tier.hint}
      </p>
      <div className="form-grid">
        <Field label="服务商">
          <select className="input" name="provider" value={draft.provider_id} onChange={(e) => pickProvider(e.target.value)}>
            <option value="">（未选择）</option>
            {providers.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
            {draft.provider_id !== '' && !provider && <option value={draft.provider_id}>{draft.provider_id}（已不存在）</option>}
          </select>
        </Field>
        <Field label="协议">
          <select
            className="input"
            name="protocol"
            value={draft.protocol}
            onChange={(e) => setDraft((d) => ({ ...d, protocol: e.target.value }))}
          >
            {(protocols.length > 0 ? protocols : [draft.protocol]).map((p) => (
              <option key={p} value={p}>
                {PROTOCOL_OPTIONS.find((o) => o.word === p)?.label ?? p}
              </option>
            ))}
          </select>
        </Field>
        <Field label="模型 ID" hint="可从列表选择，也可直接输入">
          <input
            className="input input-mono"
            name="model"
            list={`tier-models-${tier.role}`}
            value={draft.model_id}
            onChange={(e) => setDraft((d) => ({ ...d, model_id: e.target.value }))}
          />
          <datalist id={`tier-models-${tier.role}`}>
            {provider?.models.map((m) => <option key={m.id} value={m.id} />)}
          </datalist>
        </Field>
      </div>
      <InlineError text={error} />
      <div className="form-actions">
        <button type="button" className="btn btn-primary" disabled={busy} onClick={save}>
          保存绑定
        </button>
        <button type="button" className="btn" disabled={test === 'running'} onClick={onTest}>
          {test === 'running' ? '测试中…' : '测试连接'}
        </button>
        {tier.role !== 'general' && binding?.is_configured && (
          <button
            type="button"
            className="btn btn-quiet"
            disabled={busy}
            onClick={() => void switchTo({ provider_id: '', protocol: 'openai', model_id: '' }, `${tier.name}已清空`)}
          >
            清空
          </button>
        )}
      </div>
      {test && test !== 'running' && (
        <div className="result-box" data-success={test.success} role="status">
          {test.message}
          {test.error_detail && <div className="mono">{test.error_detail}</div>}
        </div>
      )}
    </section>
  );
}

export default function Section({ title, focus }: SectionProps) {
  const [active, setActive] = useState<ActiveConfigView | null>(null);
  const [providers, setProviders] = useState<ProviderSummary[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [tests, setTests] = useState<Partial<Record<TierRole, TestState>>>({});
  const [progress, setProgress] = useState<string | null>(null);
  const [notice, showNotice] = useNotice();
  const focused = useRef(false);

  const load = useCallback(async () => {
    const [config, list] = await Promise.all([
      invokeEnvelope<ActiveConfigView>('get_active_config'),
      invokeEnvelope<ProviderSummary[]>('list_providers'),
    ]);
    if (!config.ok || !config.data) setLoadError(config.error ?? '加载活动配置失败');
    else if (!list.ok) setLoadError(list.error ?? '加载供应商列表失败');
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
    card?.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' });
    card?.classList.add('card-focus');
    const timer = setTimeout(() => card?.classList.remove('card-focus'), 2000);
    return () => clearTimeout(timer);
  }, [focus, active]);

  const testOne = async (role: TierRole) => {
    setTests((t) => ({ ...t, [role]: 'running' }));
    const reply = await invokeEnvelope<ConnectionTestResult>('test_role_cmd', { req: { role } });
    const result: ConnectionTestResult =
      reply.ok && reply.data
        ? reply.data
        : { success: false, message: reply.error ?? '角色连接测试执行失败', response_text: null, error_detail: null };
    setTests((t) => ({ ...t, [role]: result }));
    return result;
  };

  const testAll = async () => {
    let passed = 0;
    for (const [index, tier] of TIERS.entries()) {
      setProgress(`正在测试 ${index + 1}/${TIERS.length}：${tier.name}`);
      if ((await testOne(tier.role)).success) passed += 1;
    }
    setProgress(null);
    showNotice(`测试完成：${passed}/${TIERS.length} 个模型连接成功`, passed === TIERS.length ? 'ok' : 'error');
  };

  return (
    <div className="form-page" data-screen="roles">
      <SectionHeader title={title} intro="为三个模型分工选择服务商与模型。先在“模型服务商”中添加服务商。">
        <NoticeLine notice={notice} />
        {progress && <span className="field-hint" role="status">{progress}</span>}
        <button type="button" className="btn" disabled={progress !== null} onClick={() => void testAll()}>
          全部测试
        </button>
      </SectionHeader>
      <InlineError text={loadError} />
      {active &&
        TIERS.map((tier) => (
          <TierCard
            key={tier.role}
            tier={tier}
            binding={active[tier.role]}
            providers={providers}
            test={tests[tier.role]}
            onTest={() => void testOne(tier.role)}
            onSaved={(text) => {
              showNotice(text);
              void load();
            }}
          />
        ))}
    </div>
  );
}
