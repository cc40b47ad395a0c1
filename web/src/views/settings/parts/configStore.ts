// The global configuration as one screen edits it: loaded with `get_global_config`, saved whole
// with `update_global_config` 700 ms after the last edit (only when the normalised payload
// changed), or at once on an explicit save. Service keys are never autosaved: a half-typed key
// must not be stored, so they go out only through `saveSecret`. Every change goes through
// stepGlobalConfig; the calls and the autosave live in GlobalConfigModel.

import { useEffect, useMemo } from 'react';
import { CONFIG_AUTOSAVE_MS, createAutosave, type Autosave } from '../../../lib/autosave';
import { approvalPresetOf } from '../../../lib/config/approval';
import { buildConfigPayload, formFromView, secretIsSet, type ConfigForm } from '../../../lib/config/globalConfig';
import { MEMORY_BOUNDS } from '../../../lib/config/memory';
import { t } from '../../../lib/i18n';
import { getGlobalConfig, updateGlobalConfig } from '../../../lib/commands/settings';
import { errorText } from '../../../lib/invoke';
import { StoreModel, useModel, useStore } from '../../../lib/store';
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

export interface ConfigEditState {
  form: ConfigForm | null;
  /** The form as the core last had it, secrets left out: what payloads are built against. */
  saved: ConfigForm | null;
  /** The payload last read or stored, as JSON: an edit that comes back to it has nothing to save. */
  stored: string | null;
  /** A stored payload whose cleaned values wait for the field being typed in to lose the focus. */
  adoptLater: UpdateGlobalConfigRequest | null;
  loadError: string | null;
  saveError: string | null;
  saveState: SaveState;
  secretsSet: Record<SecretKey, boolean>;
}

export type ConfigEditAction =
  | { kind: 'loaded'; form: ConfigForm; secretsSet: Record<SecretKey, boolean> }
  | { kind: 'loadFailed'; error: string }
  | { kind: 'edited'; form: ConfigForm; payload: UpdateGlobalConfigRequest }
  | { kind: 'saving' }
  /** `focused`: the name of the field that has the focus as the save ends. */
  | { kind: 'saved'; payload: UpdateGlobalConfigRequest; focused: string | null }
  | { kind: 'saveFailed'; error: string }
  | { kind: 'secretStored'; key: SecretKey; set: boolean; payload: UpdateGlobalConfigRequest }
  | { kind: 'focusLeft'; focused: string | null };

export const CONFIG_EDIT_START: ConfigEditState = {
  form: null,
  saved: null,
  stored: null,
  adoptLater: null,
  loadError: null,
  saveError: null,
  saveState: 'idle',
  secretsSet: { tavily_api_key: false, jina_api_key: false },
};

/** The payload a form saves, built against what the core last had. */
export function configPayload(s: ConfigEditState, form: ConfigForm): UpdateGlobalConfigRequest {
  return buildConfigPayload(withoutSecrets(form), s.saved ?? form);
}

// Adopt what the core was sent (the approval preset, the cleaned allowed commands, the clamped
// memory values), except in the field the user is typing in: that one once it loses the focus.
function adopt(s: ConfigEditState, payload: UpdateGlobalConfigRequest, focused: string | null): ConfigEditState {
  const current = s.form;
  if (!current) return s;
  const inMemory = MEMORY_BOUNDS.some((b) => b.key === focused);
  const typing = focused === ALLOWED_COMMANDS_FIELD || inMemory;
  const adopted: ConfigForm = {
    ...current,
    approval_preset: approvalPresetOf(payload.approval_mode, payload.auto_allow_all_commands),
    allowed_commands_text:
      focused === ALLOWED_COMMANDS_FIELD ? current.allowed_commands_text : payload.default_allowed_commands.join('\n'),
    memory_strategy: inMemory ? current.memory_strategy : payload.memory_strategy,
  };
  return { ...s, form: adopted, saved: withoutSecrets(adopted), adoptLater: typing ? payload : null };
}

export function stepGlobalConfig(s: ConfigEditState, a: ConfigEditAction): ConfigEditState {
  switch (a.kind) {
    case 'loaded':
      return {
        ...s,
        form: a.form,
        saved: a.form,
        stored: JSON.stringify(buildConfigPayload(a.form)),
        saveState: 'idle',
        secretsSet: a.secretsSet,
        loadError: null,
        saveError: null,
      };
    case 'loadFailed':
      return { ...s, loadError: a.error };
    case 'edited': {
      // An edit back to what is stored has nothing to save.
      const changed = JSON.stringify(a.payload) !== s.stored;
      const saveState = changed ? 'pending' : s.saveState === 'pending' ? 'saved' : s.saveState;
      return { ...s, form: a.form, saveState };
    }
    case 'saving':
      return s.saveError === null ? s : { ...s, saveError: null };
    case 'saved': {
      const next = { ...s, saveError: null, stored: JSON.stringify(a.payload) };
      // An edit made while this save was under way is newer than what was sent: keep it.
      if (!next.form || JSON.stringify(configPayload(next, next.form)) !== next.stored) return next;
      return adopt({ ...next, saveState: 'saved' }, a.payload, a.focused);
    }
    case 'saveFailed':
      return { ...s, saveError: a.error, saveState: 'error' };
    case 'secretStored':
      return { ...s, stored: JSON.stringify(a.payload), secretsSet: { ...s.secretsSet, [a.key]: a.set } };
    case 'focusLeft': {
      const waiting = s.adoptLater;
      if (!waiting || !s.form) return s;
      // Edited again since: what waited is no longer what the form would save.
      if (JSON.stringify(configPayload(s, s.form)) !== JSON.stringify(waiting)) return { ...s, adoptLater: null };
      return adopt(s, waiting, a.focused);
    }
  }
}

function focusedField(): string | null {
  return typeof document === 'undefined' ? null : document.activeElement?.getAttribute('name') ?? null;
}

export class GlobalConfigModel extends StoreModel<ConfigEditState, ConfigEditAction> {
  private readonly autosave: Autosave<UpdateGlobalConfigRequest>;

  constructor(private readonly saver: ConfigSaver) {
    super(CONFIG_EDIT_START, stepGlobalConfig);
    this.autosave = createAutosave<UpdateGlobalConfigRequest>({
      delayMs: CONFIG_AUTOSAVE_MS,
      save: (payload) => saver.save(payload),
      onSaved: (payload) => this.dispatch({ kind: 'saved', payload, focused: focusedField() }),
      onError: (err) => this.dispatch({ kind: 'saveFailed', error: errorText(err) }),
    });
  }

  /** The focus has moved on once the event has run: what waits is adopted then. */
  watchFocus(): () => void {
    if (typeof document === 'undefined') return () => {};
    const left = () => setTimeout(() => this.dispatch({ kind: 'focusLeft', focused: focusedField() }), 0);
    document.addEventListener('focusout', left);
    return () => document.removeEventListener('focusout', left);
  }

  reload = async (): Promise<void> => {
    try {
      const view = await this.saver.load();
      const form = formFromView(view);
      this.autosave.reset(buildConfigPayload(form));
      const secretsSet = { tavily_api_key: secretIsSet(view, 'tavily_api_key'), jina_api_key: secretIsSet(view, 'jina_api_key') };
      this.dispatch({ kind: 'loaded', form, secretsSet });
    } catch (err) {
      this.dispatch({ kind: 'loadFailed', error: errorText(err) });
    }
  };

  /** Leaving the screen keeps a pending edit: it is saved rather than dropped. */
  flush(): Promise<boolean> {
    return this.autosave.flush();
  }

  update = (change: (form: ConfigForm) => ConfigForm): void => {
    const current = this.state.form;
    if (!current) return;
    const form = change(current);
    const payload = configPayload(this.state, form);
    this.dispatch({ kind: 'edited', form, payload });
    this.autosave.edit(payload);
  };

  saveNow = async (): Promise<boolean> => {
    const current = this.state.form;
    if (!current) return false;
    this.autosave.edit(configPayload(this.state, current));
    this.dispatch({ kind: 'saving' });
    await this.autosave.flush();
    return this.state.saveError === null;
  };

  saveSecret = async (key: SecretKey, value: string): Promise<string | null> => {
    const current = this.state.form;
    if (!current || value.trim() === '') return null;
    await this.autosave.flush();
    const payload = buildConfigPayload({ ...withoutSecrets(current), [key]: value }, this.state.saved ?? current);
    try {
      await this.saver.save(payload);
    } catch (err) {
      return errorText(err);
    }
    const stored = { ...payload, [key]: '' };
    this.autosave.reset(stored);
    this.dispatch({ kind: 'secretStored', key, set: true, payload: stored });
    return null;
  };

  clearSecret = async (key: SecretKey): Promise<string | null> => {
    const current = this.state.form;
    if (!current) return null;
    await this.autosave.flush();
    const payload = buildConfigPayload(withoutSecrets(current), this.state.saved ?? current);
    try {
      await this.saver.save({ ...payload, [`clear_${key}`]: true });
    } catch (err) {
      return errorText(err);
    }
    this.autosave.reset(payload);
    this.dispatch({ kind: 'secretStored', key, set: false, payload });
    return null;
  };
}

export function useGlobalConfig(saver: ConfigSaver = commandSaver): GlobalConfigState {
  const model = useModel(() => new GlobalConfigModel(saver));
  const s = useStore(model.store);
  useEffect(() => {
    void model.reload();
    const unwatch = model.watchFocus();
    return () => {
      unwatch();
      void model.flush();
    };
  }, [model]);
  const { form, loadError, saveError, saveState, secretsSet } = s;
  return useMemo(
    () => ({ form, loadError, saveError, saveState, secretsSet, update: model.update, saveNow: model.saveNow,
      saveSecret: model.saveSecret, clearSecret: model.clearSecret, reload: model.reload }),
    [model, form, loadError, saveError, saveState, secretsSet],
  );
}
