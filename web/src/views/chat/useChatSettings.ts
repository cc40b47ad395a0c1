// The settings the chat screen depends on: whether a general model is bound (and whether it is the
// free route), the global figures, the folders attachments may come from, and the role's name.
// They are read at mount, whenever the window regains focus or the screen is shown again, and the
// model once more before each message is sent (another window may have unbound it).

import { useCallback, useEffect, useState } from 'react';
import { getCharacter } from '../../lib/commands/character';
import { listAttachmentAllowedRoots } from '../../lib/commands/session';
import { getActiveConfig, getGlobalConfig, listProviders } from '../../lib/commands/settings';
import type { CharacterView } from '../../lib/types/character';
import { FREE_MODEL_ID, type GlobalConfigView, type PetAgentItem } from '../../lib/types/settings';
import type { ChatStore } from './chatStore';
import { classifyConfigError } from './coreErrors';
import { generalModel } from '../../lib/generalModel';

export interface ChatSettings {
  /** null while unknown (not read yet, or the read failed for another reason than a missing model). */
  generalReady: boolean | null;
  freeRoute: boolean;
  configProblem: string | null;
  config: GlobalConfigView | null;
  roots: string[];
  /** Reads the model binding again; resolves to whether sending may go on (null: could not tell). */
  checkModel: () => Promise<boolean | null>;
  loadConfig: () => Promise<void>;
}

export function useChatSettings(store: ChatStore, openId: string | null, shown: boolean): ChatSettings {
  const [generalReady, setGeneralReady] = useState<boolean | null>(null);
  const [freeRoute, setFreeRoute] = useState(false);
  const [configProblem, setConfigProblem] = useState<string | null>(null);
  const [config, setConfig] = useState<GlobalConfigView | null>(null);
  const [roots, setRoots] = useState<string[]>([]);

  const checkModel = useCallback(async (): Promise<boolean | null> => {
    const active = await getActiveConfig();
    if (active.ok && active.data) {
      const general = active.data.general;
      const ready = !!general?.is_configured;
      const free = general?.model_id === FREE_MODEL_ID;
      setGeneralReady(ready);
      generalModel.dispatch({ kind: 'bound', bound: ready });
      setFreeRoute(free);
      store.setContext({ freeRoute: free });
      // As the core decides it: images go as images only to a listed model marked for them.
      void listProviders().then((list) => {
        if (!list.ok) return;
        const model = list.data?.find((p) => p.id === general?.provider_id)?.models.find((m) => m.id === general?.model_id);
        store.setContext({ imagesAsText: !model?.capabilities.includes('image') });
      });
      setConfigProblem(null);
      return ready;
    }
    const kind = classifyConfigError(active.error ?? '');
    const ready = kind === 'no-model' ? false : null;
    setGeneralReady(ready);
    setConfigProblem(active.error);
    return ready;
  }, [store]);

  const loadConfig = useCallback(async () => {
    await checkModel();
    const global = await getGlobalConfig();
    if (global.ok && global.data) {
      setConfig(global.data);
      store.setContext({ pets: global.data.pet_agents as PetAgentItem[] });
    }
  }, [checkModel, store]);

  const loadRoots = useCallback(async () => {
    const reply = await listAttachmentAllowedRoots(openId ?? undefined);
    if (reply.ok && Array.isArray(reply.data)) setRoots(reply.data);
  }, [openId]);

  useEffect(() => {
    void loadConfig();
    const onFocus = () => {
      void loadConfig();
      void loadRoots();
    };
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [loadConfig, loadRoots]);

  useEffect(() => {
    void loadRoots();
  }, [loadRoots]);

  // Shown again after another view (the settings may have added or unbound a model meanwhile):
  // the banner and the send guard follow at once, in both shells, without waiting for a focus.
  useEffect(() => {
    if (!shown) return;
    void loadConfig();
    void loadRoots();
  }, [shown, loadConfig, loadRoots]);

  return { generalReady, freeRoute, configProblem, config, roots, checkModel, loadConfig };
}

/** The selected role's name; the role and plan mode go with every message the store sends. */
export function useRoleContext(store: ChatStore, roleId: string, roles: readonly CharacterView[], planMode: boolean): string {
  const [roleName, setRoleName] = useState('');
  useEffect(() => {
    store.setContext({ characterId: roleId, planMode });
  }, [store, roleId, planMode]);
  useEffect(() => {
    let live = true;
    void getCharacter(roleId).then((r) => live && r.ok && r.data && setRoleName(r.data.name));
    return () => {
      live = false;
    };
  }, [roleId, roles]);
  return roleName;
}
