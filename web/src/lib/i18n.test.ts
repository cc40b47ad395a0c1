import { afterEach, describe, expect, it } from 'vitest';
import enUS from '../locales/en-US';
import jaJP from '../locales/ja-JP';
import zhCN, { type MessageKey } from '../locales/zh-CN';
import { formatDateTime, interpolate, parseStoredTime, setLocale, t } from './i18n';

afterEach(async () => {
  await setLocale('zh-CN', { persist: false });
});

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('interpolation', () => {
  it('fills every placeholder, repeated ones too, and leaves unknown names as written', () => {
    expect(interpolate('{n} 个日志文件 · {size}', { n: 3, size: '2.0 KB' })).toBe('3 个日志文件 · 2.0 KB');
    expect(interpolate('{a}-{a}', { a: 0 })).toBe('0-0');
    expect(interpolate('{a} {b}', { a: 'x' })).toBe('x {b}');
    // A value that looks like a placeholder is not filled again.
    expect(interpolate('{a}{b}', { a: '{b}', b: 'y' })).toBe('{b}y');
  });

  it('t fills the values into the text of the current language', async () => {
    expect(t('roles.testDone', { passed: 2, n: 3 })).toBe('测试完成：2/3 个模型连接成功');
    await setLocale('en-US', { persist: false });
    expect(t('roles.testDone', { passed: 2, n: 3 })).toBe('Tests done: 2/3 models connected');
    expect(t('form.save')).toBe('Save');
    await setLocale('ja-JP', { persist: false });
    expect(t('stats.lastDays', { n: 7 })).toBe('直近 7 日');
  });

  it('asks for exactly the values a text needs', () => {
    // @ts-expect-error a text with placeholders needs its values
    t('roles.testDone');
    // @ts-expect-error every placeholder must be given
    t('roles.testDone', { passed: 1 });
    // @ts-expect-error a plain text takes no values
    t('form.save', { n: 1 });
  });
});

describe('catalogues', () => {
  it('give every text the same placeholders in every language', () => {
    const mismatched = (Object.keys(zhCN) as MessageKey[]).flatMap((key) =>
      [enUS, jaJP]
        .filter((table) => placeholders(table[key]).join() !== placeholders(zhCN[key]).join())
        .map((table) => `${key}: ${table[key]}`),
    );
    expect(mismatched).toEqual([]);
  });

  it('hold no Chinese or Japanese in the English table', () => {
    const cjk = /[\u3000-\u303f\u3040-\u30ff\u4e00-\u9fff\uff00-\uffef]/u;
    expect(Object.entries(enUS).filter(([, text]) => cjk.test(text))).toEqual([]);
  });

  it('leave no text empty', () => {
    const empty = [zhCN, enUS, jaJP].flatMap((table) =>
      Object.entries(table)
        .filter(([, text]) => text.trim() === '')
        .map(([key]) => key),
    );
    expect(empty).toEqual([]);
  });
});

describe('stored times', () => {
  it('reads what the core writes, to the millisecond, and leaves other texts alone', () => {
    const cases: [string, number | null][] = [
      ['2025-06-01T08:30:05.123456789Z', Date.UTC(2025, 5, 1, 8, 30, 5, 123)],
      ['2025-06-01T16:30:05+08:00', Date.UTC(2025, 5, 1, 8, 30, 5)],
      ['2025-06-01 08:30:05-0130', Date.UTC(2025, 5, 1, 10, 0, 5)],
      ['2025-06-01 08:30', new Date(2025, 5, 1, 8, 30).getTime()], // no zone: local
      ['yesterday', null],
      ['2025-06-01', null],
    ];
    for (const [text, at] of cases) expect([text, parseStoredTime(text)?.getTime() ?? null]).toEqual([text, at]);
  });

  it('shows a time in the page’s format at the precision asked, and an unreadable one as it is', async () => {
    await setLocale('zh-CN', { persist: false });
    const at = '2025-06-01T08:30:05.123456789Z';
    const local = new Date(Date.UTC(2025, 5, 1, 8, 30, 5, 123));
    const p = (n: number) => String(n).padStart(2, '0');
    const day = `${local.getFullYear()}/${p(local.getMonth() + 1)}/${p(local.getDate())}`;
    const clock = `${p(local.getHours())}:${p(local.getMinutes())}`;
    expect(formatDateTime(at, 'minute')).toBe(`${day} ${clock}`);
    expect(formatDateTime(at)).toBe(`${day} ${clock}:05`);
    expect(formatDateTime(at, 'millisecond')).toBe(`${day} ${clock}:05.123`);
    expect(formatDateTime('yesterday')).toBe('yesterday');
  });
});
