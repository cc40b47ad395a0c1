import { describe, expect, it } from 'vitest';
import { clampMemoryStrategy, DEFAULT_MEMORY_STRATEGY, MEMORY_PRESETS, memoryPresetOf } from './memory';

describe('memory strategy clamps', () => {
  it.each([
    ['max_prompt_entries', 0, 8],
    ['max_prompt_entries', 30, 24],
    ['max_prompt_entries', 0.4, 8],
    ['max_prompt_entries', 6.6, 7],
    ['max_prompt_entries', -3, 8],
    ['iteration_similarity_threshold', 0.2, 0.3],
    ['iteration_similarity_threshold', 1, 0.95],
    ['relevance_threshold', 9, 4],
    ['relevance_threshold', -1, 0],
    ['relevance_threshold', Number.NaN, 1.05],
    ['relevance_threshold', Number.POSITIVE_INFINITY, 1.05],
    ['relevance_threshold', '1.5', 1.5],
    ['relevance_threshold', '', 1.05],
    ['max_prompt_chars', 50, 200],
    ['max_prompt_chars', 9000, 8000],
    ['episodic_quota', 0, 2],
    ['cold_archive_min_age_days', 1000, 365],
    ['max_entry_content_chars', 1, 100],
    ['cold_archive_hotness_threshold', 0, 0.01],
    ['hotness_decay_days', 0.5, 1],
    ['hotness_decay_days', 120, 90],
  ] as const)('%s %j is sent as %j', (key, value, sent) => {
    expect(clampMemoryStrategy({ ...DEFAULT_MEMORY_STRATEGY, [key]: value })[key]).toBe(sent);
  });

  it('fills every missing value with its default, flags included', () => {
    expect(clampMemoryStrategy({})).toEqual(DEFAULT_MEMORY_STRATEGY);
    expect(clampMemoryStrategy({ auto_extract_enabled: 'yes', cold_archive_enabled: true })).toMatchObject({
      auto_extract_enabled: true,
      cold_archive_enabled: true,
    });
  });

  it('recognises the three presets and balanced is the default set', () => {
    expect(memoryPresetOf(DEFAULT_MEMORY_STRATEGY)).toBe('balanced');
    expect(memoryPresetOf({ ...DEFAULT_MEMORY_STRATEGY, ...MEMORY_PRESETS.focused })).toBe('focused');
    expect(memoryPresetOf({ ...DEFAULT_MEMORY_STRATEGY, ...MEMORY_PRESETS.conservative })).toBe('conservative');
    expect(memoryPresetOf({ ...DEFAULT_MEMORY_STRATEGY, max_prompt_entries: 10 })).toBeNull();
  });
});
