// The global configuration as one screen edits it: loaded with `get_global_config`, saved whole
// with `update_global_config` 700 ms after the last edit (only when the normalised payload
// changed), or at once on an explicit save. Service keys are never autosaved: a half-typed key
// must not be stored, so they go out only through `saveSecret`.

import { useCallback, useEffect, useRef, useState } from 'react';
import { CONFIG_AUTOSAVE_MS, createAutosave, type Autosave } from '../../../lib/autosave';
import { approvalPresetOf } from '../../../lib/config/approval';
import { buildConfigPayload, formFromView, secretIsSet, type ConfigForm } from '../../../lib/config/globalConfig';
import { MEMORY_BOUNDS } from '../../../lib/config/memory';
import { t } from '../../../lib/i18n';
import { getGlobalConfig, updateGlobalConfig } from '../../../lib/commands/settings';
import { errorText } from '../../../lib/invoke';
import type { GlobalConfigView, UpdateGlobalConfigRequest } from '../../../lib/types/settings';

export type SecretKey = 'tavily_api_key' | 'jina_api_key';

export interface ConfigSaver {
  save(payload: UpdateGlobalConfigRequest): Promise<void>;
  load(): Promise<GlobalConfigView>;
}

export const commandSaver: ConfigSaver = {
  async save(payload) {
    const reply = await updateGlobalConfig(payload);
    if (!reply.ok) throw new Error(reply.error ?? t('form.config.saveFailed'));
  },
  async load() {
    const reply = await getGlobalConfig();
    if (!reply.ok || reply.data === null) throw new Error(reply.error ?? t('form.config.loadFailed'));
    return reply.data;
  },
};

function withoutSecrets(form: ConfigForm): ConfigForm {
  return { ...form, tavily_api_key: '', jina_api_key: '' };
}

/** The element holding the allowed-command lines: while it has the focus its text is not rewritten. */
export const ALLOWED_COMMANDS_FIELD = 'default_allowed_commands';

/**
 * Where the form's saving stands: nothing edited since it was read, an edit waiting or being
 * saved, everything stored, or the last save refused.
 */
export type SaveState = 'idle' | 'pending' | 'saved' | 'error';

export interface GlobalConfigState {
  form: ConfigForm | null;
  loadError: string | null;
  saveError: string | null;
  saveState: SaveState;
  secretsSet: Record<SecretKey, boolean>;
  update(change: (form: ConfigForm) => ConfigForm): void;
  /** Saves now; resolves true when the configuration is stored (also when nothing changed). */
  saveNow(): Promise<boolean>;
  saveSecret(key: SecretKey, value: string): Promise<string | null>;
  clearSecret(key: SecretKey): Promise<string | null>;
  reload(): Promise<void>;
}

export function useGlobalConfig(saver: ConfigSaver = commandSaver): GlobalConfigState {
  const [form, setForm] = useState<ConfigForm | null>(null);
  const formRef = useRef<ConfigForm | null>(null);
  const savedRef = useRef<ConfigForm | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const saveErrorRef = useRef<string | null>(null);
  const [secretsSet, setSecretsSet] = useState<Record<SecretKey, boolean>>({ tavily_api_key: false, jina_api_key: false });
  const autosaveRef = useRef<Autosave<UpdateGlobalConfigRequest> | null>(null);
  const [saveState, setSaveState] = useState<SaveState>('idle');
  // The payload last read or stored, as JSON: an edit that comes back to it has nothing to save.
  const storedRef = useRef<string | null>(null);
  // A stored payload whose cleaned values wait for the field being typed in to lose the focus.
  const adoptLaterRef = useRef<UpdateGlobalConfigRequest | null>(null);

  const setBoth = (next: ConfigForm) => {
    formRef.current = next;
    setForm(next);
  };
  const setError = (text: string | null) => {
    saveErrorRef.current = text;
    setSaveError(text);
  };

  if (autosaveRef.current === null) {
    autosaveRef.current = createAutosave<UpdateGlobalConfigRequest>({
      delayMs: CONFIG_AUTOSAVE_MS,
      save: (payload) => saver.save(payload),
      onSaved: (payload) => {
        setError(null);
        storedRef.current = JSON.stringify(payload);
        const current = formRef.current;
        if (!current) return;
        // An edit made while this save was under way is newer than what was sent: keep it.
        if (payloadOf(current) !== storedRef.current) return;
        setSaveState('saved');
        adopt(payload);
      },
      onError: (err) => {
        setError(errorText(err));
        setSaveState('error');
      },
    });
  }

  function payloadOf(form: ConfigForm): string {
    return JSON.stringify(buildConfigPayload(withoutSecrets(form), savedRef.current ?? form));
  }

  // Adopt what the core was sent (the approval preset, the cleaned allowed commands, the clamped
  // memory values), except in the field the user is typing in: that one once it loses the focus.
  function adopt(payload: UpdateGlobalConfigRequest) {
    const current = formRef.current;
    if (!current) return;
    const focused = typeof document === 'undefined' ? null : document.activeElement?.getAttribute('name');
    const typing = focused === ALLOWED_COMMANDS_FIELD || MEMORY_BOUNDS.some((b) => b.key === focused);
    adoptLaterRef.current = typing ? payload : null;
    const adopted: ConfigForm = {
      ...current,
      approval_preset: approvalPresetOf(payload.approval_mode, payload.auto_allow_all_commands),
      allowed_commands_text:
        focused === ALLOWED_COMMANDS_FIELD ? current.allowed_commands_text : payload.default_allowed_commands.join('\n'),
      memory_strategy: MEMORY_BOUNDS.some((b) => b.key === focused) ? current.memory_strategy : payload.memory_strategy,
    };
    savedRef.current = withoutSecrets(adopted);
    setBoth(adopted);
  }

  useEffect(() => {
    if (typeof document === 'undefined') return;
    // The focus has moved on once the event has run: adopt then, unless the field was edited again.
    const left = () =>
      setTimeout(() => {
        const waiting = adoptLaterRef.current;
        const current = formRef.current;
        if (!waiting || !current) return;
        if (payloadOf(current) !== JSON.stringify(waiting)) return void (adoptLaterRef.current = null);
        adopt(waiting);
      }, 0);
    document.addEventListener('focusout', left);
    return () => document.removeEventListener('focusout', left);
    // payloadOf and adopt read refs only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const reload = useCallback(async () => {
    try {
      const view = await saver.load();
      const loaded = formFromView(view);
      savedRef.current = loaded;
      storedRef.current = JSON.stringify(buildConfigPayload(loaded));
      setSaveState('idle');
      autosaveRef.current?.reset(buildConfigPayload(loaded));
      setSecretsSet({ tavily_api_key: secretIsSet(view, 'tavily_api_key'), jina_api_key: secretIsSet(view, 'jina_api_key') });
      setLoadError(null);
      setError(null);
      setBoth(loaded);
    } catch (err) {
      setLoadError(errorText(err));
    }
  }, [saver]);

  useEffect(() => {
    void reload();
    const autosave = autosaveRef.current;
    // Leaving the screen keeps a pending edit: it is saved rather than dropped.
    return () => void autosave?.flush();
  }, [reload]);

  const update = useCallback((change: (form: ConfigForm) => ConfigForm) => {
    const current = formRef.current;
    if (!current) return;
    const next = change(current);
    setBoth(next);
    const payload = buildConfigPayload(withoutSecrets(next), savedRef.current ?? next);
    // An edit back to what is stored has nothing to save.
    setSaveState((was) => (JSON.stringify(payload) !== storedRef.current ? 'pending' : was === 'pending' ? 'saved' : was));
    autosaveRef.current?.edit(payload);
  }, []);

  const saveNow = useCallback(async () => {
    const current = formRef.current;
    const autosave = autosaveRef.current;
    if (!current || !autosave) return false;
    autosave.edit(buildConfigPayload(withoutSecrets(current), savedRef.current ?? current));
    setError(null);
    await autosave.flush();
    return saveErrorRef.current === null;
  }, []);

  const saveSecret = useCallback(
    async (key: SecretKey, value: string): Promise<string | null> => {
      const current = formRef.current;
      if (!current || value.trim() === '') return null;
      await autosaveRef.current?.flush();
      const payload = buildConfigPayload({ ...withoutSecrets(current), [key]: value }, savedRef.current ?? current);
      try {
        await saver.save(payload);
      } catch (err) {
        return errorText(err);
      }
      autosaveRef.current?.reset({ ...payload, [key]: '' });
      storedRef.current = JSON.stringify({ ...payload, [key]: '' });
      setSecretsSet((s) => ({ ...s, [key]: true }));
      return null;
    },
    [saver],
  );

  const clearSecret = useCallback(
    async (key: SecretKey): Promise<string | null> => {
      const current = formRef.current;
      if (!current) return null;
      await autosaveRef.current?.flush();
      const payload = buildConfigPayload(withoutSecrets(current), savedRef.current ?? current);
      try {
        await saver.save({ ...payload, [`clear_${key}`]: true });
      } catch (err) {
        return errorText(err);
      }
      autosaveRef.current?.reset(payload);
      storedRef.current = JSON.stringify(payload);
      setSecretsSet((s) => ({ ...s, [key]: false }));
      return null;
    },
    [saver],
  );

  return { form, loadError, saveError, saveState, secretsSet, update, saveNow, saveSecret, clearSecret, reload };
}
