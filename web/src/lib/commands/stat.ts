// The usage statistics commands: token usage by period, model and role, the pricing rules, and
// the application event log.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type {
  AppEvent,
  ListAppEventsQuery,
  PricingRule,
  TokenStatStorage,
  UpsertPricingRuleInput,
  UsageCharacterRow,
  UsageSummary,
  UsageSummaryQuery,
  UsageTimeSeries,
  UsageTimeSeriesQuery,
} from '../types/stat';

export function getTokenStatStorage(): PendingReply<TokenStatStorage> {
  return invokeEnvelope('get_token_stat_storage_cmd', {});
}

export function upsertTokenPricing(req: UpsertPricingRuleInput): PendingReply<PricingRule> {
  return invokeEnvelope('upsert_token_pricing_cmd', { req });
}

export function listTokenPricing(): PendingReply<PricingRule[]> {
  return invokeEnvelope('list_token_pricing_cmd', {});
}

export function getTokenUsageSummary(req: UsageSummaryQuery): PendingReply<UsageSummary> {
  return invokeEnvelope('get_token_usage_summary_cmd', { req });
}

export function getTokenUsageTimeSeries(req: UsageTimeSeriesQuery): PendingReply<UsageTimeSeries> {
  return invokeEnvelope('get_token_usage_time_series_cmd', { req });
}

export function listUsageCharacters(): PendingReply<UsageCharacterRow[]> {
  return invokeEnvelope('list_usage_characters_cmd', {});
}

export function listAppEvents(query: ListAppEventsQuery = {}): PendingReply<AppEvent[]> {
  return invokeEnvelope('list_app_events_cmd', { ...query });
}
