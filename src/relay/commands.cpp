/*
 * Fills a command table with the relay's commands, tying each name to a handler and to the names
 * of the arguments it takes. The platform-wide commands of Feishu, DingTalk and WeChat come first,
 * then those that set up a channel or act on one role. Starting, onboarding and QR login are added
 * as tasks, the rest as sync commands.
 */
#include "relay/commands.hpp"

#include "relay/log.hpp"
#include "relay/service.hpp"

namespace relay {

// The names are what callers look up in the table, so renaming one here breaks its callers even
// though the handler stays the same.
void register_commands(core::CommandTable& t) {
  using core::add_sync;
  using core::add_task;
  add_sync(t, "get_feishu_websocket_config", {}, get_feishu_websocket_config);
  add_task(t, "onboard_feishu_websocket_cmd", {"req"}, onboard_feishu_websocket_cmd);
  add_sync(t, "get_feishu_remote_relay_status", {}, get_feishu_remote_relay_status);
  // The log names of all three platforms share two handlers, so a change to either handler shows
  // under each platform.
  add_sync(t, "list_feishu_remote_logs", {"req"}, list_remote_logs_cmd);
  add_sync(t, "cleanup_feishu_remote_logs", {"req"}, cleanup_remote_logs_cmd);
  add_task(t, "start_feishu_remote_relay_cmd", {"app", "req"}, start_feishu_remote_relay_cmd);
  // Takes no request because it acts on the whole platform: relays of single roles on Feishu stop
  // with it. stop_remote_relay stops one role.
  add_sync(t, "stop_feishu_remote_relay_cmd", {}, stop_feishu_remote_relay_cmd);
  add_sync(t, "get_dingtalk_stream_config", {}, get_dingtalk_stream_config);
  add_task(t, "onboard_dingtalk_stream_cmd", {"req"}, onboard_dingtalk_stream_cmd);
  add_sync(t, "get_dingtalk_remote_relay_status", {}, get_dingtalk_remote_relay_status);
  add_sync(t, "list_dingtalk_remote_logs", {"req"}, list_remote_logs_cmd);
  add_sync(t, "cleanup_dingtalk_remote_logs", {"req"}, cleanup_remote_logs_cmd);
  add_task(t, "start_dingtalk_remote_relay_cmd", {"app", "req"}, start_dingtalk_remote_relay_cmd);
  add_sync(t, "stop_dingtalk_remote_relay_cmd", {}, stop_dingtalk_remote_relay_cmd);
  add_sync(t, "get_wechat_ilink_config", {}, get_wechat_ilink_config);
  // WeChat logs in by QR code, in two commands: one fetches the code, the next confirms the login.
  // The other platforms onboard in a single command.
  add_task(t, "wechat_ilink_get_qrcode", {"req"}, wechat_ilink_get_qrcode);
  add_task(t, "wechat_ilink_confirm_login", {"req"}, wechat_ilink_confirm_login);
  add_sync(t, "get_wechat_remote_relay_status", {}, get_wechat_remote_relay_status);
  add_sync(t, "list_wechat_remote_logs", {"req"}, list_remote_logs_cmd);
  add_sync(t, "cleanup_wechat_remote_logs", {"req"}, cleanup_remote_logs_cmd);
  add_task(t, "start_wechat_remote_relay_cmd", {"app", "req"}, start_wechat_remote_relay_cmd);
  add_sync(t, "stop_wechat_remote_relay_cmd", {}, stop_wechat_remote_relay_cmd);
  add_sync(t, "set_remote_channel_character", {"req"}, set_remote_channel_character);
  add_sync(t, "set_remote_channel_agent", {"req"}, set_remote_channel_agent);
  add_sync(t, "get_remote_binding", {"req"}, get_remote_binding);
  add_sync(t, "save_remote_binding", {"req"}, save_remote_binding);
  add_sync(t, "set_remote_workspace_dir", {"req"}, set_remote_workspace_dir);
  add_sync(t, "get_remote_relay_status", {"req"}, get_remote_relay_status);
  // Starts the relay of the role named in the request, from that role's own binding rather than
  // the platform-wide settings.
  add_task(t, "start_remote_relay", {"app", "req"}, start_remote_relay);
  add_sync(t, "stop_remote_relay", {"req"}, stop_remote_relay);
  add_sync(t, "list_remote_relay_statuses", {}, list_remote_relay_statuses);
  add_task(t, "onboard_remote_for_character", {"req"}, onboard_remote_for_character);
  add_task(t, "wechat_get_qrcode_for_character", {"req"}, wechat_get_qrcode_for_character);
  add_task(t, "wechat_confirm_login_for_character", {"req"}, wechat_confirm_login_for_character);
  add_sync(t, "remove_remote_binding", {"req"}, remove_remote_binding);
  add_sync(t, "allow_remote_sender", {"req"}, allow_remote_sender);
}

}  // namespace relay
