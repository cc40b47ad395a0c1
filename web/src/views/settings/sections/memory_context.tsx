import {
  MEMORY_BOUNDS,
  MEMORY_PRESETS,
  memoryPresetOf,
  type MemoryBound,
  type MemoryPresetId,
} from '../../../lib/configPayload';
import type { MemoryStrategyConfig } from '../../../lib/types/settings';
import type { SectionProps } from '../sectionProps';
import { ConfigLoading, SaveBar } from '../parts/configParts';
import { useGlobalConfig } from '../parts/configStore';
import { Card, Field, NumberInput, SectionHeader, Switch } from '../parts/formKit';

const PRESETS: readonly { id: MemoryPresetId; name: string; desc: string }[] = [
  { id: 'conservative', name: '保守', desc: '门槛更低、条目更多：宁可多带一些记忆。' },
  { id: 'balanced', name: '均衡', desc: '默认设置。' },
  { id: 'focused', name: '聚焦', desc: '门槛更高、条目更少：只带最相关的记忆。' },
];

const LABELS: Record<MemoryBound['key'], { name: string; hint: string }> = {
  relevance_threshold: { name: '相关度门槛', hint: '记忆与当前对话的相关度高于此值才会带入' },
  max_prompt_entries: { name: '每次最多条目', hint: '一次提示词中最多带入的记忆条数' },
  max_prompt_chars: { name: '每次最多字符', hint: '一次提示词中记忆文字的总字数上限' },
  procedural_quota: { name: '流程类配额', hint: '做事方法、习惯类记忆的条数' },
  semantic_quota: { name: '事实类配额', hint: '偏好、事实类记忆的条数' },
  episodic_quota: { name: '经历类配额', hint: '具体事件、经历类记忆的条数' },
  iteration_similarity_threshold: { name: '合并相似度', hint: '新旧记忆相似度高于此值时合并为一条' },
  iteration_conflict_overlap_threshold: { name: '冲突重叠度', hint: '重叠度高于此值且内容矛盾时视为冲突' },
  hotness_decay_days: { name: '热度衰减周期（天）', hint: '记忆热度随时间衰减的周期' },
  cold_archive_min_age_days: { name: '归档最短天数', hint: '记忆至少存在这么多天才可能被归档' },
  cold_archive_hotness_threshold: { name: '冷记忆热度线', hint: '热度低于此值的记忆视为冷记忆' },
  max_entry_content_chars: { name: '单条最多字符', hint: '每条记忆保存的内容字数上限' },
};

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
  const config = useGlobalConfig();
  const { form, update } = config;
  const strategy = form?.memory_strategy;
  const setStrategy = (change: Partial<MemoryStrategyConfig>) =>
    update((f) => ({ ...f, memory_strategy: { ...f.memory_strategy, ...change } }));
  const preset = strategy ? memoryPresetOf(strategy) : null;

  const numberField = (key: MemoryBound['key']) => {
    const bound = MEMORY_BOUNDS.find((b) => b.key === key)!;
    return (
      <Field key={key} label={LABELS[key].name} hint={`${LABELS[key].hint}（${bound.min}–${bound.max}，默认 ${bound.default}）`}>
        <NumberInput
          name={key}
          min={bound.min}
          max={bound.max}
          step={bound.kind === 'count' ? 1 : 0.01}
          value={strategy![key]}
          onChange={(v) => setStrategy({ [key]: v })}
        />
      </Field>
    );
  };

  return (
    <div className="form-page" data-screen="memory_context">
      <SectionHeader title={title} intro="调整长期记忆的取用与整理方式。超出范围的值在保存时会被收回到范围内。" />
      {form && strategy ? (
        <>
          <Card title="记忆策略">
            <div className="preset-row" role="group" aria-label="记忆策略预设">
              {PRESETS.map((p) => (
                <button
                  key={p.id}
                  type="button"
                  className="preset"
                  data-preset={p.id}
                  aria-pressed={preset === p.id}
                  onClick={() => setStrategy(MEMORY_PRESETS[p.id])}
                >
                  <span className="preset-name">{p.name}</span>
                  <span className="preset-desc">{p.desc}</span>
                </button>
              ))}
            </div>
          </Card>
          <Card title="取用">
            <div className="form-grid">{RETRIEVAL_KEYS.map(numberField)}</div>
          </Card>
          <Card title="整理">
            <Switch
              label="自动从对话中提取记忆"
              checked={strategy.auto_extract_enabled}
              onChange={(auto_extract_enabled) => setStrategy({ auto_extract_enabled })}
            />
            <div className="form-grid" style={{ marginTop: '0.75rem' }}>
              {MAINTENANCE_KEYS.map(numberField)}
            </div>
          </Card>
          <Card title="冷记忆归档">
            <Switch
              label="自动归档冷记忆"
              checked={strategy.cold_archive_enabled}
              onChange={(cold_archive_enabled) => setStrategy({ cold_archive_enabled })}
            />
            <div className="form-grid" style={{ marginTop: '0.75rem' }}>
              {ARCHIVE_KEYS.map(numberField)}
            </div>
          </Card>
          <SaveBar config={config} />
        </>
      ) : (
        <ConfigLoading config={config} />
      )}
      <section className="form-card" data-card="memory-entries" aria-label="记忆条目">
        <div className="form-card-head">
          <h2 className="form-card-title">记忆条目</h2>
        </div>
        <p className="empty-note">记忆条目的查看与编辑将随记忆功能一起提供。</p>
      </section>
    </div>
  );
}
