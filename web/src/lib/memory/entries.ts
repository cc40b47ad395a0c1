// The memory entry form: what the page checks and how it builds the requests it sends.

import type {
  CreateMemoryEntryRequest,
  MemoryEntry,
  MemoryEntryFields,
  MemoryScope,
  MemoryType,
  UpdateMemoryEntryRequest,
} from '../types/memory';

/** Entries are listed 200 at a time; the next page starts after the ones loaded. */
export const MEMORY_PAGE = 200;

export const MEMORY_TYPES: readonly MemoryType[] = ['procedural', 'semantic', 'episodic'];
export const MEMORY_SCOPES: readonly MemoryScope[] = ['global', 'workspace', 'session'];

/** The entry's fields as the form holds them: the tags and the two numbers as typed. */
export type MemoryForm = Required<Omit<MemoryEntryFields, 'tags' | 'salience' | 'confidence'>> & {
  tags: string;
  salience: string;
  confidence: string;
};

export const EMPTY_MEMORY_FORM: MemoryForm = {
  title: '',
  content: '',
  tags: '',
  enabled: true,
  memory_type: 'semantic',
  scope: 'global',
  workspace_id: '',
  salience: '',
  confidence: '',
};

/** The form of a stored entry, for editing it. */
export function formOf(e: MemoryEntry): MemoryForm {
  const kind = (MEMORY_TYPES as readonly string[]).includes(e.memory_type) ? (e.memory_type as MemoryType) : 'semantic';
  const scope = (MEMORY_SCOPES as readonly string[]).includes(e.scope) ? (e.scope as MemoryScope) : 'global';
  return {
    title: e.title,
    content: e.content,
    tags: e.tags.join('\n'),
    enabled: e.enabled,
    memory_type: kind,
    scope,
    workspace_id: e.workspace_id ?? '',
    salience: String(e.salience),
    confidence: String(e.confidence),
  };
}

/** Tags split at line breaks, "," and "，", trimmed, with empties and repeats dropped. */
export function parseTags(text: string): string[] {
  const out: string[] = [];
  for (const piece of text.split(/[\n,，]/)) {
    const tag = piece.trim();
    if (tag && !out.includes(tag)) out.push(tag);
  }
  return out;
}

export type FormError = 'contentRequired' | 'workspaceRequired' | 'salienceRange' | 'confidenceRange';

/** A number from 0 to 1, absent for an empty field, or 'bad'. */
function unitNumber(text: string): number | undefined | 'bad' {
  const t = text.trim();
  if (!t) return undefined;
  const n = Number(t);
  return Number.isFinite(n) && n >= 0 && n <= 1 ? n : 'bad';
}

type Built<T> = { req: T; error?: undefined } | { req?: undefined; error: FormError };

function common(form: MemoryForm): Built<MemoryEntryFields> {
  const content = form.content.trim();
  if (!content) return { error: 'contentRequired' };
  const workspace = form.workspace_id.trim();
  if (form.scope === 'workspace' && !workspace) return { error: 'workspaceRequired' };
  const salience = unitNumber(form.salience);
  if (salience === 'bad') return { error: 'salienceRange' };
  const confidence = unitNumber(form.confidence);
  if (confidence === 'bad') return { error: 'confidenceRange' };
  const title = form.title.trim();
  return {
    req: {
      ...(title ? { title } : {}),
      content,
      tags: parseTags(form.tags),
      enabled: form.enabled,
      memory_type: form.memory_type,
      scope: form.scope,
      ...(form.scope === 'workspace' ? { workspace_id: workspace } : {}),
      ...(salience !== undefined ? { salience } : {}),
      ...(confidence !== undefined ? { confidence } : {}),
    },
  };
}

export function buildCreateRequest(form: MemoryForm, characterId: string | undefined): Built<CreateMemoryEntryRequest> {
  const built = common(form);
  if (built.error) return { error: built.error };
  return { req: { ...built.req!, source: 'manual', ...(characterId ? { character_id: characterId } : {}) } };
}

export function buildUpdateRequest(id: string, form: MemoryForm): Built<UpdateMemoryEntryRequest> {
  const built = common(form);
  if (built.error) return { error: built.error };
  const { title, ...rest } = built.req!;
  return { req: { id: id.trim(), title: title ?? '', ...rest } };
}

/** An entry that was declared outdated. */
export function isInvalidated(e: MemoryEntry): boolean {
  return !!e.invalidated_at && e.invalidated_at.trim() !== '';
}
