import {
  MEMORY_BOUNDS,
  MEMORY_PRESETS,
  memoryPresetOf,
  type MemoryBound,
  type MemoryPresetId,
} from '../../../lib/config/memory';
import { useI18n } from '../../../lib/i18n';
import type { MemoryStrategyConfig } from '../../../lib/types/settings';
import type { SectionProps } from '../sectionProps';
import { ConfigLoading, SaveBar } from '../parts/configParts';
import { useGlobalConfig } from '../parts/configStore';
import { PresetRow } from '../../../components/Buttons';
import { Card, SectionHeader, SwitchCard } from '../../../components/Card';
import { MemoryEntries } from '../parts/MemoryEntries';
import { NumberField } from '../../../components/Field';

const PRESETS: readonly MemoryPresetId[] = ['conservative', 'balanced', 'focused'];

const RETRIEVAL_KEYS: readonly MemoryBound['key'][] = [
  'relevance_threshold',
  'max_prompt_entries',
  'max_prompt_chars',
  'procedural_quota',
  'semantic_quota',
  'episodic_quota',
];
const MAINTENANCE_KEYS: readonly MemoryBound['key'][] = [
  'iteration_similarity_threshold',
  'iteration_conflict_overlap_threshold',
  'hotness_decay_days',
  'max_entry_content_chars',
];
const ARCHIVE_KEYS: readonly MemoryBound['key'][] = ['cold_archive_min_age_days', 'cold_archive_hotness_threshold'];

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const config = useGlobalConfig();
  const { form, update } = config;
  const strategy = form?.memory_strategy;
  const setStrategy = (change: Partial<MemoryStrategyConfig>) =>
    update((f) => ({ ...f, memory_strategy: { ...f.memory_strategy, ...change } }));
  const preset = strategy ? memoryPresetOf(strategy) : null;

  const numberField = (key: MemoryBound['key']) => {
    const bound = MEMORY_BOUNDS.find((b) => b.key === key)!;
    return (
      <NumberField
        key={key}
        label={t(`memory.bound.${key}.name`)}
        hint={t('memory.boundHint', {
          hint: t(`memory.bound.${key}.hint`),
          min: bound.min,
          max: bound.max,
          default: bound.default,
        })}
        name={key}
        min={bound.min}
        max={bound.max}
        step={bound.kind === 'count' ? 1 : 0.01}
        value={strategy![key]}
        onChange={(v) => setStrategy({ [key]: v })}
      />
    );
  };

  return (
    <div className="form-page" data-screen="memory_context">
      <SectionHeader title={title} intro={t('memory.intro')} />
      {form && strategy ? (
        <>
          <Card title={t('memory.strategy')}>
            <PresetRow
              label={t('memory.strategyPresets')}
              ids={PRESETS}
              current={preset}
              onPick={(p) => setStrategy(MEMORY_PRESETS[p])}
              name={(p) => t(`memory.preset.${p}.name`)}
              desc={(p) => t(`memory.preset.${p}.desc`)}
            />
          </Card>
          <Card title={t('memory.retrieval')}>
            <div className="form-grid">{RETRIEVAL_KEYS.map(numberField)}</div>
          </Card>
          <SwitchCard
            title={t('memory.maintenance')}
            label={t('memory.autoExtract')}
            checked={strategy.auto_extract_enabled}
            onChange={(auto_extract_enabled) => setStrategy({ auto_extract_enabled })}
          >
            {MAINTENANCE_KEYS.map(numberField)}
          </SwitchCard>
          <SwitchCard
            title={t('memory.archive')}
            label={t('memory.autoArchive')}
            checked={strategy.cold_archive_enabled}
            onChange={(cold_archive_enabled) => setStrategy({ cold_archive_enabled })}
          >
            {ARCHIVE_KEYS.map(numberField)}
          </SwitchCard>
          <SaveBar config={config} />
        </>
      ) : (
        <ConfigLoading config={config} />
      )}
      <MemoryEntries />
    </div>
  );
}
