/*
 * Turns a stored section or binding into a running relay and reports on it. Both kinds of start
 * follow one path: read the store, settle the mode, find the connector, decrypt the secret, fill a
 * run context and pass it to launch, which registers the run, starts its threads and waits for the
 * link. The registry is the shared state: the run's threads report into it, and the wait and the
 * duplicate-start check read it. Platform-wide runs share the key kLegacyKey, whereas a role's run
 * is registered under its role id.
 */
#include "relay/service.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/strings.hpp"
#include "relay/binding_store.hpp"
#include "relay/connector.hpp"
#include "relay/env.hpp"
#include "relay/remote_chat_store.hpp"
#include "relay/run.hpp"
#include "relay/service_parts.hpp"
#include "relay/text.hpp"
#include "settings/config.hpp"
#include "settings/credentials.hpp"

// Starting and stopping relays, platform-wide and per role, and their status. A relay that owes
// answers (messages taken in by a run that ended before it answered them) answers them first,
// whenever it is started again.

namespace relay {

using core::Json;

namespace {

// Polls the registry every 200 ms until the link has stayed up for 800 ms, the run has ended, or
// the timeout has passed. The entry is copied out under with_registry and judged afterwards, so
// the registry is not held during the sleep.
core::Status wait_relay_connected(std::chrono::seconds timeout, const std::string& label, const std::string& key) {
  // A token nobody raises: this wait ends by its own conditions, not by a cancel.
  const core::CancelToken never;
  const auto env = relay_env();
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
    // An error seen in an earlier poll is kept when the entry has none now, so the final message
    // can still name a cause. An entry that has vanished leaves `running` false and ends the wait
    // below.
    last = found ? err.value_or(last) : std::string("远程处理实例不存在");
    const auto now = core::clock().steady();
    if (connected) {
      if (!up) since = now;
      up = true;
      // One good poll isn't enough, as a link may be accepted and dropped at once. First seen up
      // at 1.0 s, it passes at the 1.8 s poll; a poll that finds it down at 1.6 s resets `up`, and
      // the 800 ms start over.
      if (now - since >= std::chrono::milliseconds(800)) return {};
    } else {
      up = false;
    }
    // Checked before the timeout, so a run that gave up by itself is reported with its own error
    // instead of after the full wait.
    if (!running) return core::fail(last.empty() ? std::string("远程处理服务未运行") : last);
    // Being up is not enough at this point: with a 12 s limit, a link that came up at 11.5 s has
    // held for only 0.5 s and still fails.
    if (now - start >= timeout)
      return core::fail(fmt::format("在 {} 秒内未建立{}长连接：{}", timeout.count(), label,
                                    core::is_blank(last) ? std::string("未收到成功建连信号") : last));
    env->wait(std::chrono::milliseconds(200), never);
  }
}

// Fills what both kinds of start share. The caller adds the account, secret, base URL and role.
// The mode is the one decided for this run, which may differ from the one requested.
RelayRunContext base_context(const std::string& key, Platform platform, const RelayModeDecision& d,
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
  // Taken before the signal is moved into the registry, so that a stop through the registry
  // reaches the run that holds this token.
  const core::CancelToken token = cancel->token();
  const std::string approval = settings::load_global_config().general.approval_mode;
  // Registering comes before launching: the run's threads report to this key from their first
  // moment. It also settles two starts racing past the callers' earlier checks, as the loser gets
  // "already_running" and launches nothing.
  if (!try_mark_relay_started(ctx.registry_key, d, approval, ctx.platform, std::move(cancel)))
    return status_with("already_running");
  // Copied out because the context is moved into the run on the launch line, while the wait still
  // needs both.
  const std::string key = ctx.registry_key;
  const std::string label = label_of(ctx.platform);
  set_relay_task_handle(key, launch_relay_run(std::move(ctx), connector, token));
  if (auto w = wait_relay_connected(std::chrono::seconds(12), label, key); !w) {
    // Without this a failed start would leave its run registered and still trying to connect, and
    // the next start would find it there.
    stop();
    return core::with_context(w.error(), "远程处理启动失败：{}");
  }
  return status_with("started");
}

// What a platform-wide bot's section says of it, alike for every platform.
struct SectionFacts {
  // Present means the section exists; configured means its credentials are filled in too. A start
  // gives each lack its own message.
  bool present = false;
  bool configured = false;
  std::string encrypted_secret, account, base_url, relay_mode;
  std::optional<std::string> role;
  SenderPolicy senders;
};

SectionFacts section_facts(const RemoteChatStore& store, const PlatformRow& row) {
  SectionFacts f;
  with_section(store, row.id, [&](const auto& sec) {
    // Without a section the facts keep their defaults: not present, not configured, empty strings.
    if (!sec) return;
    f.present = true;
    f.configured = section_configured(*sec);
    f.encrypted_secret = credential_of(*sec);
    f.account = account_of(*sec);
    // An empty stored address stands for the platform's default one.
    f.base_url = base_url_of(*sec).empty() ? std::string(row.default_base_url) : base_url_of(*sec);
    f.relay_mode = sec->relay_mode;
    f.role = sec->character_id;
    f.senders = policy_of(*sec);
  });
  return f;
}

RemoteRelayStatus platform_status(const PlatformRow& row) {
  auto store = load_remote_chat_config();
  const SectionFacts f = store ? section_facts(*store, row) : SectionFacts{};
  // A missing section passes no mode at all, rather than the empty string in the facts.
  return build_relay_status(std::nullopt, f.configured, f.present ? std::optional(f.relay_mode) : std::nullopt,
                            f.senders.remote_agent.value_or(false), row.id);
}

core::Result<RemoteRelayStatus> start_platform(const PlatformRow& row, const StartPlatformRequest& req) {
  auto store = load_remote_chat_config();
  if (!store) return core::with_context(store.error(), "读取远程接入配置失败: {}");
  const SectionFacts f = section_facts(*store, row);
  if (!f.present) return core::fail(row.start.missing);
  if (!f.configured) return core::fail(row.start.incomplete);
  // The request's mode wins over the stored one. Both sides of the later comparison go through
  // parse_relay_mode, so two spellings it reads alike cause no write.
  const std::string requested = parse_relay_mode(req.mode ? req.mode : std::optional(f.relay_mode));
  auto status_with = [&](const char* result) {
    RemoteRelayStatus st = build_relay_status(std::nullopt, true, requested, f.senders.remote_agent.value_or(false), row.id);
    st.start_result = result;
    return st;
  };
  // The platform-wide runs have one registry key between them, so a second platform can't run
  // beside the first: the same platform answers as already running, another one is refused by
  // name.
  if (auto running = find_running_relay()) {
    if (*running == row.id) return status_with("already_running");
    return core::fail(fmt::format(fmt::runtime(row.start.other_running), key_of(*running)));
  }
  // Saved before the connector and the secret are looked at, so a start that fails after this
  // point still leaves the new mode stored.
  if (requested != parse_relay_mode(f.relay_mode)) {
    ZV_CHECK(update_remote_chat_config([&](RemoteChatStore& st) -> core::Status {
      with_section(st, row.id, [&](auto& sec) {
        // The file is loaded afresh for the update, and the section may have gone since the first
        // read; it is not created again just to hold a mode.
        if (sec) sec->relay_mode = requested;
      });
      return {};
    }));
  }
  auto connector = find_connector(row.id);
  if (!connector) return core::fail(unregistered_platform_text(row.id));
  auto secret = settings::decrypt_secret(f.encrypted_secret);
  if (!secret) return core::with_context(secret.error(), fmt::runtime(row.start.secret_unreadable));
  // The fallback applies to this run alone; the section keeps the mode that was requested.
  const RelayModeDecision d = apply_approval_mode_fallback(requested, f.senders.remote_agent.value_or(false));
  RelayRunContext ctx = base_context(kLegacyKey, row.id, d, f.senders);
  ctx.app_id = f.account;
  ctx.secret = *secret;
  ctx.base_url = f.base_url;
  // A blank role leaves character_id unset instead of passing on an empty id.
  if (f.role && !core::is_blank(*f.role)) ctx.character_id = std::string(core::trim(*f.role));
  // launch calls both callbacks before it returns, which is why they can capture this function's
  // locals by reference.
  return launch(std::move(ctx), d, connector, status_with, [&] { stop_platform_relays(row.id); });
}

}  // namespace

RemoteRelayStatus get_feishu_remote_relay_status() { return platform_status(row_of(Platform::Feishu)); }

RemoteRelayStatus get_dingtalk_remote_relay_status() { return platform_status(row_of(Platform::Dingtalk)); }

RemoteRelayStatus get_wechat_remote_relay_status() { return platform_status(row_of(Platform::Wechat)); }

core::Result<RemoteRelayStatus> start_feishu_remote_relay_cmd(std::shared_ptr<core::AppHandle>, const StartPlatformRequest& req) {
  return start_platform(row_of(Platform::Feishu), req);
}

core::Result<RemoteRelayStatus> start_dingtalk_remote_relay_cmd(std::shared_ptr<core::AppHandle>, const StartPlatformRequest& req) {
  return start_platform(row_of(Platform::Dingtalk), req);
}

core::Result<RemoteRelayStatus> start_wechat_remote_relay_cmd(std::shared_ptr<core::AppHandle>, const StartPlatformRequest& req) {
  return start_platform(row_of(Platform::Wechat), req);
}

RemoteRelayStatus stop_feishu_remote_relay_cmd() {
  stop_platform_relays(Platform::Feishu);
  // The status is read after the stop, so the answer shows the state the stop left behind.
  return platform_status(row_of(Platform::Feishu));
}

RemoteRelayStatus stop_dingtalk_remote_relay_cmd() {
  stop_platform_relays(Platform::Dingtalk);
  return platform_status(row_of(Platform::Dingtalk));
}

RemoteRelayStatus stop_wechat_remote_relay_cmd() {
  stop_platform_relays(Platform::Wechat);
  return platform_status(row_of(Platform::Wechat));
}

core::Result<RemoteRelayStatus> get_remote_relay_status(const CharacterIdRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  auto b = find_remote_binding(*id);
  // Bindings that can't be read and a role with none are answered alike, as unconfigured, with
  // Feishu filling the platform the status needs.
  if (!b || !*b) return build_relay_status(*id, false, std::nullopt, false, Platform::Feishu);
  const auto& bind = **b;
  return build_relay_status(*id, is_binding_configured(bind), bind.relay_mode, bind.remote_agent.value_or(false),
                            platform_or_feishu(bind.platform).id);
}

core::Result<RemoteRelayStatus> start_remote_relay(std::shared_ptr<core::AppHandle>, const StartRemoteRelayRequest& req) {
  ZV_TRY(id, check_role_id(req.character_id));
  ZV_TRY(found, find_remote_binding(*id));
  if (!*found) return core::fail("该角色尚未配置远程接入");
  const RemoteCharacterBinding b = **found;
  if (!is_binding_configured(b)) return core::fail("远程接入配置不完整，请先完成配置");
  const PlatformRow& row = *platform_of(b);
  // Used for this run only; the binding's stored mode stays as it is.
  const std::string requested = parse_relay_mode(req.mode ? req.mode : std::optional(b.relay_mode));
  const bool opt_in = b.remote_agent.value_or(false);
  auto status_with = [&](const char* result) {
    RemoteRelayStatus st = build_relay_status(*id, true, requested, opt_in, row.id);
    st.start_result = result;
    return st;
  };
  // Looks at this role's key alone, so relays of different roles can run side by side.
  if (is_relay_running(*id)) return status_with("already_running");
  auto connector = find_connector(row.id);
  if (!connector) return core::fail(unregistered_platform_text(row.id));
  auto secret = settings::decrypt_secret(*binding_credential(b));
  if (!secret) return core::with_context(secret.error(), fmt::runtime(row.start.role_secret_unreadable));
  const RelayModeDecision d = apply_approval_mode_fallback(requested, opt_in);
  RelayRunContext ctx = base_context(*id, row.id, d, policy_of(b));
  ctx.character_id = *id;
  ctx.secret = *secret;
  ctx.app_id = binding_account(b);
  ctx.base_url = binding_base_url(b);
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
      RemoteRelayStatus st = build_relay_status(id, is_binding_configured(b), b.relay_mode, b.remote_agent.value_or(false),
                                                platform_or_feishu(b.platform).id);
      Json v = core::to_json(st);
      v.set("character_id", id);
      // The word as stored. The status above falls back to Feishu for a word it doesn't know, so
      // the two can differ.
      v.set("platform", b.platform);
      items.push_back(std::move(v));
    }
  }
  return Json::object({{"instances", Json(std::move(items))}});
}

void stop_all_relays() { stop_all_relays_and_clear(); }

}  // namespace relay
