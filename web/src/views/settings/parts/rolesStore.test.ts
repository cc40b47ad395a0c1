import { describe, expect, it } from 'vitest';
import type { CharacterView } from '../../../lib/types/character';
import {
  currentRole,
  FILE_START,
  MEMORY_FILES_START,
  ROLES_START,
  stepFile,
  stepMemoryFiles,
  stepRoleEditor,
  stepRoles,
} from './rolesStore';

const role = (id: string, name = id) => ({ id, name, enabled: true }) as unknown as CharacterView;

describe('the roles section’s steps', () => {
  it('shows the chosen role while it exists, else the first; a new role is chosen and its name field emptied', () => {
    let s = stepRoles(ROLES_START, { kind: 'listed', roles: [role('zelvik'), role('r2')], deleted: [] });
    expect(currentRole(s)?.id).toBe('zelvik');
    s = stepRoles(stepRoles(s, { kind: 'newName', text: '助手' }), { kind: 'created', id: 'r3' });
    expect(s).toMatchObject({ newName: '', selected: 'r3' });
    expect(currentRole(s)?.id).toBe('zelvik'); // not listed yet
    s = stepRoles(s, { kind: 'listed', roles: [role('zelvik'), role('r2'), role('r3')], deleted: [role('old')] });
    expect(currentRole(s)?.id).toBe('r3');
    expect(currentRole(ROLES_START)).toBeNull();
  });

  it('takes the role a save answered with into the list, leaving the others', () => {
    const s = stepRoles(ROLES_START, { kind: 'listed', roles: [role('a'), role('b')], deleted: [] });
    const after = stepRoles(s, { kind: 'saved', role: role('b', '新名字') });
    expect(after.roles.map((r) => r.name)).toEqual(['a', '新名字']);
    expect(after.roles[0]).toBe(s.roles[0]);
  });

  it('marks the editor pending on an edit until its save answers', () => {
    const s = { draft: { name: 'a' } as never, save: 'saved' as const, error: null };
    let e = stepRoleEditor(s, { kind: 'edit', change: { name: 'b' } });
    expect(e).toMatchObject({ save: 'pending', draft: { name: 'b' } });
    e = stepRoleEditor(e, { kind: 'saveFailed', error: '名称过长' });
    expect(e).toMatchObject({ save: 'error', error: '名称过长', draft: { name: 'b' } });
    expect(stepRoleEditor(e, { kind: 'saved' })).toMatchObject({ save: 'saved', error: null });
  });

  it('keeps what was typed during a file save, still marked as unsaved', () => {
    let s = stepFile(FILE_START, { kind: 'loaded', text: 'v1' });
    s = stepFile(s, { kind: 'text', text: 'v2' });
    s = stepFile(s, { kind: 'text', text: 'v2 and more' }); // typed while v2 is written
    s = stepFile(s, { kind: 'written', text: 'v2' });
    expect(s).toEqual({ text: 'v2 and more', stored: 'v2', error: null });
    expect(stepFile(s, { kind: 'failed', error: '写入失败' }).text).toBe('v2 and more');
  });

  it('closes a memory file that is deleted, and only that one', () => {
    const s = stepMemoryFiles(MEMORY_FILES_START, { kind: 'open', slug: 'travel' });
    expect(stepMemoryFiles(s, { kind: 'removed', slug: 'travel' }).open).toBeNull();
    expect(stepMemoryFiles(s, { kind: 'removed', slug: 'food' }).open).toBe('travel');
  });
});
