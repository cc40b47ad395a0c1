#include "relay/run.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/executor.hpp"
#include "core/redact.hpp"
#include "core/wait.hpp"
#include "relay/batch.hpp"
#include "relay/binding_store.hpp"
#include "relay/connection.hpp"
#include "relay/log.hpp"
#include "relay/remote_chat_store.hpp"
#include "relay/text.hpp"

namespace relay {

namespace {

struct Channel {
  std::mutex mu;
  std::condition_variable changed;
  // Notified beside `changed` when the worker has something to do (a message queued, the loop's end).
  core::WaitSignal work;
  std::deque<Intaken> q;
  std::shared_ptr<WorkerState> store;  // set once the worker has loaded it
  bool worker_gone = false;
  bool loop_done = false;
};

// A platform-wide relay keeps its connection time in its section, a role's in its binding.
void touch_connected(const RelayRunContext& ctx) {
  const std::string when = now_rfc3339();
  if (ctx.character_id) {
    if (auto r = touch_binding_connected(*ctx.character_id, when); !r) record_relay_error(ctx.registry_key, r.error().message);
    return;
  }
  auto r = update_remote_chat_config([&](RemoteChatStore& st) -> core::Status {
    with_section(st, ctx.platform, [&](auto& sec) {
      if (sec) sec->last_connected_at = when;
    });
    return {};
  });
  if (!r) record_relay_error(ctx.registry_key, r.error().message);
}

class RunHost final : public RelayHost {
 public:
  RunHost(std::shared_ptr<Channel> ch, const RelayRunContext& ctx, core::CancelToken cancel, std::shared_ptr<const RelayEnv> env)
      : ch_(std::move(ch)), ctx_(ctx), cancel_(std::move(cancel)), env_(std::move(env)) {}

  bool deliver(std::vector<RemoteIncomingMessage> messages) override {
    std::shared_ptr<WorkerState> store;
    {
      // The intake writes into the store: it waits for the worker to have it (a run started again
      // at once waits for the one it replaced to let go of it).
      std::unique_lock lock(ch_->mu);
      ch_->changed.wait(lock, [&] { return ch_->store || ch_->worker_gone || cancel_.cancelled(); });
      store = ch_->store;
    }
    std::vector<Intaken> admitted;
    if (!store || cancel_.cancelled() || !take_in(*store, std::move(messages), admitted)) return false;
    std::unique_lock lock(ch_->mu);
    for (auto& in : admitted) {
      ch_->changed.wait(lock, [&] { return ch_->worker_gone || cancel_.cancelled() || ch_->q.size() < kChannelCapacity; });
      // What is recorded and not queued is answered by the next start.
      if (ch_->worker_gone || cancel_.cancelled()) return false;
      ch_->q.push_back(std::move(in));
      ch_->changed.notify_all();
      ch_->work.notify();
    }
    return true;
  }
  void poll_completed(std::chrono::system_clock::time_point began) override {
    std::shared_ptr<WorkerState> store;
    {
      std::lock_guard lock(ch_->mu);
      store = ch_->store;
    }
    // Before the worker has loaded the store, the last run's note is still to be read.
    if (store && !cancel_.cancelled()) note_poll_completed(*store, began);
  }
  void connected(bool up, const std::string& text) override {
    mark_relay_connected(ctx_.registry_key, up, text);
    if (up) touch_connected(ctx_);
  }
  void error(const std::string& text) override {
    record_relay_error(ctx_.registry_key, core::redact_secrets(text, {ctx_.secret}));
  }
  void log(const std::string& direction, const std::string& text, const std::string& status) override {
    append_relay_log(ctx_.registry_key, direction, {}, {}, {}, text, status);
  }
  void ignored(const std::string& text) override {
    count_ignored_message(ctx_.registry_key);
    log("incoming", text, "ignored");
  }
  void wait(std::chrono::milliseconds length) override { env_->wait(length, cancel_); }
  const core::CancelToken& cancel() const override { return cancel_; }

 private:
  std::shared_ptr<Channel> ch_;
  const RelayRunContext& ctx_;
  core::CancelToken cancel_;
  std::shared_ptr<const RelayEnv> env_;
};

// One per conversation store, held by a run's worker from its load to its last save: a run started
// again at once waits for the one it replaced, or both would write the same store and journal.
std::shared_ptr<std::mutex> store_mutex(const std::string& key, Platform platform) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> all;
  std::lock_guard lock(guard);
  auto& slot = all[key + "\n" + key_of(platform)];
  auto m = slot.lock();
  if (!m) slot = m = std::make_shared<std::mutex>();
  return m;
}

void run_worker(RelayRunContext ctx, std::shared_ptr<Connector> connector, std::shared_ptr<Channel> ch,
                core::CancelToken cancel, std::shared_ptr<const RelayEnv> env) {
  const auto store_lock = store_mutex(ctx.registry_key, ctx.platform);
  std::unique_lock hold(*store_lock);
  auto w = make_worker_state(ctx, std::move(connector), env);
  load_worker_store(*w);
  {
    const auto& store = worker_context(*w);
    if (!store.session_ids.empty() || !store.histories.empty())
      append_relay_log(ctx.registry_key, "system", {}, {}, {},
                       fmt::format("已恢复 {} 个{}会话上下文", store.session_ids.size(), key_of(ctx.platform)), "context_restored");
  }
  {
    std::lock_guard lock(ch->mu);
    ch->store = w;
    ch->changed.notify_all();
  }
  // What the store owes comes before anything new.
  resume_owed_messages(*w, cancel);
  const auto work_waits = [&] {
    std::lock_guard lock(ch->mu);
    return cancel.cancelled() || ch->loop_done || !ch->q.empty();
  };
  for (;;) {
    // What the journal could not take (a full disk) is tried again every few seconds while no
    // message comes: room that comes back has it written before a kill could lose it, and not only
    // once the next message is taken in.
    while (retry_unrecorded(*w) &&
           env->wait(kUnrecordedRetry, cancel, work_waits, &ch->work) == core::WaitEnd::TimedOut) {
    }
    std::vector<Intaken> intake;
    {
      std::unique_lock lock(ch->mu);
      ch->changed.wait(lock, [&] { return cancel.cancelled() || ch->loop_done || !ch->q.empty(); });
      if (cancel.cancelled() || ch->q.empty()) break;
      intake.push_back(std::move(ch->q.front()));
      ch->q.pop_front();
      ch->changed.notify_all();
    }
    // The pause lets a burst be answered together. It is taken whole, a stop notwithstanding: the
    // stop is seen before the intake's first batch, which is then left to the next start.
    env->wait(std::chrono::milliseconds(300), core::CancelToken{});
    {
      std::lock_guard lock(ch->mu);
      while (!ch->q.empty()) {
        intake.push_back(std::move(ch->q.front()));
        ch->q.pop_front();
      }
      ch->changed.notify_all();
    }
    answer_intake(*w, std::move(intake), cancel);
  }
  close_worker_store(*w);
  std::lock_guard lock(ch->mu);
  ch->worker_gone = true;
  ch->changed.notify_all();
}

void run_link(const RelayRunContext& ctx, const std::shared_ptr<Connector>& connector, const std::shared_ptr<Channel>& ch,
              const core::CancelToken& cancel, const std::shared_ptr<const RelayEnv>& env) {
  RunHost host(ch, ctx, cancel, env);
  run_connector_link(*connector, ctx, host);
}

class RunTask final : public RelayTask, public std::enable_shared_from_this<RunTask> {
 public:
  RunTask(RelayRunContext ctx, std::shared_ptr<Connector> connector, core::CancelToken cancel,
          std::shared_ptr<const RelayEnv> env)
      : ch_(std::make_shared<Channel>()) {
    cancel_id_ = cancel.on_cancel([ch = ch_] {
      std::lock_guard lock(ch->mu);
      ch->changed.notify_all();
      ch->work.notify();
    });
    cancel_ = cancel;
    worker_ = std::thread([ctx, connector, ch = ch_, cancel, env] {
      pthread_setname_np(pthread_self(), "zv-relay-work");
      run_worker(ctx, connector, ch, cancel, env);
    });
    loop_ = std::thread([ctx, connector, ch = ch_, cancel, env] {
      pthread_setname_np(pthread_self(), "zv-relay-link");
      run_link(ctx, connector, ch, cancel, env);
      {
        std::lock_guard lock(ch->mu);
        ch->loop_done = true;
        ch->changed.notify_all();
        ch->work.notify();
      }
      // The loop gave up by itself; the registry keeps the run, whose end joins this thread.
      if (!cancel.cancelled()) mark_relay_stopped(ctx.registry_key);
    });
  }
  // Never on one of the run's own threads: they hold no reference to it, and the registry keeps a
  // run that ended itself until a new start, a stop or the stop of every relay lets it go.
  ~RunTask() override {
    cancel_.remove_callback(cancel_id_);
    for (auto* t : {&loop_, &worker_})
      if (t->joinable()) t->join();
  }
  void abort_and_wait() override {
    for (auto* t : {&loop_, &worker_})
      if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
  void abort() override {
    // The signal is raised already; the threads are joined off the caller, which may hold a
    // command thread or be one of them.
    auto self = shared_from_this();
    core::task_pool().post([self] {
      for (auto* t : {&self->loop_, &self->worker_})
        if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    });
  }

 private:
  std::shared_ptr<Channel> ch_;
  core::CancelToken cancel_;
  std::uint64_t cancel_id_ = 0;
  std::thread worker_;
  std::thread loop_;
};

}  // namespace

std::shared_ptr<RelayTask> launch_relay_run(RelayRunContext ctx, std::shared_ptr<Connector> connector,
                                            core::CancelToken cancel, std::shared_ptr<const RelayEnv> env) {
  if (!env) env = relay_env();
  return std::make_shared<RunTask>(std::move(ctx), std::move(connector), std::move(cancel), std::move(env));
}

}  // namespace relay
