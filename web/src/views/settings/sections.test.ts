import { describe, expect, it } from 'vitest';
import { SECTIONS, filterSections, resolveSection } from './sections';

describe('settings section words', () => {
  it.each([
    ['characters', 'characters'],
    ['cron', 'characters'],
    ['scheduled_tasks', 'characters'],
    ['automations', 'characters'],
    ['models', 'roles'],
    ['roles', 'roles'],
    ['model-roles', 'roles'],
    ['general', 'config'],
    ['execution-policy', 'config'],
    ['usage', 'token_stats'],
    ['token-stats', 'token_stats'],
    ['token_stats', 'token_stats'],
    ['file-access', 'file_access'],
    ['file_access', 'file_access'],
    ['screen-capture', 'screenshot_permission'],
    ['memory', 'memory_context'],
    ['summarization', 'memory_context'],
    ['paths', 'developer_tools'],
    ['i18n', 'language'],
    ['info', 'about'],
    ['  CRON ', 'characters'],
    ['Models', 'roles'],
    ['tasks', null],
    ['', null],
    ['roles ', 'roles'],
    ['cron tasks', null],
  ])('%j names %s', (word, id) => {
    expect(resolveSection(word)).toBe(id);
  });

  it('gives no answer for an absent word', () => {
    expect(resolveSection(null)).toBeNull();
    expect(resolveSection(undefined)).toBeNull();
  });

  it('uses every word for one section only, and each section opens by its id and tab word', () => {
    const words = SECTIONS.flatMap((s) => [...new Set([s.id, s.tab, ...s.aliases])]);
    expect(new Set(words).size).toBe(words.length);
    expect(SECTIONS).toHaveLength(21);
    for (const s of SECTIONS) {
      expect(resolveSection(s.id)).toBe(s.id);
      expect(resolveSection(s.tab)).toBe(s.id);
    }
  });

  it('filters the list by title, tab word and alias', () => {
    const title = (id: string) => (id === 'token_stats' ? '用量统计' : id);
    expect(filterSections('用量', title).map((s) => s.id)).toEqual(['token_stats']);
    expect(filterSections('CRON', title).map((s) => s.id)).toEqual(['characters']);
    expect(filterSections('  ', title)).toHaveLength(21);
    expect(filterSections('zzz', title)).toEqual([]);
  });
});
