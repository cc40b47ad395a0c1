// The memory strategy: the bounds of its numbers, the defaults, and the three presets the memory
// screen offers.

import type { MemoryStrategyConfig } from '../types/settings';

type MemoryNumberKey = {
  [K in keyof MemoryStrategyConfig]: MemoryStrategyConfig[K] extends number ? K : never;
}[keyof MemoryStrategyConfig];

export interface MemoryBound {
  key: MemoryNumberKey;
  kind: 'number' | 'count';
  default: number;
  min: number;
  max: number;
}

export const MEMORY_BOUNDS: readonly MemoryBound[] = [
  { key: 'relevance_threshold', kind: 'number', default: 1.05, min: 0, max: 4 },
  { key: 'max_prompt_entries', kind: 'count', default: 8, min: 1, max: 24 },
  { key: 'max_prompt_chars', kind: 'count', default: 1800, min: 200, max: 8000 },
  { key: 'procedural_quota', kind: 'count', default: 4, min: 1, max: 12 },
  { key: 'semantic_quota', kind: 'count', default: 3, min: 1, max: 12 },
  { key: 'episodic_quota', kind: 'count', default: 2, min: 1, max: 12 },
  { key: 'iteration_similarity_threshold', kind: 'number', default: 0.68, min: 0.3, max: 0.95 },
  { key: 'iteration_conflict_overlap_threshold', kind: 'number', default: 0.35, min: 0.1, max: 0.9 },
  { key: 'hotness_decay_days', kind: 'number', default: 7, min: 1, max: 90 },
  { key: 'cold_archive_min_age_days', kind: 'count', default: 14, min: 1, max: 365 },
  { key: 'cold_archive_hotness_threshold', kind: 'number', default: 0.1, min: 0.01, max: 1 },
  { key: 'max_entry_content_chars', kind: 'count', default: 400, min: 100, max: 4000 },
];

export const DEFAULT_MEMORY_STRATEGY: MemoryStrategyConfig = {
  relevance_threshold: 1.05,
  max_prompt_entries: 8,
  max_prompt_chars: 1800,
  procedural_quota: 4,
  semantic_quota: 3,
  episodic_quota: 2,
  iteration_similarity_threshold: 0.68,
  iteration_conflict_overlap_threshold: 0.35,
  auto_extract_enabled: true,
  hotness_decay_days: 7,
  cold_archive_enabled: false,
  cold_archive_min_age_days: 14,
  cold_archive_hotness_threshold: 0.1,
  max_entry_content_chars: 400,
};

export function clampMemoryValue(bound: MemoryBound, value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) return bound.default;
  const v = bound.kind === 'count' ? Math.round(n) : n;
  if (bound.kind === 'count' && v <= 0) return bound.default;
  return Math.min(bound.max, Math.max(bound.min, v));
}

/** The 14 values, each brought into its bounds; anything unusable takes the default. */
export function clampMemoryStrategy(input: Partial<Record<keyof MemoryStrategyConfig, unknown>>): MemoryStrategyConfig {
  const out = { ...DEFAULT_MEMORY_STRATEGY };
  for (const bound of MEMORY_BOUNDS) out[bound.key] = clampMemoryValue(bound, input[bound.key]);
  for (const flag of ['auto_extract_enabled', 'cold_archive_enabled'] as const) {
    const value = input[flag];
    out[flag] = typeof value === 'boolean' ? value : DEFAULT_MEMORY_STRATEGY[flag];
  }
  return out;
}

export type MemoryPresetId = 'conservative' | 'balanced' | 'focused';

/** The values a preset sets; the others keep what the user chose. */
const PRESET_KEYS = [
  'relevance_threshold',
  'max_prompt_entries',
  'max_prompt_chars',
  'procedural_quota',
  'semantic_quota',
  'episodic_quota',
  'iteration_similarity_threshold',
  'iteration_conflict_overlap_threshold',
] as const;
type MemoryPresetValues = Pick<MemoryStrategyConfig, (typeof PRESET_KEYS)[number]>;

function presetValues(strategy: MemoryStrategyConfig): MemoryPresetValues {
  return Object.fromEntries(PRESET_KEYS.map((k) => [k, strategy[k]])) as MemoryPresetValues;
}

export const MEMORY_PRESETS: Record<MemoryPresetId, MemoryPresetValues> = {
  conservative: {
    relevance_threshold: 0.95,
    max_prompt_entries: 9,
    max_prompt_chars: 2000,
    procedural_quota: 4,
    semantic_quota: 3,
    episodic_quota: 2,
    iteration_similarity_threshold: 0.66,
    iteration_conflict_overlap_threshold: 0.38,
  },
  // Balanced is the default strategy.
  balanced: presetValues(DEFAULT_MEMORY_STRATEGY),
  focused: {
    relevance_threshold: 1.22,
    max_prompt_entries: 6,
    max_prompt_chars: 1400,
    procedural_quota: 3,
    semantic_quota: 2,
    episodic_quota: 1,
    iteration_similarity_threshold: 0.72,
    iteration_conflict_overlap_threshold: 0.3,
  },
};

/** The preset whose eight values the strategy holds, if any. */
export function memoryPresetOf(strategy: MemoryStrategyConfig): MemoryPresetId | null {
  for (const [id, values] of Object.entries(MEMORY_PRESETS) as [MemoryPresetId, MemoryPresetValues][]) {
    if (PRESET_KEYS.every((k) => strategy[k] === values[k])) return id;
  }
  return null;
}
