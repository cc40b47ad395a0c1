// The schedule builder of the task editor: five-field cron texts made from a few shapes, and the
// shape an existing expression opens in (custom when it fits none).

export type ScheduleKind = 'workdays' | 'daily' | 'weekly' | 'monthly' | 'hourly' | 'custom';

export interface ScheduleShape {
  kind: ScheduleKind;
  minute: number;
  hour: number;
  /** 0 to 6, 0 Sunday (weekly). */
  weekday: number;
  /** 1 to 31 (monthly). */
  day: number;
  /** 1 (every hour) to 23 (hourly). */
  everyHours: number;
  /** The text of a custom expression. */
  custom: string;
}

export const NEW_TASK_CRON = '0 9 * * 1-5';

export const CRON_PRESETS = ['0 9 * * 1-5', '0 9 * * *', '0 9 * * 1', '0 */2 * * *', '0 * * * *', '0 9 1 * *'] as const;

const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Math.floor(Number.isFinite(n) ? n : lo)));

export function cronOf(shape: ScheduleShape): string {
  const m = clamp(shape.minute, 0, 59);
  const h = clamp(shape.hour, 0, 23);
  switch (shape.kind) {
    case 'workdays':
      return `${m} ${h} * * 1-5`;
    case 'daily':
      return `${m} ${h} * * *`;
    case 'weekly':
      return `${m} ${h} * * ${clamp(shape.weekday, 0, 6)}`;
    case 'monthly':
      return `${m} ${h} ${clamp(shape.day, 1, 31)} * *`;
    case 'hourly': {
      const n = clamp(shape.everyHours, 1, 23);
      return n === 1 ? `${m} * * * *` : `${m} */${n} * * *`;
    }
    case 'custom':
      return shape.custom.trim();
  }
}

const num = (s: string, lo: number, hi: number): number | null => {
  if (!/^\d{1,2}$/.test(s)) return null;
  const n = Number(s);
  return n >= lo && n <= hi ? n : null;
};

/** The shape of an expression, when it is exactly what one of the shapes writes. */
export function shapeOf(cron: string): ScheduleShape {
  const base: ScheduleShape = { kind: 'custom', minute: 0, hour: 9, weekday: 1, day: 1, everyHours: 1, custom: cron.trim() };
  const f = cron.trim().split(/\s+/);
  if (f.length !== 5) return base;
  const [mi = '', hr = '', dom = '', mon = '', dow = ''] = f;
  const minute = num(mi, 0, 59);
  if (minute === null || mon !== '*') return base;
  if (dom === '*' && dow === '*') {
    if (hr === '*') return { ...base, kind: 'hourly', minute, everyHours: 1 };
    const every = /^\*\/(\d{1,2})$/.exec(hr);
    if (every) {
      const n = num(every[1] ?? '', 2, 23);
      if (n !== null) return { ...base, kind: 'hourly', minute, everyHours: n };
      return base;
    }
  }
  const hour = num(hr, 0, 23);
  if (hour === null) return base;
  if (dom === '*' && dow === '1-5') return { ...base, kind: 'workdays', minute, hour };
  if (dom === '*' && dow === '*') return { ...base, kind: 'daily', minute, hour };
  if (dom === '*') {
    const weekday = num(dow, 0, 6);
    if (weekday !== null) return { ...base, kind: 'weekly', minute, hour, weekday };
    return base;
  }
  if (dow === '*') {
    const day = num(dom, 1, 31);
    if (day !== null) return { ...base, kind: 'monthly', minute, hour, day };
  }
  return base;
}
