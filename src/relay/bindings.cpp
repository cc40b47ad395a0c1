/*
 * Reads, saves and clears the bot a role answers through, and renders it as the JSON a client
 * sees. Each entry point first passes the id through check_role_id, and those that write refuse
 * while the role's relay runs. Requests are checked before update_remote_bindings is called, so a
 * refused one leaves the stored bindings alone. The new binding is built inside that call's
 * callback, from the entry the callback is handed, and copied to a local so the reply is made only
 * after the update succeeded.
 */
#include "relay/service.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"
#include "relay/binding_store.hpp"
#include "relay/service_parts.hpp"
#include "relay/text.hpp"

// A role's bot binding: its view, its changes and its workspace folder.

namespace relay {

using core::Json;

namespace {

// Credentials appear only as has_ flags, and an empty stored string counts as none. Making a view
// is not a pure read: resolving the workspace can create the role's default folder.
Json binding_view(const RemoteCharacterBinding& b, const std::string& role_id) {
  Json v = Json::object();
  v.set("character_id", b.character_id.empty() ? role_id : b.character_id);
  v.set("platform", b.platform);
  v.set("relay_mode", parse_relay_mode(b.relay_mode));
  v.set("app_id", b.app_id.value_or(""));
  v.set("has_app_secret", b.encrypted_app_secret && !b.encrypted_app_secret->empty());
  v.set("open_base_url", b.open_base_url.value_or(""));
  v.set("bot_id", b.bot_id.value_or(""));
  v.set("has_bot_token", b.encrypted_bot_token && !b.encrypted_bot_token->empty());
  // An unset WeChat URL shows the platform's default, whatever the binding's platform, while an
  // unset open_base_url shows as empty.
  v.set("wechat_base_url", b.wechat_base_url.value_or(row_of(Platform::Wechat).default_base_url));
  v.set("wechat_user_id", b.wechat_user_id.value_or(""));
  v.set("workspace_dir", resolve_remote_workspace_dir(role_id, b.custom_workspace_dir));
  v.set("custom_workspace_dir", opt_json(b.custom_workspace_dir));
  v.set("configured", is_binding_configured(b));
  v.set("updated_at", opt_json(b.updated_at));
  v.set("last_connected_at", opt_json(b.last_connected_at));
  v.set("allowed_senders", core::to_json(b.allowed_senders));
  // Unset policies show as the strict values ignore, false and read_only. The binding itself stays
  // unset, so a view can't tell a default from a chosen value.
  v.set("other_senders", b.other_senders.value_or("ignore"));
  v.set("remote_agent", b.remote_agent.value_or(false));
  v.set("tool_policy", b.tool_policy.value_or("read_only"));
  return v;
}

// Goes through the same view as a stored binding, so a role without one answers the same keys.
Json empty_binding_view(const std::string& role_id) {
  RemoteCharacterBinding b;
  b.character_id = role_id;
  return binding_view(b, role_id);
}

// Absent and blank both succeed with no folder. A caller that must tell "keep" from "clear" has to
// look at the request again, as save_remote_binding does.
core::Result<std::optional<std::string>> checked_workspace(const std::optional<std::string>& dir) {
  if (!dir || core::is_blank(*dir)) return std::optional<std::string>();
  ZV_TRY(canon, check_workspace_dir(*dir));
  return std::optional<std::string>(*canon);
}

// An absent word passes, since it means no change. The match is exact, so an empty string or
// "Ignore" is refused.
core::Status check_other_senders(const std::optional<std::string>& w) {
  if (w && *w != "ignore" && *w != "chat") return core::fail("other_senders 仅支持 ignore 或 chat");
  return {};
}

core::Status check_tool_policy(const std::optional<std::string>& w) {
  if (w && *w != "read_only" && *w != "approve_all") return core::fail("tool_policy 仅支持 read_only 或 approve_all");
  return {};
}

}  // namespace

core::Result<Json> get_remote_binding(const CharacterIdRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  ZV_TRY(b, find_remote_binding(*id));
  return *b ? binding_view(**b, *id) : empty_binding_view(*id);
}

// A blank platform deletes the binding, and a word that is neither blank nor known is refused.
// Otherwise a new binding is built field by field, so a field not copied from the old one is lost.
core::Result<Json> save_remote_binding(const SaveRemoteBindingRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  const PlatformRow* platform = find_platform(req.platform);
  if (!platform) {
    if (!core::is_blank(req.platform)) return core::fail("未知平台");
    if (is_relay_running(*id)) return core::fail("该角色远程处理运行中，请先停止后再删除配置");
    ZV_CHECK(delete_remote_binding(*id));
    return empty_binding_view(*id);
  }
  if (is_relay_running(*id)) return core::fail("该角色远程处理运行中，请先停止后再修改配置");
  ZV_CHECK(check_other_senders(req.other_senders));
  ZV_CHECK(check_tool_policy(req.tool_policy));
  if (req.allowed_senders) ZV_CHECK(check_sender_ids(*req.allowed_senders));
  ZV_TRY(custom, checked_workspace(req.custom_workspace_dir));
  std::optional<std::string> url;
  if (req.open_base_url) {
    ZV_TRY(u, platform->check_base_url(req.open_base_url));
    url = *u;
  }
  RemoteCharacterBinding out;
  ZV_CHECK(update_remote_bindings([&](BindingMap& map) -> core::Status {
    const auto it = map.find(*id);
    // Points into the map, so it may be read only until the entry is overwritten at the end of the
    // callback.
    const RemoteCharacterBinding* old = it == map.end() ? nullptr : &it->second;
    RemoteCharacterBinding b;
    b.character_id = *id;
    b.platform = platform->key;
    b.relay_mode = parse_relay_mode(req.relay_mode ? req.relay_mode : (old ? std::optional(old->relay_mode) : std::nullopt));
    // Tests the request, not the checked result: a blank folder clears the stored one, an absent
    // one keeps it.
    b.custom_workspace_dir = req.custom_workspace_dir ? *custom : (old ? old->custom_workspace_dir : std::nullopt);
    b.updated_at = now_rfc3339();
    if (old) {
      b.last_connected_at = old->last_connected_at;
      b.allowed_senders = old->allowed_senders;
      b.other_senders = old->other_senders;
      b.remote_agent = old->remote_agent;
      b.tool_policy = old->tool_policy;
    }
    if (req.allowed_senders) b.allowed_senders = *req.allowed_senders;
    if (req.other_senders) b.other_senders = req.other_senders;
    if (req.remote_agent) b.remote_agent = req.remote_agent;
    if (req.tool_policy) b.tool_policy = req.tool_policy;
    // Only the fields of the new platform's login are carried over. Going from an app login to a
    // QR login leaves the App ID and its secret behind.
    if (platform->login == BotLogin::QrCode) {
      if (old) {
        b.encrypted_bot_token = old->encrypted_bot_token;
        b.bot_id = old->bot_id;
        b.wechat_user_id = old->wechat_user_id;
        b.wechat_base_url = old->wechat_base_url;
      }
      if (url) {
        // A token proven against one host is not sent to another.
        if (b.wechat_base_url && url_host(*b.wechat_base_url) != url_host(*url)) b.encrypted_bot_token.reset();
        b.wechat_base_url = url;
      }
    } else {
      if (old) {
        b.app_id = old->app_id;
        b.encrypted_app_secret = old->encrypted_app_secret;
        b.open_base_url = old->open_base_url;
      }
      if (req.app_id) {
        // A secret belongs to one App ID: changing "app-1" to "app-2" drops it. The comparison has
        // to come before the new id is stored.
        if (b.app_id != req.app_id) b.encrypted_app_secret.reset();
        b.app_id = req.app_id;
      }
      if (url) {
        if (b.open_base_url && url_host(*b.open_base_url) != url_host(*url)) b.encrypted_app_secret.reset();
        b.open_base_url = url;
      }
    }
    map[*id] = b;
    out = b;
    return {};
  }));
  return binding_view(out, *id);
}

core::Result<Json> set_remote_workspace_dir(const SetRemoteWorkspaceDirRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  if (is_relay_running(*id)) return core::fail("该角色远程处理运行中，请先停止后再修改工作目录");
  ZV_TRY(custom, checked_workspace(req.custom_workspace_dir));
  RemoteCharacterBinding out;
  ZV_CHECK(update_remote_bindings([&](BindingMap& map) -> core::Status {
    RemoteCharacterBinding b;
    // Copies the whole entry, so the bot, its credential and its policies survive a change of
    // folder.
    if (auto it = map.find(*id); it != map.end()) b = it->second;
    else {
      b.character_id = *id;
      // A role may get a folder before it has a bot. Clearing the struct's "agent" default keeps
      // that from storing a mode nobody chose.
      b.relay_mode.clear();
    }
    b.custom_workspace_dir = *custom;
    b.updated_at = now_rfc3339();
    map[*id] = b;
    out = b;
    return {};
  }));
  return binding_view(out, *id);
}

core::Status remove_remote_binding(const CharacterIdRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  if (is_relay_running(*id)) return core::fail("该角色远程处理运行中，请先停止后再删除配置");
  return delete_remote_binding(*id);
}

}  // namespace relay
