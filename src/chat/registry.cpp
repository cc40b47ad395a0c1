/*
 * Tracks running chat turns by request id so that a stop from elsewhere can reach them. A turn
 * registers, receives a cancel token, and unregisters with the same generation when it ends. Two
 * short-lived side tables cover bad timing: a stop that arrives before its turn is held for it,
 * and one that arrives just after the end is dropped. Ending a session cancels its turns, then
 * waits for them to unregister.
 */
#include "chat/registry.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/approvals.hpp"
#include "chat/env.hpp"
#include "core/clock.hpp"
#include "core/strings.hpp"
#include "core/wait.hpp"

namespace chat {

namespace {

using Steady = std::chrono::steady_clock::time_point;

// Kept cancels and ended ids are few and short-lived; the cap only guards against a flood of
// cancels for ids that never register.
constexpr std::size_t kMaxKept = 1024;

struct Entry {
  // Tells apart successive turns that share a request id; a clean-up must present the matching
  // number.
  std::uint64_t generation = 0;
  std::string session_id;
  core::CancelSource source;
};

}  // namespace

struct StreamRegistry::State {
  // Guards the three maps; it is not recursive, so no function here may call another locking one
  // while holding it.
  std::mutex mu;
  core::WaitSignal ended;  // a turn unregistered
  std::unordered_map<std::string, Entry> running;
  std::unordered_map<std::string, Steady> early_cancels;  // cancel time of ids not registered yet
  std::unordered_map<std::string, Steady> recently_ended;  // so a late stop is not kept for a reuse

  // The caller holds mu. An entry exactly kEarlyCancelKeep old is dropped too, and erase hands
  // back the next iterator so the loop survives removals.
  void prune(Steady now) {
    auto drop_old = [now](std::unordered_map<std::string, Steady>& m) {
      for (auto it = m.begin(); it != m.end();) {
        if (now - it->second >= kEarlyCancelKeep) it = m.erase(it);
        else ++it;
      }
    };
    drop_old(early_cancels);
    drop_old(recently_ended);
  }
};

StreamRegistry::StreamRegistry() : state_(std::make_unique<State>()) {}
StreamRegistry::~StreamRegistry() = default;

namespace {

using Registry = StreamRegistry::State;

// The installed environment's registry, else the process's own; held while it is used.
std::shared_ptr<StreamRegistry> current_streams() {
  // Callers keep the returned pointer for their whole call, so swapping the environment meanwhile
  // cannot free the registry under them.
  if (auto own = chat_env()->streams) return own;
  static const auto process = std::make_shared<StreamRegistry>();
  return process;
}

}  // namespace

core::Result<StreamRegistration> register_chat_stream(std::string_view request_id, std::uint64_t generation,
                                                      std::string_view session_id) {
  const auto held = current_streams();
  Registry& r = held->state();
  std::lock_guard lock(r.mu);
  const Steady now = core::clock().steady();
  r.prune(now);
  const std::string id(request_id);
  // Another session's turn is neither stopped nor joined: its events and approvals stay its own.
  if (auto it = r.running.find(id); it != r.running.end() && it->second.session_id != session_id)
    return core::fail(kRequestIdInUseError);
  Entry fresh;
  fresh.generation = generation;
  fresh.session_id = std::string(session_id);
  // The token is taken before fresh is moved into the map, and still sees a cancel made through
  // the source later.
  StreamRegistration out{fresh.source.token()};
  // A stop that came first is used up here: this turn starts out cancelled, a later one under the
  // same id does not.
  if (auto it = r.early_cancels.find(id); it != r.early_cancels.end()) {
    r.early_cancels.erase(it);
    fresh.source.cancel();
  }
  r.recently_ended.erase(id);
  if (auto it = r.running.find(id); it != r.running.end()) {
    // A turn still running under the same id is replaced, and stopped.
    core::CancelSource old = it->second.source;
    // The copy in old is needed because this assignment overwrites the stored source, the
    // registry's handle for stopping the earlier turn.
    it->second = std::move(fresh);
    old.cancel();
  } else {
    r.running.emplace(id, std::move(fresh));
  }
  return out;
}

void unregister_chat_stream(std::string_view request_id, std::uint64_t generation) {
  const auto held = current_streams();
  Registry& r = held->state();
  {
    std::lock_guard lock(r.mu);
    auto it = r.running.find(std::string(request_id));
    // A replaced turn still cleans up after itself: generation 1 ending while 2 is registered must
    // not remove the entry of 2.
    if (it == r.running.end() || it->second.generation != generation) return;
    r.running.erase(it);
    const Steady now = core::clock().steady();
    r.prune(now);
    if (r.recently_ended.size() < kMaxKept) r.recently_ended[std::string(request_id)] = now;
  }
  // Notified after the lock is released, as a woken waiter takes mu itself to check.
  r.ended.notify();
}

void cancel_registered_stream(std::string_view request_id) {
  const auto held = current_streams();
  Registry& r = held->state();
  std::lock_guard lock(r.mu);
  const std::string id(request_id);
  if (auto it = r.running.find(id); it != r.running.end()) {
    it->second.source.cancel();
    return;
  }
  const Steady now = core::clock().steady();
  r.prune(now);
  // Without this check a stop just after the end would be stored as early and cancel the next turn
  // to reuse the id.
  if (r.recently_ended.count(id)) return;
  if (r.early_cancels.size() < kMaxKept) r.early_cancels[id] = now;
}

bool is_chat_stream_registered(std::string_view request_id) {
  const auto held = current_streams();
  Registry& r = held->state();
  std::lock_guard lock(r.mu);
  return r.running.count(std::string(request_id)) > 0;
}

std::optional<std::uint64_t> registered_generation(std::string_view request_id) {
  const auto held = current_streams();
  Registry& r = held->state();
  std::lock_guard lock(r.mu);
  auto it = r.running.find(std::string(request_id));
  if (it == r.running.end()) return std::nullopt;
  return it->second.generation;
}

// Succeeds for an id that is not running as well; the stop may then be kept for a turn yet to
// register.
core::Status cancel_chat_assistant_stream(const std::string& request_id) {
  const auto id = core::trim(request_id);
  if (id.empty()) return core::fail("request_id 不能为空");
  // The pending approvals go first, so no answer can slip in between the stop and the turn's end.
  if (auto generation = registered_generation(id)) agent::cancel_request_approvals({std::string(id), *generation});
  cancel_registered_stream(id);
  return core::ok();
}

// Works on a snapshot: turns the session registers after it are neither stopped nor waited for.
// Returns true at once when nothing runs, and false when the limit passes first.
bool end_session_turns(std::string_view session_id, std::chrono::milliseconds limit) {
  const auto held = current_streams();
  Registry& r = held->state();
  std::vector<std::pair<std::string, std::uint64_t>> turns;
  {
    std::lock_guard lock(r.mu);
    for (const auto& [id, e] : r.running)
      if (e.session_id == session_id) turns.emplace_back(id, e.generation);
  }
  if (turns.empty()) return true;
  for (const auto& [id, generation] : turns) {
    agent::cancel_request_approvals({id, generation});
    cancel_registered_stream(id);
  }
  auto gone = [&] {
    std::lock_guard lock(r.mu);
    for (const auto& [id, generation] : turns) {
      auto it = r.running.find(id);
      // A newer generation under the same id counts as gone, since the turn that was stopped no
      // longer holds the entry.
      if (it != r.running.end() && it->second.generation == generation) return false;
    }
    return true;
  };
  core::WaitFor what;
  what.ready = gone;
  what.signal = &r.ended;
  return core::wait_on_clock(limit, what) == core::WaitEnd::Ready;
}

bool is_stream_cancelled_marker(std::string_view text) { return core::trim(text) == kStreamCancelledMarker; }

}  // namespace chat
