#include "relay/service.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "net/url.hpp"
#include "relay/connector.hpp"
#include "relay/pipeline.hpp"
#include "relay/service_parts.hpp"
#include "relay/stores.hpp"
#include "relay/text.hpp"
#include "settings/config.hpp"
#include "settings/credentials.hpp"

// Onboarding: the platform-wide bots' sections and a role's Feishu or DingTalk app, proven by a handshake before they are kept.

namespace relay {

using core::Json;

namespace {

core::Result<Json> app_view(const std::string& platform) {
  auto store = load_remote_chat_config();
  if (!store) return core::fail(fmt::format("读取远程接入配置失败: {}", store.error().message));
  const auto& s = app_section(*store, platform);
  Json v = Json::object();
  v.set("configured", app_configured(s));
  v.set("app_id", s ? s->app_id : std::string());
  v.set("has_app_secret", s && !s->encrypted_app_secret.empty());
  v.set("open_base_url", s ? s->open_base_url : default_base_url(platform));
  v.set("relay_mode", parse_relay_mode(s ? std::optional(s->relay_mode) : std::nullopt));
  v.set("character_id", s ? s->character_id.value_or("") : std::string());
  v.set("updated_at", s ? opt_json(s->updated_at) : Json(nullptr));
  v.set("last_connected_at", s ? opt_json(s->last_connected_at) : Json(nullptr));
  v.set("allowed_senders", core::to_json(s ? s->allowed_senders : std::vector<std::string>{}));
  v.set("other_senders", s ? s->other_senders.value_or("ignore") : std::string("ignore"));
  v.set("remote_agent", s && s->remote_agent.value_or(false));
  return v;
}

struct PlatformTexts {
  const char* running_refusal;
  const char* secret_blank;
  const char* secret_unreadable;
  const char* encrypt_failed;
  const char* success;
};

PlatformTexts texts_for(const std::string& platform, bool per_role) {
  if (platform == "dingtalk")
    return {"钉钉远程处理运行中，请先停止后再更新接入配置", "请输入钉钉 AppSecret（Client Secret，首次接入必须填写）",
            per_role ? "读取已保存 AppSecret 失败: {}" : "读取已保存 AppSecret（Client Secret）失败: {}",
            per_role ? "加密 AppSecret 失败: {}" : "加密 AppSecret（Client Secret）失败: {}",
            per_role ? "钉钉 Stream 握手校验成功，配置已保存" : "钉钉 Stream 握手校验成功，配置已保存（长连接将在启动远程处理后建立）"};
  return {"飞书远程处理运行中，请先停止后再更新接入配置", "请输入飞书 App Secret（首次接入必须填写）",
          "读取已保存 App Secret 失败: {}", "加密 App Secret 失败: {}",
          per_role ? "飞书 WebSocket 握手校验成功，配置已保存"
                   : "飞书 WebSocket 握手校验成功，配置已保存（长连接将在启动远程处理后建立）"};
}

struct ProvenApp {
  std::string app_id;
  std::string encrypted_secret;
  std::string base_url;
  std::string relay_mode;
  OnboardProof proof;
};

// The onboarding steps both the platform-wide and the per-role commands take. stored_*: what is
// kept now (of the section or the binding).
core::Result<ProvenApp> prove_app(const std::string& platform, bool per_role, const std::string& req_app_id,
                                  const std::string& req_secret, const std::optional<std::string>& req_url,
                                  const std::optional<std::string>& req_mode, const std::optional<std::string>& stored_app_id,
                                  const std::optional<std::string>& stored_secret,
                                  const std::optional<std::string>& stored_url,
                                  const std::optional<std::string>& stored_mode) {
  const PlatformTexts t = texts_for(platform, per_role);
  const std::optional<std::string> id_in = !core::is_blank(req_app_id) ? std::optional(req_app_id) : stored_app_id;
  ZV_TRY(app_id, platform == "dingtalk" ? validate_dingtalk_app_key(id_in) : validate_feishu_app_id(id_in));
  ZV_TRY(url, validate_base_url_for(platform, req_url ? req_url : stored_url));
  std::string secret;
  if (!core::is_blank(req_secret)) {
    ZV_TRY(s, platform == "dingtalk" ? validate_dingtalk_app_secret(req_secret) : validate_feishu_app_secret(req_secret));
    secret = *s;
  } else {
    // The saved secret only serves the same app on the same host: it is never sent elsewhere.
    const bool same_app = stored_app_id && stored_secret && !stored_secret->empty() && *stored_app_id == *app_id;
    const bool same_host = stored_url && url_host(*stored_url) == url_host(*url);
    if (!same_app || !same_host) return core::fail(t.secret_blank);
    auto plain = settings::decrypt_secret(*stored_secret);
    if (!plain) return core::fail(fmt::format(fmt::runtime(t.secret_unreadable), plain.error().message));
    secret = *plain;
  }
  auto connector = find_connector(platform);
  if (!connector) return core::fail(unregistered_platform_text(platform));
  auto proof = connector->prove_credentials(platform, *url, *app_id, secret);
  if (!proof) return core::fail(redact_urls(core::redact_secrets(proof.error().message, {secret})));
  auto enc = settings::encrypt_secret_v2(secret);
  if (!enc) return core::fail(fmt::format(fmt::runtime(t.encrypt_failed), enc.error().message));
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
  v.set("endpoint_url", strip_query(p.proof.endpoint_url));
  v.set("connection_id", opt_json(p.proof.connection_id));
  v.set("service_id", opt_json(p.proof.service_id));
  return v;
}

core::Result<Json> onboard_platform(const std::string& platform, const OnboardAppRequest& req) {
  const PlatformTexts t = texts_for(platform, false);
  if (find_running_relay() == platform) return core::fail(t.running_refusal);
  auto store = load_remote_chat_config();
  if (!store) return core::fail(fmt::format("读取远程接入配置失败: {}", store.error().message));
  const auto& s = app_section(*store, platform);
  ZV_TRY(proven, prove_app(platform, false, req.app_id, req.app_secret, req.open_base_url, req.relay_mode,
                           s ? std::optional(s->app_id) : std::nullopt, s ? std::optional(s->encrypted_app_secret) : std::nullopt,
                           s ? std::optional(s->open_base_url) : std::nullopt, s ? std::optional(s->relay_mode) : std::nullopt));
  ZV_CHECK(update_remote_chat_config([&](RemoteChatStore& st) -> core::Status {
    auto& sec = app_section(st, platform);
    AppSectionConfig n = sec.value_or(AppSectionConfig{});
    n.app_id = proven->app_id;
    n.encrypted_app_secret = proven->encrypted_secret;
    n.open_base_url = proven->base_url;
    n.relay_mode = proven->relay_mode;
    n.updated_at = now_rfc3339();
    sec = n;
    return {};
  }));
  return onboard_result(t.success, *proven);
}

}  // namespace

core::Result<Json> get_feishu_websocket_config() { return app_view("feishu"); }

core::Result<Json> get_dingtalk_stream_config() { return app_view("dingtalk"); }

core::Result<Json> get_wechat_ilink_config() {
  auto store = load_remote_chat_config();
  if (!store) return core::fail(fmt::format("读取远程接入配置失败: {}", store.error().message));
  const auto& w = store->wechat_ilink;
  Json v = Json::object();
  v.set("configured", w && !w->encrypted_bot_token.empty());
  v.set("bot_id", w ? w->bot_id : std::string());
  v.set("has_bot_token", w && !w->encrypted_bot_token.empty());
  v.set("base_url", w ? (w->base_url.empty() ? std::string(kWechatDefaultBaseUrl) : w->base_url)
                      : std::string(kWechatDefaultBaseUrl));
  v.set("relay_mode", parse_relay_mode(w ? std::optional(w->relay_mode) : std::nullopt));
  v.set("character_id", w ? w->character_id.value_or("") : std::string());
  v.set("updated_at", w ? opt_json(w->updated_at) : Json(nullptr));
  v.set("last_connected_at", w ? opt_json(w->last_connected_at) : Json(nullptr));
  v.set("allowed_senders", core::to_json(w ? w->allowed_senders : std::vector<std::string>{}));
  v.set("other_senders", w ? w->other_senders.value_or("ignore") : std::string("ignore"));
  v.set("remote_agent", w && w->remote_agent.value_or(false));
  return v;
}

core::Result<Json> onboard_feishu_websocket_cmd(const OnboardAppRequest& req) { return onboard_platform("feishu", req); }

core::Result<Json> onboard_dingtalk_stream_cmd(const OnboardAppRequest& req) { return onboard_platform("dingtalk", req); }

core::Status set_remote_channel_character(const SetRemoteChannelCharacterRequest& req) {
  std::optional<std::string> role;
  if (!core::is_blank(req.character_id)) {
    ZV_TRY(id, check_role_id(req.character_id));
    role = *id;
  }
  if (req.channel != "feishu" && req.channel != "dingtalk" && req.channel != "wechat") return core::fail("未知渠道");
  auto r = update_remote_chat_config([&](RemoteChatStore& st) -> core::Status {
    if (req.channel == "wechat") {
      if (st.wechat_ilink) st.wechat_ilink->character_id = role;
    } else if (auto& s = app_section(st, req.channel)) {
      s->character_id = role;
    }
    return {};
  });
  if (!r) {
    const std::string& m = r.error().message;
    if (m.starts_with("读取远程接入配置失败")) return core::fail("读取配置失败: " + m.substr(m.find(": ") + 2));
    if (m.starts_with("保存远程接入配置失败")) return core::fail("保存配置失败: " + m.substr(m.find(": ") + 2));
    return r;
  }
  return {};
}

core::Result<Json> set_remote_channel_agent(const SetRemoteChannelAgentRequest& req) {
  if (req.channel != "feishu" && req.channel != "dingtalk" && req.channel != "wechat") return core::fail("未知渠道");
  // A run decides its mode at its start, so a running bot's switch would say what it does not do.
  bool running = false;
  with_registry([&](std::map<std::string, RelayEntry>& m) {
    if (auto it = m.find(kLegacyKey); it != m.end())
      running = it->second.running && platform_key(it->second.platform) == req.channel;
  });
  if (running) return core::fail(fmt::format("{}远程处理运行中，请先停止后再修改配置", platform_label(req.channel)));
  // Off drops the key: a bot that never opted in keeps its file as it was.
  const std::optional<bool> value = req.remote_agent ? std::optional(true) : std::nullopt;
  ZV_CHECK(update_remote_chat_config([&](RemoteChatStore& st) -> core::Status {
    if (req.channel == "wechat") {
      if (!st.wechat_ilink) return core::fail(start_texts("wechat").missing);
      st.wechat_ilink->remote_agent = value;
    } else {
      auto& s = app_section(st, req.channel);
      if (!s) return core::fail(start_texts(req.channel).missing);
      s->remote_agent = value;
    }
    return {};
  }));
  return req.channel == "wechat" ? get_wechat_ilink_config() : app_view(req.channel);
}

core::Result<Json> onboard_remote_for_character(const OnboardRemoteForCharacterRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  const auto platform = normalize_platform_name(req.platform);
  if (!platform) return core::fail("未知平台");
  if (is_relay_running(*id)) return core::fail("该角色远程处理运行中，请先停止后再更新接入配置");
  auto found = find_remote_binding(*id);
  RemoteCharacterBinding b = found && *found ? **found : RemoteCharacterBinding{};
  if (*platform != "feishu" && *platform != "dingtalk") return core::fail("onboard 仅支持 feishu / dingtalk 平台");
  ZV_TRY(proven, prove_app(*platform, true, req.app_id, req.app_secret, req.open_base_url, req.relay_mode, b.app_id,
                           b.encrypted_app_secret, b.open_base_url, found && *found ? std::optional(b.relay_mode) : std::nullopt));
  ZV_CHECK(update_remote_bindings([&](BindingMap& map) -> core::Status {
    RemoteCharacterBinding n;
    if (auto it = map.find(*id); it != map.end()) n = it->second;
    n.character_id = *id;
    n.platform = *platform;
    n.relay_mode = proven->relay_mode;
    n.app_id = proven->app_id;
    n.encrypted_app_secret = proven->encrypted_secret;
    n.open_base_url = proven->base_url;
    n.encrypted_bot_token.reset();
    n.bot_id.reset();
    n.wechat_user_id.reset();
    n.wechat_base_url.reset();
    n.updated_at = now_rfc3339();
    map[*id] = n;
    return {};
  }));
  return onboard_result(texts_for(*platform, true).success, *proven);
}

}  // namespace relay
