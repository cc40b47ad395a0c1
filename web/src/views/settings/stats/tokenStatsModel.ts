// Pure helpers of the usage-statistics section: request building, chart data and number forms.

import type {
  Granularity,
  UpsertPricingRuleInput,
  UsageSummaryQuery,
  UsageTimePoint,
  UsageTimeSeriesQuery,
} from '../../../lib/types/stat';
import { t } from '../../../lib/i18n';

export const PERIODS = [7, 30, 90, 180] as const;
/** Bucket sizes in menu order; each is labelled by `stats.granularity.<value>`. */
export const GRANULARITIES: readonly Granularity[] = ['day', 'week', 'month', 'year'];

export function summaryQuery(days: number, characterId: string): UsageSummaryQuery {
  const q: UsageSummaryQuery = { days: Math.max(1, days), model_limit: 20 };
  if (characterId !== '') q.character_id = characterId;
  return q;
}

export function seriesQuery(days: number, granularity: Granularity, characterId: string): UsageTimeSeriesQuery {
  const q: UsageTimeSeriesQuery = { days: Math.max(1, days), granularity };
  if (characterId !== '') q.character_id = characterId;
  return q;
}

/** A pricing rule as its form holds it, the two prices as typed. */
export type PricingDraft = Required<Pick<UpsertPricingRuleInput, 'provider_name' | 'protocol' | 'model_id' | 'currency' | 'note'>> & {
  prompt: string;
  completion: string;
};

export const EMPTY_DRAFT: PricingDraft = {
  provider_name: '',
  protocol: '',
  model_id: '',
  prompt: '',
  completion: '',
  currency: 'CNY',
  note: '',
};

/** The upsert request of a draft, or the text that tells what to fix. */
export function pricingRequest(d: PricingDraft): UpsertPricingRuleInput | string {
  const model = d.model_id.trim();
  if (model === '') return t('stats.error.model');
  const prompt = Number(d.prompt.trim());
  const completion = Number(d.completion.trim());
  if (d.prompt.trim() === '' || !Number.isFinite(prompt) || prompt < 0) return t('stats.error.prompt');
  if (d.completion.trim() === '' || !Number.isFinite(completion) || completion < 0) return t('stats.error.completion');
  const req: UpsertPricingRuleInput = {
    model_id: model,
    prompt_price_per_million: prompt,
    completion_price_per_million: completion,
    currency: d.currency.trim() === '' ? 'CNY' : d.currency.trim(),
  };
  if (d.provider_name.trim() !== '') req.provider_name = d.provider_name.trim();
  if (d.protocol.trim() !== '') req.protocol = d.protocol.trim();
  if (d.note.trim() !== '') req.note = d.note.trim();
  return req;
}

export interface ChartData {
  labels: string[];
  tokens: number[];
  costs: number[];
}

/** One value per bucket (the series holds one point per bucket and model), in bucket order. */
export function chartData(points: UsageTimePoint[]): ChartData {
  const order: string[] = [];
  const tokens = new Map<string, number>();
  const costs = new Map<string, number>();
  for (const p of points) {
    if (!tokens.has(p.bucket)) {
      order.push(p.bucket);
      tokens.set(p.bucket, 0);
      costs.set(p.bucket, 0);
    }
    tokens.set(p.bucket, (tokens.get(p.bucket) ?? 0) + p.total_tokens);
    costs.set(p.bucket, (costs.get(p.bucket) ?? 0) + p.total_cost);
  }
  order.sort();
  return {
    labels: order,
    tokens: order.map((b) => tokens.get(b) ?? 0),
    costs: order.map((b) => Math.round((costs.get(b) ?? 0) * 1e9) / 1e9),
  };
}

export function formatTokens(n: number): string {
  return n.toLocaleString('en-US');
}

/** A cost with as many decimals as it needs, at least 2 and at most 6. */
export function formatCost(n: number): string {
  const fixed = n.toFixed(6).replace(/0+$/, '');
  const [whole, frac = ''] = fixed.split('.');
  return `${whole}.${frac.padEnd(2, '0')}`;
}
