/*
 * Runs the WeChat login in two steps, each in a platform-wide and a per-role form. The first step
 * hands out a QR code with its ticket and the checked base URL; the second trades that ticket for
 * a bot token, encrypts it and saves it in the remote chat config or in the role's binding. Both
 * steps refuse while the relay concerned is running. Nothing is kept in memory between them, so
 * the caller has to bring the ticket back.
 */
#include "relay/service.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"
#include "relay/binding_store.hpp"
#include "relay/connector.hpp"
#include "relay/remote_chat_store.hpp"
#include "relay/service_parts.hpp"
#include "relay/text.hpp"
#include "settings/credentials.hpp"

// The WeChat QR-code login, for the platform-wide bot and for a role.

namespace relay {

using core::Json;

namespace {

const PlatformRow& wechat() { return row_of(Platform::Wechat); }

struct WechatLogin {
  // Still holds the bot token in the clear; the stores get encrypted_token, and login_result
  // copies only the ids.
  QrLogin login;
  std::string base_url;
  std::string encrypted_token;
};

core::Result<Json> wechat_qrcode(const std::optional<std::string>& base_url) {
  ZV_TRY(url, wechat().check_base_url(base_url));
  auto connector = find_connector(Platform::Wechat);
  if (!connector) return core::fail(unregistered_platform_text(Platform::Wechat));
  ZV_TRY(qr, connector->qr_login_start(*url));
  // Returns the checked URL, not the one given, so that the confirm step can ask the same base.
  return Json::object({{"qrcode_url", qr->qrcode_url}, {"qrcode_ticket", qr->qrcode_ticket}, {"base_url", *url}});
}

core::Result<WechatLogin> wechat_confirm(const std::string& ticket, const std::optional<std::string>& base_url) {
  if (core::is_blank(ticket)) return core::fail("二维码轮询令牌为空");
  ZV_TRY(url, wechat().check_base_url(base_url));
  auto connector = find_connector(Platform::Wechat);
  if (!connector) return core::fail(unregistered_platform_text(Platform::Wechat));
  ZV_TRY(login, connector->qr_login_confirm(*url, ticket));
  // Without this a blank token would be encrypted and saved as a successful login.
  if (core::is_blank(login->bot_token)) return core::fail("微信未返回 bot_token");
  ZV_TRY(enc, settings::encrypt_secret_v2(login->bot_token));
  // A base the platform moved the bot to was checked by the connector against the one asked.
  const std::string final_url = login->base_url.empty() ? *url : login->base_url;
  return WechatLogin{*login, final_url, *enc};
}

// Built once the store update has succeeded, as its message says the configuration is saved; the
// token is left out.
Json login_result(const WechatLogin& l, const std::string& mode) {
  return Json::object({{"connected", true}, {"message", "微信扫码登录成功，配置已保存"}, {"bot_id", l.login.bot_id},
                       {"user_id", l.login.user_id}, {"base_url", l.base_url}, {"relay_mode", mode}});
}

// The account that scanned the code may talk to its bot from the start.
void allow_owner(std::vector<std::string>& list, const std::string& user_id) {
  // Logging in again with the same account adds no second entry, and a login without a user id
  // adds none.
  if (!user_id.empty() && std::find(list.begin(), list.end(), user_id) == list.end()) list.push_back(user_id);
}

// The role's binding for its login: a read error counts as no binding, as the platform of it
// is not looked at either.
std::optional<RemoteCharacterBinding> login_binding(const std::string& id) {
  // The outer test is for a read error, the inner one for a role with no binding; the result is a
  // copy.
  auto b = find_remote_binding(id);
  return b && *b ? std::optional(**b) : std::nullopt;
}

// The request's value whenever it carries the key (also an empty one), else the binding's.
std::optional<std::string> from_request_or(const std::optional<std::string>& given, const std::optional<std::string>& stored) {
  // A given "" therefore wins over a stored URL; only an absent value falls back.
  return given ? given : stored;
}

}  // namespace

core::Result<Json> wechat_ilink_get_qrcode(const WechatLoginRequest& req) {
  if (find_running_relay() == Platform::Wechat) return core::fail(wechat().onboard.running);
  return wechat_qrcode(req.base_url);
}

core::Result<Json> wechat_ilink_confirm_login(const WechatConfirmRequest& req) {
  if (find_running_relay() == Platform::Wechat) return core::fail(wechat().onboard.running);
  ZV_TRY(l, wechat_confirm(req.qrcode_ticket, req.base_url));
  // The stored section is not consulted: a request without a mode saves "agent", even where "chat"
  // was saved before. The per-role login does fall back.
  const std::string mode = parse_relay_mode(req.relay_mode);
  ZV_CHECK(update_remote_chat_config([&](RemoteChatStore& st) -> core::Status {
    // Starts from the saved section, so fields not set below, and senders already allowed, outlive
    // a new login.
    WechatSectionConfig w = st.wechat_ilink.value_or(WechatSectionConfig{});
    w.encrypted_bot_token = l->encrypted_token;
    w.bot_id = l->login.bot_id;
    w.user_id = l->login.user_id;
    w.base_url = l->base_url;
    w.relay_mode = mode;
    w.updated_at = now_rfc3339();
    allow_owner(w.allowed_senders, l->login.user_id);
    st.wechat_ilink = w;
    return {};
  }));
  return login_result(*l, mode);
}

core::Result<Json> wechat_get_qrcode_for_character(const WechatQrcodeForCharacterRequest& req) {
  // From here on the trimmed id is used, both for the lookups and as the map key.
  ZV_TRY(id, check_role_id(req.character_id));
  if (is_relay_running(*id)) return core::fail("该角色微信远程处理运行中，请先停止后再重新登录");
  const auto old = login_binding(*id);
  // Without a URL in the request, the code is asked for at the base the role's last login saved.
  return wechat_qrcode(from_request_or(req.base_url, old ? old->wechat_base_url : std::nullopt));
}

core::Result<Json> wechat_confirm_login_for_character(const WechatConfirmLoginForCharacterRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  if (is_relay_running(*id)) return core::fail("该角色微信远程处理运行中，请先停止后再重新登录");
  const auto old = login_binding(*id);
  // The login is finished before the store is touched, so a failed one leaves the old binding as
  // it was.
  ZV_TRY(l, wechat_confirm(req.qrcode_ticket, from_request_or(req.base_url, old ? old->wechat_base_url : std::nullopt)));
  // A stored mode goes through the same parsing, so anything but "chat" becomes "agent".
  const std::string mode = parse_relay_mode(from_request_or(req.relay_mode, old ? std::optional(old->relay_mode) : std::nullopt));
  ZV_CHECK(update_remote_bindings([&](BindingMap& map) -> core::Status {
    RemoteCharacterBinding n;
    // Copies the entry from the map being updated, not from `old`, which only supplied defaults
    // and was read before the login call.
    if (auto it = map.find(*id); it != map.end()) n = it->second;
    n.character_id = *id;
    n.platform = wechat().key;
    n.relay_mode = mode;
    n.encrypted_bot_token = l->encrypted_token;
    n.bot_id = l->login.bot_id;
    n.wechat_user_id = l->login.user_id;
    n.wechat_base_url = l->base_url;
    // A role bound to another platform until now would otherwise keep that platform's app
    // credentials and URL beside the WeChat token.
    n.app_id.reset();
    n.encrypted_app_secret.reset();
    n.open_base_url.reset();
    n.updated_at = now_rfc3339();
    allow_owner(n.allowed_senders, l->login.user_id);
    // Adds the role's first binding or replaces the one it had, so a role has one binding at a
    // time.
    map[*id] = n;
    return {};
  }));
  return login_result(*l, mode);
}

}  // namespace relay
