// The chat screen's first run: the welcome once, then the risk confirmation until a preset is saved.
// The flags live in the page's storage, but the approval settings are the program's: the risk
// question starts from the mode stored there and writes only a choice the user made.
// Nothing is sent on the user's behalf afterwards: the first message is the user's own.

import { useState } from 'react';
import { getGlobalConfig, updateGlobalConfig } from '../../lib/commands/settings';
import { flag, setFlag } from '../../lib/pageState';
import type { GlobalConfigView, UpdateGlobalConfigRequest } from '../../lib/types/settings';
import { PRESETS, presetOf, type Preset } from './FirstRun';

export interface FirstRun {
  welcome: boolean;
  risk: boolean;
  /** Either dialog is open: sending waits until both are done. */
  open: boolean;
  closeWelcome: () => void;
  /**
   * Confirms the risk question: `initial` is the preset it started from. Resolves to the error
   * text, or null once done.
   */
  savePreset: (p: Preset, initial: Preset) => Promise<string | null>;
}

/** The preset the stored approval settings amount to. */
export function storedPreset(config: Pick<GlobalConfigView, 'approval_mode' | 'auto_allow_all_commands'>): Preset {
  return presetOf(config.approval_mode, config.auto_allow_all_commands);
}

/**
 * Whether confirming writes the choice: only one the user picked (not the preset the dialog
 * started from), and only when the stored settings do not already say it (another window may have
 * answered meanwhile).
 */
export function presetToWrite(choice: Preset, initial: Preset, storedNow: Preset | null): Preset | null {
  if (choice === initial) return null;
  if (choice === storedNow) return null;
  return choice;
}

export function useFirstRun(reload: () => Promise<void>): FirstRun {
  const [welcome, setWelcome] = useState(() => !flag('welcomeShown'));
  const [risk, setRisk] = useState(() => !flag('riskConfirmed'));
  const closeWelcome = () => {
    setFlag('welcomeShown');
    setWelcome(false);
  };
  const savePreset = async (p: Preset, initial: Preset): Promise<string | null> => {
    const now = await getGlobalConfig();
    const storedNow = now.ok && now.data ? storedPreset(now.data) : null;
    const write = presetToWrite(p, initial, storedNow);
    if (write) {
      const reply = await updateGlobalConfig(PRESETS[write] as unknown as UpdateGlobalConfigRequest);
      if (!reply.ok) return reply.error ?? '';
    }
    setFlag('riskConfirmed');
    setRisk(false);
    void reload();
    return null;
  };
  return { welcome, risk, open: welcome || risk, closeWelcome, savePreset };
}
