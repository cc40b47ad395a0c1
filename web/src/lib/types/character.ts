// Records of the role commands, named as the core names them.

export type ToolPermission = 'inherit' | 'all' | 'read_only' | 'none';

export interface CharacterView {
  id: string;
  name: string;
  avatar_emoji: string;
  description: string;
  welcome_message: string;
  system_prompt: string;
  use_persona_preset: boolean;
  persona_preset: string;
  persona_prompt: string;
  enabled: boolean;
  sort_order: number;
  skill_ids: string[];
  tool_permission: ToolPermission;
  model_provider_id: string;
  model_protocol: string;
  model_id: string;
  heartbeat_enabled: boolean;
  heartbeat_interval_hours: number;
  heartbeat_prompt: string;
  last_heartbeat_at: string | null;
  default_session_id: string | null;
  deleted_at: string | null;
}

/** The editable part of a role, as `update_character_cmd` takes it. */
export interface UpdateCharacterRequest {
  character_id: string;
  name: string;
  avatar_emoji: string;
  description: string;
  welcome_message: string;
  system_prompt: string;
  use_persona_preset: boolean;
  persona_preset: string;
  persona_prompt: string;
  enabled: boolean;
  tool_permission: ToolPermission;
  heartbeat_enabled: boolean;
  heartbeat_interval_hours: number;
  heartbeat_prompt: string;
}

export interface CharacterFileContent {
  character_id: string;
  content: string;
}

export interface PersonaPresetView {
  id: string;
  name: string;
  summary: string;
  prompt: string;
}

export const DEFAULT_CHARACTER_ID = 'zelvik';

export function updateRequestOf(c: CharacterView): UpdateCharacterRequest {
  return {
    character_id: c.id,
    name: c.name,
    avatar_emoji: c.avatar_emoji,
    description: c.description,
    welcome_message: c.welcome_message,
    system_prompt: c.system_prompt,
    use_persona_preset: c.use_persona_preset,
    persona_preset: c.persona_preset,
    persona_prompt: c.persona_prompt,
    enabled: c.enabled,
    tool_permission: c.tool_permission,
    heartbeat_enabled: c.heartbeat_enabled,
    heartbeat_interval_hours: c.heartbeat_interval_hours,
    heartbeat_prompt: c.heartbeat_prompt,
  };
}

/** The ids in their new order after moving one role up (-1) or down (+1). */
export function movedIds(ids: readonly string[], id: string, step: -1 | 1): string[] {
  const out = [...ids];
  const at = out.indexOf(id);
  const to = at + step;
  if (at < 0 || to < 0 || to >= out.length) return out;
  [out[at], out[to]] = [out[to]!, out[at]!];
  return out;
}
