// The messaging relay's records as its commands answer them. Secrets never come back: views say
// only whether one is stored.

export type RelayPlatform = 'feishu' | 'dingtalk' | 'wechat';
export const RELAY_PLATFORMS: readonly RelayPlatform[] = ['feishu', 'dingtalk', 'wechat'];

export interface RelayLogItem {
  timestamp: string;
  direction: string;
  platform: string | null;
  chat_id: string | null;
  message_id: string | null;
  event_id: string | null;
  preview: string;
  status: string;
  /** On incoming events: the platform user id of who wrote the message. */
  sender_id?: string;
  /** The relay that wrote the event: a role id, or "__legacy__" for a platform-wide one. */
  relay_key?: string;
}

export interface RemoteRelayStatus {
  configured: boolean;
  running: boolean;
  connected: boolean;
  relay_mode: string;
  relay_mode_reason: string | null;
  start_result: string | null;
  approval_mode: string;
  started_at: string | null;
  last_event_at: string | null;
  last_reply_at: string | null;
  last_error: string | null;
  last_message_preview: string | null;
  processed_messages: number;
  ignored_messages: number;
  reconnect_count: number;
  recent_logs: RelayLogItem[];
}

export interface RemoteRelayInstance extends RemoteRelayStatus {
  character_id: string;
  platform: string;
}

export interface RemoteChatLogPage {
  items: RelayLogItem[];
  next_cursor: number | null;
  total: number;
  limit: number;
}

export interface RemoteChatLogCleanupResult {
  removed: number;
  remaining: number;
  keep_days: number | null;
}

export type OtherSenders = 'ignore' | 'chat';
export type ToolPolicy = 'read_only' | 'approve_all';

export interface RemoteBindingView {
  character_id: string;
  platform: string;
  relay_mode: string;
  app_id: string;
  has_app_secret: boolean;
  open_base_url: string;
  bot_id: string;
  has_bot_token: boolean;
  wechat_base_url: string;
  wechat_user_id: string;
  workspace_dir: string;
  custom_workspace_dir: string | null;
  configured: boolean;
  updated_at: string | null;
  last_connected_at: string | null;
  allowed_senders: string[];
  other_senders: OtherSenders;
  remote_agent: boolean;
  tool_policy: ToolPolicy;
}

/** A platform-wide bot (not bound to a role) as get_*_config answers it. */
export interface PlatformBotView {
  configured: boolean;
  relay_mode: string;
  character_id: string;
  updated_at: string | null;
  last_connected_at: string | null;
  allowed_senders: string[];
  other_senders: OtherSenders;
  remote_agent: boolean;
}

/** The binding of a role on a platform, and the settings the save changes. */
export type SaveRemoteBindingRequest = Pick<RemoteBindingView, 'character_id' | 'platform'> &
  Partial<Pick<RemoteBindingView, 'relay_mode' | 'app_id' | 'open_base_url' | 'allowed_senders' | 'other_senders' | 'remote_agent' | 'tool_policy'>> & {
    custom_workspace_dir?: string;
  };

export interface OnboardRemoteForCharacterRequest {
  character_id: string;
  platform: RelayPlatform;
  app_id: string;
  app_secret?: string;
  open_base_url?: string;
  relay_mode?: string;
}

export interface RemoteOnboardResult {
  connected: boolean;
  message: string;
  open_base_url: string;
  relay_mode: string;
  endpoint_url: string;
  connection_id: string | null;
  service_id: string | null;
}

export interface WechatQrCode {
  qrcode_url: string;
  qrcode_ticket: string;
  base_url: string;
}

export interface WechatLoginResult {
  connected: boolean;
  message: string;
  bot_id: string;
  user_id: string;
  base_url: string;
  relay_mode: string;
}
