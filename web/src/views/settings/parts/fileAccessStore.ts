// The file-access section outside React: the directory policy and the paths being typed to add
// to it, what the open session may reach, and the workspace browser (the folder shown, its
// entries with their counts, the folder being read, the new folder's name). Every change goes
// through stepFileAccess; the calls live in FileAccessModel and dispatch what they learned.

import {
  changePolicyRoot,
  clearRuntimeAllowedRoots,
  getFileAccessPolicy,
  setAllowAllDirectories,
  type PolicyRootChange,
} from '../../../lib/commands/agent';
import { createDirectory, listDirectoryEntries } from '../../../lib/commands/file_manager';
import { getWorkingDirectory, listAttachmentAllowedRoots } from '../../../lib/commands/session';
import { StoreModel } from '../../../lib/store';
import type { FileAccessPolicy, FileAccessRootEntry } from '../../../lib/types/agent';
import type { CommandReply } from '../../../lib/types/command';
import type { DirectoryEntryInfo } from '../../../lib/types/file_manager';

/** The lists a path can be added to. */
export type RootKind = 'default' | 'protected';

/**
 * What the last add of a list became: the folder the program resolved the typed path to (a
 * relative one is taken from the folder the program was started in, `..` and links resolved), or
 * null when that folder was listed already.
 */
export interface AddedRoot {
  root: RootKind;
  typed: string;
  path: string | null;
}

export interface Listing {
  dir: string;
  entries: DirectoryEntryInfo[];
  folders: number;
  files: number;
}

export interface FileAccessState {
  policy: FileAccessPolicy | null;
  policyError: string | null;
  adding: Record<RootKind, string>;
  added: AddedRoot | null;
  roots: string[] | null;
  rootsError: string | null;
  home: string | null;
  listing: Listing | null;
  /** The folder being read, while its entries are on the way. */
  reading: string | null;
  error: string | null;
  newName: string;
}

export type FileAccessAction =
  | { kind: 'policy'; policy: FileAccessPolicy }
  | { kind: 'policyFailed'; error: string | null }
  | { kind: 'adding'; root: RootKind; text: string }
  | { kind: 'added'; root: RootKind; typed: string; path: string | null }
  | { kind: 'roots'; roots: string[] }
  | { kind: 'rootsFailed'; error: string | null }
  | { kind: 'home'; home: string }
  | { kind: 'reading'; dir: string }
  | { kind: 'listed'; dir: string; entries: DirectoryEntryInfo[] }
  | { kind: 'failed'; error: string | null }
  | { kind: 'newName'; text: string }
  | { kind: 'folderMade' };

export const FILE_ACCESS_START: FileAccessState = {
  policy: null,
  policyError: null,
  adding: { default: '', protected: '' },
  added: null,
  roots: null,
  rootsError: null,
  home: null,
  listing: null,
  reading: null,
  error: null,
  newName: '',
};

export function listingOf(dir: string, entries: DirectoryEntryInfo[]): Listing {
  let folders = 0;
  for (const e of entries) if (e.type === 'folder') folders++;
  return { dir, entries, folders, files: entries.length - folders };
}

export function stepFileAccess(s: FileAccessState, a: FileAccessAction): FileAccessState {
  switch (a.kind) {
    case 'policy':
      return { ...s, policy: a.policy, policyError: null };
    case 'policyFailed':
      return { ...s, policyError: a.error };
    case 'adding':
      return { ...s, adding: { ...s.adding, [a.root]: a.text }, added: s.added?.root === a.root ? null : s.added };
    case 'added':
      return { ...s, adding: { ...s.adding, [a.root]: '' }, added: { root: a.root, typed: a.typed, path: a.path } };
    case 'roots':
      return { ...s, roots: a.roots, rootsError: null };
    case 'rootsFailed':
      return { ...s, rootsError: a.error };
    case 'home':
      return { ...s, home: a.home };
    case 'reading':
      return { ...s, reading: a.dir };
    case 'listed':
      // Only the folder asked for last is shown: an earlier, slower listing is dropped.
      if (s.reading !== null && s.reading !== a.dir) return s;
      return { ...s, listing: listingOf(a.dir, a.entries), reading: null, error: null };
    case 'failed':
      return { ...s, error: a.error, reading: null };
    case 'newName':
      return { ...s, newName: a.text };
    case 'folderMade':
      return { ...s, newName: '' };
  }
}

/** The list a kind of root is kept in. */
export function rootsOf(policy: FileAccessPolicy, root: RootKind): FileAccessRootEntry[] {
  return root === 'default' ? policy.default_allowed_roots : policy.protected_roots;
}

/** The folder an add put in the list: the one entry the list did not have before, or null. */
export function newRoot(before: FileAccessRootEntry[], after: FileAccessRootEntry[]): string | null {
  const had = new Set(before.map((r) => r.path));
  return after.find((r) => !had.has(r.path))?.path ?? null;
}

/** The folder above a path (the root stays the root). */
export function parentOf(path: string): string {
  const cut = path.replace(/\/+$/, '').lastIndexOf('/');
  return cut <= 0 ? '/' : path.slice(0, cut);
}

export class FileAccessModel extends StoreModel<FileAccessState, FileAccessAction> {
  constructor(private readonly sessionId: () => string | null) {
    super(FILE_ACCESS_START, stepFileAccess);
  }

  async start() {
    void getFileAccessPolicy().then(this.took);
    const reply = await getWorkingDirectory();
    if (!reply.ok || !reply.data) return this.dispatch({ kind: 'failed', error: reply.error });
    this.dispatch({ kind: 'home', home: reply.data });
    await this.openFolder(reply.data);
  }

  // What the open session may reach follows every change of the policy.
  private loadReach() {
    void listAttachmentAllowedRoots(this.sessionId() ?? undefined).then((reply) => {
      if (reply.ok) this.dispatch({ kind: 'roots', roots: reply.data ?? [] });
      else this.dispatch({ kind: 'rootsFailed', error: reply.error });
    });
  }

  private took = (reply: CommandReply<FileAccessPolicy>): boolean => {
    if (!reply.ok || !reply.data) {
      this.dispatch({ kind: 'policyFailed', error: reply.error });
      return false;
    }
    this.dispatch({ kind: 'policy', policy: reply.data });
    this.loadReach();
    return true;
  };

  async allowAll(on: boolean) {
    this.took(await setAllowAllDirectories(on));
  }

  async clearRuntime() {
    this.took(await clearRuntimeAllowedRoots());
  }

  async remove(command: PolicyRootChange, path: string) {
    this.took(await changePolicyRoot(command, path.trim()));
  }

  async add(root: RootKind) {
    const command: PolicyRootChange = root === 'default' ? 'add_default_allowed_root_cmd' : 'add_protected_root_cmd';
    const typed = this.state.adding[root].trim();
    const before = this.state.policy ? rootsOf(this.state.policy, root) : [];
    const reply = await changePolicyRoot(command, typed);
    if (!this.took(reply) || !reply.data) return;
    // A relative path becomes a folder the typed text does not show: the page says which.
    this.dispatch({ kind: 'added', root, typed, path: newRoot(before, rootsOf(reply.data, root)) });
  }

  async openFolder(path: string) {
    this.dispatch({ kind: 'reading', dir: path });
    const reply = await listDirectoryEntries(path);
    if (this.state.reading !== path) return; // another folder was asked for meanwhile
    if (!reply.ok) return this.dispatch({ kind: 'failed', error: reply.error });
    this.dispatch({ kind: 'listed', dir: path, entries: reply.data ?? [] });
  }

  async createFolder() {
    const dir = this.state.listing?.dir;
    if (!dir) return;
    const reply = await createDirectory(dir, this.state.newName);
    if (!reply.ok) return this.dispatch({ kind: 'failed', error: reply.error });
    this.dispatch({ kind: 'folderMade' });
    await this.openFolder(dir);
  }
}
