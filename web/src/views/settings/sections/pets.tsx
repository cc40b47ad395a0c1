import { useEffect, useState } from 'react';
import {
  normalizeProtocolWord,
  normalizeTaskType,
  PROTOCOL_OPTIONS,
  TASK_TYPE_LABELS,
  TASK_TYPES,
} from '../../../lib/configPayload';
import { invokeEnvelope } from '../../../lib/invoke';
import type { PetAgentItem, ProviderSummary } from '../../../lib/types/settings';
import type { SectionProps } from '../sectionProps';
import { ConfigLoading, SaveBar } from '../parts/configParts';
import { useGlobalConfig } from '../parts/configStore';
import { Field, SectionHeader, Switch } from '../parts/formKit';

const MAX_PETS = 16;

const blankPet = (): PetAgentItem => ({
  id: '',
  name: '',
  description: '',
  system_prompt: '',
  enabled: true,
  auto_route_enabled: false,
  auto_route_task_types: [],
  model_provider_id: '',
  model_protocol: '',
  model_id: '',
});

function TaskTypes({ types, onChange }: { types: string[]; onChange: (next: string[]) => void }) {
  const [custom, setCustom] = useState('');
  const toggle = (type: string) => onChange(types.includes(type) ? types.filter((t) => t !== type) : [...types, type]);
  const others = types.filter((t) => !(TASK_TYPES as readonly string[]).includes(t));
  const addCustom = () => {
    const type = normalizeTaskType(custom);
    if (type !== '' && !types.includes(type)) onChange([...types, type]);
    setCustom('');
  };
  return (
    <div className="chip-row" role="group" aria-label="任务类型">
      {TASK_TYPES.map((type) => (
        <button key={type} type="button" className="chip" aria-pressed={types.includes(type)} onClick={() => toggle(type)}>
          {TASK_TYPE_LABELS[type]}
        </button>
      ))}
      {others.map((type) => (
        <button key={type} type="button" className="chip" aria-pressed title="点击移除" onClick={() => toggle(type)}>
          {type} ×
        </button>
      ))}
      <input
        className="input"
        style={{ width: '9rem' }}
        placeholder="其他类型，回车添加"
        aria-label="其他任务类型"
        value={custom}
        onChange={(e) => setCustom(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            addCustom();
          }
        }}
        onBlur={addCustom}
      />
    </div>
  );
}

function PetCard({
  pet,
  providers,
  onChange,
  onRemove,
}: {
  pet: PetAgentItem;
  providers: ProviderSummary[];
  onChange: (change: Partial<PetAgentItem>) => void;
  onRemove: () => void;
}) {
  const provider = providers.find((p) => p.id === pet.model_provider_id);
  const protocols = [...new Set((provider?.endpoints ?? []).map((e) => normalizeProtocolWord(e.protocol)))];
  const pickProvider = (id: string) => {
    const next = providers.find((p) => p.id === id);
    if (!next) return onChange({ model_provider_id: '', model_protocol: '', model_id: '' });
    onChange({
      model_provider_id: id,
      model_protocol: next.endpoints[0] ? normalizeProtocolWord(next.endpoints[0].protocol) : 'openai',
      model_id: next.models[0]?.id ?? '',
    });
  };
  const listId = `pet-models-${pet.id || pet.name}`;
  return (
    <section className="form-card" data-pet-id={pet.id} aria-label={pet.name || '新助手'}>
      <div className="form-card-head">
        <h2 className="form-card-title">
          {pet.name.trim() || '新助手'}
          {pet.id && <span className="form-card-sub">{pet.id}</span>}
        </h2>
        <div className="row-inline">
          <Switch label="启用" checked={pet.enabled} onChange={(enabled) => onChange({ enabled })} />
          <button type="button" className="btn btn-quiet btn-small btn-danger" onClick={onRemove}>
            移除
          </button>
        </div>
      </div>
      <div className="form-grid">
        <Field label="名称" hint={pet.name.trim() === '' ? '没有名称的助手不会被保存' : undefined}>
          <input className="input" name="pet_name" value={pet.name} onChange={(e) => onChange({ name: e.target.value })} />
        </Field>
        <Field label="ID" hint="小写字母、数字、_ 和 -；留空则由名称生成">
          <input className="input input-mono" name="pet_id" value={pet.id} onChange={(e) => onChange({ id: e.target.value })} />
        </Field>
        <Field label="简介" wide>
          <input className="input" value={pet.description} onChange={(e) => onChange({ description: e.target.value })} />
        </Field>
        <Field label="指令" wide>
          <textarea
            className="input"
            rows={3}
            value={pet.system_prompt}
            onChange={(e) => onChange({ system_prompt: e.target.value })}
          />
        </Field>
        <div className="field field-wide">
          <Switch
            label="自动分派"
            hint="消息属于下列任务类型时，自动交给这个助手处理"
            checked={pet.auto_route_enabled}
            onChange={(auto_route_enabled) => onChange({ auto_route_enabled })}
          />
          <TaskTypes types={pet.auto_route_task_types} onChange={(auto_route_task_types) => onChange({ auto_route_task_types })} />
        </div>
        <Field label="专用模型服务商" hint="不选则使用通用模型">
          <select className="input" value={pet.model_provider_id} onChange={(e) => pickProvider(e.target.value)}>
            <option value="">（使用通用模型）</option>
            {providers.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
            {pet.model_provider_id !== '' && !provider && <option value={pet.model_provider_id}>{pet.model_provider_id}</option>}
          </select>
        </Field>
        {pet.model_provider_id !== '' && (
          <>
            <Field label="协议">
              <select className="input" value={pet.model_protocol} onChange={(e) => onChange({ model_protocol: e.target.value })}>
                {(protocols.length > 0 ? protocols : [pet.model_protocol || 'openai']).map((p) => (
                  <option key={p} value={p}>
                    {PROTOCOL_OPTIONS.find((o) => o.word === p)?.label ?? p}
                  </option>
                ))}
              </select>
            </Field>
            <Field label="模型 ID">
              <input
                className="input input-mono"
                list={listId}
                value={pet.model_id}
                onChange={(e) => onChange({ model_id: e.target.value })}
              />
              <datalist id={listId}>
                {provider?.models.map((m) => <option key={m.id} value={m.id} />)}
              </datalist>
            </Field>
          </>
        )}
      </div>
    </section>
  );
}

export default function Section({ title }: SectionProps) {
  const config = useGlobalConfig();
  const [providers, setProviders] = useState<ProviderSummary[]>([]);
  useEffect(() => {
    void invokeEnvelope<ProviderSummary[]>('list_providers').then((reply) => {
      if (reply.ok) setProviders(reply.data ?? []);
    });
  }, []);
  const { form, update } = config;
  const pets = form?.pet_agents ?? [];
  const setPet = (index: number, change: Partial<PetAgentItem>) =>
    update((f) => ({ ...f, pet_agents: f.pet_agents.map((p, i) => (i === index ? { ...p, ...change } : p)) }));

  return (
    <div className="form-page" data-screen="pets">
      <SectionHeader
        title={title}
        intro="智能助手是主模型可以调用的子助手，各有自己的指令和可选的专用模型。也可以在对话中用 /pet 助手ID 任务 直接派活。"
      >
        {form && (
          <button
            type="button"
            className="btn btn-primary"
            disabled={pets.length >= MAX_PETS}
            onClick={() => update((f) => ({ ...f, pet_agents: [...f.pet_agents, blankPet()] }))}
          >
            + 添加助手
          </button>
        )}
      </SectionHeader>
      {form ? (
        <>
          {pets.length === 0 && <p className="empty-note">还没有智能助手。</p>}
          {pets.map((pet, i) => (
            <PetCard
              key={i}
              pet={pet}
              providers={providers}
              onChange={(change) => setPet(i, change)}
              onRemove={() => update((f) => ({ ...f, pet_agents: f.pet_agents.filter((_, j) => j !== i) }))}
            />
          ))}
          <SaveBar config={config} extra={<span className="field-hint">最多 {MAX_PETS} 个助手</span>} />
        </>
      ) : (
        <ConfigLoading config={config} />
      )}
    </div>
  );
}
