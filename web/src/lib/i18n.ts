// Interface language. Chinese is built in; the English and Japanese tables load on demand.

import { useSyncExternalStore } from 'react';
import zhCN, { type Catalogue, type MessageKey } from '../locales/zh-CN';

export type { MessageKey } from '../locales/zh-CN';

export const LOCALES = ['zh-CN', 'en-US', 'ja-JP'] as const;
export type Locale = (typeof LOCALES)[number];
export const DEFAULT_LOCALE: Locale = 'zh-CN';
export const LOCALE_STORAGE_KEY = 'zelvik.locale';

/** Each language named in itself, so a reader can find their own. */
export const LOCALE_NAMES: Record<Locale, string> = {
  'zh-CN': '简体中文',
  'en-US': 'English',
  'ja-JP': '日本語',
};

const loaders: Record<Exclude<Locale, 'zh-CN'>, () => Promise<{ default: Catalogue }>> = {
  'en-US': () => import('../locales/en-US'),
  'ja-JP': () => import('../locales/ja-JP'),
};

const catalogues: Partial<Record<Locale, Catalogue>> = { 'zh-CN': zhCN };
let locale: Locale = DEFAULT_LOCALE;
let generation = 0;
const listeners = new Set<() => void>();

export function isLocale(value: unknown): value is Locale {
  return typeof value === 'string' && (LOCALES as readonly string[]).includes(value);
}

export function currentLocale(): Locale {
  return locale;
}

// "2025-01-03T10:00:00.123456789Z", "2025-01-03 10:00:00+08:00", "2025-01-03 10:00" (local).
const STORED_TIME = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?\s*(Z|[+-]\d{2}:?\d{2})?$/i;

/**
 * A stored time as a Date: RFC 3339 with any number of fraction digits (the core writes
 * nanoseconds), or a wall-clock text without a zone, read as local time. Null when it is neither.
 */
export function parseStoredTime(text: string): Date | null {
  const m = STORED_TIME.exec(text.trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s = '0', frac = '', zone] = m;
  const ms = Number(frac.padEnd(3, '0').slice(0, 3));
  const parts = [Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s), ms] as const;
  if (!zone) return new Date(...parts);
  let at = Date.UTC(...parts);
  if (zone.toUpperCase() !== 'Z') {
    const sign = zone.startsWith('-') ? -1 : 1;
    const digits = zone.slice(1).replace(':', '');
    at -= sign * (Number(digits.slice(0, 2)) * 60 + Number(digits.slice(2))) * 60_000;
  }
  const out = new Date(at);
  return Number.isNaN(out.getTime()) ? null : out;
}

/** How much of a time to show: to the minute, the second (the default) or the millisecond. */
export type TimePrecision = 'minute' | 'second' | 'millisecond';

/** A stored time (RFC 3339 text or epoch milliseconds) as a date and time in the page's language. */
export function formatDateTime(value: string | number | Date, precision: TimePrecision = 'second'): string {
  const d = value instanceof Date ? value : typeof value === 'number' ? new Date(value) : (parseStoredTime(value) ?? new Date(value));
  if (Number.isNaN(d.getTime())) return String(value);
  return d.toLocaleString(locale, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    ...(precision === 'minute' ? {} : { second: '2-digit' }),
    ...(precision === 'millisecond' ? { fractionalSecondDigits: 3 } : {}),
  });
}

/** The names inside `{…}` in a text, e.g. `'n' | 'name'` for `'{n} 个 {name}'`. */
type Placeholders<S extends string> = S extends `${string}{${infer Name}}${infer Rest}` ? Name | Placeholders<Rest> : never;

/** The values a text needs: none for a plain text, one for each of its placeholders otherwise. */
export type MessageArgs<K extends MessageKey> = K extends MessageKey
  ? [Placeholders<(typeof zhCN)[K]>] extends [never]
    ? []
    : [vars: Record<Placeholders<(typeof zhCN)[K]>, string | number>]
  : never;

/** Fills `{name}` placeholders; a name without a value stays as written. */
export function interpolate(text: string, vars: Readonly<Record<string, string | number>>): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole,
  );
}

/** Whether the catalogue has a text of this name (for keys made from data, such as a field's name). */
export function hasMessage(key: string): key is MessageKey {
  return Object.prototype.hasOwnProperty.call(zhCN, key);
}

export function t<K extends MessageKey>(key: K, ...args: MessageArgs<K>): string {
  const text: string = catalogues[locale]?.[key] ?? zhCN[key];
  const vars = args[0] as Readonly<Record<string, string | number>> | undefined;
  return vars ? interpolate(text, vars) : text;
}

/** The stored choice; anything unreadable or unknown means the default. */
export function storedLocale(): Locale {
  try {
    const value = window.localStorage.getItem(LOCALE_STORAGE_KEY);
    return isLocale(value) ? value : DEFAULT_LOCALE;
  } catch {
    return DEFAULT_LOCALE;
  }
}

async function loadCatalogue(next: Locale): Promise<Catalogue> {
  const cached = catalogues[next];
  if (cached) return cached;
  const loaded = (await loaders[next as Exclude<Locale, 'zh-CN'>]()).default;
  catalogues[next] = loaded;
  return loaded;
}

/** Switches the whole page; the last call wins when several overlap. */
export async function setLocale(next: Locale, options: { persist?: boolean } = {}): Promise<void> {
  const mine = ++generation;
  await loadCatalogue(next);
  if (mine !== generation) return;
  locale = next;
  if (options.persist ?? true) {
    try {
      window.localStorage.setItem(LOCALE_STORAGE_KEY, next);
    } catch {
      // Storage can be unavailable; the choice then lasts for this page only.
    }
  }
  document.documentElement.lang = next;
  listeners.forEach((notify) => notify());
}

/** Applies the stored language before the first paint; falls back to Chinese when it cannot load. */
export async function initLocale(): Promise<void> {
  const wanted = storedLocale();
  if (wanted === DEFAULT_LOCALE) return;
  try {
    await setLocale(wanted, { persist: false });
  } catch (err) {
    console.warn('locale table failed to load', err);
  }
}

function subscribe(notify: () => void): () => void {
  listeners.add(notify);
  return () => listeners.delete(notify);
}

/** Re-renders the caller whenever the language changes. */
export function useI18n(): { locale: Locale; t: typeof t; setLocale: typeof setLocale } {
  const active = useSyncExternalStore(subscribe, currentLocale, currentLocale);
  return { locale: active, t, setLocale };
}
