import { describe, expect, it } from 'vitest';
import { globalConfigView } from '../testing';
import type { GlobalConfigView } from '../types/settings';
import { buildConfigPayload, formFromView, normalizeEnvNames } from './globalConfig';

const view: GlobalConfigView = globalConfigView({
  default_allowed_commands: ['ls', 'git status'],
  auto_allow_all_commands: true,
  tavily_api_key: '••••1234',
});

describe('the configuration payload', () => {
  it('sends every key, with empty texts and 0 for absent optional settings', () => {
    const req = buildConfigPayload(formFromView(view));
    expect(Object.keys(req)).toHaveLength(28);
    expect(req).toMatchObject({
      custom_prompt_file: '',
      persona_prompt: '',
      max_concurrent_subagents: 0,
      default_allowed_commands: ['ls', 'git status'],
      python_package_index_url: 'https://cdn.jsdelivr.net/pyodide/v0.27.5/full/',
      sandbox_allowed_env_vars: [],
    });
  });

  it('never sends a stored key: an untouched secret field is sent empty', () => {
    const form = formFromView(view);
    expect(form.tavily_api_key).toBe('');
    expect(buildConfigPayload(form).tavily_api_key).toBe('');
    expect(buildConfigPayload({ ...form, jina_api_key: 'jina-new' }).jina_api_key).toBe('jina-new');
  });

  it('sends the sandbox variable names one a line as a list of valid names, each once', () => {
    const form = formFromView(globalConfigView({ sandbox_allowed_env_vars: ['GOPATH'] }));
    expect(form.sandbox_env_text).toBe('GOPATH');
    const req = buildConfigPayload({ ...form, sandbox_env_text: 'GOPATH\n CARGO_HOME, 9BAD\nA-B\n_X1 GOPATH\n' });
    expect(req.sandbox_allowed_env_vars).toEqual(['GOPATH', 'CARGO_HOME', '_X1']);
    expect(normalizeEnvNames('')).toEqual([]);
  });

  it('keeps the last saved value for an unreadable number field', () => {
    const saved = formFromView(view);
    const req = buildConfigPayload({ ...saved, max_steps: Number.NaN, max_output_tokens: -5, approval_timeout_secs: 90.7 }, saved);
    expect([req.max_steps, req.max_output_tokens, req.approval_timeout_secs]).toEqual([300, 8000, 90]);
  });
});
