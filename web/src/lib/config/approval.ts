// The approval policy as the configuration screen offers it: three presets over the stored mode
// and auto-allow flag, and the allowed-command lines.

import type { MessageKey } from '../i18n';

export type ApprovalPreset = 'conservative' | 'safe_commands' | 'managed';

export const APPROVAL_PRESETS: Record<ApprovalPreset, { approval_mode: string; auto_allow_all_commands: boolean }> = {
  conservative: { approval_mode: 'auto_read', auto_allow_all_commands: false },
  safe_commands: { approval_mode: 'auto_read', auto_allow_all_commands: true },
  managed: { approval_mode: 'auto_all', auto_allow_all_commands: true },
};

/** Each preset's one name, as the first-run risk dialog and the configuration screen both show it. */
export const APPROVAL_PRESET_NAMES: Record<ApprovalPreset, MessageKey> = {
  conservative: 'firstRun.conservative',
  safe_commands: 'firstRun.safe',
  managed: 'firstRun.managed',
};

/** The preset a stored policy reads as; unknown modes count as `auto_read`. */
export function approvalPresetOf(mode: string, autoAllowAll: boolean): ApprovalPreset {
  if (mode.trim().toLowerCase() === 'auto_all') return 'managed';
  return autoAllowAll ? 'safe_commands' : 'conservative';
}

/** The lines of the allowed-command box: trimmed, blank lines and repeats dropped, order kept. */
export function normalizeAllowedCommands(lines: string | readonly string[]): string[] {
  const list = typeof lines === 'string' ? lines.split(/\r?\n/) : lines;
  const out: string[] = [];
  for (const line of list) {
    const trimmed = line.trim();
    if (trimmed !== '' && !out.includes(trimmed)) out.push(trimmed);
  }
  return out;
}
