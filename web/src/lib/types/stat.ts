// Records of the statistics commands, named as the core names them.

export interface PricingRule {
  provider_name: string | null;
  protocol: string | null;
  model_id: string;
  prompt_price_per_million: number;
  completion_price_per_million: number;
  currency: string;
  note: string | null;
  created_at: string;
  updated_at: string;
}

export type UpsertPricingRuleInput = Pick<PricingRule, 'model_id' | 'prompt_price_per_million' | 'completion_price_per_million'> & {
  provider_name?: string;
  protocol?: string;
  currency?: string;
  note?: string;
};

export interface UsageSummaryQuery {
  days: number;
  model_limit: number;
  character_id?: string;
}

export interface CurrencyCost {
  currency: string;
  total_cost: number;
}

export interface ModelUsageRow {
  provider_name: string | null;
  protocol: string | null;
  model_id: string | null;
  currency: string | null;
  events: number;
  prompt_tokens: number;
  completion_tokens: number;
  total_tokens: number;
  total_cost: number;
}

export interface UsageSummary {
  generated_at: string;
  start_at: string;
  end_at: string;
  days: number;
  total_events: number;
  total_prompt_tokens: number;
  total_completion_tokens: number;
  total_tokens: number;
  total_cost: number;
  currency_costs: CurrencyCost[];
  models: ModelUsageRow[];
}

export type Granularity = 'day' | 'week' | 'month' | 'year';

export interface UsageTimeSeriesQuery {
  days: number;
  granularity: Granularity;
  character_id?: string;
}

export interface UsageTimePoint {
  bucket: string;
  model_id: string | null;
  prompt_tokens: number;
  completion_tokens: number;
  total_tokens: number;
  total_cost: number;
  events: number;
}

export interface UsageTimeSeries {
  generated_at: string;
  start_at: string;
  end_at: string;
  granularity: Granularity;
  points: UsageTimePoint[];
}

export interface UsageCharacterRow {
  character_id: string;
  total_events: number;
  total_tokens: number;
}

export interface TokenStatStorage {
  stat_dir: string;
  db_path: string;
}

export interface AppEvent {
  id: number;
  created_at: string;
  level: string;
  category: string;
  source: string;
  message: string;
  detail: string | null;
  session_id: string | null;
}

export interface ListAppEventsQuery {
  level?: string;
  category?: string;
  limit?: number;
}
