// The chat screen's first run: the welcome once, then the risk confirmation until a preset is saved,
// and after that one greeting, sent by itself when a model can answer it.

import { useState } from 'react';
import { updateGlobalConfig } from '../../lib/commands/settings';
import { flag, setFlag } from '../../lib/pageState';
import type { UpdateGlobalConfigRequest } from '../../lib/types/settings';
import type { ChatStore } from './chatStore';
import { PRESETS, type Preset } from './FirstRun';
import { selection } from './selection';

export const GREETING = '你好';
export const GREETING_DELAY_MS = 300;

export interface FirstRun {
  welcome: boolean;
  risk: boolean;
  /** Either dialog is open: sending waits until both are done. */
  open: boolean;
  closeWelcome: () => void;
  /** Saves the preset; resolves to the error text, or null once saved. */
  savePreset: (p: Preset) => Promise<string | null>;
}

export function useFirstRun(store: ChatStore, generalReady: boolean | null, reload: () => Promise<void>): FirstRun {
  const [welcome, setWelcome] = useState(() => !flag('welcomeShown'));
  const [risk, setRisk] = useState(() => !flag('riskConfirmed'));
  const closeWelcome = () => {
    setFlag('welcomeShown');
    setWelcome(false);
  };
  const savePreset = async (p: Preset): Promise<string | null> => {
    const reply = await updateGlobalConfig(PRESETS[p] as unknown as UpdateGlobalConfigRequest);
    if (!reply.ok) return reply.error ?? '';
    setFlag('riskConfirmed');
    setRisk(false);
    void reload();
    // The greeting needs a model to answer it; without one the welcome pointed to the settings.
    if (!flag('greeted') && generalReady === true) {
      setFlag('greeted');
      setTimeout(() => {
        const id = selection().sessionId;
        if (id) void store.send(id, GREETING, []);
      }, GREETING_DELAY_MS);
    }
    return null;
  };
  return { welcome, risk, open: welcome || risk, closeWelcome, savePreset };
}
