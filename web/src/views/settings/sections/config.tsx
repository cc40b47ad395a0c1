import { useEffect, useState, type ReactNode } from 'react';
import { APPROVAL_PRESETS, normalizeAllowedCommands, type ApprovalPreset } from '../../../lib/config/approval';
import type { ConfigForm } from '../../../lib/config/globalConfig';
import { useI18n } from '../../../lib/i18n';
import { previewAllowedCommandMatch } from '../../../lib/commands/agent';
import { getPersonaPresets } from '../../../lib/commands/character';
import type { CommandMatchPreview } from '../../../lib/types/agent';
import type { PersonaPreset } from '../../../lib/types/character';
import type { ThinkingConfig } from '../../../lib/types/settings';
import { replaceQuery } from '../../../router';
import type { SectionProps } from '../sectionProps';
import {
  BUILTIN_PERSONA_IDS,
  ConfigLoading,
  SaveBar,
  SecretField,
  shownPersona,
  useLocalNotice,
} from '../parts/configParts';
import { ALLOWED_COMMANDS_FIELD, useGlobalConfig, type GlobalConfigState } from '../parts/configStore';
import { Card, Field, InlineError, NumberInput, SectionHeader, Switch } from '../parts/formKit';

const SUBS = ['approval', 'persona', 'model', 'tools', 'context', 'logs'] as const;
type SubId = (typeof SUBS)[number];

const PRESET_ORDER: readonly ApprovalPreset[] = ['conservative', 'safe_commands', 'managed'];

// Shown until the core's own preset list arrives.
const BUILTIN_PERSONAS: readonly PersonaPreset[] = BUILTIN_PERSONA_IDS.map((id) => ({ id, name: id, summary: '', prompt: '' }));

const WORDS: Record<Exclude<keyof ThinkingConfig, 'enabled' | 'anthropic_budget_tokens'>, readonly string[]> = {
  openai_effort: ['none', 'low', 'medium', 'high', 'xhigh'],
  anthropic_mode: ['disabled', 'adaptive'],
  anthropic_effort: ['low', 'medium', 'high', 'max'],
  gemini_level: ['none', 'low', 'medium', 'high'],
};

const LOG_LEVELS = ['error', 'warn', 'info', 'debug', 'trace'];

type Edit = GlobalConfigState['update'];

function WordSelect({ value, words, onChange }: { value: string; words: readonly string[]; onChange: (v: string) => void }) {
  return (
    <select className="input" value={value} onChange={(e) => onChange(e.target.value)}>
      {!words.includes(value) && <option value={value}>{value}</option>}
      {words.map((w) => (
        <option key={w} value={w}>
          {w}
        </option>
      ))}
    </select>
  );
}

function ApprovalPage({ form, edit }: { form: ConfigForm; edit: Edit }) {
  const { t } = useI18n();
  const [command, setCommand] = useState('');
  const [preview, setPreview] = useState<CommandMatchPreview | null>(null);
  const [previewError, setPreviewError] = useState<string | null>(null);

  const runPreview = async () => {
    if (command.trim() === '') return setPreviewError(t('config.approval.checkEmpty'));
    const preset = APPROVAL_PRESETS[form.approval_preset];
    const reply = await previewAllowedCommandMatch({
      command: command.trim(),
      rules: normalizeAllowedCommands(form.allowed_commands_text),
      auto_allow_all_commands: preset.auto_allow_all_commands,
      approval_mode: preset.approval_mode,
    });
    if (!reply.ok || !reply.data) {
      setPreview(null);
      return setPreviewError(reply.error ?? t('config.approval.checkFailed'));
    }
    setPreviewError(null);
    setPreview(reply.data);
  };

  return (
    <>
      <Card title={t('config.approval.mode')}>
        <div className="preset-row" role="group" aria-label={t('config.approval.mode')}>
          {PRESET_ORDER.map((id) => (
            <button
              key={id}
              type="button"
              className="preset"
              aria-pressed={form.approval_preset === id}
              data-preset={id}
              onClick={() => edit((f) => ({ ...f, approval_preset: id }))}
            >
              <span className="preset-name">{t(`config.preset.${id}.name`)}</span>
              <span className="preset-desc">{t(`config.preset.${id}.desc`)}</span>
            </button>
          ))}
        </div>
        <div className="form-grid" style={{ marginTop: '1rem' }}>
          <Field label={t('config.approval.timeout')} hint={t('config.approval.timeoutHint')}>
            <NumberInput
              name="approval_timeout_secs"
              min={5}
              max={300}
              value={form.approval_timeout_secs}
              onChange={(v) => edit((f) => ({ ...f, approval_timeout_secs: v }))}
            />
          </Field>
        </div>
      </Card>
      <Card title={t('config.approval.allowedTitle')}>
        <Field label={t('config.approval.allowedLabel')} hint={t('config.approval.allowedHint')} wide>
          <textarea
            className="input input-mono"
            name={ALLOWED_COMMANDS_FIELD}
            rows={6}
            placeholder={'git status\nnpm test'}
            value={form.allowed_commands_text}
            onChange={(e) => edit((f) => ({ ...f, allowed_commands_text: e.target.value }))}
            onBlur={() =>
              edit((f) => ({ ...f, allowed_commands_text: normalizeAllowedCommands(f.allowed_commands_text).join('\n') }))
            }
          />
        </Field>
        <div className="row-inline" style={{ marginTop: '0.75rem' }}>
          <input
            className="input input-mono"
            aria-label={t('config.approval.checkLabel')}
            placeholder={t('config.approval.checkPlaceholder')}
            value={command}
            onChange={(e) => setCommand(e.target.value)}
          />
          <button type="button" className="btn btn-small" onClick={() => void runPreview()}>
            {t('config.approval.check')}
          </button>
        </div>
        <InlineError text={previewError} />
        {preview && (
          <div className="result-box" data-success={preview.matched} role="status">
            {t(preview.matched ? 'config.approval.matched' : 'config.approval.unmatched', { reason: preview.reason })}
            {preview.matched_rules.length > 0 && (
              <span className="mono"> · {preview.matched_rules.join(t('form.listSep'))}</span>
            )}
          </div>
        )}
      </Card>
    </>
  );
}

function PersonaPage({ form, edit }: { form: ConfigForm; edit: Edit }) {
  const { t } = useI18n();
  const [fetched, setFetched] = useState<PersonaPreset[] | null>(null);
  useEffect(() => {
    let live = true;
    void getPersonaPresets().then((reply) => {
      if (live && reply.ok && Array.isArray(reply.data) && reply.data.length > 0) setFetched(reply.data);
    });
    return () => {
      live = false;
    };
  }, []);
  const presets = (fetched ?? BUILTIN_PERSONAS).map(shownPersona);
  const current = presets.find((p) => p.id === form.persona_preset);
  return (
    <Card title={t('config.persona.title')}>
      <div className="form-stack">
        <Field label={t('config.persona.preset')} hint={current?.summary}>
          <select
            className="input"
            name="persona_preset"
            value={form.persona_preset}
            onChange={(e) => edit((f) => ({ ...f, persona_preset: e.target.value }))}
          >
            {!current && <option value={form.persona_preset}>{form.persona_preset}</option>}
            {presets.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </Field>
        <Field label={t('config.persona.custom')} hint={t('config.persona.customHint')}>
          <textarea
            className="input"
            name="persona_prompt"
            rows={4}
            value={form.persona_prompt}
            onChange={(e) => edit((f) => ({ ...f, persona_prompt: e.target.value }))}
          />
        </Field>
        <Field label={t('config.persona.file')} hint={t('config.persona.fileHint')}>
          <input
            className="input input-mono"
            name="custom_prompt_file"
            value={form.custom_prompt_file}
            onChange={(e) => edit((f) => ({ ...f, custom_prompt_file: e.target.value }))}
          />
        </Field>
      </div>
    </Card>
  );
}

function ModelPage({ form, edit }: { form: ConfigForm; edit: Edit }) {
  const { t } = useI18n();
  const setThinking = (change: Partial<ThinkingConfig>) => edit((f) => ({ ...f, thinking: { ...f.thinking, ...change } }));
  return (
    <>
      <Card title={t('config.model.limits')}>
        <div className="form-grid">
          <Field label={t('config.model.maxSteps')} hint={t('config.model.maxStepsHint')}>
            <NumberInput name="max_steps" min={1} value={form.max_steps} onChange={(v) => edit((f) => ({ ...f, max_steps: v }))} />
          </Field>
          <Field label={t('config.model.maxContext')} hint={t('config.model.maxContextHint')}>
            <NumberInput
              name="max_context_tokens"
              min={0}
              value={form.max_context_tokens}
              onChange={(v) => edit((f) => ({ ...f, max_context_tokens: v }))}
            />
          </Field>
          <Field label={t('config.model.maxOutput')}>
            <NumberInput
              name="max_output_tokens"
              min={0}
              value={form.max_output_tokens}
              onChange={(v) => edit((f) => ({ ...f, max_output_tokens: v }))}
            />
          </Field>
          <Field label={t('config.model.subagents')} hint={t('config.model.subagentsHint')}>
            <NumberInput
              name="max_concurrent_subagents"
              min={0}
              value={form.max_concurrent_subagents}
              onChange={(v) => edit((f) => ({ ...f, max_concurrent_subagents: v }))}
            />
          </Field>
        </div>
      </Card>
      <Card title={t('config.model.thinking')}>
        <Switch
          label={t('config.model.thinkingOn')}
          hint={t('config.model.thinkingHint')}
          checked={form.thinking.enabled}
          onChange={(enabled) => setThinking({ enabled })}
        />
        <div className="form-grid" style={{ marginTop: '0.75rem' }}>
          <Field label={t('config.model.openaiEffort')}>
            <WordSelect value={form.thinking.openai_effort} words={WORDS.openai_effort} onChange={(v) => setThinking({ openai_effort: v })} />
          </Field>
          <Field label={t('config.model.anthropicMode')}>
            <WordSelect value={form.thinking.anthropic_mode} words={WORDS.anthropic_mode} onChange={(v) => setThinking({ anthropic_mode: v })} />
          </Field>
          <Field label={t('config.model.anthropicEffort')}>
            <WordSelect
              value={form.thinking.anthropic_effort}
              words={WORDS.anthropic_effort}
              onChange={(v) => setThinking({ anthropic_effort: v })}
            />
          </Field>
          <Field label={t('config.model.anthropicBudget')}>
            <NumberInput
              min={0}
              value={form.thinking.anthropic_budget_tokens}
              onChange={(v) => setThinking({ anthropic_budget_tokens: v })}
            />
          </Field>
          <Field label={t('config.model.geminiLevel')}>
            <WordSelect value={form.thinking.gemini_level} words={WORDS.gemini_level} onChange={(v) => setThinking({ gemini_level: v })} />
          </Field>
        </div>
      </Card>
    </>
  );
}

function ToolsPage({ form, edit, config }: { form: ConfigForm; edit: Edit; config: GlobalConfigState }) {
  const { t } = useI18n();
  const local = useLocalNotice();
  return (
    <>
      <Card title={t('config.tools.search')} aside={local.line}>
        <Switch
          label={t('config.tools.searchOn')}
          checked={form.web_search_enabled}
          onChange={(web_search_enabled) => edit((f) => ({ ...f, web_search_enabled }))}
        />
        <div className="form-grid" style={{ marginTop: '0.75rem' }}>
          <SecretField config={config} name="tavily_api_key" label={t('config.tools.tavilyKey')} onNotice={local.show} />
          <SecretField config={config} name="jina_api_key" label={t('config.tools.jinaKey')} onNotice={local.show} />
        </div>
      </Card>
      <Card title={t('config.tools.sandbox')}>
        <Switch
          label={t('config.tools.sandboxOn')}
          checked={form.sandbox_enabled}
          onChange={(sandbox_enabled) => edit((f) => ({ ...f, sandbox_enabled }))}
        />
        <div className="form-grid" style={{ marginTop: '0.75rem' }}>
          <Field label={t('config.tools.sandboxTimeout')}>
            <NumberInput
              name="sandbox_timeout_secs"
              min={1}
              value={form.sandbox_timeout_secs}
              onChange={(v) => edit((f) => ({ ...f, sandbox_timeout_secs: v }))}
            />
          </Field>
        </div>
      </Card>
    </>
  );
}

function ContextPage({ form, edit }: { form: ConfigForm; edit: Edit }) {
  const { t } = useI18n();
  return (
    <Card title={t('config.context.title')}>
      <Switch
        label={t('config.context.on')}
        hint={t('config.context.onHint')}
        checked={form.summarization_enabled}
        onChange={(summarization_enabled) => edit((f) => ({ ...f, summarization_enabled }))}
      />
      <div className="form-grid" style={{ marginTop: '0.75rem' }}>
        <Field label={t('config.context.maxMessages')}>
          <NumberInput
            name="summarization_max_messages"
            min={1}
            value={form.summarization_max_messages}
            onChange={(v) => edit((f) => ({ ...f, summarization_max_messages: v }))}
          />
        </Field>
        <Field label={t('config.context.keepRecent')}>
          <NumberInput
            name="summarization_keep_recent"
            min={0}
            value={form.summarization_keep_recent}
            onChange={(v) => edit((f) => ({ ...f, summarization_keep_recent: v }))}
          />
        </Field>
      </div>
    </Card>
  );
}

function LogsPage({ form, edit }: { form: ConfigForm; edit: Edit }) {
  const { t } = useI18n();
  return (
    <Card title={t('config.logs.title')}>
      <div className="form-grid">
        <Field label={t('config.logs.level')}>
          <WordSelect value={form.log_level} words={LOG_LEVELS} onChange={(log_level) => edit((f) => ({ ...f, log_level }))} />
        </Field>
        <Field label={t('config.logs.retention')}>
          <NumberInput
            name="log_retention_days"
            min={0}
            value={form.log_retention_days}
            onChange={(v) => edit((f) => ({ ...f, log_retention_days: v }))}
          />
        </Field>
      </div>
      <div style={{ marginTop: '0.75rem' }}>
        <Switch
          label={t('config.logs.trace')}
          hint={t('config.logs.traceHint')}
          checked={form.debug_trace_enabled}
          onChange={(debug_trace_enabled) => edit((f) => ({ ...f, debug_trace_enabled }))}
        />
      </div>
    </Card>
  );
}

export default function Section({ title, sub }: SectionProps) {
  const { t } = useI18n();
  const config = useGlobalConfig();
  const current: SubId = (SUBS as readonly string[]).includes(sub) ? (sub as SubId) : 'approval';
  const { form, update } = config;

  let page: ReactNode = null;
  if (form) {
    if (current === 'approval') page = <ApprovalPage form={form} edit={update} />;
    else if (current === 'persona') page = <PersonaPage form={form} edit={update} />;
    else if (current === 'model') page = <ModelPage form={form} edit={update} />;
    else if (current === 'tools') page = <ToolsPage form={form} edit={update} config={config} />;
    else if (current === 'context') page = <ContextPage form={form} edit={update} />;
    else page = <LogsPage form={form} edit={update} />;
  }

  return (
    <div className="form-page" data-screen="config">
      <SectionHeader title={title} intro={t('config.intro')} />
      <nav className="sub-tabs" aria-label={t('config.subNav')}>
        {SUBS.map((s) => (
          <button
            key={s}
            type="button"
            className="sub-tab"
            data-sub-id={s}
            aria-current={s === current ? 'page' : undefined}
            onClick={() => replaceQuery({ sub: s })}
          >
            {t(`config.sub.${s}`)}
          </button>
        ))}
      </nav>
      {form ? (
        <>
          {page}
          <SaveBar config={config} />
        </>
      ) : (
        <ConfigLoading config={config} />
      )}
    </div>
  );
}
