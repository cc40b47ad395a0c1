import { useCallback, useEffect, useMemo, useState } from 'react';
import { useI18n } from '../../../lib/i18n';
import { listCharacters } from '../../../lib/commands/character';
import {
  getTokenUsageSummary,
  getTokenUsageTimeSeries,
  listTokenPricing,
  listUsageCharacters,
  upsertTokenPricing,
} from '../../../lib/commands/stat';
import type {
  Granularity,
  ModelUsageRow,
  PricingRule,
  UsageCharacterRow,
  UsageSummary,
  UsageTimeSeries,
} from '../../../lib/types/stat';
import type { SectionProps } from '../sectionProps';
import { Card, SectionHeader } from '../../../components/Card';
import { DataTable } from '../../../components/DataTable';
import { bound, Field, Select, TextField } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import { UsageChart } from '../stats/UsageChart';
import {
  EMPTY_DRAFT,
  GRANULARITIES,
  PERIODS,
  chartData,
  formatCost,
  formatTokens,
  pricingRequest,
  seriesQuery,
  summaryQuery,
  type PricingDraft,
} from '../stats/tokenStatsModel';
import '../stats/stats.css';

// Rows without a currency are reported as USD, as the per-currency totals do.
function costCell(m: ModelUsageRow): string {
  const currency = m.currency ?? (m.total_cost > 0 ? 'USD' : null);
  return currency ? `${formatCost(m.total_cost)} ${currency}` : '—';
}

function Tile({ label, value, id }: { label: string; value: string; id: string }) {
  return (
    <div className="stat-tile" data-stat={id}>
      <div className="stat-tile-label">{label}</div>
      <div className="stat-tile-value">{value}</div>
    </div>
  );
}

function PricingCard() {
  const { t } = useI18n();
  const [rules, setRules] = useState<PricingRule[]>([]);
  const [draft, setDraft] = useState<PricingDraft>(EMPTY_DRAFT);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, showNotice] = useNotice();

  const load = useCallback(async () => {
    const reply = await listTokenPricing();
    if (!reply.ok) return setError(reply.error);
    setRules(reply.data ?? []);
  }, []);
  useEffect(() => void load(), [load]);

  const save = async () => {
    const req = pricingRequest(draft);
    if (typeof req === 'string') return setError(req);
    setBusy(true);
    setError(null);
    const reply = await upsertTokenPricing(req);
    setBusy(false);
    if (!reply.ok) return setError(reply.error);
    showNotice(t('stats.ruleSaved'));
    setDraft(EMPTY_DRAFT);
    await load();
  };

  const edit = (r: PricingRule) =>
    setDraft({
      provider_name: r.provider_name ?? '',
      protocol: r.protocol ?? '',
      model_id: r.model_id,
      prompt: String(r.prompt_price_per_million),
      completion: String(r.completion_price_per_million),
      currency: r.currency,
      note: r.note ?? '',
    });
  const field = (key: keyof PricingDraft) => bound(draft, key, (k, value) => setDraft((d) => ({ ...d, [k]: value })));

  return (
    <Card title={t('stats.pricing')} id="pricing">
      <p className="muted form-intro">{t('stats.pricingIntro')}</p>
      <DataTable
        className="stats-table"
        data-pricing-rules
        empty={t('stats.noRules')}
        columns={[
          { label: t('form.model') },
          { label: t('form.provider') },
          { label: t('form.protocol') },
          { label: t('stats.promptPerMillion'), num: true },
          { label: t('stats.completionPerMillion'), num: true },
          { label: t('stats.currency') },
          { label: t('stats.note') },
          {},
        ]}
        items={rules}
        row={(r) => (
          <tr key={`${r.provider_name ?? ''}|${r.protocol ?? ''}|${r.model_id}`}>
            <td className="mono">{r.model_id}</td>
            <td>{r.provider_name ?? t('stats.any')}</td>
            <td>{r.protocol ?? t('stats.any')}</td>
            <td className="num">{r.prompt_price_per_million}</td>
            <td className="num">{r.completion_price_per_million}</td>
            <td>{r.currency}</td>
            <td className="muted">{r.note ?? ''}</td>
            <td>
              <button type="button" className="btn btn-small" onClick={() => edit(r)}>
                {t('form.edit')}
              </button>
            </td>
          </tr>
        )}
      />
      <div className="form-grid stats-pricing-form">
        <TextField label={t('form.modelId')} mono {...field('model_id')} />
        <TextField label={t('stats.providerOptional')} {...field('provider_name')} />
        <TextField label={t('stats.protocolOptional')} hint={t('stats.protocolHint')} mono {...field('protocol')} />
        <TextField label={t('stats.promptPrice')} inputMode="decimal" {...field('prompt')} name="prompt_price" />
        <TextField label={t('stats.completionPrice')} inputMode="decimal" {...field('completion')} name="completion_price" />
        <TextField label={t('stats.currency')} {...field('currency')} />
        <TextField label={t('stats.noteOptional')} wide {...field('note')} />
      </div>
      <div className="form-actions">
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void save()}>
          {busy ? t('form.saving') : t('stats.saveRule')}
        </button>
        <NoticeLine notice={notice} />
      </div>
      <InlineError text={error} />
    </Card>
  );
}

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const [days, setDays] = useState(30);
  const [granularity, setGranularity] = useState<Granularity>('day');
  const [characterId, setCharacterId] = useState('');
  const [roles, setRoles] = useState<UsageCharacterRow[]>([]);
  const [names, setNames] = useState<Record<string, string>>({});
  const [summary, setSummary] = useState<UsageSummary | null>(null);
  const [series, setSeries] = useState<UsageTimeSeries | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    void (async () => {
      const list = await listUsageCharacters();
      if (list.ok) setRoles(list.data ?? []);
      // Role names are a nicety: without the role store the ids are shown.
      const chars = await listCharacters();
      if (chars.ok && Array.isArray(chars.data)) {
        setNames(Object.fromEntries(chars.data.map((c) => [c.id, c.name ?? c.id])));
      }
    })();
  }, []);

  useEffect(() => {
    let live = true;
    setLoading(true);
    void (async () => {
      const [s, ts] = await Promise.all([
        getTokenUsageSummary(summaryQuery(days, characterId)),
        getTokenUsageTimeSeries(seriesQuery(days, granularity, characterId)),
      ]);
      if (!live) return;
      setLoading(false);
      setError(!s.ok ? s.error : !ts.ok ? ts.error : null);
      if (s.ok) setSummary(s.data);
      if (ts.ok) setSeries(ts.data);
    })();
    return () => {
      live = false;
    };
  }, [days, granularity, characterId]);

  const chart = useMemo(() => chartData(series?.points ?? []), [series]);

  return (
    <div className="form-page" data-screen="token_stats">
      <SectionHeader title={title} intro={t('stats.intro')} />
      <Card>
        <div className="stats-controls">
          <Field label={t('stats.period')}>
            <Select name="days" value={days} onChange={(v) => setDays(Number(v))}>
              {PERIODS.map((d) => (
                <option key={d} value={d}>
                  {t('stats.lastDays', { n: d })}
                </option>
              ))}
            </Select>
          </Field>
          <Field label={t('stats.role')}>
            <Select name="character" value={characterId} onChange={setCharacterId}>
              <option value="">{t('stats.allRoles')}</option>
              {roles.map((r) => (
                <option key={r.character_id} value={r.character_id}>
                  {names[r.character_id] ?? r.character_id}
                </option>
              ))}
            </Select>
          </Field>
          <Field label={t('stats.granularity')}>
            <Select name="granularity" value={granularity} onChange={(v) => setGranularity(v as Granularity)}>
              {GRANULARITIES.map((g) => (
                <option key={g} value={g}>
                  {t(`stats.granularity.${g}`)}
                </option>
              ))}
            </Select>
          </Field>
        </div>
        <InlineError text={error} />
      </Card>

      {summary && (
        <Card title={t('stats.overview')} id="summary">
          <div className="stat-tiles" data-loading={loading}>
            <Tile id="events" label={t('stats.events')} value={formatTokens(summary.total_events)} />
            <Tile id="prompt" label={t('stats.promptTokens')} value={formatTokens(summary.total_prompt_tokens)} />
            <Tile id="completion" label={t('stats.completionTokens')} value={formatTokens(summary.total_completion_tokens)} />
            <Tile id="total" label={t('stats.totalTokens')} value={formatTokens(summary.total_tokens)} />
          </div>
          <h3 className="stats-subtitle">{t('stats.cost')}</h3>
          {summary.currency_costs.length === 0 ? (
            <p className="empty-note">{t('stats.noCost')}</p>
          ) : (
            <ul className="stats-costs" data-currency-costs>
              {summary.currency_costs.map((c, i) => (
                <li key={`${c.currency}-${i}`}>
                  <span className="stats-cost-value">{formatCost(c.total_cost)}</span>
                  <span className="stats-cost-currency">{c.currency}</span>
                </li>
              ))}
            </ul>
          )}
        </Card>
      )}

      <Card title={t('stats.trend')} id="trend">
        <UsageChart data={chart} />
      </Card>

      {summary && (
        <Card title={t('stats.ranking')} id="models">
          <DataTable
            className="stats-table"
            data-model-rows
            empty={t('stats.noUsage')}
            columns={[
              { label: t('form.model') },
              { label: t('form.provider') },
              { label: t('stats.requests'), num: true },
              { label: t('stats.prompt'), num: true },
              { label: t('stats.completion'), num: true },
              { label: t('stats.totalTokens'), num: true },
              { label: t('stats.cost'), num: true },
            ]}
            items={summary.models}
            row={(m, i) => (
              <tr key={i}>
                <td className="mono">{m.model_id ?? t('stats.unknownModel')}</td>
                <td>{m.provider_name ?? '—'}</td>
                <td className="num">{formatTokens(m.events)}</td>
                <td className="num">{formatTokens(m.prompt_tokens)}</td>
                <td className="num">{formatTokens(m.completion_tokens)}</td>
                <td className="num">{formatTokens(m.total_tokens)}</td>
                <td className="num">{costCell(m)}</td>
              </tr>
            )}
          />
        </Card>
      )}

      <PricingCard />
    </div>
  );
}
