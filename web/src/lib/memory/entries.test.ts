import { describe, expect, it } from 'vitest';
import { buildCreateRequest, buildUpdateRequest, EMPTY_MEMORY_FORM, parseTags, type MemoryForm } from './entries';

const form = (change: Partial<MemoryForm>): MemoryForm => ({ ...EMPTY_MEMORY_FORM, content: '用中文回答', ...change });

describe('memory entry form', () => {
  it('splits tags at line breaks and both commas, dropping empties and repeats', () => {
    expect(parseTags(' 风格 ,语言，\n风格\n\n 称呼 ')).toEqual(['风格', '语言', '称呼']);
  });

  it('builds a create request with only what was filled in', () => {
    expect(buildCreateRequest(form({ title: '  ', tags: 'a,b' }), 'zelvik')).toEqual({
      req: {
        content: '用中文回答',
        tags: ['a', 'b'],
        enabled: true,
        memory_type: 'semantic',
        scope: 'global',
        source: 'manual',
        character_id: 'zelvik',
      },
    });
    const ws = buildCreateRequest(form({ scope: 'workspace', workspace_id: ' /repo ', salience: '0.9', confidence: '0' }), undefined);
    expect(ws.req).toMatchObject({ scope: 'workspace', workspace_id: '/repo', salience: 0.9, confidence: 0 });
    expect(ws.req).not.toHaveProperty('character_id');
    // A workspace id typed for another scope is not sent.
    expect(buildCreateRequest(form({ scope: 'session', workspace_id: '/repo' }), undefined).req).not.toHaveProperty('workspace_id');
  });

  it('refuses what the core would refuse or silently change', () => {
    const cases: [Partial<MemoryForm>, string][] = [
      [{ content: '   ' }, 'contentRequired'],
      [{ scope: 'workspace', workspace_id: ' ' }, 'workspaceRequired'],
      [{ salience: '1.5' }, 'salienceRange'],
      [{ salience: 'abc' }, 'salienceRange'],
      [{ confidence: '-0.1' }, 'confidenceRange'],
    ];
    for (const [change, error] of cases) expect(buildCreateRequest(form(change), undefined).error).toBe(error);
  });

  it('builds an update that replaces the tags and keeps an emptied title empty', () => {
    expect(buildUpdateRequest(' id-1 ', form({ tags: '', enabled: false }))).toEqual({
      req: { id: 'id-1', title: '', content: '用中文回答', tags: [], enabled: false, memory_type: 'semantic', scope: 'global' },
    });
  });
});
