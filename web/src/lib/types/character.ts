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

/** The fields of a role that its editor changes, in the order the update sends them. */
const EDITABLE_FIELDS = [
  'name',
  'avatar_emoji',
  'description',
  'welcome_message',
  'system_prompt',
  'use_persona_preset',
  'persona_preset',
  'persona_prompt',
  'enabled',
  'tool_permission',
  'heartbeat_enabled',
  'heartbeat_interval_hours',
  'heartbeat_prompt',
] as const satisfies readonly (keyof CharacterView)[];

/** The editable part of a role, as `update_character_cmd` takes it. */
export type UpdateCharacterRequest = { character_id: string } & Pick<CharacterView, (typeof EDITABLE_FIELDS)[number]>;

/** `create_character_cmd`'s `req`: a name, and whatever else the new role starts with. */
export type CreateCharacterRequest = { name: string } & Partial<
  Pick<
    CharacterView,
    | 'avatar_emoji'
    | 'description'
    | 'welcome_message'
    | 'system_prompt'
    | 'use_persona_preset'
    | 'persona_preset'
    | 'persona_prompt'
    | 'skill_ids'
    | 'tool_permission'
    | 'model_provider_id'
    | 'model_protocol'
    | 'model_id'
  >
>;

export interface CharacterFileContent {
  character_id: string;
  content: string;
}

/** One row of `get_persona_presets`. */
export interface PersonaPreset {
  id: string;
  name: string;
  summary: string;
  prompt: string;
}

export const DEFAULT_CHARACTER_ID = 'zelvik';

export function updateRequestOf(c: CharacterView): UpdateCharacterRequest {
  const fields = Object.fromEntries(EDITABLE_FIELDS.map((key) => [key, c[key]]));
  return { character_id: c.id, ...fields } as UpdateCharacterRequest;
}

/** A heartbeat interval as it is sent: whole hours from 1 to 720, and 24 for an entry that is none. */
export function heartbeatHoursToSend(value: unknown): number {
  const n = typeof value === 'number' ? Math.floor(value) : NaN;
  if (!Number.isFinite(n) || n < 1) return 24;
  return Math.min(720, n);
}

/** The request an edit sends, with its values brought into their bounds. */
export function boundedUpdate(req: UpdateCharacterRequest): UpdateCharacterRequest {
  if (req.heartbeat_interval_hours === undefined) return req;
  return { ...req, heartbeat_interval_hours: heartbeatHoursToSend(req.heartbeat_interval_hours) };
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
