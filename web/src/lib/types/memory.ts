// Records of the memory commands, named as the core names them.

export type MemoryType = 'procedural' | 'semantic' | 'episodic';
export type MemoryScope = 'global' | 'workspace' | 'session';

export interface MemoryEntry {
  id: string;
  title: string;
  content: string;
  tags: string[];
  enabled: boolean;
  source: string;
  source_session_id: string | null;
  memory_type: string;
  scope: string;
  workspace_id: string | null;
  salience: number;
  confidence: number;
  hit_count: number;
  last_used_at: string | null;
  invalidated_at: string | null;
  created_at: string;
  updated_at: string;
  character_id: string | null;
}

export interface MemoryEntryPage {
  items: MemoryEntry[];
  next_cursor: number | null;
  total_count: number;
}

/** `create_memory_entry_cmd`'s `req`: the text, and whatever else the entry starts with. */
export type CreateMemoryEntryRequest = Pick<MemoryEntry, 'content'> &
  Partial<Pick<MemoryEntry, 'title' | 'tags' | 'enabled' | 'source' | 'salience' | 'confidence'>> & {
    source_session_id?: string;
    memory_type?: MemoryType;
    scope?: MemoryScope;
    workspace_id?: string;
    character_id?: string;
  };

/** The fields of an entry its form sets, as a create sends them and an edit changes them. */
export type MemoryEntryFields = Omit<CreateMemoryEntryRequest, 'source' | 'source_session_id' | 'character_id'>;

/** `update_memory_entry_cmd`'s `req`: the entry, the fields it changes, or its invalidation. */
export type UpdateMemoryEntryRequest = { id: string; invalidate?: boolean } & Partial<MemoryEntryFields>;

export interface MemoryFileItem {
  name: string;
  kind: 'main' | 'daily';
  size_bytes: number;
  updated_at: string | null;
  path: string;
}
