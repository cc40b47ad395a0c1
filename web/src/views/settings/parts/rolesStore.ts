// The roles section outside React, in four small stores with their models: the list (active and
// soft-deleted roles, the presets, the chosen role, the new role's name), the role editor (its
// draft saved 800 ms after the last edit), one Markdown file of the role (soul, memory index or a
// memory detail file, saved on its button) and the role's memory detail files. Every change goes
// through a step function; the calls live in the models and dispatch what they learned.

import { ROLE_AUTOSAVE_MS, createAutosave, type Autosave } from '../../../lib/autosave';
import {
  createCharacter,
  deleteCharacterMemoryDetail,
  getPersonaPresets,
  listCharacterMemorySlugs,
  listCharacters,
  listDeletedCharacters,
  reorderCharacters,
  updateCharacter,
  updateCharacterMemoryDetail,
} from '../../../lib/commands/character';
import { t } from '../../../lib/i18n';
import { errorText } from '../../../lib/invoke';
import { StoreModel } from '../../../lib/store';
import {
  boundedUpdate,
  movedIds,
  updateRequestOf,
  type CharacterFileContent,
  type CharacterView,
  type PersonaPreset,
  type UpdateCharacterRequest,
} from '../../../lib/types/character';
import type { CommandReply, PendingReply } from '../../../lib/types/command';

// ---- the list

export interface RolesState {
  roles: CharacterView[];
  deleted: CharacterView[];
  presets: PersonaPreset[];
  selected: string | null;
  newName: string;
  error: string | null;
}

export type RolesAction =
  | { kind: 'listed'; roles: CharacterView[]; deleted: CharacterView[] }
  | { kind: 'presets'; presets: PersonaPreset[] }
  | { kind: 'select'; id: string }
  | { kind: 'newName'; text: string }
  | { kind: 'created'; id: string }
  | { kind: 'saved'; role: CharacterView }
  | { kind: 'failed'; error: string | null };

export const ROLES_START: RolesState = { roles: [], deleted: [], presets: [], selected: null, newName: '', error: null };

export function stepRoles(s: RolesState, a: RolesAction): RolesState {
  switch (a.kind) {
    case 'listed':
      return { ...s, roles: a.roles, deleted: a.deleted };
    case 'presets':
      return { ...s, presets: a.presets };
    case 'select':
      return s.selected === a.id ? s : { ...s, selected: a.id };
    case 'newName':
      return { ...s, newName: a.text };
    case 'created':
      return { ...s, newName: '', selected: a.id, error: null };
    case 'saved':
      // The editor's save answers with the stored role: the list shows its new name at once.
      return { ...s, roles: s.roles.map((r) => (r.id === a.role.id ? a.role : r)) };
    case 'failed':
      return s.error === a.error ? s : { ...s, error: a.error };
  }
}

/** The role shown: the chosen one while it exists, else the first. */
export function currentRole(s: RolesState): CharacterView | null {
  return s.roles.find((r) => r.id === s.selected) ?? s.roles[0] ?? null;
}

export class RolesModel extends StoreModel<RolesState, RolesAction> {
  constructor() {
    super(ROLES_START, stepRoles);
  }

  refresh = async () => {
    const [active, gone] = await Promise.all([listCharacters(), listDeletedCharacters()]);
    if (!active.ok) return this.dispatch({ kind: 'failed', error: active.error });
    if (!gone.ok) return this.dispatch({ kind: 'failed', error: gone.error });
    this.dispatch({ kind: 'listed', roles: active.data ?? [], deleted: gone.data ?? [] });
  };

  async loadPresets() {
    const reply = await getPersonaPresets();
    this.dispatch({ kind: 'presets', presets: reply.data ?? [] });
  }

  saved = (role: CharacterView) => this.dispatch({ kind: 'saved', role });

  /** Runs one change to the list and reloads it; resolves to `done`, or null when refused. */
  async act(change: PendingReply<unknown>, done: string): Promise<string | null> {
    const reply = await change;
    if (!reply.ok) {
      this.dispatch({ kind: 'failed', error: reply.error });
      return null;
    }
    this.dispatch({ kind: 'failed', error: null });
    await this.refresh();
    return done;
  }

  async create(): Promise<string | null> {
    const reply = await createCharacter({ name: this.state.newName });
    if (!reply.ok || !reply.data) {
      this.dispatch({ kind: 'failed', error: reply.error });
      return null;
    }
    this.dispatch({ kind: 'created', id: reply.data.id });
    await this.refresh();
    return t('characters.created');
  }

  move(id: string, step: -1 | 1): Promise<string | null> {
    const ids = this.state.roles.map((r) => r.id);
    return this.act(reorderCharacters(movedIds(ids, id, step)), t('characters.reordered'));
  }
}

// ---- the role editor

export type SaveState = 'saved' | 'pending' | 'error';

export interface RoleEditorState {
  draft: UpdateCharacterRequest;
  save: SaveState;
  error: string | null;
}

export type RoleEditorAction =
  | { kind: 'edit'; change: Partial<UpdateCharacterRequest> }
  | { kind: 'saved' }
  | { kind: 'saveFailed'; error: string };

export function stepRoleEditor(s: RoleEditorState, a: RoleEditorAction): RoleEditorState {
  switch (a.kind) {
    case 'edit':
      return { ...s, draft: { ...s.draft, ...a.change }, save: 'pending' };
    case 'saved':
      return { ...s, save: 'saved', error: null };
    case 'saveFailed':
      return { ...s, save: 'error', error: a.error };
  }
}

/** The editor of one role: each edit is saved 800 ms after the last; leaving saves what waits. */
export class RoleEditorModel extends StoreModel<RoleEditorState, RoleEditorAction> {
  private readonly autosave: Autosave<UpdateCharacterRequest>;

  constructor(role: CharacterView, onSaved: (saved: CharacterView) => void) {
    const initial = updateRequestOf(role);
    super({ draft: initial, save: 'saved', error: null }, stepRoleEditor);
    this.autosave = createAutosave<UpdateCharacterRequest>({
      delayMs: ROLE_AUTOSAVE_MS,
      initial,
      save: async (req) => {
        const reply = await updateCharacter(boundedUpdate(req));
        if (!reply.ok || !reply.data) throw new Error(reply.error ?? t('form.saveFailed'));
        onSaved(reply.data);
      },
      onSaved: () => this.dispatch({ kind: 'saved' }),
      onError: (err) => this.dispatch({ kind: 'saveFailed', error: errorText(err) }),
    });
  }

  edit(change: Partial<UpdateCharacterRequest>) {
    this.dispatch({ kind: 'edit', change });
    this.autosave.edit(this.state.draft);
  }

  override close() {
    void this.autosave.flush();
    super.close();
  }
}

// ---- one Markdown file of the role

export interface LoadedFile {
  ok: boolean;
  text: string;
  error: string | null;
}

export const loadedFile = (reply: CommandReply<CharacterFileContent>): LoadedFile => ({
  ok: reply.ok,
  text: reply.data?.content ?? '',
  error: reply.error,
});

/** The refusal of a save, or null once the file is written. */
export const savedFile = (reply: CommandReply<null>): string | null => (reply.ok ? null : reply.error);

export interface FileState {
  text: string;
  /** The text as last read or written: the save button waits for a change from it. */
  stored: string;
  error: string | null;
}

export type FileAction =
  | { kind: 'loaded'; text: string }
  | { kind: 'text'; text: string }
  | { kind: 'written'; text: string }
  | { kind: 'failed'; error: string | null };

export const FILE_START: FileState = { text: '', stored: '', error: null };

export function stepFile(s: FileState, a: FileAction): FileState {
  switch (a.kind) {
    case 'loaded':
      return { text: a.text, stored: a.text, error: null };
    case 'text':
      return { ...s, text: a.text };
    case 'written':
      // What was typed meanwhile stays, and still differs from what was written.
      return { ...s, stored: a.text, error: null };
    case 'failed':
      return { ...s, error: a.error };
  }
}

export class FileModel extends StoreModel<FileState, FileAction> {
  constructor(
    private readonly read: () => Promise<LoadedFile>,
    private readonly write: (text: string) => Promise<string | null>,
  ) {
    super(FILE_START, stepFile);
  }

  async load() {
    const r = await this.read();
    this.dispatch(r.ok ? { kind: 'loaded', text: r.text } : { kind: 'failed', error: r.error });
  }

  /** Writes the text; resolves true once it is stored. */
  async save(): Promise<boolean> {
    const text = this.state.text;
    const err = await this.write(text);
    if (err) {
      this.dispatch({ kind: 'failed', error: err });
      return false;
    }
    this.dispatch({ kind: 'written', text });
    return true;
  }
}

// ---- the role's memory detail files

export interface MemoryFilesState {
  slugs: string[];
  open: string | null;
  newSlug: string;
  error: string | null;
}

export type MemoryFilesAction =
  | { kind: 'listed'; slugs: string[] }
  | { kind: 'open'; slug: string | null }
  | { kind: 'newSlug'; text: string }
  | { kind: 'created' }
  | { kind: 'removed'; slug: string }
  | { kind: 'failed'; error: string | null };

export const MEMORY_FILES_START: MemoryFilesState = { slugs: [], open: null, newSlug: '', error: null };

export function stepMemoryFiles(s: MemoryFilesState, a: MemoryFilesAction): MemoryFilesState {
  switch (a.kind) {
    case 'listed':
      return { ...s, slugs: a.slugs };
    case 'open':
      return { ...s, open: a.slug };
    case 'newSlug':
      return { ...s, newSlug: a.text };
    case 'created':
      return { ...s, newSlug: '', error: null };
    case 'removed':
      return { ...s, open: s.open === a.slug ? null : s.open };
    case 'failed':
      return { ...s, error: a.error };
  }
}

export class MemoryFilesModel extends StoreModel<MemoryFilesState, MemoryFilesAction> {
  constructor(readonly roleId: string) {
    super(MEMORY_FILES_START, stepMemoryFiles);
  }

  refresh = async () => {
    const reply = await listCharacterMemorySlugs(this.roleId);
    if (!reply.ok) return this.dispatch({ kind: 'failed', error: reply.error });
    this.dispatch({ kind: 'listed', slugs: reply.data ?? [] });
  };

  async create() {
    const reply = await updateCharacterMemoryDetail(this.roleId, this.state.newSlug, '');
    if (!reply.ok) return this.dispatch({ kind: 'failed', error: reply.error });
    this.dispatch({ kind: 'created' });
    await this.refresh();
  }

  async remove(slug: string) {
    const reply = await deleteCharacterMemoryDetail(this.roleId, slug);
    if (!reply.ok) return this.dispatch({ kind: 'failed', error: reply.error });
    this.dispatch({ kind: 'removed', slug });
    await this.refresh();
  }
}
