import { describe, expect, it } from 'vitest';
import { chartData, formatCost, pricingRequest, seriesQuery, summaryQuery, EMPTY_DRAFT } from './tokenStatsModel';

describe('token stats requests', () => {
  it('leaves the role out for all roles and keeps days at least 1', () => {
    expect(summaryQuery(30, '')).toEqual({ days: 30, model_limit: 20 });
    expect(summaryQuery(0, 'alice')).toEqual({ days: 1, model_limit: 20, character_id: 'alice' });
    expect(seriesQuery(7, 'week', '')).toEqual({ days: 7, granularity: 'week' });
  });

  it('builds pricing requests with trimmed keys and the CNY default', () => {
    expect(pricingRequest({ ...EMPTY_DRAFT, model_id: ' gpt-x ', prompt: '2', completion: '0', currency: ' ' })).toEqual({
      model_id: 'gpt-x',
      prompt_price_per_million: 2,
      completion_price_per_million: 0,
      currency: 'CNY',
    });
    expect(
      pricingRequest({ ...EMPTY_DRAFT, provider_name: ' acme ', protocol: 'openai', model_id: 'm', prompt: '1', completion: '1', note: ' n ' }),
    ).toMatchObject({ provider_name: 'acme', protocol: 'openai', note: 'n' });
    expect(pricingRequest({ ...EMPTY_DRAFT, model_id: '  ' })).toBe('请填写模型 ID');
    expect(pricingRequest({ ...EMPTY_DRAFT, model_id: 'm', prompt: '-1', completion: '1' })).toBe('输入价格必须是大于等于 0 的数字');
    expect(pricingRequest({ ...EMPTY_DRAFT, model_id: 'm', prompt: '1', completion: 'x' })).toBe('输出价格必须是大于等于 0 的数字');
  });
});

describe('token stats chart', () => {
  it('sums models per bucket in bucket order', () => {
    const p = (bucket: string, total_tokens: number, total_cost: number) => ({
      bucket,
      model_id: null,
      prompt_tokens: 0,
      completion_tokens: 0,
      total_tokens,
      total_cost,
      events: 1,
    });
    expect(chartData([p('2025-03-10', 150, 0.1), p('2025-03-09', 1000, 1), p('2025-03-10', 50, 0.2)])).toEqual({
      labels: ['2025-03-09', '2025-03-10'],
      tokens: [1000, 200],
      costs: [1, 0.3],
    });
  });

  it('formats costs with 2 to 6 decimals', () => {
    expect(formatCost(2.5)).toBe('2.50');
    expect(formatCost(0.123456789)).toBe('0.123457');
    expect(formatCost(0)).toBe('0.00');
  });
});
