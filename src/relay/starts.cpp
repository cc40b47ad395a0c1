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

// Starting and stopping relays, platform-wide and per role, and their status.

namespace relay {

using core::Json;

namespace {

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

}  // namespace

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

void stop_all_relays() { stop_all_relays_and_clear(); }

}  // namespace relay
