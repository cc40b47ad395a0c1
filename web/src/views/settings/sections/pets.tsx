import { useEffect, useState } from 'react';
import { blankPet, normalizeTaskType, TASK_TYPES } from '../../../lib/config/petAgents';
import { normalizeProtocolWord, PROTOCOL_OPTIONS } from '../../../lib/config/providers';
import { useI18n } from '../../../lib/i18n';
import { listProviders } from '../../../lib/commands/settings';
import type { PetAgentItem, ProviderSummary } from '../../../lib/types/settings';
import type { SectionProps } from '../sectionProps';
import { ConfigLoading, SaveBar } from '../parts/configParts';
import { useGlobalConfig } from '../parts/configStore';
import { Field, SectionHeader, Switch } from '../parts/formKit';

const MAX_PETS = 16;

function TaskTypes({ types, onChange }: { types: string[]; onChange: (next: string[]) => void }) {
  const { t } = useI18n();
  const [custom, setCustom] = useState('');
  const toggle = (type: string) => onChange(types.includes(type) ? types.filter((x) => x !== type) : [...types, type]);
  const others = types.filter((x) => !(TASK_TYPES as readonly string[]).includes(x));
  const addCustom = () => {
    const type = normalizeTaskType(custom);
    if (type !== '' && !types.includes(type)) onChange([...types, type]);
    setCustom('');
  };
  return (
    <div className="chip-row" role="group" aria-label={t('pets.taskTypes')}>
      {TASK_TYPES.map((type) => (
        <button key={type} type="button" className="chip" aria-pressed={types.includes(type)} onClick={() => toggle(type)}>
          {t(`pets.taskType.${type}`)}
        </button>
      ))}
      {others.map((type) => (
        <button key={type} type="button" className="chip" aria-pressed title={t('pets.clickToRemove')} onClick={() => toggle(type)}>
          {type} ×
        </button>
      ))}
      <input
        className="input"
        style={{ width: '9rem' }}
        placeholder={t('pets.otherPlaceholder')}
        aria-label={t('pets.otherLabel')}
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
  const { t } = useI18n();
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
    <section className="form-card" data-pet-id={pet.id} aria-label={pet.name || t('pets.newPet')}>
      <div className="form-card-head">
        <h2 className="form-card-title">
          {pet.name.trim() || t('pets.newPet')}
          {pet.id && <span className="form-card-sub">{pet.id}</span>}
        </h2>
        <div className="row-inline">
          <Switch label={t('form.enabled')} checked={pet.enabled} onChange={(enabled) => onChange({ enabled })} />
          <button type="button" className="btn btn-quiet btn-small btn-danger" onClick={onRemove}>
            {t('form.remove')}
          </button>
        </div>
      </div>
      <div className="form-grid">
        <Field label={t('form.name')} hint={pet.name.trim() === '' ? t('pets.unnamedHint') : undefined}>
          <input className="input" name="pet_name" value={pet.name} onChange={(e) => onChange({ name: e.target.value })} />
        </Field>
        <Field label="ID" hint={t('pets.idHint')}>
          <input className="input input-mono" name="pet_id" value={pet.id} onChange={(e) => onChange({ id: e.target.value })} />
        </Field>
        <Field label={t('form.description')} wide>
          <input className="input" value={pet.description} onChange={(e) => onChange({ description: e.target.value })} />
        </Field>
        <Field label={t('pets.instructions')} wide>
          <textarea
            className="input"
            rows={3}
            value={pet.system_prompt}
            onChange={(e) => onChange({ system_prompt: e.target.value })}
          />
        </Field>
        <div className="field field-wide">
          <Switch
            label={t('pets.autoRoute')}
            hint={t('pets.autoRouteHint')}
            checked={pet.auto_route_enabled}
            onChange={(auto_route_enabled) => onChange({ auto_route_enabled })}
          />
          <TaskTypes types={pet.auto_route_task_types} onChange={(auto_route_task_types) => onChange({ auto_route_task_types })} />
        </div>
        <Field label={t('pets.provider')} hint={t('pets.providerHint')}>
          <select className="input" value={pet.model_provider_id} onChange={(e) => pickProvider(e.target.value)}>
            <option value="">{t('pets.useGeneral')}</option>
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
            <Field label={t('form.protocol')}>
              <select className="input" value={pet.model_protocol} onChange={(e) => onChange({ model_protocol: e.target.value })}>
                {(protocols.length > 0 ? protocols : [pet.model_protocol || 'openai']).map((p) => (
                  <option key={p} value={p}>
                    {PROTOCOL_OPTIONS.find((o) => o.word === p)?.label ?? p}
                  </option>
                ))}
              </select>
            </Field>
            <Field label={t('form.modelId')}>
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
  const { t } = useI18n();
  const config = useGlobalConfig();
  const [providers, setProviders] = useState<ProviderSummary[]>([]);
  useEffect(() => {
    void listProviders().then((reply) => {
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
        intro={t('pets.intro')}
      >
        {form && (
          <button
            type="button"
            className="btn btn-primary"
            disabled={pets.length >= MAX_PETS}
            onClick={() => update((f) => ({ ...f, pet_agents: [...f.pet_agents, blankPet()] }))}
          >
            {t('pets.add')}
          </button>
        )}
      </SectionHeader>
      {form ? (
        <>
          {pets.length === 0 && <p className="empty-note">{t('pets.empty')}</p>}
          {pets.map((pet, i) => (
            <PetCard
              key={i}
              pet={pet}
              providers={providers}
              onChange={(change) => setPet(i, change)}
              onRemove={() => update((f) => ({ ...f, pet_agents: f.pet_agents.filter((_, j) => j !== i) }))}
            />
          ))}
          <SaveBar config={config} extra={<span className="field-hint">{t('pets.max', { n: MAX_PETS })}</span>} />
        </>
      ) : (
        <ConfigLoading config={config} />
      )}
    </div>
  );
}
