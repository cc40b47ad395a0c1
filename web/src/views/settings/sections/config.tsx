import { useEffect, useState, type ReactNode } from 'react';
import { normalizeAllowedCommands, APPROVAL_PRESETS, type ApprovalPreset, type ConfigForm } from '../../../lib/configPayload';
import { invokeEnvelope } from '../../../lib/invoke';
import type { CommandMatchPreview, PersonaPreset, ThinkingConfig } from '../../../lib/types/settings';
import { replaceQuery } from '../../../router';
import type { SectionProps } from '../sectionProps';
import { ConfigLoading, SaveBar, SecretField, useLocalNotice } from '../parts/configParts';
import { ALLOWED_COMMANDS_FIELD, useGlobalConfig, type GlobalConfigState } from '../parts/configStore';
import { Card, Field, InlineError, NumberInput, SectionHeader, Switch } from '../parts/formKit';

const SUBS = [
  { id: 'approval', name: '审批与命令' },
  { id: 'persona', name: '人设与提示词' },
  { id: 'model', name: '模型与推理' },
  { id: 'tools', name: '联网与沙箱' },
  { id: 'context', name: '上下文压缩' },
  { id: 'logs', name: '日志与调试' },
] as const;
type SubId = (typeof SUBS)[number]['id'];

const PRESET_TEXTS: Record<ApprovalPreset, { name: string; desc: string }> = {
  conservative: { name: '保守', desc: '自动执行只读操作；写入与命令每次都需要确认。' },
  safe_commands: { name: '自动放行安全命令', desc: '只读操作和非危险命令自动执行，危险命令仍需确认。（推荐）' },
  managed: { name: '完全托管', desc: '所有工具调用自动执行，不再询问。请只在可信环境中使用。' },
};

const BUILTIN_PERSONAS: PersonaPreset[] = [
  { id: 'office_partner', name: '办公搭子', summary: '专业、利落、结果导向，适合日常办公、执行和稳定协作。', prompt: '' },
  { id: 'abstract_mode', name: '抽象模式', summary: '会接梗、会整活、轻微荒诞感更强，但仍然要把事情办明白。', prompt: '' },
  { id: 'emotional_companion', name: '情感陪伴', summary: '温柔、耐心、理解情绪，适合需要安抚、陪聊和慢节奏支持的场景。', prompt: '' },
];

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
  const [command, setCommand] = useState('');
  const [preview, setPreview] = useState<CommandMatchPreview | null>(null);
  const [previewError, setPreviewError] = useState<string | null>(null);

  const runPreview = async () => {
    if (command.trim() === '') return setPreviewError('请输入要检查的命令');
    const preset = APPROVAL_PRESETS[form.approval_preset];
    const reply = await invokeEnvelope<CommandMatchPreview>('preview_allowed_command_match', {
      req: {
        command: command.trim(),
        rules: normalizeAllowedCommands(form.allowed_commands_text),
        auto_allow_all_commands: preset.auto_allow_all_commands,
        approval_mode: preset.approval_mode,
      },
    });
    if (!reply.ok || !reply.data) {
      setPreview(null);
      return setPreviewError(reply.error ?? '检查失败，请稍后再试');
    }
    setPreviewError(null);
    setPreview(reply.data);
  };

  return (
    <>
      <Card title="审批模式">
        <div className="preset-row" role="group" aria-label="审批模式">
          {(Object.keys(PRESET_TEXTS) as ApprovalPreset[]).map((id) => (
            <button
              key={id}
              type="button"
              className="preset"
              aria-pressed={form.approval_preset === id}
              data-preset={id}
              onClick={() => edit((f) => ({ ...f, approval_preset: id }))}
            >
              <span className="preset-name">{PRESET_TEXTS[id].name}</span>
              <span className="preset-desc">{PRESET_TEXTS[id].desc}</span>
            </button>
          ))}
        </div>
        <div className="form-grid" style={{ marginTop: '1rem' }}>
          <Field label="审批等待时间（秒）" hint="工具调用等待确认的时长，5–300 秒">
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
      <Card title="免确认命令">
        <Field label="允许直接执行的命令" hint="每行一条命令或命令前缀；空行和重复行会被去掉" wide>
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
            aria-label="检查命令"
            placeholder="输入一条命令，检查它是否会免确认执行"
            value={command}
            onChange={(e) => setCommand(e.target.value)}
          />
          <button type="button" className="btn btn-small" onClick={() => void runPreview()}>
            检查
          </button>
        </div>
        <InlineError text={previewError} />
        {preview && (
          <div className="result-box" data-success={preview.matched} role="status">
            {preview.matched ? '会直接执行' : '需要确认'}（{preview.reason}）
            {preview.matched_rules.length > 0 && <span className="mono"> · {preview.matched_rules.join('、')}</span>}
          </div>
        )}
      </Card>
    </>
  );
}

function PersonaPage({ form, edit }: { form: ConfigForm; edit: Edit }) {
  const [presets, setPresets] = useState<PersonaPreset[]>(BUILTIN_PERSONAS);
  useEffect(() => {
    let live = true;
    void invokeEnvelope<PersonaPreset[]>('get_persona_presets').then((reply) => {
      if (live && reply.ok && Array.isArray(reply.data) && reply.data.length > 0) setPresets(reply.data);
    });
    return () => {
      live = false;
    };
  }, []);
  const current = presets.find((p) => p.id === form.persona_preset);
  return (
    <Card title="默认人设">
      <div className="form-stack">
        <Field label="人设预设" hint={current?.summary}>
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
        <Field label="自定义人设" hint="填写后补充在预设之后；留空则只用预设">
          <textarea
            className="input"
            name="persona_prompt"
            rows={4}
            value={form.persona_prompt}
            onChange={(e) => edit((f) => ({ ...f, persona_prompt: e.target.value }))}
          />
        </Field>
        <Field label="附加提示词文件" hint="一个文本文件的路径，其内容会加入系统提示词；留空则不使用">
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
  const setThinking = (change: Partial<ThinkingConfig>) => edit((f) => ({ ...f, thinking: { ...f.thinking, ...change } }));
  return (
    <>
      <Card title="对话限制">
        <div className="form-grid">
          <Field label="单轮最多步骤" hint="一轮对话中工具调用的最多步数">
            <NumberInput name="max_steps" min={1} value={form.max_steps} onChange={(v) => edit((f) => ({ ...f, max_steps: v }))} />
          </Field>
          <Field label="上下文上限（token）" hint="0 表示按模型默认">
            <NumberInput
              name="max_context_tokens"
              min={0}
              value={form.max_context_tokens}
              onChange={(v) => edit((f) => ({ ...f, max_context_tokens: v }))}
            />
          </Field>
          <Field label="单次输出上限（token）">
            <NumberInput
              name="max_output_tokens"
              min={0}
              value={form.max_output_tokens}
              onChange={(v) => edit((f) => ({ ...f, max_output_tokens: v }))}
            />
          </Field>
          <Field label="同时运行的助手数" hint="智能助手并发上限；0 表示默认">
            <NumberInput
              name="max_concurrent_subagents"
              min={0}
              value={form.max_concurrent_subagents}
              onChange={(v) => edit((f) => ({ ...f, max_concurrent_subagents: v }))}
            />
          </Field>
        </div>
      </Card>
      <Card title="深度思考">
        <Switch
          label="开启深度思考"
          hint="开启后按下面的档位向各协议的模型请求推理"
          checked={form.thinking.enabled}
          onChange={(enabled) => setThinking({ enabled })}
        />
        <div className="form-grid" style={{ marginTop: '0.75rem' }}>
          <Field label="OpenAI 推理强度">
            <WordSelect value={form.thinking.openai_effort} words={WORDS.openai_effort} onChange={(v) => setThinking({ openai_effort: v })} />
          </Field>
          <Field label="Anthropic 思考模式">
            <WordSelect value={form.thinking.anthropic_mode} words={WORDS.anthropic_mode} onChange={(v) => setThinking({ anthropic_mode: v })} />
          </Field>
          <Field label="Anthropic 推理强度">
            <WordSelect
              value={form.thinking.anthropic_effort}
              words={WORDS.anthropic_effort}
              onChange={(v) => setThinking({ anthropic_effort: v })}
            />
          </Field>
          <Field label="Anthropic 思考预算（token）">
            <NumberInput
              min={0}
              value={form.thinking.anthropic_budget_tokens}
              onChange={(v) => setThinking({ anthropic_budget_tokens: v })}
            />
          </Field>
          <Field label="Gemini 思考档位">
            <WordSelect value={form.thinking.gemini_level} words={WORDS.gemini_level} onChange={(v) => setThinking({ gemini_level: v })} />
          </Field>
        </div>
      </Card>
    </>
  );
}

function ToolsPage({ form, edit, config }: { form: ConfigForm; edit: Edit; config: GlobalConfigState }) {
  const local = useLocalNotice();
  return (
    <>
      <Card title="联网搜索" aside={local.line}>
        <Switch
          label="提供联网搜索与网页读取工具"
          checked={form.web_search_enabled}
          onChange={(web_search_enabled) => edit((f) => ({ ...f, web_search_enabled }))}
        />
        <div className="form-grid" style={{ marginTop: '0.75rem' }}>
          <SecretField config={config} name="tavily_api_key" label="Tavily API Key（搜索）" onNotice={local.show} />
          <SecretField config={config} name="jina_api_key" label="Jina API Key（网页读取）" onNotice={local.show} />
        </div>
      </Card>
      <Card title="代码沙箱">
        <Switch
          label="提供代码执行工具"
          checked={form.sandbox_enabled}
          onChange={(sandbox_enabled) => edit((f) => ({ ...f, sandbox_enabled }))}
        />
        <div className="form-grid" style={{ marginTop: '0.75rem' }}>
          <Field label="单次运行时限（秒）">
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
  return (
    <Card title="对话压缩">
      <Switch
        label="对话过长时自动压缩"
        hint="把较早的消息整理成摘要，保留最近的消息原文"
        checked={form.summarization_enabled}
        onChange={(summarization_enabled) => edit((f) => ({ ...f, summarization_enabled }))}
      />
      <div className="form-grid" style={{ marginTop: '0.75rem' }}>
        <Field label="触发压缩的消息数">
          <NumberInput
            name="summarization_max_messages"
            min={1}
            value={form.summarization_max_messages}
            onChange={(v) => edit((f) => ({ ...f, summarization_max_messages: v }))}
          />
        </Field>
        <Field label="保留最近消息数">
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
  return (
    <Card title="日志与调试">
      <div className="form-grid">
        <Field label="日志级别">
          <WordSelect value={form.log_level} words={LOG_LEVELS} onChange={(log_level) => edit((f) => ({ ...f, log_level }))} />
        </Field>
        <Field label="日志保留天数">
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
          label="记录调试追踪"
          hint="记录每次请求的完整过程，便于排查问题；会占用更多磁盘空间"
          checked={form.debug_trace_enabled}
          onChange={(debug_trace_enabled) => edit((f) => ({ ...f, debug_trace_enabled }))}
        />
      </div>
    </Card>
  );
}

export default function Section({ title, sub }: SectionProps) {
  const config = useGlobalConfig();
  const current: SubId = SUBS.some((s) => s.id === sub) ? (sub as SubId) : 'approval';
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
      <SectionHeader title={title} intro="审批策略、人设、模型限制与工具开关。修改会自动保存。" />
      <nav className="sub-tabs" aria-label="配置分页">
        {SUBS.map((s) => (
          <button
            key={s.id}
            type="button"
            className="sub-tab"
            data-sub-id={s.id}
            aria-current={s.id === current ? 'page' : undefined}
            onClick={() => replaceQuery({ sub: s.id })}
          >
            {s.name}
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
