// The messaging relay's commands: per-role bots (binding, onboarding, WeChat login, start, stop,
// status), the overview of every relay, and the relay log.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type {
  OnboardRemoteForCharacterRequest,
  PlatformBotView,
  RelayPlatform,
  RemoteBindingView,
  RemoteChatLogCleanupResult,
  RemoteChatLogPage,
  RemoteOnboardResult,
  RemoteRelayInstance,
  RemoteRelayStatus,
  SaveRemoteBindingRequest,
  WechatLoginResult,
  WechatQrCode,
} from '../types/relay';

const role = (characterId: string) => ({ req: { character_id: characterId } });

export function getRemoteBinding(characterId: string): PendingReply<RemoteBindingView> {
  return invokeEnvelope('get_remote_binding', role(characterId));
}

export function saveRemoteBinding(req: SaveRemoteBindingRequest): PendingReply<RemoteBindingView> {
  return invokeEnvelope('save_remote_binding', { req });
}

export function removeRemoteBinding(characterId: string): PendingReply<null> {
  return invokeEnvelope('remove_remote_binding', role(characterId));
}

/** An empty text goes back to the role's default folder. */
export function setRemoteWorkspaceDir(characterId: string, dir: string): PendingReply<RemoteBindingView> {
  return invokeEnvelope('set_remote_workspace_dir', { req: { character_id: characterId, custom_workspace_dir: dir } });
}

export function onboardRemoteForCharacter(req: OnboardRemoteForCharacterRequest): PendingReply<RemoteOnboardResult> {
  return invokeEnvelope('onboard_remote_for_character', { req });
}

/** An empty base URL is the platform's default one. */
export function wechatQrcodeForCharacter(characterId: string, baseUrl: string): PendingReply<WechatQrCode> {
  return invokeEnvelope('wechat_get_qrcode_for_character', {
    req: { character_id: characterId, base_url: baseUrl, relay_mode: 'agent' },
  });
}

/** The ticket and base URL are those of the QR reply the code came with. */
export function wechatConfirmLoginForCharacter(characterId: string, ticket: string, baseUrl: string): PendingReply<WechatLoginResult> {
  return invokeEnvelope('wechat_confirm_login_for_character', {
    req: { character_id: characterId, qrcode_ticket: ticket, base_url: baseUrl, relay_mode: 'agent' },
  });
}

export function getRemoteRelayStatus(characterId: string): PendingReply<RemoteRelayStatus> {
  return invokeEnvelope('get_remote_relay_status', role(characterId));
}

export function startRemoteRelay(characterId: string, mode?: string): PendingReply<RemoteRelayStatus> {
  return invokeEnvelope('start_remote_relay', { req: { character_id: characterId, ...(mode ? { mode } : {}) } });
}

export function stopRemoteRelay(characterId: string): PendingReply<RemoteRelayStatus> {
  return invokeEnvelope('stop_remote_relay', role(characterId));
}

export function listRemoteRelayStatuses(): PendingReply<{ instances: RemoteRelayInstance[] }> {
  return invokeEnvelope('list_remote_relay_statuses', {});
}

/** The cursor is left out for the first page; without a platform every platform is listed. */
export function listRemoteLogs(opts: { cursor?: number; platform?: RelayPlatform } = {}): PendingReply<RemoteChatLogPage> {
  const req: Record<string, unknown> = { limit: 40 };
  if (opts.cursor !== undefined) req.cursor = opts.cursor;
  if (opts.platform) req.platform = opts.platform;
  return invokeEnvelope('list_feishu_remote_logs', { req });
}

export function cleanupRemoteLogs(keepDays?: number): PendingReply<RemoteChatLogCleanupResult> {
  return invokeEnvelope('cleanup_feishu_remote_logs', { req: keepDays === undefined ? {} : { keep_days: keepDays } });
}

/** Adds a sender seen in the log to the allow-list of the relay that logged it. */
export function allowRemoteSender(relayKey: string | undefined, platform: string, senderId: string): PendingReply<null> {
  const req: Record<string, unknown> = { platform, sender_id: senderId };
  if (relayKey && relayKey !== '__legacy__') req.character_id = relayKey;
  return invokeEnvelope('allow_remote_sender', { req });
}

const PLATFORM_CONFIG: Record<RelayPlatform, string> = {
  feishu: 'get_feishu_websocket_config',
  dingtalk: 'get_dingtalk_stream_config',
  wechat: 'get_wechat_ilink_config',
};

export function getPlatformBot(platform: RelayPlatform): PendingReply<PlatformBotView> {
  return invokeEnvelope(PLATFORM_CONFIG[platform], {});
}

/** The platform-wide bot's opt-in for agent turns; refused while that bot runs. */
export function setPlatformBotAgent(platform: RelayPlatform, on: boolean): PendingReply<PlatformBotView> {
  return invokeEnvelope('set_remote_channel_agent', { req: { channel: platform, remote_agent: on } });
}

export type { RelayPlatform };
