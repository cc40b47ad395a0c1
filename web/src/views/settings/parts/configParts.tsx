// Pieces shared by the screens that edit the global configuration.

import { useState, type ReactNode } from 'react';
import { t, useI18n } from '../../../lib/i18n';
import { retryCannotHelp } from '../../../lib/invoke';
import type { GlobalConfigState, SecretKey } from './configStore';
import { Field, SecretInput } from '../../../components/Field';
import { InlineError, type Notice } from '../../../components/Notice';

/** The personas the core ships with; their stored value is the id, so the name is ours to translate. */
export const BUILTIN_PERSONA_IDS = ['office_partner', 'abstract_mode', 'emotional_companion'] as const;

type BuiltinPersonaId = (typeof BUILTIN_PERSONA_IDS)[number];
const isBuiltinPersona = (id: string): id is BuiltinPersonaId => (BUILTIN_PERSONA_IDS as readonly string[]).includes(id);

/** A persona preset as listed: built-in ones named in the interface language, others as stored. */
export function shownPersona<P extends { id: string; name: string; summary: string }>(preset: P): P {
  if (!isBuiltinPersona(preset.id)) return preset;
  return { ...preset, name: t(`config.persona.${preset.id}.name`), summary: t(`config.persona.${preset.id}.summary`) };
}

/** The explicit save of a configuration screen, with its error where the user acted. */
/**
 * The configuration screens save by themselves 700 ms after the last edit; this line says where
 * that stands, and after a refusal offers the save again.
 */
export function SaveBar({
  config,
  extra,
  errorShownElsewhere,
}: {
  config: GlobalConfigState;
  extra?: ReactNode;
  /** The save error is already shown beside the field it concerns. */
  errorShownElsewhere?: boolean;
}) {
  const { t } = useI18n();
  const state = config.saveState;
  return (
    <div className="form-actions save-bar" data-save-state={state}>
      {state === 'idle' && <span className="field-hint">{t('form.autosaveHint')}</span>}
      {state === 'pending' && (
        <span className="field-hint" role="status">
          {t('form.saving')}
        </span>
      )}
      {/* Saved by itself, so only a quiet mark: the pill is for a save the user asked for. */}
      {state === 'saved' && (
        <span className="field-hint save-mark" role="status">
          <span aria-hidden="true">✓ </span>
          {t('form.saved')}
        </span>
      )}
      {state === 'error' && (
        <button type="button" className="btn" onClick={() => void config.saveNow()}>
          {t('form.retrySave')}
        </button>
      )}
      {extra}
      <InlineError text={errorShownElsewhere ? null : config.saveError} />
    </div>
  );
}

/** A service key: write-only (the stored one is never shown); saved on its own button. */
export function SecretField({
  config,
  name,
  label,
  hint,
  onNotice,
}: {
  config: GlobalConfigState;
  name: SecretKey;
  label: string;
  hint?: string;
  onNotice: (text: string, kind?: Notice['kind']) => void;
}) {
  const { t } = useI18n();
  const [value, setValue] = useState('');
  const [error, setError] = useState<string | null>(null);
  const isSet = config.secretsSet[name];
  const save = async () => {
    if (value.trim() === '') return setError(t('form.secret.enterNew'));
    const failed = await config.saveSecret(name, value);
    if (failed) return setError(failed);
    setError(null);
    setValue('');
    onNotice(t('form.secret.saved'));
  };
  const clear = async () => {
    const failed = await config.clearSecret(name);
    if (failed) return setError(failed);
    setError(null);
    setValue('');
    onNotice(t('form.secret.cleared'));
  };
  return (
    <Field label={label} hint={hint ?? (isSet ? t('form.secret.isSet') : t('form.secret.notSet'))} error={error} wide>
      <div className="row-inline">
        <SecretInput
          name={name}
          placeholder={isSet ? t('form.secret.placeholderSet') : t('form.secret.placeholder')}
          value={value}
          onChange={setValue}
        />
        <button type="button" className="btn btn-small" onClick={() => void save()}>
          {t('form.secret.save')}
        </button>
        {isSet && (
          <button type="button" className="btn btn-quiet btn-small" onClick={() => void clear()}>
            {t('form.clear')}
          </button>
        )}
      </div>
    </Field>
  );
}

export function ConfigLoading({ config }: { config: GlobalConfigState }) {
  const { t } = useI18n();
  if (config.loadError) {
    return (
      <div className="form-card">
        <InlineError text={config.loadError} />
        {!retryCannotHelp(config.loadError) && (
          <div className="form-actions">
            <button type="button" className="btn" onClick={() => void config.reload()}>
              {t('common.retry')}
            </button>
          </div>
        )}
      </div>
    );
  }
  return <p className="muted">{t('common.loading')}</p>;
}
