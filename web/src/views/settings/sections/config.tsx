import { useEffect, useState, type ReactNode } from 'react';
import { APPROVAL_PRESET_NAMES, APPROVAL_PRESETS, normalizeAllowedCommands, type ApprovalPreset } from '../../../lib/config/approval';
import { normalizeEnvNames, type ConfigForm } from '../../../lib/config/globalConfig';
import { useI18n } from '../../../lib/i18n';
import { previewAllowedCommandMatch } from '../../../lib/commands/agent';
import { getPersonaPresets } from '../../../lib/commands/character';
import type { CommandMatchPreview } from '../../../lib/types/agent';
import type { PersonaPreset } from '../../../lib/types/character';
import type { ThinkingConfig } from '../../../lib/types/settings';
import { replaceQuery } from '../../../router';
import type { SectionProps } from '../sectionProps';
import { Card, SectionHeader, SwitchCard } from '../../../components/Card';
import { PresetRow } from '../../../components/Buttons';
import { bound, Field, NumberField, Select, Switch, TextAreaField, TextField, TextInput } from '../../../components/Field';
import { InlineError, ResultBox, useLocalNotice } from '../../../components/Notice';
import { BUILTIN_PERSONA_IDS, ConfigLoading, SaveBar, SecretField, shownPersona } from '../parts/configParts';
import { ALLOWED_COMMANDS_FIELD, useGlobalConfig, type GlobalConfigState } from '../parts/configStore';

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

/** Binds a field of a page to one key of the form. */
const fieldsOf =
  (form: ConfigForm, edit: Edit) =>
  <K extends keyof ConfigForm & string>(key: K) =>
    bound(form, key, (k, value) => edit((f) => ({ ...f, [k]: value })));

function WordSelect({ value, words, onChange }: { value: string; words: readonly string[]; onChange: (v: string) => void }) {
  return (
    <Select value={value} onChange={onChange}>
      {!words.includes(value) && <option value={value}>{value}</option>}
      {words.map((w) => (
        <option key={w} value={w}>
          {w}
        </option>
      ))}
    </Select>
  );
}

function ApprovalPage({ form, edit }: { form: ConfigForm; edit: Edit }) {
  const { t } = useI18n();
  const field = fieldsOf(form, edit);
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
        <PresetRow
          label={t('config.approval.mode')}
          ids={PRESET_ORDER}
          current={form.approval_preset}
          onPick={(id) => edit((f) => ({ ...f, approval_preset: id }))}
          name={(id) => t(APPROVAL_PRESET_NAMES[id])}
          desc={(id) => t(`config.preset.${id}.desc`)}
        />
        <div className="form-grid" style={{ marginTop: '1rem' }}>
          <NumberField
            label={t('config.approval.timeout')}
            hint={t('config.approval.timeoutHint')}
            min={5}
            max={300}
            {...field('approval_timeout_secs')}
          />
        </div>
      </Card>
      <Card title={t('config.approval.allowedTitle')}>
        <TextAreaField
          label={t('config.approval.allowedLabel')}
          hint={t('config.approval.allowedHint')}
          wide
          mono
          name={ALLOWED_COMMANDS_FIELD}
          rows={6}
          placeholder={'git status\nnpm test'}
          value={form.allowed_commands_text}
          onChange={(allowed_commands_text) => edit((f) => ({ ...f, allowed_commands_text }))}
          onBlur={() =>
            edit((f) => ({ ...f, allowed_commands_text: normalizeAllowedCommands(f.allowed_commands_text).join('\n') }))
          }
        />
        <div className="row-inline" style={{ marginTop: '0.75rem' }}>
          <TextInput
            mono
            aria-label={t('config.approval.checkLabel')}
            placeholder={t('config.approval.checkPlaceholder')}
            value={command}
            onChange={setCommand}
          />
          <button type="button" className="btn btn-small" onClick={() => void runPreview()}>
            {t('config.approval.check')}
          </button>
        </div>
        <InlineError text={previewError} />
        {preview && (
          <ResultBox success={preview.matched}>
            {t(preview.matched ? 'config.approval.matched' : 'config.approval.unmatched', { reason: preview.reason })}
            {preview.matched_rules.length > 0 && (
              <span className="mono"> · {preview.matched_rules.join(t('form.listSep'))}</span>
            )}
          </ResultBox>
        )}
      </Card>
    </>
  );
}

function PersonaPage({ form, edit }: { form: ConfigForm; edit: Edit }) {
  const { t } = useI18n();
  const field = fieldsOf(form, edit);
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
          <Select {...field('persona_preset')}>
            {!current && <option value={form.persona_preset}>{form.persona_preset}</option>}
            {presets.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </Select>
        </Field>
        <TextAreaField label={t('config.persona.custom')} hint={t('config.persona.customHint')} rows={4} {...field('persona_prompt')} />
        <TextField label={t('config.persona.file')} hint={t('config.persona.fileHint')} mono {...field('custom_prompt_file')} />
      </div>
    </Card>
  );
}

function ModelPage({ form, edit }: { form: ConfigForm; edit: Edit }) {
  const { t } = useI18n();
  const field = fieldsOf(form, edit);
  const setThinking = (change: Partial<ThinkingConfig>) => edit((f) => ({ ...f, thinking: { ...f.thinking, ...change } }));
  return (
    <>
      <Card title={t('config.model.limits')}>
        <div className="form-grid">
          <NumberField
            label={t('config.model.maxSteps')}
            hint={t('config.model.maxStepsHint')}
            min={1}
            {...field('max_steps')}
          />
          <NumberField
            label={t('config.model.maxContext')}
            hint={t('config.model.maxContextHint')}
            min={0}
            {...field('max_context_tokens')}
          />
          <NumberField label={t('config.model.maxOutput')} min={0} {...field('max_output_tokens')} />
          <NumberField
            label={t('config.model.subagents')}
            hint={t('config.model.subagentsHint')}
            min={0}
            {...field('max_concurrent_subagents')}
          />
        </div>
      </Card>
      <SwitchCard
        title={t('config.model.thinking')}
        label={t('config.model.thinkingOn')}
        hint={t('config.model.thinkingHint')}
        checked={form.thinking.enabled}
        onChange={(enabled) => setThinking({ enabled })}
      >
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
        <NumberField
          label={t('config.model.anthropicBudget')}
          min={0}
          value={form.thinking.anthropic_budget_tokens}
          onChange={(v) => setThinking({ anthropic_budget_tokens: v })}
        />
        <Field label={t('config.model.geminiLevel')}>
          <WordSelect value={form.thinking.gemini_level} words={WORDS.gemini_level} onChange={(v) => setThinking({ gemini_level: v })} />
        </Field>
      </SwitchCard>
    </>
  );
}

function ToolsPage({ form, edit, config }: { form: ConfigForm; edit: Edit; config: GlobalConfigState }) {
  const { t } = useI18n();
  const field = fieldsOf(form, edit);
  const local = useLocalNotice();
  return (
    <>
      <SwitchCard
        title={t('config.tools.search')}
        aside={local.line}
        label={t('config.tools.searchOn')}
        checked={form.web_search_enabled}
        onChange={(web_search_enabled) => edit((f) => ({ ...f, web_search_enabled }))}
      >
        <SecretField config={config} name="tavily_api_key" label={t('config.tools.tavilyKey')} onNotice={local.show} />
        <SecretField config={config} name="jina_api_key" label={t('config.tools.jinaKey')} onNotice={local.show} />
      </SwitchCard>
      <SwitchCard
        title={t('config.tools.sandbox')}
        label={t('config.tools.sandboxOn')}
        checked={form.sandbox_enabled}
        onChange={(sandbox_enabled) => edit((f) => ({ ...f, sandbox_enabled }))}
      >
        <NumberField label={t('config.tools.sandboxTimeout')} min={1} {...field('sandbox_timeout_secs')} />
        <TextField
          label={t('config.tools.pythonIndex')}
          hint={t('config.tools.pythonIndexHint')}
          mono
          wide
          {...field('python_package_index_url')}
        />
      </SwitchCard>
      <Card title={t('config.tools.commandSandbox')}>
        <TextAreaField
          label={t('config.tools.sandboxEnvLabel')}
          hint={t('config.tools.sandboxEnvHint')}
          wide
          mono
          name="sandbox_allowed_env_vars"
          rows={3}
          placeholder={'GOPATH\nCARGO_HOME'}
          value={form.sandbox_env_text}
          onChange={(sandbox_env_text) => edit((f) => ({ ...f, sandbox_env_text }))}
          onBlur={() => edit((f) => ({ ...f, sandbox_env_text: normalizeEnvNames(f.sandbox_env_text).join('\n') }))}
        />
      </Card>
    </>
  );
}

function ContextPage({ form, edit }: { form: ConfigForm; edit: Edit }) {
  const { t } = useI18n();
  const field = fieldsOf(form, edit);
  return (
    <SwitchCard
      title={t('config.context.title')}
      label={t('config.context.on')}
      hint={t('config.context.onHint')}
      checked={form.summarization_enabled}
      onChange={(summarization_enabled) => edit((f) => ({ ...f, summarization_enabled }))}
    >
      <NumberField label={t('config.context.maxMessages')} min={1} {...field('summarization_max_messages')} />
      <NumberField label={t('config.context.keepRecent')} min={0} {...field('summarization_keep_recent')} />
    </SwitchCard>
  );
}

function LogsPage({ form, edit }: { form: ConfigForm; edit: Edit }) {
  const { t } = useI18n();
  const field = fieldsOf(form, edit);
  return (
    <Card title={t('config.logs.title')}>
      <div className="form-grid">
        <Field label={t('config.logs.level')}>
          <WordSelect value={form.log_level} words={LOG_LEVELS} onChange={(log_level) => edit((f) => ({ ...f, log_level }))} />
        </Field>
        <NumberField label={t('config.logs.retention')} min={0} {...field('log_retention_days')} />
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
