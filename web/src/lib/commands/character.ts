// The role commands: the role list, its order and soft deletion, and each role's soul and memory
// files.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type {
  CharacterFileContent,
  CharacterView,
  CreateCharacterRequest,
  PersonaPreset,
  UpdateCharacterRequest,
} from '../types/character';

export function listCharacters(): PendingReply<CharacterView[]> {
  return invokeEnvelope('list_characters_cmd', {});
}

export function listDeletedCharacters(): PendingReply<CharacterView[]> {
  return invokeEnvelope('list_deleted_characters_cmd', {});
}

export function getCharacter(characterId: string): PendingReply<CharacterView> {
  return invokeEnvelope('get_character_cmd', { characterId });
}

export function createCharacter(req: CreateCharacterRequest): PendingReply<CharacterView> {
  return invokeEnvelope('create_character_cmd', { req });
}

export function updateCharacter(req: UpdateCharacterRequest): PendingReply<CharacterView> {
  return invokeEnvelope('update_character_cmd', { req });
}

/** Moves the role to the deleted list, where it can be restored for a while. */
export function deleteCharacter(characterId: string): PendingReply<null> {
  return invokeEnvelope('delete_character_cmd', { characterId });
}

export function restoreCharacter(characterId: string): PendingReply<null> {
  return invokeEnvelope('restore_character_cmd', { characterId });
}

export function permanentlyDeleteCharacter(characterId: string): PendingReply<null> {
  return invokeEnvelope('permanently_delete_character_cmd', { characterId });
}

/** Purges the deleted roles whose time is up; answers with how many went. */
export function cleanupExpiredCharacters(): PendingReply<number> {
  return invokeEnvelope('cleanup_expired_characters_cmd', {});
}

export function reorderCharacters(orderedIds: string[]): PendingReply<null> {
  return invokeEnvelope('reorder_characters_cmd', { orderedIds });
}

export function getPersonaPresets(): PendingReply<PersonaPreset[]> {
  return invokeEnvelope('get_persona_presets', {});
}

export function getCharacterSoul(characterId: string): PendingReply<CharacterFileContent> {
  return invokeEnvelope('get_character_soul_cmd', { characterId });
}

export function updateCharacterSoul(characterId: string, content: string): PendingReply<null> {
  return invokeEnvelope('update_character_soul_cmd', { characterId, content });
}

export function getCharacterMemory(characterId: string): PendingReply<CharacterFileContent> {
  return invokeEnvelope('get_character_memory_cmd', { characterId });
}

export function updateCharacterMemory(characterId: string, content: string): PendingReply<null> {
  return invokeEnvelope('update_character_memory_cmd', { characterId, content });
}

export function getCharacterMemoryDetail(characterId: string, slug: string): PendingReply<CharacterFileContent> {
  return invokeEnvelope('get_character_memory_detail_cmd', { characterId, slug });
}

/** Writes one memory entry; an entry that does not exist yet is created. */
export function updateCharacterMemoryDetail(characterId: string, slug: string, content: string): PendingReply<null> {
  return invokeEnvelope('update_character_memory_detail_cmd', { characterId, slug, content });
}

export function listCharacterMemorySlugs(characterId: string): PendingReply<string[]> {
  return invokeEnvelope('list_character_memory_slugs_cmd', { characterId });
}

export function deleteCharacterMemoryDetail(characterId: string, slug: string): PendingReply<null> {
  return invokeEnvelope('delete_character_memory_detail_cmd', { characterId, slug });
}
