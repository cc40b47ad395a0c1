import { describe, expect, it } from 'vitest';
import { globalConfigView } from '../testing';
import type { GlobalConfigView } from '../types/settings';
import { approvalPresetOf, normalizeAllowedCommands } from './approval';
import { buildConfigPayload, formFromView } from './globalConfig';

const view: GlobalConfigView = globalConfigView({
  default_allowed_commands: ['ls', 'git status'],
  auto_allow_all_commands: true,
  tavily_api_key: '••••1234',
});

describe('approval presets', () => {
  it.each([
    ['auto_all', false, 'managed'],
    [' AUTO_ALL ', true, 'managed'],
    ['auto_read', true, 'safe_commands'],
    ['auto_read', false, 'conservative'],
    ['manual', true, 'safe_commands'],
    ['something', false, 'conservative'],
  ] as const)('mode %j with auto-allow %j reads as %s', (mode, all, preset) => {
    expect(approvalPresetOf(mode, all)).toBe(preset);
  });

  it.each([
    ['conservative', 'auto_read', false],
    ['safe_commands', 'auto_read', true],
    ['managed', 'auto_all', true],
  ] as const)('preset %s sends %s / %j', (preset, mode, all) => {
    const req = buildConfigPayload({ ...formFromView(view), approval_preset: preset });
    expect([req.approval_mode, req.auto_allow_all_commands]).toEqual([mode, all]);
  });
});

describe('allowed-command lines', () => {
  it.each([
    ['ls\n ls \n\ngit status\r\n  \nls', ['ls', 'git status']],
    ['', []],
    ['  npm test  \nnpm  test', ['npm test', 'npm  test']],
  ])('%j gives %j', (text, lines) => {
    expect(normalizeAllowedCommands(text)).toEqual(lines);
  });
});
