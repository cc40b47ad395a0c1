#include "chat/running_turns.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/pending_approvals.hpp"
#include "chat/env.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/strings.hpp"
#include "core/wait.hpp"

namespace chat {

namespace {

using core::Json;
using Steady = std::chrono::steady_clock::time_point;

// Kept cancels and ended ids are few and short-lived; the cap only guards against a flood of
// cancels for ids that never register.
constexpr std::size_t kMaxKept = 1024;

// Where a piece of a run of streamed text lies.
struct TextRange {
  std::shared_ptr<ShownText> text;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The events a turn sent so far, for a page that opens its session while it runs.
struct SentEvents {
  struct Sent {
    std::string name;
    core::Json payload;  // for streamed text: null, the text is in `text`
    std::vector<TextRange> text;  // in order; read when replayed
    Steady at;
  };
  std::mutex mu;
  std::string request_id;
  std::vector<Sent> events;
  // The pieces that came without a turn's shown text (reasoning, chunks sent by others).
  std::shared_ptr<ShownText> own = std::make_shared<ShownText>();

  // A piece appended to `into`, kept in the last run when it is of the same kind.
  void keep_text(std::string_view name, const std::shared_ptr<ShownText>& into, std::string_view piece, Steady now) {
    const auto [begin, end] = into->append(piece);
    if (events.empty() || events.back().name != name) events.push_back({std::string(name), Json(), {}, now});
    auto& run = events.back().text;
    if (!run.empty() && run.back().text == into && run.back().end == begin) run.back().end = end;
    else run.push_back({into, begin, end});
  }
};

bool is_text_run(std::string_view name) {
  return name == "chat-stream-chunk" || name == "chat-stream-thinking-chunk";
}

struct Entry {
  std::uint64_t generation = 0;
  std::string session_id;
  core::CancelSource source;
  std::shared_ptr<SentEvents> sent = std::make_shared<SentEvents>();
};

}  // namespace

struct StreamRegistry::State {
  std::mutex mu;
  core::WaitSignal ended;  // a turn unregistered
  std::unordered_map<std::string, Entry> running;
  std::unordered_map<std::string, Steady> early_cancels;  // cancel time of ids not registered yet
  std::unordered_map<std::string, Steady> recently_ended;  // so a late stop is not kept for a reuse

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
  fresh.sent->request_id = id;
  StreamRegistration out{fresh.source.token()};
  if (auto it = r.early_cancels.find(id); it != r.early_cancels.end()) {
    r.early_cancels.erase(it);
    fresh.source.cancel();
  }
  r.recently_ended.erase(id);
  if (auto it = r.running.find(id); it != r.running.end()) {
    // A turn still running under the same id is replaced, and stopped.
    core::CancelSource old = it->second.source;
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
    if (it == r.running.end() || it->second.generation != generation) return;
    r.running.erase(it);
    const Steady now = core::clock().steady();
    r.prune(now);
    if (r.recently_ended.size() < kMaxKept) r.recently_ended[std::string(request_id)] = now;
  }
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

core::Status cancel_chat_assistant_stream(const std::string& request_id) {
  const auto id = core::trim(request_id);
  if (id.empty()) return core::fail("request_id 不能为空");
  // The pending approvals go first, so no answer can slip in between the stop and the turn's end.
  if (auto generation = registered_generation(id)) agent::cancel_request_approvals({std::string(id), *generation});
  cancel_registered_stream(id);
  return core::ok();
}

namespace {

// Cancels the running turns of one session (every session without one) and waits for their ends.
bool end_turns(std::optional<std::string_view> session_id, std::chrono::milliseconds limit) {
  const auto held = current_streams();
  Registry& r = held->state();
  std::vector<std::pair<std::string, std::uint64_t>> turns;
  {
    std::lock_guard lock(r.mu);
    for (const auto& [id, e] : r.running)
      if (!session_id || e.session_id == *session_id) turns.emplace_back(id, e.generation);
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
      if (it != r.running.end() && it->second.generation == generation) return false;
    }
    return true;
  };
  core::WaitFor what;
  what.ready = gone;
  what.signal = &r.ended;
  return core::wait_on_clock(limit, what) == core::WaitEnd::Ready;
}

}  // namespace

bool end_session_turns(std::string_view session_id, std::chrono::milliseconds limit) {
  return end_turns(session_id, limit);
}

bool end_all_turns(std::chrono::milliseconds limit) { return end_turns(std::nullopt, limit); }

std::pair<std::size_t, std::size_t> ShownText::append(std::string_view piece) {
  std::lock_guard lock(mu_);
  const std::size_t begin = text_.size();
  text_ += piece;
  return {begin, text_.size()};
}

std::size_t ShownText::size() const {
  std::lock_guard lock(mu_);
  return text_.size();
}

void ShownText::read(std::size_t begin, std::size_t end, std::string& out) const {
  std::lock_guard lock(mu_);
  if (begin >= text_.size()) return;
  out.append(text_, begin, end - std::min(end, begin));
}

namespace {

std::shared_ptr<SentEvents> sent_of(const Json& payload) {
  const Json* id = payload.find("request_id");
  if (!id || !id->is_string()) return nullptr;
  const auto held = current_streams();
  Registry& r = held->state();
  std::lock_guard lock(r.mu);
  if (auto it = r.running.find(id->as_string()); it != r.running.end()) return it->second.sent;
  return nullptr;
}

// Sends the event, keeping it for its turn first; a text piece goes into `shown` when given, else
// into the turn's own.
void emit_kept(std::string_view name, const Json& payload, const std::shared_ptr<ShownText>& shown) {
  const bool text = is_text_run(name);
  std::string_view piece;
  if (text) {
    const Json* chunk = payload.find("chunk");
    if (chunk && chunk->is_string()) piece = chunk->as_string();
  }
  std::shared_ptr<SentEvents> sent;
  if (name != "chat-stream-token-usage") sent = sent_of(payload);
  if (!sent) {
    if (shown) shown->append(piece);
    core::emit_event(name, payload);
    return;
  }
  // Kept and sent under one lock, so the kept order is the order every sink saw.
  std::lock_guard lock(sent->mu);
  const Steady now = core::clock().steady();
  if (text) sent->keep_text(name, shown ? shown : sent->own, piece, now);
  else sent->events.push_back({std::string(name), payload, {}, now});
  core::emit_event(name, payload);
}

}  // namespace

void emit_turn_event(std::string_view name, core::Json payload) { emit_kept(name, payload, nullptr); }

void emit_shown_chunk(const std::shared_ptr<ShownText>& shown, std::string_view request_id, std::string_view chunk) {
  // The payload as emit_stream_chunk writes it.
  emit_kept("chat-stream-chunk", Json::object({{"request_id", request_id}, {"chunk", chunk}}), shown);
}

namespace {

// The session's running turn's kept events: the newest turn when a replaced one has not
// unregistered yet.
std::shared_ptr<SentEvents> sent_of_session(std::string_view session_id) {
  std::shared_ptr<SentEvents> sent;
  const auto held = current_streams();
  Registry& r = held->state();
  std::lock_guard lock(r.mu);
  std::uint64_t newest = 0;
  for (const auto& [id, e] : r.running) {
    if (e.session_id != session_id || e.generation < newest) continue;
    newest = e.generation;
    sent = e.sent;
  }
  return sent;
}

}  // namespace

std::optional<std::size_t> own_kept_text_bytes_for_testing(std::string_view session_id) {
  const auto sent = sent_of_session(session_id);
  if (!sent) return std::nullopt;
  return sent->own->size();
}

std::optional<core::Json> running_turn_of_session(std::string_view session_id) {
  const auto sent = sent_of_session(session_id);
  if (!sent) return std::nullopt;
  std::lock_guard lock(sent->mu);
  const Steady now = core::clock().steady();
  core::JsonArray events;
  events.reserve(sent->events.size());
  for (const auto& e : sent->events) {
    Json payload = e.payload;
    if (is_text_run(e.name)) {
      std::string text;
      for (const auto& range : e.text) range.text->read(range.begin, range.end, text);
      payload = Json::object({{"chunk", std::move(text)}, {"request_id", sent->request_id}});
    } else if (Json* secs = payload.find("timeout_secs"); secs && secs->is_integer() && e.name == "chat-stream-tool-pending") {
      // The approval's wait as it stands now: what the card counts down from.
      const auto passed = std::chrono::duration_cast<std::chrono::seconds>(now - e.at).count();
      const auto left = static_cast<std::int64_t>(secs->as_uint()) - passed;
      *secs = Json(static_cast<std::uint64_t>(std::max<std::int64_t>(left, 0)));
    }
    events.push_back(Json::object({{"name", e.name}, {"payload", std::move(payload)}}));
  }
  return Json::object({{"request_id", sent->request_id}, {"events", Json(std::move(events))}});
}

bool is_stream_cancelled_marker(std::string_view text) { return core::trim(text) == kStreamCancelledMarker; }

}  // namespace chat
