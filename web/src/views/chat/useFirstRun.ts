// The chat screen's first run: the welcome once, then the risk confirmation until a preset is saved.
// Nothing is sent on the user's behalf afterwards: the first message is the user's own.

import { useState } from 'react';
import { updateGlobalConfig } from '../../lib/commands/settings';
import { flag, setFlag } from '../../lib/pageState';
import type { UpdateGlobalConfigRequest } from '../../lib/types/settings';
import { PRESETS, type Preset } from './FirstRun';

export interface FirstRun {
  welcome: boolean;
  risk: boolean;
  /** Either dialog is open: sending waits until both are done. */
  open: boolean;
  closeWelcome: () => void;
  /** Saves the preset; resolves to the error text, or null once saved. */
  savePreset: (p: Preset) => Promise<string | null>;
}

export function useFirstRun(reload: () => Promise<void>): FirstRun {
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
    return null;
  };
  return { welcome, risk, open: welcome || risk, closeWelcome, savePreset };
}
