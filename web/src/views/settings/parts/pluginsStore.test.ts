import { describe, expect, it } from 'vitest';
import { EMPTY_DRAFT, PLUGINS_START, requestOf, stepPlugins } from './pluginsStore';

const info = {
  skill_name: 'pdf-tools',
  display_name: 'PDF 工具',
  description: 'd',
  author: 'a',
  version: '1.0',
  category: 'docs',
  tags: ['pdf', 'office'],
  skill_content: '# PDF',
  url: 'https://github.com/o/r',
};

describe('the plugin centre’s steps', () => {
  it('opens one form at a time, and its own button closes it again', () => {
    let s = stepPlugins(PLUGINS_START, { kind: 'mode', mode: 'create' });
    expect(s.mode).toBe('create');
    s = stepPlugins(s, { kind: 'mode', mode: 'import' });
    expect(s.mode).toBe('import');
    expect(stepPlugins(s, { kind: 'mode', mode: 'import' }).mode).toBe('none');
  });

  it('fills the import form from GitHub, keeps a refusal beside the address, and empties after a submit', () => {
    let s = stepPlugins({ ...PLUGINS_START, mode: 'import' }, { kind: 'fetching' });
    s = stepPlugins(s, { kind: 'fetchFailed', error: '无法连接 GitHub' });
    expect(s).toMatchObject({ fetching: false, fetchError: '无法连接 GitHub', draft: EMPTY_DRAFT });
    s = stepPlugins(stepPlugins(s, { kind: 'fetching' }), { kind: 'fetched', info });
    expect(s).toMatchObject({ fetching: false, fetchError: null });
    expect(s.draft).toMatchObject({ skill_name: 'pdf-tools', tags: 'pdf, office', import_url: 'https://github.com/o/r' });
    expect(requestOf({ ...s.draft, tags: 'pdf，office、 x ,' }).tags).toEqual(['pdf', 'office', 'x']);
    s = stepPlugins(s, { kind: 'submitted' });
    expect(s).toMatchObject({ mode: 'none', draft: EMPTY_DRAFT });
  });

  it('edits only an open content, and a refusal replaces the last one', () => {
    expect(stepPlugins(PLUGINS_START, { kind: 'editText', text: 'x' })).toBe(PLUGINS_START);
    let s = stepPlugins(PLUGINS_START, { kind: 'editing', editing: { id: 'p', text: 'a' } });
    s = stepPlugins(s, { kind: 'editText', text: 'b' });
    expect(s.editing).toEqual({ id: 'p', text: 'b' });
    s = stepPlugins(s, { kind: 'failed', error: '保存失败' });
    expect(s.error).toBe('保存失败');
    expect(stepPlugins(s, { kind: 'failed', error: null }).error).toBeNull();
  });
});
