import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { cronInWords, nextRun, nextRunLine, parseCron } from './cronText';

const zone = process.env.TZ;
beforeAll(() => {
  process.env.TZ = 'Asia/Shanghai';
});
afterAll(() => {
  process.env.TZ = zone;
});

// "YYYY-MM-DD HH:MM:SS" in the local zone.
const local = (text: string) => {
  const [d = '', t = ''] = text.split(' ');
  const [y, mo, day] = d.split('-').map(Number);
  const [h, mi, s] = t.split(':').map(Number);
  return new Date(y!, mo! - 1, day!, h!, mi!, s!);
};
const shown = (d: Date | null) =>
  d &&
  `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')} ` +
    `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}:${String(d.getSeconds()).padStart(2, '0')}`;

describe('a task’s next run', () => {
  it('follows the rule as the scheduler reads it', () => {
    // [rule, after, next]; the first nine as croniter gives them too.
    const cases: [string, string, string | null][] = [
      ['0 9 * * 1-5', '2025-01-03 09:00:00', '2025-01-06 09:00:00'], // Friday's run passed: Monday
      ['0 9 * * 1-5', '2025-01-03 08:59:59', '2025-01-03 09:00:00'],
      ['*/15 * * * *', '2025-01-03 23:50:00', '2025-01-04 00:00:00'],
      ['0 9 1 * *', '2025-01-31 10:00:00', '2025-02-01 09:00:00'],
      ['0 0 29 2 *', '2025-03-01 00:00:00', '2028-02-29 00:00:00'],
      ['0 9 13 * 5', '2025-01-03 10:00:00', '2025-01-10 09:00:00'], // both day fields: either one
      ['0 9 * * 7', '2025-01-03 10:00:00', '2025-01-05 09:00:00'], // 7 is Sunday
      ['30 8 * jan,Mar mon', '2025-01-28 09:00:00', '2025-03-03 08:30:00'],
      ['0 0 1/2 * *', '2025-01-30 12:00:00', '2025-01-31 00:00:00'],
      // "a/n" in the days of the week ends on Saturday, as the scheduler has it (croniter adds Sunday).
      ['0 12 * * 1/2', '2025-01-04 13:00:00', '2025-01-06 12:00:00'],
      ['15 0 9 * * *', '2025-01-03 09:00:15', '2025-01-04 09:00:15'], // six fields: seconds first
      ['0 0 31 2 *', '2025-01-01 00:00:00', null], // never
    ];
    for (const [rule, after, next] of cases) expect([rule, shown(nextRun(rule, local(after)))]).toEqual([rule, next]);
  });

  it('refuses what the scheduler refuses', () => {
    for (const bad of ['', '0 9 * *', '0 9 * * * * *', '61 * * * *', '0 24 * * *', '0 9 5-1 * *', '0 9 * * MON-', '*/0 * * * *', '0 9 * FOO *', 'x 9 * * *'])
      expect([bad, parseCron(bad)]).toEqual([bad, null]);
    expect(parseCron('0 9 * * sun-sat')).not.toBeNull();
  });

  it('counts a skipped spring-forward time at the end of the gap', () => {
    process.env.TZ = 'America/New_York';
    try {
      expect(shown(nextRun('30 2 * * *', local('2025-03-08 03:00:00')))).toBe('2025-03-09 03:00:00');
      expect(shown(nextRun('30 2 * * *', local('2025-03-09 04:00:00')))).toBe('2025-03-10 02:30:00');
    } finally {
      process.env.TZ = 'Asia/Shanghai';
    }
  });
});

describe('a task’s rule in words', () => {
  it('says the builder’s shapes in words and leaves other rules to the expression', () => {
    const cases: [string, string | null][] = [
      ['0 9 * * 1-5', '每个工作日 09:00'],
      ['5 18 * * *', '每天 18:05'],
      ['0 9 * * 1', '每周一 09:00'],
      ['0 9 15 * *', '每月 15 日 09:00'],
      ['0 * * * *', '每小时的第 0 分'],
      ['30 */2 * * *', '每 2 小时一次，在第 30 分'],
      ['0 9 * * 1,3', null],
    ];
    for (const [rule, words] of cases) expect([rule, cronInWords(rule)]).toEqual([rule, words]);
  });

  it('says when it runs next, or why it does not', () => {
    const now = local('2025-01-03 10:00:00');
    expect(nextRunLine('0 9 * * 1-5', true, now)).toMatch(/^下次执行：2025.01.06.*09:00/);
    expect(nextRunLine('0 9 * * 1-5', false, now)).toBe('已停用，不会执行');
    expect(nextRunLine('0 9 * *', true, now)).toBe('规则无法解析，不会执行');
    expect(nextRunLine('0 0 31 2 *', true, now)).toBe('五年内不会执行');
  });
});
