/*
 * Declares what the page can ask of the relay: a request struct for each command that takes input,
 * and the command functions themselves. The commands come in two families: platform-wide ones,
 * which work on a platform's section, and per-role ones, which carry a character_id and work on
 * that role's binding. Starts answer with a status once the link has held, while stops answer with
 * the status read afterwards. A command returning a Result can refuse; one returning a bare status
 * or Json has to fold a failure into its answer.
 */
#pragma once
// The bodies of the relay's page commands: views of the stored bots, onboarding, bindings,
// starts, stops, statuses and the sender allow-list.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/commands.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "relay/log.hpp"
#include "relay/registry.hpp"

namespace relay {

struct OnboardAppRequest {
  std::string app_id;
  // May be left out of the request, in which case it is empty; app_id may not.
  std::string app_secret;
  std::optional<std::string> open_base_url;
  std::optional<std::string> relay_mode;
  static const core::RecordDesc& record();
};
struct StartPlatformRequest {
  // None: the mode stored in the section is used. A mode given here that differs from the stored
  // one is also saved to the section.
  std::optional<std::string> mode;
  static const core::RecordDesc& record();
};
struct WechatLoginRequest {
  std::optional<std::string> base_url;
  std::optional<std::string> relay_mode;
  static const core::RecordDesc& record();
};
struct WechatConfirmRequest {
  std::string qrcode_ticket;
  std::optional<std::string> base_url;
  std::optional<std::string> relay_mode;
  static const core::RecordDesc& record();
};
struct SetRemoteChannelCharacterRequest {
  std::string channel;
  std::string character_id;
  static const core::RecordDesc& record();
};
// The agent switch of a platform-wide bot (its section's remote_agent).
struct SetRemoteChannelAgentRequest {
  std::string channel;
  // The false is only the C++ default. The record marks the key as required, so a request has to
  // name the switch either way.
  bool remote_agent = false;
  static const core::RecordDesc& record();
};
struct CharacterIdRequest {
  std::string character_id;
  static const core::RecordDesc& record();
};
// Only the role and the platform are required. The other fields are optionals so that a key left
// out stays distinct from one sent empty.
struct SaveRemoteBindingRequest {
  std::string character_id;
  std::string platform;
  std::optional<std::string> relay_mode;
  std::optional<std::string> app_id;
  std::optional<std::string> app_secret;
  std::optional<std::string> open_base_url;
  std::optional<std::string> custom_workspace_dir;
  // Absent and an empty list are two different requests: the first names no list, the second names
  // one with nobody in it.
  std::optional<std::vector<std::string>> allowed_senders;
  std::optional<std::string> other_senders;
  // Three states: not mentioned, switched off, switched on.
  std::optional<bool> remote_agent;
  std::optional<std::string> tool_policy;
  static const core::RecordDesc& record();
};
struct SetRemoteWorkspaceDirRequest {
  std::string character_id;
  std::optional<std::string> custom_workspace_dir;
  static const core::RecordDesc& record();
};
struct StartRemoteRelayRequest {
  std::string character_id;
  // None: the binding's stored mode is used. Unlike a platform-wide start, a mode given here holds
  // for this run only and is not written back.
  std::optional<std::string> mode;
  static const core::RecordDesc& record();
};
struct OnboardRemoteForCharacterRequest {
  std::string character_id;
  std::string platform;
  std::string app_id;
  std::string app_secret;
  std::optional<std::string> open_base_url;
  std::optional<std::string> relay_mode;
  static const core::RecordDesc& record();
};
struct WechatQrcodeForCharacterRequest {
  std::string character_id;
  std::optional<std::string> base_url;
  std::optional<std::string> relay_mode;
  static const core::RecordDesc& record();
};
struct WechatConfirmLoginForCharacterRequest {
  std::string character_id;
  std::string qrcode_ticket;
  std::optional<std::string> base_url;
  std::optional<std::string> relay_mode;
  static const core::RecordDesc& record();
};
// A blank character_id or the legacy key counts as none. The sender id is stored trimmed.
struct AllowRemoteSenderRequest {
  std::optional<std::string> character_id;  // none: the platform-wide bot
  std::string platform;
  std::string sender_id;
  static const core::RecordDesc& record();
};

core::Result<core::Json> get_feishu_websocket_config();
core::Result<core::Json> get_dingtalk_stream_config();
core::Result<core::Json> get_wechat_ilink_config();
core::Result<core::Json> onboard_feishu_websocket_cmd(const OnboardAppRequest& req);
core::Result<core::Json> onboard_dingtalk_stream_cmd(const OnboardAppRequest& req);
// These three can't report an error, so a store that fails to load looks the same as a bot that
// was never set up.
RemoteRelayStatus get_feishu_remote_relay_status();
RemoteRelayStatus get_dingtalk_remote_relay_status();
RemoteRelayStatus get_wechat_remote_relay_status();
// A start blocks its caller until the link has held or the wait has failed, about 12 seconds at
// most for the wait. On success start_result is "started", or "already_running" when no new run
// was needed.
core::Result<RemoteRelayStatus> start_feishu_remote_relay_cmd(std::shared_ptr<core::AppHandle> app, const StartPlatformRequest& req);
core::Result<RemoteRelayStatus> start_dingtalk_remote_relay_cmd(std::shared_ptr<core::AppHandle> app, const StartPlatformRequest& req);
core::Result<RemoteRelayStatus> start_wechat_remote_relay_cmd(std::shared_ptr<core::AppHandle> app, const StartPlatformRequest& req);
RemoteRelayStatus stop_feishu_remote_relay_cmd();
RemoteRelayStatus stop_dingtalk_remote_relay_cmd();
RemoteRelayStatus stop_wechat_remote_relay_cmd();
core::Result<core::Json> wechat_ilink_get_qrcode(const WechatLoginRequest& req);
core::Result<core::Json> wechat_ilink_confirm_login(const WechatConfirmRequest& req);
core::Status set_remote_channel_character(const SetRemoteChannelCharacterRequest& req);
// Answers the section's view as its get_*_config command does.
core::Result<core::Json> set_remote_channel_agent(const SetRemoteChannelAgentRequest& req);
core::Result<core::Json> get_remote_binding(const CharacterIdRequest& req);
core::Result<core::Json> save_remote_binding(const SaveRemoteBindingRequest& req);
core::Result<core::Json> set_remote_workspace_dir(const SetRemoteWorkspaceDirRequest& req);
// A role without a binding gets an unconfigured status here, while start_remote_relay answers the
// same role with an error.
core::Result<RemoteRelayStatus> get_remote_relay_status(const CharacterIdRequest& req);
core::Result<RemoteRelayStatus> start_remote_relay(std::shared_ptr<core::AppHandle> app, const StartRemoteRelayRequest& req);
core::Result<RemoteRelayStatus> stop_remote_relay(const CharacterIdRequest& req);
// Covers the role bindings only, not the platform-wide bot. Bindings that fail to load give an
// empty list.
core::Json list_remote_relay_statuses();
core::Result<core::Json> onboard_remote_for_character(const OnboardRemoteForCharacterRequest& req);
core::Result<core::Json> wechat_get_qrcode_for_character(const WechatQrcodeForCharacterRequest& req);
core::Result<core::Json> wechat_confirm_login_for_character(const WechatConfirmLoginForCharacterRequest& req);
core::Status remove_remote_binding(const CharacterIdRequest& req);
core::Status allow_remote_sender(const AllowRemoteSenderRequest& req);

// The data reset's first step: every relay stopped, the registry emptied.
void stop_all_relays();

}  // namespace relay
