// Memory files and structured memory entries.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type {
  CreateMemoryEntryRequest,
  MemoryEntry,
  MemoryEntryPage,
  MemoryFileItem,
  UpdateMemoryEntryRequest,
} from '../types/memory';

export function getMemory(fileName?: string): PendingReply<string> {
  return invokeEnvelope('get_memory', fileName === undefined ? {} : { fileName });
}

export function listMemories(): PendingReply<MemoryFileItem[]> {
  return invokeEnvelope('list_memories');
}

export function listMemoryEntries(args: {
  includeDisabled: boolean;
  limit: number;
  cursor: number;
  characterId?: string;
}): PendingReply<MemoryEntryPage> {
  const { characterId, ...rest } = args;
  return invokeEnvelope('list_memory_entries_cmd', characterId ? { ...rest, characterId } : rest);
}

export function createMemoryEntry(req: CreateMemoryEntryRequest): PendingReply<MemoryEntry> {
  return invokeEnvelope('create_memory_entry_cmd', { req });
}

export function updateMemoryEntry(req: UpdateMemoryEntryRequest): PendingReply<MemoryEntry> {
  return invokeEnvelope('update_memory_entry_cmd', { req });
}

export function deleteMemoryEntry(memoryId: string): PendingReply<null> {
  return invokeEnvelope('delete_memory_entry_cmd', { memoryId });
}

export function forceMemoryUpdate(sessionId: string, messageContent: string, messageRole: string): PendingReply<{ stored: number }> {
  return invokeEnvelope('force_memory_update_cmd', { sessionId, messageContent, messageRole });
}
