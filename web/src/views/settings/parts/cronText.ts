// A task's cron rule as the user reads it: in words for the shapes the builder writes, and the
// next time it runs. The rule is read as the core's scheduler reads it (5 fields, or 6 with the
// seconds first; lists, ranges, steps, JAN-DEC and SUN-SAT in any case, 0 and 7 both Sunday;
// when neither day field starts with '*', a day matches when either matches), in the local time
// of this machine, at most five years ahead.

import { formatDateTime, t } from '../../../lib/i18n';
import { shapeOf } from './scheduleBuilder';

interface Rule {
  seconds: Set<number>;
  minutes: Set<number>;
  hours: Set<number>;
  days: Set<number>;
  months: Set<number>;
  weekdays: Set<number>;
  domStar: boolean;
  dowStar: boolean;
}

const MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
const DAYS = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];

function value(text: string, lo: number, hi: number, names: string[] | null, base: number): number | null {
  let n: number;
  if (/^\d{1,6}$/.test(text)) n = Number(text);
  else {
    const at = names ? names.indexOf(text.toUpperCase()) : -1;
    if (at < 0) return null;
    n = at + base;
  }
  return n >= lo && n <= hi ? n : null;
}

function field(text: string, lo: number, hi: number, names: string[] | null = null, base = 0): Set<number> | null {
  const out = new Set<number>();
  for (const item of text.split(',')) {
    const [range = '', stepText, extra] = item.split('/');
    if (extra !== undefined || range === '') return null;
    let step = 1;
    if (stepText !== undefined) {
      if (!/^\d{1,6}$/.test(stepText) || Number(stepText) === 0) return null;
      step = Number(stepText);
    }
    let from: number | null;
    let to: number | null;
    if (range === '*') {
      from = lo;
      // "*" in the day-of-week field is 0-6: 7 is Sunday again.
      to = names === DAYS ? 6 : hi;
    } else if (range.includes('-')) {
      const [a = '', b = '', more] = range.split('-');
      if (more !== undefined) return null;
      from = value(a, lo, hi, names, base);
      to = value(b, lo, hi, names, base);
      if (from === null || to === null || from > to) return null;
    } else {
      from = value(range, lo, hi, names, base);
      // "5/15" runs from 5 to the field's end in steps of 15 (Saturday's, for the days of the week).
      to = stepText === undefined || from === null ? from : Math.max(from, names === DAYS ? 6 : hi);
    }
    if (from === null || to === null) return null;
    for (let n = from; n <= to; n += step) out.add(n);
  }
  return out;
}

/** The rule of a cron text, or null when the scheduler would refuse it. */
export function parseCron(text: string): Rule | null {
  const parts = text.trim().split(/\s+/);
  if (parts.length === 5) parts.unshift('0');
  if (parts.length !== 6) return null;
  const [s = '', mi = '', h = '', dom = '', mon = '', dow = ''] = parts;
  const seconds = field(s, 0, 59);
  const minutes = field(mi, 0, 59);
  const hours = field(h, 0, 23);
  const days = field(dom, 1, 31);
  const months = field(mon, 1, 12, MONTHS, 1);
  const weekdays = field(dow, 0, 7, DAYS, 0);
  if (!seconds || !minutes || !hours || !days || !months || !weekdays) return null;
  if (weekdays.delete(7)) weekdays.add(0);
  return { seconds, minutes, hours, days, months, weekdays, domStar: dom.startsWith('*'), dowStar: dow.startsWith('*') };
}

function dayMatches(r: Rule, d: Date): boolean {
  if (!r.months.has(d.getMonth() + 1)) return false;
  const dom = r.days.has(d.getDate());
  const dow = r.weekdays.has(d.getDay());
  if (!r.domStar && !r.dowStar) return dom || dow;
  return dom && dow;
}

const FIVE_YEARS_DAYS = 5 * 366;

/** The first time after `after` (to the second) that the rule runs, or null within five years. */
export function nextRun(text: string, after: Date): Date | null {
  const r = parseCron(text);
  if (!r) return null;
  const start = new Date(after.getTime());
  start.setMilliseconds(0);
  start.setSeconds(start.getSeconds() + 1);
  const secs = [...r.seconds].sort((a, b) => a - b);
  const mins = [...r.minutes].sort((a, b) => a - b);
  const hours = [...r.hours].sort((a, b) => a - b);
  const day = new Date(start.getFullYear(), start.getMonth(), start.getDate());
  for (let i = 0; i <= FIVE_YEARS_DAYS; i++, day.setDate(day.getDate() + 1)) {
    if (!dayMatches(r, day)) continue;
    for (const h of hours)
      for (const m of mins)
        for (const s of secs) {
          let at = new Date(day.getFullYear(), day.getMonth(), day.getDate(), h, m, s);
          // A wall-clock time that a spring-forward change skips counts at the end of the gap.
          if (at.getHours() !== h || at.getMinutes() !== m) at = new Date(at.getFullYear(), at.getMonth(), at.getDate(), at.getHours(), 0, 0);
          if (at >= start) return at;
        }
  }
  return null;
}

function clock(hour: number, minute: number): string {
  return `${String(hour).padStart(2, '0')}:${String(minute).padStart(2, '0')}`;
}

/** The rule in words for the shapes the builder writes; null for any other rule. */
export function cronInWords(cron: string): string | null {
  const shape = shapeOf(cron);
  const at = clock(shape.hour, shape.minute);
  switch (shape.kind) {
    case 'workdays':
      return t('tasks.words.workdays', { time: at });
    case 'daily':
      return t('tasks.words.daily', { time: at });
    case 'weekly':
      return t('tasks.words.weekly', { weekday: t(`tasks.weekday.${shape.weekday as 0 | 1 | 2 | 3 | 4 | 5 | 6}`), time: at });
    case 'monthly':
      return t('tasks.words.monthly', { day: shape.day, time: at });
    case 'hourly':
      return shape.everyHours === 1
        ? t('tasks.words.hourly', { minute: shape.minute })
        : t('tasks.words.everyHours', { n: shape.everyHours, minute: shape.minute });
    case 'custom':
      return null;
  }
}

/** The line under a task: when it runs next, or why it does not. */
export function nextRunLine(cron: string, enabled: boolean, now: Date): string {
  if (!enabled) return t('tasks.nextOff');
  if (!parseCron(cron)) return t('tasks.nextInvalid');
  const next = nextRun(cron, now);
  return next ? t('tasks.next', { time: formatDateTime(next) }) : t('tasks.nextNone');
}
