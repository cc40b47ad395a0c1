import { useEffect, useRef, useState } from 'react';
import { blankPet, normalizeTaskType, TASK_TYPES } from '../../../lib/config/petAgents';
import { providerProtocols } from '../../../lib/config/providers';
import { useI18n } from '../../../lib/i18n';
import { listProviders } from '../../../lib/commands/settings';
import type { PetAgentItem, ProviderSummary } from '../../../lib/types/settings';
import type { SectionProps } from '../sectionProps';
import { ConfigLoading, SaveBar } from '../parts/configParts';
import { useGlobalConfig } from '../parts/configStore';
import { ItemCard, SectionHeader } from '../../../components/Card';
import { Field, Switch, TextAreaField, TextField, TextInput } from '../../../components/Field';
import { ModelIdInput, ProtocolSelect, ProviderSelect } from '../parts/modelBinding';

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
      <TextInput
        style={{ width: '9rem' }}
        placeholder={t('pets.otherPlaceholder')}
        aria-label={t('pets.otherLabel')}
        value={custom}
        onChange={setCustom}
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
  const protocols = providerProtocols(provider);
  const pickProvider = (id: string) => {
    const next = providers.find((p) => p.id === id);
    if (!next) return onChange({ model_provider_id: '', model_protocol: '', model_id: '' });
    onChange({
      model_provider_id: id,
      model_protocol: providerProtocols(next)[0] ?? 'openai',
      model_id: next.models[0]?.id ?? '',
    });
  };
  const listId = `pet-models-${pet.id || pet.name}`;
  return (
    <ItemCard
      data-pet-id={pet.id}
      aria-label={pet.name || t('pets.newPet')}
      title={pet.name.trim() || t('pets.newPet')}
      sub={pet.id}
      aside={
        <div className="row-inline">
          <Switch label={t('form.enabled')} checked={pet.enabled} onChange={(enabled) => onChange({ enabled })} />
          <button type="button" className="btn btn-quiet btn-small btn-danger" onClick={onRemove}>
            {t('form.remove')}
          </button>
        </div>
      }
    >
      <div className="form-grid">
        <TextField
          label={t('form.name')}
          hint={pet.name.trim() === '' ? t('pets.unnamedHint') : undefined}
          name="pet_name"
          value={pet.name}
          onChange={(name) => onChange({ name })}
        />
        <TextField label="ID" hint={t('pets.idHint')} mono name="pet_id" value={pet.id} onChange={(id) => onChange({ id })} />
        <TextField label={t('form.description')} wide value={pet.description} onChange={(description) => onChange({ description })} />
        <TextAreaField
          label={t('pets.instructions')}
          wide
          rows={3}
          value={pet.system_prompt}
          onChange={(system_prompt) => onChange({ system_prompt })}
        />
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
          <ProviderSelect
            providers={providers}
            value={pet.model_provider_id}
            onChange={pickProvider}
            noneLabel={t('pets.useGeneral')}
            goneLabel={(id) => id}
          />
        </Field>
        {pet.model_provider_id !== '' && (
          <>
            <Field label={t('form.protocol')}>
              <ProtocolSelect
                words={protocols.length > 0 ? protocols : [pet.model_protocol || 'openai']}
                value={pet.model_protocol}
                onChange={(model_protocol) => onChange({ model_protocol })}
              />
            </Field>
            <Field label={t('form.modelId')}>
              <ModelIdInput listId={listId} provider={provider} value={pet.model_id} onChange={(model_id) => onChange({ model_id })} />
            </Field>
          </>
        )}
      </div>
    </ItemCard>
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
  // + 添加助手 puts the focus on the new card's name; 移除 hands it back to + 添加助手 (the card,
  // and the button that held the focus, are gone).
  const screen = useRef<HTMLDivElement>(null);
  const addButton = useRef<HTMLButtonElement>(null);
  const focusAfter = useRef<'added' | 'removed' | null>(null);
  useEffect(() => {
    const after = focusAfter.current;
    focusAfter.current = null;
    if (after === 'added') [...(screen.current?.querySelectorAll<HTMLElement>('input[name="pet_name"]') ?? [])].at(-1)?.focus();
    else if (after === 'removed') addButton.current?.focus();
  }, [pets.length]);
  const setPet = (index: number, change: Partial<PetAgentItem>) =>
    update((f) => ({ ...f, pet_agents: f.pet_agents.map((p, i) => (i === index ? { ...p, ...change } : p)) }));

  return (
    <div ref={screen} className="form-page" data-screen="pets">
      <SectionHeader
        title={title}
        intro={t('pets.intro')}
      >
        {form && (
          <button
            ref={addButton}
            type="button"
            className="btn btn-primary"
            data-action="add-pet"
            disabled={pets.length >= MAX_PETS}
            onClick={() => {
              focusAfter.current = 'added';
              update((f) => ({ ...f, pet_agents: [...f.pet_agents, blankPet()] }));
            }}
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
              onRemove={() => {
                focusAfter.current = 'removed';
                update((f) => ({ ...f, pet_agents: f.pet_agents.filter((_, j) => j !== i) }));
              }}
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
