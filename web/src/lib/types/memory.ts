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

export interface CreateMemoryEntryRequest {
  title?: string;
  content: string;
  tags?: string[];
  enabled?: boolean;
  source?: string;
  source_session_id?: string;
  memory_type?: MemoryType;
  scope?: MemoryScope;
  workspace_id?: string;
  salience?: number;
  confidence?: number;
  character_id?: string;
}

export interface UpdateMemoryEntryRequest {
  id: string;
  title?: string;
  content?: string;
  tags?: string[];
  enabled?: boolean;
  memory_type?: MemoryType;
  scope?: MemoryScope;
  workspace_id?: string;
  salience?: number;
  confidence?: number;
  invalidate?: boolean;
}

export interface MemoryFileItem {
  name: string;
  kind: 'main' | 'daily';
  size_bytes: number;
  updated_at: string | null;
  path: string;
}
