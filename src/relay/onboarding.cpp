/*
 * Shows and changes the stored bot settings, reporting secrets only as present or absent. Both
 * onboarding paths go through prove_app, which takes each value from the request or from what is
 * stored, tries the credentials on the platform's connector and returns the secret encrypted; the
 * store is written only after that. Writes happen inside update callbacks that edit the store
 * handed to them, not the copy loaded earlier. Onboarding and the agent switch are refused while
 * the relay concerned runs; changing the role is not.
 */
#include "relay/service.hpp"

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/strings.hpp"
#include "relay/binding_store.hpp"
#include "relay/connector.hpp"
#include "relay/remote_chat_store.hpp"
#include "relay/service_parts.hpp"
#include "relay/text.hpp"
#include "settings/credentials.hpp"

// Onboarding: the platform-wide bots' sections and a role's Feishu or DingTalk app, proven by a handshake before they are kept.

namespace relay {

using core::Json;

namespace {

// The fields both section views share.
template <class Section>
void common_view(Json& v, const std::optional<Section>& s) {
  // Without a section the same keys are still set, with defaults: no role, null times, no allowed
  // senders, others ignored and the agent off. Callers need not test for missing keys.
  v.set("relay_mode", parse_relay_mode(s ? std::optional(s->relay_mode) : std::nullopt));
  v.set("character_id", s ? s->character_id.value_or("") : std::string());
  v.set("updated_at", s ? opt_json(s->updated_at) : Json(nullptr));
  v.set("last_connected_at", s ? opt_json(s->last_connected_at) : Json(nullptr));
  v.set("allowed_senders", core::to_json(s ? s->allowed_senders : std::vector<std::string>{}));
  v.set("other_senders", s ? s->other_senders.value_or("ignore") : std::string("ignore"));
  v.set("remote_agent", s && s->remote_agent.value_or(false));
}

// has_app_secret only tells that an encrypted value is stored; nothing is decrypted here, so it
// does not prove that the secret can still be read.
Json section_view(const std::optional<AppSectionConfig>& s, const PlatformRow& row) {
  Json v = Json::object();
  v.set("configured", s && section_configured(*s));
  v.set("app_id", s ? s->app_id : std::string());
  v.set("has_app_secret", s && !s->encrypted_app_secret.empty());
  v.set("open_base_url", s ? s->open_base_url : std::string(row.default_base_url));
  common_view(v, s);
  return v;
}

Json section_view(const std::optional<WechatSectionConfig>& w, const PlatformRow& row) {
  Json v = Json::object();
  v.set("configured", w && section_configured(*w));
  v.set("bot_id", w ? w->bot_id : std::string());
  v.set("has_bot_token", w && !w->encrypted_bot_token.empty());
  // Unlike the app sections, an empty stored address also falls back to the platform's default.
  v.set("base_url", w && !w->base_url.empty() ? w->base_url : std::string(row.default_base_url));
  common_view(v, w);
  return v;
}

core::Result<Json> platform_view(const PlatformRow& row) {
  auto store = load_remote_chat_config();
  if (!store) return core::with_context(store.error(), "读取远程接入配置失败: {}");
  // The generic lambda receives the section in its own type, and that type picks the section_view
  // overload.
  return with_section(*store, row.id, [&](const auto& sec) { return section_view(sec, row); });
}

// What may be kept after a successful handshake. It carries the secret in encrypted form only; the
// plain text stays inside prove_app.
struct ProvenApp {
  std::string app_id;
  std::string encrypted_secret;
  std::string base_url;
  std::string relay_mode;
  OnboardProof proof;
};

// The onboarding steps both the platform-wide and the per-role commands take. stored_*: what is
// kept now (of the section or the binding).
core::Result<ProvenApp> prove_app(const PlatformRow& row, bool per_role, const std::string& req_app_id,
                                  const std::string& req_secret, const std::optional<std::string>& req_url,
                                  const std::optional<std::string>& req_mode, const std::optional<std::string>& stored_app_id,
                                  const std::optional<std::string>& stored_secret,
                                  const std::optional<std::string>& stored_url,
                                  const std::optional<std::string>& stored_mode) {
  // A blank id means "keep the stored one". With neither, check_app_id gets an empty optional and
  // decides the outcome.
  const std::optional<std::string> id_in = !core::is_blank(req_app_id) ? std::optional(req_app_id) : stored_app_id;
  ZV_TRY(app_id, row.check_app_id(id_in));
  // Here presence decides, not blankness: an address given in the request is checked even when it
  // is blank, and the stored one is used only if the field is absent.
  ZV_TRY(url, row.check_base_url(req_url ? req_url : stored_url));
  std::string secret;
  if (!core::is_blank(req_secret)) {
    ZV_TRY(s, row.check_app_secret(req_secret));
    secret = *s;
  } else {
    // The saved secret only serves the same app on the same host: it is never sent elsewhere.
    const bool same_app = stored_app_id && stored_secret && !stored_secret->empty() && *stored_app_id == *app_id;
    const bool same_host = stored_url && url_host(*stored_url) == url_host(*url);
    // On a first onboarding nothing is stored, so both tests are false and a blank secret ends
    // here. The same happens when the app id or the host changes: the secret must then be typed
    // again.
    if (!same_app || !same_host) return core::fail(row.credentials.secret_blank);
    auto plain = settings::decrypt_secret(*stored_secret);
    const char* unreadable = per_role ? row.onboard.role_secret_unreadable : row.start.secret_unreadable;
    if (!plain) return core::with_context(plain.error(), fmt::runtime(unreadable));
    secret = *plain;
  }
  auto connector = find_connector(row.id);
  if (!connector) return core::fail(unregistered_platform_text(row.id));
  auto proof = connector->prove_credentials(row, *url, *app_id, secret);
  // The connector's error may quote the request, so the secret and then the URLs are masked before
  // the text reaches the caller.
  if (!proof) return std::unexpected(redact_urls(core::redact_secrets(proof.error(), {secret})));
  // Encryption comes after the proof, so refused credentials are never prepared for storage. A
  // reused stored secret is encrypted anew as well.
  auto enc = settings::encrypt_secret_v2(secret);
  const char* encrypt_failed = per_role ? row.onboard.role_encrypt_failed : row.onboard.encrypt_failed;
  if (!enc) return core::with_context(enc.error(), fmt::runtime(encrypt_failed));
  ProvenApp out;
  out.app_id = *app_id;
  out.encrypted_secret = *enc;
  out.base_url = *url;
  out.relay_mode = parse_relay_mode(req_mode ? req_mode : stored_mode);
  out.proof = std::move(*proof);
  return out;
}

Json onboard_result(const std::string& message, const ProvenApp& p) {
  Json v = Json::object();
  v.set("connected", true);
  v.set("message", message);
  v.set("open_base_url", p.base_url);
  v.set("relay_mode", p.relay_mode);
  // The query is cut off because a handshake address can carry a connection ticket there.
  v.set("endpoint_url", strip_query(p.proof.endpoint_url));
  v.set("connection_id", opt_json(p.proof.connection_id));
  v.set("service_id", opt_json(p.proof.service_id));
  return v;
}

core::Result<Json> onboard_platform(const PlatformRow& row, const OnboardAppRequest& req) {
  if (find_running_relay() == row.id) return core::fail(row.onboard.running);
  auto store = load_remote_chat_config();
  if (!store) return core::with_context(store.error(), "读取远程接入配置失败: {}");
  // A reference into the loaded store, used only for the fallback values. Either all four come
  // from the section or, without one, none does.
  const auto& s = app_section(*store, row.id);
  ZV_TRY(proven, prove_app(row, false, req.app_id, req.app_secret, req.open_base_url, req.relay_mode,
                           s ? std::optional(s->app_id) : std::nullopt, s ? std::optional(s->encrypted_app_secret) : std::nullopt,
                           s ? std::optional(s->open_base_url) : std::nullopt, s ? std::optional(s->relay_mode) : std::nullopt));
  ZV_CHECK(update_remote_chat_config([&](RemoteChatStore& st) -> core::Status {
    // The section is looked up again because the handshake took time. Starting from its current
    // content keeps fields not set below, such as character_id and allowed_senders, along with
    // changes made to them meanwhile.
    auto& sec = app_section(st, row.id);
    AppSectionConfig n = sec.value_or(AppSectionConfig{});
    n.app_id = proven->app_id;
    n.encrypted_app_secret = proven->encrypted_secret;
    n.open_base_url = proven->base_url;
    n.relay_mode = proven->relay_mode;
    n.updated_at = now_rfc3339();
    sec = n;
    return {};
  }));
  return onboard_result(row.onboard.success, *proven);
}

}  // namespace

core::Result<Json> get_feishu_websocket_config() { return platform_view(row_of(Platform::Feishu)); }

core::Result<Json> get_dingtalk_stream_config() { return platform_view(row_of(Platform::Dingtalk)); }

core::Result<Json> get_wechat_ilink_config() { return platform_view(row_of(Platform::Wechat)); }

core::Result<Json> onboard_feishu_websocket_cmd(const OnboardAppRequest& req) {
  return onboard_platform(row_of(Platform::Feishu), req);
}

core::Result<Json> onboard_dingtalk_stream_cmd(const OnboardAppRequest& req) {
  return onboard_platform(row_of(Platform::Dingtalk), req);
}

// Ties a platform-wide bot to a role. A blank character_id leaves the optional empty, which clears
// the tie. A platform with no section yet is left without one, and the call still succeeds.
core::Status set_remote_channel_character(const SetRemoteChannelCharacterRequest& req) {
  std::optional<std::string> role;
  if (!core::is_blank(req.character_id)) {
    ZV_TRY(id, check_role_id(req.character_id));
    role = *id;
  }
  ZV_TRY(row, channel_platform(req.channel));
  return update_remote_chat_config(
      [&](RemoteChatStore& st) -> core::Status {
        with_section(st, (*row)->id, [&](auto& sec) {
          if (sec) sec->character_id = role;
        });
        return {};
      },
      {.read = "读取配置失败", .save = "保存配置失败"});
}

core::Result<Json> set_remote_channel_agent(const SetRemoteChannelAgentRequest& req) {
  ZV_TRY(found, channel_platform(req.channel));
  const PlatformRow& row = **found;
  // A run decides its mode at its start, so a running bot's switch would say what it does not do.
  bool running = false;
  with_registry([&](std::map<std::string, RelayEntry>& m) {
    // Only the platform-wide entry counts, and only if it runs this platform: a role's relay has
    // its own key and does not block the switch.
    if (auto it = m.find(kLegacyKey); it != m.end()) running = it->second.running && it->second.platform == row.id;
  });
  if (running) return core::fail(fmt::format("{}远程处理运行中，请先停止后再修改配置", row.label));
  // Off drops the key: a bot that never opted in keeps its file as it was.
  const std::optional<bool> value = req.remote_agent ? std::optional(true) : std::nullopt;
  ZV_CHECK(update_remote_chat_config([&](RemoteChatStore& st) -> core::Status {
    return with_section(st, row.id, [&](auto& sec) -> core::Status {
      // Unlike the role change above, a missing section is an error here; the inner status is
      // returned so that the caller sees it.
      if (!sec) return core::fail(row.start.missing);
      sec->remote_agent = value;
      return {};
    });
  }));
  // Loads the configuration again, so the answer shows what was stored rather than what was asked
  // for.
  return platform_view(row);
}

core::Result<Json> onboard_remote_for_character(const OnboardRemoteForCharacterRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  const PlatformRow* row = find_platform(req.platform);
  if (!row) return core::fail("未知平台");
  if (is_relay_running(*id)) return core::fail("该角色远程处理运行中，请先停止后再更新接入配置");
  auto found = find_remote_binding(*id);
  // With no binding, or when the lookup fails, the fallback values come from an empty binding, so
  // the request must bring its own secret.
  RemoteCharacterBinding b = found && *found ? **found : RemoteCharacterBinding{};
  // A platform with another kind of login stops here, before any credentials are tried.
  if (row->login != BotLogin::AppSecret) return core::fail("onboard 仅支持 feishu / dingtalk 平台");
  // relay_mode is passed only if a binding exists; otherwise the default of an empty binding would
  // pass for a stored choice.
  ZV_TRY(proven, prove_app(*row, true, req.app_id, req.app_secret, req.open_base_url, req.relay_mode, b.app_id,
                           b.encrypted_app_secret, b.open_base_url, found && *found ? std::optional(b.relay_mode) : std::nullopt));
  ZV_CHECK(update_remote_bindings([&](BindingMap& map) -> core::Status {
    RemoteCharacterBinding n;
    // Starts from the binding in the map as it is now, not from b, which was read before the
    // handshake. Fields not touched below, such as allowed_senders, survive.
    if (auto it = map.find(*id); it != map.end()) n = it->second;
    n.character_id = *id;
    n.platform = row->key;
    n.relay_mode = proven->relay_mode;
    n.app_id = proven->app_id;
    n.encrypted_app_secret = proven->encrypted_secret;
    n.open_base_url = proven->base_url;
    // A binding serves one platform at a time: a role that moves from WeChat to an app must not
    // keep the old bot's token, ids and address beside the new credentials.
    n.encrypted_bot_token.reset();
    n.bot_id.reset();
    n.wechat_user_id.reset();
    n.wechat_base_url.reset();
    n.updated_at = now_rfc3339();
    map[*id] = n;
    return {};
  }));
  return onboard_result(row->onboard.role_success, *proven);
}

}  // namespace relay
