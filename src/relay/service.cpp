#include "relay/service.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "net/url.hpp"
#include "relay/connector.hpp"
#include "relay/pipeline.hpp"
#include "relay/stores.hpp"
#include "relay/text.hpp"
#include "settings/config.hpp"
#include "settings/credentials.hpp"

namespace relay {

ZV_RECORD(OnboardAppRequest,
          req("app_id", &Self::app_id),
          opt("app_secret", &Self::app_secret),
          opt("open_base_url", &Self::open_base_url),
          opt("relay_mode", &Self::relay_mode))
ZV_RECORD(StartPlatformRequest, opt("mode", &Self::mode))
ZV_RECORD(WechatLoginRequest, opt("base_url", &Self::base_url), opt("relay_mode", &Self::relay_mode))
ZV_RECORD(WechatConfirmRequest,
          req("qrcode_ticket", &Self::qrcode_ticket),
          opt("base_url", &Self::base_url),
          opt("relay_mode", &Self::relay_mode))
ZV_RECORD(SetRemoteChannelCharacterRequest, req("channel", &Self::channel), req("character_id", &Self::character_id))
ZV_RECORD(SetRemoteChannelAgentRequest, req("channel", &Self::channel), req("remote_agent", &Self::remote_agent))
ZV_RECORD(CharacterIdRequest, req("character_id", &Self::character_id))
ZV_RECORD(SaveRemoteBindingRequest,
          req("character_id", &Self::character_id),
          req("platform", &Self::platform),
          opt("relay_mode", &Self::relay_mode),
          opt("app_id", &Self::app_id),
          opt("app_secret", &Self::app_secret),
          opt("open_base_url", &Self::open_base_url),
          opt("custom_workspace_dir", &Self::custom_workspace_dir),
          opt("allowed_senders", &Self::allowed_senders),
          opt("other_senders", &Self::other_senders),
          opt("remote_agent", &Self::remote_agent),
          opt("tool_policy", &Self::tool_policy))
ZV_RECORD(SetRemoteWorkspaceDirRequest,
          req("character_id", &Self::character_id),
          opt("custom_workspace_dir", &Self::custom_workspace_dir))
ZV_RECORD(StartRemoteRelayRequest, req("character_id", &Self::character_id), opt("mode", &Self::mode))
ZV_RECORD(OnboardRemoteForCharacterRequest,
          req("character_id", &Self::character_id),
          req("platform", &Self::platform),
          req("app_id", &Self::app_id),
          opt("app_secret", &Self::app_secret),
          opt("open_base_url", &Self::open_base_url),
          opt("relay_mode", &Self::relay_mode))
ZV_RECORD(WechatQrcodeForCharacterRequest,
          req("character_id", &Self::character_id),
          opt("base_url", &Self::base_url),
          opt("relay_mode", &Self::relay_mode))
ZV_RECORD(WechatConfirmLoginForCharacterRequest,
          req("character_id", &Self::character_id),
          req("qrcode_ticket", &Self::qrcode_ticket),
          opt("base_url", &Self::base_url),
          opt("relay_mode", &Self::relay_mode))
ZV_RECORD(AllowRemoteSenderRequest,
          opt("character_id", &Self::character_id),
          req("platform", &Self::platform),
          req("sender_id", &Self::sender_id))

namespace {

using core::Json;

Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

std::optional<AppSectionConfig>& app_section(RemoteChatStore& s, const std::string& p) {
  return p == "dingtalk" ? s.dingtalk_stream : s.feishu_websocket;
}

bool app_configured(const std::optional<AppSectionConfig>& s) {
  return s && !core::is_blank(s->app_id) && !s->encrypted_app_secret.empty();
}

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

std::string url_host(const std::string& url) {
  auto u = net::parse_url(url);
  return u ? u->host + ":" + std::to_string(u->port.value_or(0)) : std::string();
}

std::string strip_query(const std::string& url) {
  auto u = net::parse_url(url);
  if (!u) return redact_urls(url);
  u->query.reset();
  u->username.clear();
  u->password.clear();
  return u->serialize();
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

// ---- starts ------------------------------------------------------------------------------

core::Status wait_relay_connected(std::chrono::seconds timeout, const std::string& label, const std::string& key) {
  const core::CancelToken never;
  const auto start = core::clock().steady();
  bool up = false;
  std::chrono::steady_clock::time_point since = start;
  std::string last;
  for (;;) {
    bool running = false, connected = false;
    std::optional<std::string> err;
    bool found = false;
    with_registry([&](std::map<std::string, RelayEntry>& m) {
      if (auto it = m.find(key); it != m.end()) {
        found = true;
        running = it->second.running;
        connected = it->second.connected;
        err = it->second.last_error;
      }
    });
    last = found ? err.value_or(last) : std::string("远程处理实例不存在");
    const auto now = core::clock().steady();
    if (connected) {
      if (!up) since = now;
      up = true;
      if (now - since >= std::chrono::milliseconds(800)) return {};
    } else {
      up = false;
    }
    if (!running) return core::fail(last.empty() ? std::string("远程处理服务未运行") : last);
    if (now - start >= timeout)
      return core::fail(fmt::format("在 {} 秒内未建立{}长连接：{}", timeout.count(), label,
                                    core::is_blank(last) ? std::string("未收到成功建连信号") : last));
    relay_wait(std::chrono::milliseconds(200), never);
  }
}

RelayRunContext base_context(const std::string& key, const std::string& platform, const RelayModeDecision& d,
                             const SenderPolicy& senders) {
  RelayRunContext ctx;
  ctx.registry_key = key;
  ctx.platform = platform;
  ctx.relay_mode = d.relay_mode;
  ctx.senders = senders;
  ctx.started_at = core::clock().now();
  return ctx;
}

// Registers, launches and waits. stop: what undoes a failed wait.
core::Result<RemoteRelayStatus> launch(RelayRunContext ctx, const RelayModeDecision& d,
                                       const std::shared_ptr<Connector>& connector,
                                       const std::function<RemoteRelayStatus(const char*)>& status_with,
                                       const std::function<void()>& stop) {
  auto cancel = make_cancel_signal();
  const core::CancelToken token = cancel->token();
  const std::string approval = settings::load_global_config().general.approval_mode;
  if (!try_mark_relay_started(ctx.registry_key, d, approval, ctx.platform, std::move(cancel)))
    return status_with("already_running");
  const std::string key = ctx.registry_key;
  const std::string label = platform_label(ctx.platform);
  set_relay_task_handle(key, launch_relay_run(std::move(ctx), connector, token));
  if (auto w = wait_relay_connected(std::chrono::seconds(12), label, key); !w) {
    stop();
    return core::fail(fmt::format("远程处理启动失败：{}", w.error().message));
  }
  return status_with("started");
}

struct PlatformStartTexts {
  const char* missing;
  const char* incomplete;
  const char* secret_unreadable;
};
PlatformStartTexts start_texts(const std::string& p) {
  if (p == "dingtalk")
    return {"尚未完成钉钉 Stream 接入，请先在本页完成接入配置", "钉钉配置不完整，请重新接入", "读取已保存 AppSecret（Client Secret）失败: {}"};
  if (p == "wechat") return {"尚未完成微信登录，请先扫码登录", "微信配置不完整，请重新扫码登录", "读取已保存 bot_token 失败: {}"};
  return {"尚未完成飞书 WebSocket 接入，请先在本页完成接入配置", "飞书配置不完整，请重新接入", "读取已保存 App Secret 失败: {}"};
}

RemoteRelayStatus platform_status(const std::string& platform) {
  auto store = load_remote_chat_config();
  bool configured = false;
  std::optional<std::string> mode;
  bool agent = false;
  if (store) {
    if (platform == "wechat") {
      if (const auto& w = store->wechat_ilink) {
        configured = !w->encrypted_bot_token.empty();
        mode = w->relay_mode;
        agent = w->remote_agent.value_or(false);
      }
    } else if (const auto& s = app_section(*store, platform)) {
      configured = app_configured(s);
      mode = s->relay_mode;
      agent = s->remote_agent.value_or(false);
    }
  }
  return build_relay_status(std::nullopt, configured, mode, agent, platform);
}

core::Result<RemoteRelayStatus> start_platform(const std::string& platform, const StartPlatformRequest& req) {
  const PlatformStartTexts t = start_texts(platform);
  auto store = load_remote_chat_config();
  if (!store) return core::fail(fmt::format("读取远程接入配置失败: {}", store.error().message));
  std::string secret_enc, app_id, base_url, stored_mode;
  std::optional<std::string> role;
  SenderPolicy senders;
  if (platform == "wechat") {
    if (!store->wechat_ilink) return core::fail(t.missing);
    const auto& w = *store->wechat_ilink;
    if (core::is_blank(w.encrypted_bot_token)) return core::fail(t.incomplete);
    secret_enc = w.encrypted_bot_token;
    app_id = w.bot_id;
    base_url = w.base_url.empty() ? kWechatDefaultBaseUrl : w.base_url;
    stored_mode = w.relay_mode;
    role = w.character_id;
    senders = policy_of(w);
  } else {
    const auto& s = app_section(*store, platform);
    if (!s) return core::fail(t.missing);
    if (core::is_blank(s->app_id) || core::is_blank(s->encrypted_app_secret)) return core::fail(t.incomplete);
    secret_enc = s->encrypted_app_secret;
    app_id = s->app_id;
    base_url = s->open_base_url.empty() ? default_base_url(platform) : s->open_base_url;
    stored_mode = s->relay_mode;
    role = s->character_id;
    senders = policy_of(*s);
  }
  const std::string requested = parse_relay_mode(req.mode ? req.mode : std::optional(stored_mode));
  auto status_with = [&](const char* result) {
    RemoteRelayStatus st = build_relay_status(std::nullopt, true, requested, senders.remote_agent.value_or(false), platform);
    st.start_result = result;
    return st;
  };
  if (auto running = find_running_relay()) {
    if (*running == platform) return status_with("already_running");
    if (platform == "feishu") return core::fail("当前已运行钉钉远程处理，请先停止后再启动飞书");
    if (platform == "dingtalk") return core::fail("当前已运行飞书远程处理，请先停止后再启动钉钉");
    return core::fail(fmt::format("当前已运行{}远程处理，请先停止后再启动微信", *running));
  }
  if (requested != parse_relay_mode(stored_mode)) {
    ZV_CHECK(update_remote_chat_config([&](RemoteChatStore& st) -> core::Status {
      if (platform == "wechat" && st.wechat_ilink) st.wechat_ilink->relay_mode = requested;
      else if (auto& s = app_section(st, platform)) s->relay_mode = requested;
      return {};
    }));
  }
  auto connector = find_connector(platform);
  if (!connector) return core::fail(unregistered_platform_text(platform));
  auto secret = settings::decrypt_secret(secret_enc);
  if (!secret) return core::fail(fmt::format(fmt::runtime(t.secret_unreadable), secret.error().message));
  const RelayModeDecision d = apply_approval_mode_fallback(requested, senders.remote_agent.value_or(false));
  RelayRunContext ctx = base_context(kLegacyKey, platform, d, senders);
  ctx.app_id = app_id;
  ctx.secret = *secret;
  ctx.base_url = base_url;
  if (role && !core::is_blank(*role)) ctx.character_id = std::string(core::trim(*role));
  return launch(std::move(ctx), d, connector, status_with, [&] { stop_platform_relays(platform); });
}

// ---- bindings ----------------------------------------------------------------------------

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
  v.set("wechat_base_url", b.wechat_base_url.value_or(kWechatDefaultBaseUrl));
  v.set("wechat_user_id", b.wechat_user_id.value_or(""));
  v.set("workspace_dir", resolve_remote_workspace_dir(role_id, b.custom_workspace_dir));
  v.set("custom_workspace_dir", opt_json(b.custom_workspace_dir));
  v.set("configured", is_binding_configured(b));
  v.set("updated_at", opt_json(b.updated_at));
  v.set("last_connected_at", opt_json(b.last_connected_at));
  v.set("allowed_senders", core::to_json(b.allowed_senders));
  v.set("other_senders", b.other_senders.value_or("ignore"));
  v.set("remote_agent", b.remote_agent.value_or(false));
  v.set("tool_policy", b.tool_policy.value_or("read_only"));
  return v;
}

Json empty_binding_view(const std::string& role_id) {
  RemoteCharacterBinding b;
  b.character_id = role_id;
  return binding_view(b, role_id);
}

core::Result<std::optional<std::string>> checked_workspace(const std::optional<std::string>& dir) {
  if (!dir || core::is_blank(*dir)) return std::optional<std::string>();
  ZV_TRY(canon, check_workspace_dir(*dir));
  return std::optional<std::string>(*canon);
}

core::Status check_other_senders(const std::optional<std::string>& w) {
  if (w && *w != "ignore" && *w != "chat") return core::fail("other_senders 仅支持 ignore 或 chat");
  return {};
}

core::Status check_tool_policy(const std::optional<std::string>& w) {
  if (w && *w != "read_only" && *w != "approve_all") return core::fail("tool_policy 仅支持 read_only 或 approve_all");
  return {};
}

core::Status check_sender_ids(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (core::is_blank(id) || id.size() > 256) return core::fail("发送者 ID 无效");
  return {};
}

struct WechatLogin {
  QrLogin login;
  std::string base_url;
  std::string encrypted_token;
};

core::Result<Json> wechat_qrcode(const std::optional<std::string>& base_url) {
  ZV_TRY(url, validate_wechat_ilink_base_url(base_url));
  auto connector = find_connector("wechat");
  if (!connector) return core::fail(unregistered_platform_text("wechat"));
  ZV_TRY(qr, connector->qr_login_start(*url));
  return Json::object({{"qrcode_url", qr->qrcode_url}, {"qrcode_ticket", qr->qrcode_ticket}, {"base_url", *url}});
}

core::Result<WechatLogin> wechat_confirm(const std::string& ticket, const std::optional<std::string>& base_url) {
  if (core::is_blank(ticket)) return core::fail("二维码轮询令牌为空");
  ZV_TRY(url, validate_wechat_ilink_base_url(base_url));
  auto connector = find_connector("wechat");
  if (!connector) return core::fail(unregistered_platform_text("wechat"));
  ZV_TRY(login, connector->qr_login_confirm(*url, ticket));
  if (core::is_blank(login->bot_token)) return core::fail("微信未返回 bot_token");
  ZV_TRY(enc, settings::encrypt_secret_v2(login->bot_token));
  // A base the platform moved the bot to was checked by the connector against the one asked.
  const std::string final_url = login->base_url.empty() ? *url : login->base_url;
  return WechatLogin{*login, final_url, *enc};
}

Json login_result(const WechatLogin& l, const std::string& mode) {
  return Json::object({{"connected", true}, {"message", "微信扫码登录成功，配置已保存"}, {"bot_id", l.login.bot_id},
                       {"user_id", l.login.user_id}, {"base_url", l.base_url}, {"relay_mode", mode}});
}

// The account that scanned the code may talk to its bot from the start.
void allow_owner(std::vector<std::string>& list, const std::string& user_id) {
  if (!user_id.empty() && std::find(list.begin(), list.end(), user_id) == list.end()) list.push_back(user_id);
}

}  // namespace

// ---- commands ----------------------------------------------------------------------------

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

RemoteRelayStatus get_feishu_remote_relay_status() { return platform_status("feishu"); }
RemoteRelayStatus get_dingtalk_remote_relay_status() { return platform_status("dingtalk"); }
RemoteRelayStatus get_wechat_remote_relay_status() { return platform_status("wechat"); }

core::Result<RemoteRelayStatus> start_feishu_remote_relay_cmd(std::shared_ptr<core::AppHandle>, const StartPlatformRequest& req) {
  return start_platform("feishu", req);
}
core::Result<RemoteRelayStatus> start_dingtalk_remote_relay_cmd(std::shared_ptr<core::AppHandle>, const StartPlatformRequest& req) {
  return start_platform("dingtalk", req);
}
core::Result<RemoteRelayStatus> start_wechat_remote_relay_cmd(std::shared_ptr<core::AppHandle>, const StartPlatformRequest& req) {
  return start_platform("wechat", req);
}

RemoteRelayStatus stop_feishu_remote_relay_cmd() {
  stop_platform_relays("feishu");
  return platform_status("feishu");
}
RemoteRelayStatus stop_dingtalk_remote_relay_cmd() {
  stop_platform_relays("dingtalk");
  return platform_status("dingtalk");
}
RemoteRelayStatus stop_wechat_remote_relay_cmd() {
  stop_platform_relays("wechat");
  return platform_status("wechat");
}

core::Result<Json> wechat_ilink_get_qrcode(const WechatLoginRequest& req) {
  if (find_running_relay() == "wechat") return core::fail("微信远程处理运行中，请先停止后再重新登录");
  return wechat_qrcode(req.base_url);
}

core::Result<Json> wechat_ilink_confirm_login(const WechatConfirmRequest& req) {
  if (find_running_relay() == "wechat") return core::fail("微信远程处理运行中，请先停止后再重新登录");
  ZV_TRY(l, wechat_confirm(req.qrcode_ticket, req.base_url));
  const std::string mode = parse_relay_mode(req.relay_mode);
  ZV_CHECK(update_remote_chat_config([&](RemoteChatStore& st) -> core::Status {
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

core::Result<Json> get_remote_binding(const CharacterIdRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  ZV_TRY(b, find_remote_binding(*id));
  return *b ? binding_view(**b, *id) : empty_binding_view(*id);
}

core::Result<Json> save_remote_binding(const SaveRemoteBindingRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  const auto platform = normalize_platform_name(req.platform);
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
    ZV_TRY(u, validate_base_url_for(*platform, req.open_base_url));
    url = *u;
  }
  RemoteCharacterBinding out;
  auto r = update_remote_bindings([&](BindingMap& map) -> core::Status {
    const auto it = map.find(*id);
    const RemoteCharacterBinding* old = it == map.end() ? nullptr : &it->second;
    RemoteCharacterBinding b;
    b.character_id = *id;
    b.platform = *platform;
    b.relay_mode = parse_relay_mode(req.relay_mode ? req.relay_mode : (old ? std::optional(old->relay_mode) : std::nullopt));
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
    if (*platform == "wechat") {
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
  });
  if (!r) return std::unexpected(r.error());
  return binding_view(out, *id);
}

core::Result<Json> set_remote_workspace_dir(const SetRemoteWorkspaceDirRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  if (is_relay_running(*id)) return core::fail("该角色远程处理运行中，请先停止后再修改工作目录");
  ZV_TRY(custom, checked_workspace(req.custom_workspace_dir));
  RemoteCharacterBinding out;
  ZV_CHECK(update_remote_bindings([&](BindingMap& map) -> core::Status {
    RemoteCharacterBinding b;
    if (auto it = map.find(*id); it != map.end()) b = it->second;
    else {
      b.character_id = *id;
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

core::Result<RemoteRelayStatus> get_remote_relay_status(const CharacterIdRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  auto b = find_remote_binding(*id);
  if (!b || !*b) return build_relay_status(*id, false, std::nullopt, false, "feishu");
  const auto& bind = **b;
  return build_relay_status(*id, is_binding_configured(bind), bind.relay_mode, bind.remote_agent.value_or(false), bind.platform);
}

core::Result<RemoteRelayStatus> start_remote_relay(std::shared_ptr<core::AppHandle>, const StartRemoteRelayRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  ZV_TRY(found, find_remote_binding(*id));
  if (!*found) return core::fail("该角色尚未配置远程接入");
  const RemoteCharacterBinding b = **found;
  if (!is_binding_configured(b)) return core::fail("远程接入配置不完整，请先完成配置");
  const std::string requested = parse_relay_mode(req.mode ? req.mode : std::optional(b.relay_mode));
  const bool opt_in = b.remote_agent.value_or(false);
  auto status_with = [&](const char* result) {
    RemoteRelayStatus st = build_relay_status(*id, true, requested, opt_in, b.platform);
    st.start_result = result;
    return st;
  };
  if (is_relay_running(*id)) return status_with("already_running");
  auto connector = find_connector(b.platform);
  if (!connector) return core::fail(unregistered_platform_text(b.platform));
  const bool wechat = b.platform == "wechat";
  auto secret = settings::decrypt_secret(wechat ? *b.encrypted_bot_token : *b.encrypted_app_secret);
  if (!secret) {
    const char* t = wechat ? "解密 bot_token 失败: {}" : b.platform == "dingtalk" ? "解密 AppSecret 失败: {}" : "解密 App Secret 失败: {}";
    return core::fail(fmt::format(fmt::runtime(t), secret.error().message));
  }
  const RelayModeDecision d = apply_approval_mode_fallback(requested, opt_in);
  RelayRunContext ctx = base_context(*id, b.platform, d, policy_of(b));
  ctx.character_id = *id;
  ctx.secret = *secret;
  ctx.app_id = wechat ? b.bot_id.value_or("") : b.app_id.value_or("");
  ctx.base_url = wechat ? b.wechat_base_url.value_or(kWechatDefaultBaseUrl) : b.open_base_url.value_or(default_base_url(b.platform));
  ctx.workspace_dir = resolve_remote_workspace_dir(*id, b.custom_workspace_dir);
  return launch(std::move(ctx), d, connector, status_with, [&] { stop_role_relay(*id); });
}

core::Result<RemoteRelayStatus> stop_remote_relay(const CharacterIdRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  stop_role_relay(*id);
  return get_remote_relay_status(CharacterIdRequest{*id});
}

Json list_remote_relay_statuses() {
  core::JsonArray items;
  auto map = load_remote_bindings();
  if (map) {
    for (const auto& [id, b] : *map) {
      RemoteRelayStatus st = build_relay_status(id, is_binding_configured(b), b.relay_mode, b.remote_agent.value_or(false), b.platform);
      Json v = core::to_json(st);
      v.set("character_id", id);
      v.set("platform", b.platform);
      items.push_back(std::move(v));
    }
  }
  return Json::object({{"instances", Json(std::move(items))}});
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

namespace {

// The role's binding for its login: a read error counts as no binding, as the platform of it
// is not looked at either.
std::optional<RemoteCharacterBinding> login_binding(const std::string& id) {
  auto b = find_remote_binding(id);
  return b && *b ? std::optional(**b) : std::nullopt;
}

// The request's value whenever it carries the key (also an empty one), else the binding's.
std::optional<std::string> from_request_or(const std::optional<std::string>& given, const std::optional<std::string>& stored) {
  return given ? given : stored;
}

}  // namespace

core::Result<Json> wechat_get_qrcode_for_character(const WechatQrcodeForCharacterRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  if (is_relay_running(*id)) return core::fail("该角色微信远程处理运行中，请先停止后再重新登录");
  const auto old = login_binding(*id);
  return wechat_qrcode(from_request_or(req.base_url, old ? old->wechat_base_url : std::nullopt));
}

core::Result<Json> wechat_confirm_login_for_character(const WechatConfirmLoginForCharacterRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  if (is_relay_running(*id)) return core::fail("该角色微信远程处理运行中，请先停止后再重新登录");
  const auto old = login_binding(*id);
  ZV_TRY(l, wechat_confirm(req.qrcode_ticket, from_request_or(req.base_url, old ? old->wechat_base_url : std::nullopt)));
  const std::string mode = parse_relay_mode(from_request_or(req.relay_mode, old ? std::optional(old->relay_mode) : std::nullopt));
  ZV_CHECK(update_remote_bindings([&](BindingMap& map) -> core::Status {
    RemoteCharacterBinding n;
    if (auto it = map.find(*id); it != map.end()) n = it->second;
    n.character_id = *id;
    n.platform = "wechat";
    n.relay_mode = mode;
    n.encrypted_bot_token = l->encrypted_token;
    n.bot_id = l->login.bot_id;
    n.wechat_user_id = l->login.user_id;
    n.wechat_base_url = l->base_url;
    n.app_id.reset();
    n.encrypted_app_secret.reset();
    n.open_base_url.reset();
    n.updated_at = now_rfc3339();
    allow_owner(n.allowed_senders, l->login.user_id);
    map[*id] = n;
    return {};
  }));
  return login_result(*l, mode);
}

core::Status remove_remote_binding(const CharacterIdRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  if (is_relay_running(*id)) return core::fail("该角色远程处理运行中，请先停止后再删除配置");
  return delete_remote_binding(*id);
}

core::Status allow_remote_sender(const AllowRemoteSenderRequest& req) {
  const auto platform = normalize_platform_name(req.platform);
  if (!platform) return core::fail("未知平台");
  ZV_CHECK(check_sender_ids({req.sender_id}));
  const std::string sender(core::trim(req.sender_id));
  auto add = [&](std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), sender) == list.end()) list.push_back(sender);
  };
  if (req.character_id && !core::is_blank(*req.character_id) && *req.character_id != kLegacyKey) {
    ZV_TRY(id, check_role_id(*req.character_id));
    return update_remote_bindings([&](BindingMap& map) -> core::Status {
      auto it = map.find(*id);
      if (it == map.end()) return core::fail("该角色尚未配置远程接入");
      add(it->second.allowed_senders);
      return {};
    });
  }
  return update_remote_chat_config([&](RemoteChatStore& st) -> core::Status {
    if (*platform == "wechat") {
      if (!st.wechat_ilink) return core::fail(start_texts("wechat").missing);
      add(st.wechat_ilink->allowed_senders);
    } else {
      auto& s = app_section(st, *platform);
      if (!s) return core::fail(start_texts(*platform).missing);
      add(s->allowed_senders);
    }
    return {};
  });
}

void stop_all_relays() { stop_all_relays_and_clear(); }

}  // namespace relay
