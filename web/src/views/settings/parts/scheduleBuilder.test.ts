import { describe, expect, it } from 'vitest';
import { CRON_PRESETS, cronOf, shapeOf } from './scheduleBuilder';

describe('schedule builder', () => {
  it('opens every preset in a shape that writes it back unchanged', () => {
    for (const cron of CRON_PRESETS) {
      const shape = shapeOf(cron);
      expect(shape.kind, cron).not.toBe('custom');
      expect(cronOf(shape)).toBe(cron);
    }
  });

  it.each([
    ['30 7 * * 0', 'weekly'],
    ['5 */23 * * *', 'hourly'],
    ['0 9 31 * *', 'monthly'],
    ['0 9 * * 7', 'custom'], // 7 is Sunday too, but the builder writes 0
    ['0 */1 * * *', 'custom'],
    ['0 */24 * * *', 'custom'],
    ['0 9 * * 1,3', 'custom'],
    ['0 9 1 * 1', 'custom'],
    ['0 0 9 * * 1', 'custom'], // six fields
    ['0 9 * jan *', 'custom'],
    ['60 9 * * *', 'custom'],
  ])('%s opens as %s', (cron, kind) => {
    const shape = shapeOf(cron);
    expect(shape.kind).toBe(kind);
    expect(cronOf(shape)).toBe(cron);
  });

  it('keeps numbers in their bounds', () => {
    const base = shapeOf('0 9 * * *');
    expect(cronOf({ ...base, minute: 75, hour: -3 })).toBe('59 0 * * *');
    expect(cronOf({ ...base, kind: 'hourly', everyHours: 40 })).toBe('0 */23 * * *');
    expect(cronOf({ ...base, kind: 'monthly', day: 0 })).toBe('0 9 1 * *');
  });
});
