/*
 * Keeps the state of relay runs in one map behind one mutex, and starts, updates, reports and ends
 * them. A start claims a key with try_mark_relay_started and then hands over its threads through
 * set_relay_task_handle; a stop may fall between the two, which the second call handles. What
 * happens during a run reaches its entry through small updates that ignore unknown keys. Ending a
 * run moves its handles out of the entry under the lock and acts on them after releasing it, since
 * the run's own threads may need the same lock.
 */
#include "relay/registry.hpp"

#include <mutex>

#include "core/strings.hpp"
#include "relay/log.hpp"
#include "relay/text.hpp"
#include "settings/config.hpp"
#include "settings/providers.hpp"

namespace relay {

ZV_RECORD(RelayLogItem,
          req("timestamp", &Self::timestamp),
          req("direction", &Self::direction),
          opt("platform", &Self::platform),
          opt("chat_id", &Self::chat_id),
          opt("message_id", &Self::message_id),
          opt("event_id", &Self::event_id),
          req("preview", &Self::preview),
          req("status", &Self::status),
          opt("sender_id", &Self::sender_id, core::kOmitIfNone),
          opt("relay_key", &Self::relay_key, core::kOmitIfNone))

ZV_RECORD(RelayRunCounters,
          req("running", &Self::running),
          req("connected", &Self::connected),
          req("relay_mode", &Self::relay_mode),
          req("relay_mode_reason", &Self::relay_mode_reason),
          req("approval_mode", &Self::approval_mode),
          req("started_at", &Self::started_at),
          req("last_event_at", &Self::last_event_at),
          req("last_reply_at", &Self::last_reply_at),
          req("last_error", &Self::last_error),
          req("last_message_preview", &Self::last_message_preview),
          req("processed_messages", &Self::processed_messages),
          req("ignored_messages", &Self::ignored_messages),
          req("reconnect_count", &Self::reconnect_count))

// The page reads how a start went right after the mode it took.
ZV_RECORD(RemoteRelayStatus,
          req("configured", &Self::configured),
          base_fields<RelayRunCounters>({.to = "relay_mode_reason"}),
          req("start_result", &Self::start_result),
          base_fields<RelayRunCounters>({.from = "approval_mode"}),
          req("recent_logs", &Self::recent_logs))

namespace {

// mu guards the map and everything in its entries, so a pointer or reference to an entry must not
// be used after the lock is released.
struct Registry {
  std::mutex mu;
  std::map<std::string, RelayEntry> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Under the lock: ends the entry's run and hands back what must be let go outside it.
struct Released {
  std::vector<std::shared_ptr<core::CancelSource>> signals;
  std::vector<std::shared_ptr<RelayTask>> tasks;
  void finish(bool wait = false) {
    // All signals fire before the first task is touched. With wait set, the runs then wind down
    // side by side instead of each starting to stop only when the one before has been joined.
    for (auto& s : signals) trigger_cancel_signal(s);
    for (auto& t : tasks) wait ? t->abort_and_wait() : t->abort();
  }
};

// Call it with the lock held and call out.finish() after releasing it: joining here could wait for
// a thread that is itself waiting for the lock. An entry already ended adds nothing to out, so a
// repeated stop does no harm.
void end_run(RelayEntry& e, Released& out) {
  if (e.cancel) out.signals.push_back(std::move(e.cancel));
  if (e.task) out.tasks.push_back(std::move(e.task));
  e.cancel.reset();
  e.task.reset();
  e.running = false;
  e.connected = false;
}

// An unknown key is ignored and never creates an entry, so a late report from a run cannot bring
// back an entry that was cleared. fn runs under the non-recursive lock and must not call anything
// that takes it again.
template <class F>
void update(const std::string& key, F&& fn) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.entries.find(key); it != r.entries.end()) fn(it->second);
}

}  // namespace

void with_registry(const std::function<void(std::map<std::string, RelayEntry>&)>& fn) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  fn(r.entries);
}

// The deleter cancels before it frees, so a run is told to end even if the last holder just drops
// the pointer without calling trigger_cancel_signal.
std::shared_ptr<core::CancelSource> make_cancel_signal() {
  return std::shared_ptr<core::CancelSource>(new core::CancelSource(), [](core::CancelSource* s) {
    s->cancel();
    delete s;
  });
}

void trigger_cancel_signal(const std::shared_ptr<core::CancelSource>& s) {
  if (s) s->cancel();
}

RelayModeDecision apply_approval_mode_fallback(const std::optional<std::string>& requested, bool remote_agent_opt_in) {
  RelayModeDecision d;
  d.requested_mode = parse_relay_mode(requested);
  d.relay_mode = d.requested_mode;
  const auto route = settings::resolve_role_model("general");
  if (d.requested_mode == "chat") return d;
  // Chat is the result unless every check below passes. The order of the checks decides which
  // notice is shown when several fail.
  d.relay_mode = "chat";
  // Trimmed and lowercased for the comparison, so " Auto_All " in the settings counts as auto_all.
  const std::string approval = core::ascii_lower(core::trim(settings::load_global_config().general.approval_mode));
  if (approval != "auto_all") {
    d.notice = "当前审批策略不是 auto_all，远程链路无法等待人工审批，已自动切回 chat 模式。";
  } else if (route && route->protocol == settings::ProviderApiKind::openai_response) {
    d.notice = "当前 General 路由使用 OpenAI Response 协议，不支持 agent 工具循环，已自动切回 chat 模式。";
  } else if (!remote_agent_opt_in) {
    d.notice = "该机器人未开启远程 agent 模式，已使用 chat 模式。";
  } else {
    d.relay_mode = "agent";
  }
  return d;
}

bool try_mark_relay_started(const std::string& key, const RelayModeDecision& mode, const std::string& approval_mode,
                            Platform platform, std::shared_ptr<core::CancelSource> cancel) {
  Released old;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // Creates the entry on a key's first start; later starts reuse it, and its recent_logs survive
    // because they are not among the counters reset below.
    RelayEntry& e = r.entries[key];
    if (e.running) return false;
    // An entry that is not running can still hold the task of a run that ended by itself through
    // mark_relay_stopped. It is collected here and aborted once the lock is released.
    end_run(e, old);
    // Resets only the base part. It must come before the assignments below, which would otherwise
    // be wiped.
    static_cast<RelayRunCounters&>(e) = RelayRunCounters{};
    e.key = key;
    e.relay_mode = mode.relay_mode;
    e.platform = platform;
    e.approval_mode = approval_mode;
    e.relay_mode_reason = mode.notice;
    e.started_at = now_rfc3339();
    e.cancel = std::move(cancel);
    e.running = true;
  }
  old.finish();
  append_relay_log(key, "system", {}, {}, {}, "远程处理已启动，模式：" + mode.relay_mode, "started");
  if (mode.notice) append_relay_log(key, "system", {}, {}, {}, *mode.notice, "mode_adjusted");
  return true;
}

// Call it after try_mark_relay_started succeeded. A stop that came in between found no task to
// abort, so the handle arriving now is aborted instead of stored.
void set_relay_task_handle(const std::string& key, std::shared_ptr<RelayTask> task) {
  std::shared_ptr<RelayTask> orphan;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.entries.find(key);
    if (it != r.entries.end() && it->second.running) {
      orphan = std::move(it->second.task);
      it->second.task = std::move(task);
    } else {
      orphan = std::move(task);  // stopped meanwhile: the run must end too
    }
  }
  // Outside the lock, as abort() may reach code that needs the registry.
  if (orphan) orphan->abort();
}

void stop_role_relay(const std::string& key) {
  Released out;
  update(key, [&](RelayEntry& e) { end_run(e, out); });
  out.finish();
  append_relay_log(key, "system", {}, {}, {}, "收到停止指令", "stopping");
}

void stop_platform_relays(Platform platform) {
  Released out;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // All matching entries are ended under one hold of the lock, so no start can slip in between
    // them. The entries stay in the map.
    for (auto& [k, e] : r.entries)
      if (e.running && e.platform == platform) end_run(e, out);
  }
  out.finish();
  append_relay_log(kLegacyKey, "system", {}, {}, {}, "收到停止指令", "stopping");
}

void mark_relay_stopped(const std::string& key) {
  std::shared_ptr<core::CancelSource> signal;
  update(key, [&](RelayEntry& e) {
    // Moved out so that the cancel happens after the lock is released; whatever reacts to it may
    // call back into the registry.
    signal = std::move(e.cancel);
    e.cancel.reset();
    e.running = false;
    e.connected = false;
    // The task stays with the entry: the caller is one of its threads, which cannot join itself.
    // Whoever ends the entry's run next (a new start, a stop, the stop of every relay) joins them.
  });
  trigger_cancel_signal(signal);
  append_relay_log(key, "system", {}, {}, {}, "远程处理服务已停止", "stopped");
}

void mark_relay_connected(const std::string& key, bool connected, const std::string& text) {
  // A connect report that arrives after the run was ended must not show the entry as connected.
  update(key, [&](RelayEntry& e) { e.connected = connected && e.running; });
  if (connected) append_relay_log(key, "system", {}, {}, {}, text, "connected");
}

void set_relay_reconnect_count(const std::string& key, std::uint32_t n) {
  update(key, [&](RelayEntry& e) { e.reconnect_count = n; });
}

void record_relay_error(const std::string& key, const std::string& text) {
  // Redacted once, before the text reaches either the status or the log.
  const std::string clean = redact_urls(text);
  update(key, [&](RelayEntry& e) { e.last_error = clean; });
  append_relay_log(key, "error", {}, {}, {}, clean, "error");
}

void record_incoming_message(const std::string& key, const std::string& text) {
  const std::string preview = truncate_preview_text(text, 120);
  const std::string now = now_rfc3339();
  update(key, [&](RelayEntry& e) {
    // Stops at the maximum instead of wrapping round to zero.
    if (e.processed_messages != UINT64_MAX) ++e.processed_messages;
    e.last_event_at = now;
    e.last_message_preview = preview;
  });
}

void count_ignored_message(const std::string& key) {
  update(key, [&](RelayEntry& e) {
    if (e.ignored_messages != UINT64_MAX) ++e.ignored_messages;
  });
}

void mark_relay_replied(const std::string& key) {
  const std::string now = now_rfc3339();
  update(key, [&](RelayEntry& e) { e.last_reply_at = now; });
}

bool is_relay_running(const std::string& key) {
  bool running = false;
  update(key, [&](RelayEntry& e) { running = e.running; });
  return running;
}

std::optional<Platform> find_running_relay() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // With several relays running, the one whose key sorts first answers.
  for (auto& [k, e] : r.entries)
    if (e.running) return e.platform;
  return std::nullopt;
}

void stop_all_relays_and_clear() {
  Released out;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& [k, e] : r.entries) end_run(e, out);
    // The handles already sit in out, so clearing the map drops no task under the lock. Updates
    // from threads still winding down then find no entry and do nothing.
    r.entries.clear();
  }
  out.finish(true);
}

RemoteRelayStatus build_relay_status(const std::optional<std::string>& key, bool configured,
                                     const std::optional<std::string>& mode, bool remote_agent,
                                     Platform platform) {
  // Worked out before the lock is taken, because it reads the settings. It describes the mode a
  // start would take now and stands only if no running entry is found.
  const RelayModeDecision d = apply_approval_mode_fallback(mode, remote_agent);
  RemoteRelayStatus s;
  s.configured = configured;
  s.relay_mode = d.relay_mode;
  s.relay_mode_reason = d.notice;
  s.approval_mode = settings::load_global_config().general.approval_mode;
  bool found = false;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    const RelayEntry* e = nullptr;
    if (key) {
      if (auto it = r.entries.find(*key); it != r.entries.end()) e = &it->second;
    } else {
      for (auto& [k, en] : r.entries)
        if (en.running && en.platform == platform) {
          e = &en;
          break;
        }
    }
    if (e && e->running) {
      found = true;
      // Replaces the predicted mode, notice and approval mode with those the run started with, so
      // a settings change made since does not show. configured lies outside the base part and is
      // kept.
      static_cast<RelayRunCounters&>(s) = *e;
      s.recent_logs.assign(e->recent_logs.rbegin(), e->recent_logs.rend());
    }
  }
  // Without a running entry the log comes from the file, read after the lock is released.
  if (!found) s.recent_logs = recent_relay_logs_from_file();
  return s;
}

}  // namespace relay
