// The run's store and the intake: the store's journal and saves, the gate, the "received" record of
// every message it admits, the note of a completed poll and the run's end (batch.hpp).
#include "relay/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "relay/batch_internal.hpp"
#include "relay/log.hpp"
#include "relay/registry.hpp"
#include "relay/text.hpp"
#include "settings/credentials.hpp"

namespace relay {

std::shared_ptr<WorkerState> make_worker_state(const RelayRunContext& ctx, std::shared_ptr<Connector> connector,
                                               std::shared_ptr<const RelayEnv> env) {
  auto w = std::make_shared<WorkerState>();
  w->ctx = ctx;
  w->connector = std::move(connector);
  w->env = env ? std::move(env) : std::make_shared<const RelayEnv>();
  return w;
}

RemoteConversationContext& worker_context(WorkerState& w) { return w.store; }

namespace batch_detail {

namespace {

// Past this much journal the store is written whole again, which keeps a start's replay short.
constexpr std::size_t kJournalSaveBytes = 512 * 1024;

}  // namespace

void log_event(const WorkerState& w, const std::string& dir, const Ids& ids, const std::string& preview,
               const std::string& status, const std::optional<std::string>& sender) {
  append_relay_log(w.ctx.registry_key, dir, ids.chat, ids.message, ids.event, preview, status, sender);
}

void report_error(const WorkerState& w, const std::string& text) { record_relay_error(w.ctx.registry_key, text); }

// ---- the store, under w.mu ---------------------------------------------------------------------

void save_now(WorkerState& w) {
  prune_pending_replies(w.store);
  if (auto r = save_conversation_store(w.store, w.ctx.relay_mode, w.ctx.registry_key, w.ctx.platform); !r) {
    // The journal still holds what came since the last save; what changed since its last line
    // goes to it (and stays held where it cannot), and it is synced. Dropped here, a change the
    // store could not take either was lost to a kill.
    report_error(w, r.error().message);
    commit(w, true);
    return;
  }
  w.change = {};
  w.unrecorded = false;
  w.dirty = false;
  w.journal_bytes = 0;
}

void commit(WorkerState& w, bool durable) {
  if (!w.change.empty()) {
    if (auto r = append_conversation_journal(w.store, w.change, w.ctx.registry_key, w.ctx.platform); r) {
      w.journal_bytes += *r;
      w.dirty = true;
      w.change = {};
      w.unrecorded = false;
    } else {
      // Told once while the disk stays full: the relay tries again at each of its steps.
      if (!w.unrecorded) report_error(w, r.error().message);
      w.unrecorded = true;
    }
  }
  if (durable && w.dirty) {
    w.dirty = false;
    if (auto s = sync_conversation_journal(w.ctx.registry_key, w.ctx.platform); !s) report_error(w, s.error().message);
  }
}

void flush(WorkerState& w) {
  commit(w, false);
  if (w.journal_bytes >= kJournalSaveBytes) save_now(w);
}

void settled(WorkerState& w, const std::string& id) {
  if (!w.store.seen_message_ids.contains(id)) {
    remember_seen_message_id(w.store, id);
    w.change.seen.push_back(id);
  }
  if (w.store.pending_replies.erase(id)) w.change.pending.insert(id);
}

PendingRemoteReply* pending_of(WorkerState& w, const std::string& id) {
  const auto it = w.store.pending_replies.find(id);
  return it == w.store.pending_replies.end() ? nullptr : &it->second;
}

void keep_pending(WorkerState& w, const std::string& id, PendingRemoteReply p) {
  p.updated_at = now_rfc3339();
  w.store.pending_replies[id] = std::move(p);
  w.change.pending.insert(id);
}

bool owes_kept_reply(WorkerState& w, const std::string& id) {
  const PendingRemoteReply* p = pending_of(w, id);
  if (!p) return false;
  const OwedState s = owed_state(*p);
  return s == OwedState::Sending || s == OwedState::Owed;
}

std::optional<std::string> encrypted(const WorkerState& w, const std::string& secret) {
  if (secret.empty()) return std::nullopt;
  auto e = settings::encrypt_secret_v2(secret);
  if (e) return *e;
  report_error(w, e.error().message);
  return std::nullopt;
}

std::string decrypted(const WorkerState& w, const std::optional<std::string>& secret) {
  if (!secret) return {};
  auto t = settings::decrypt_secret(*secret);
  if (t) return *t;
  report_error(w, t.error().message);
  return {};
}

// ---- the gate ----------------------------------------------------------------------------------

// Stale messages and unknown senders are logged "ignored" and acknowledged, never turned. A
// message the store holds is never stale: it is owed its answer. The gate is the relay's own
// guard and stays: without it anyone who finds the bot gets turns of the role (in agent mode,
// its tools), and a reconnect answers again what the platform pushes from before it. Stale is
// older than ten minutes, or than this run's start; after a run that was cut off, older than
// its last completed poll instead: the messages the platform got after that while the program
// ran, and never handed over, were lost to the kill before.
Gate gate(WorkerState& w, const Msg& m, bool recorded) {
  const auto now = core::clock().now();
  const auto since = std::min(w.ctx.started_at, w.cut_off_poll_began.value_or(w.ctx.started_at));
  const bool stale =
      !recorded && m.created_at && (*m.created_at < since || now - *m.created_at > std::chrono::minutes(10));
  auto drop = [&](const std::string& why) {
    settled(w, m.message_id);
    count_ignored_message(w.ctx.registry_key);
    log_event(w, "incoming", ids_of(m), why, "ignored", m.sender_id);
    return Gate::Dropped;
  };
  if (stale) return drop("忽略重连前的旧消息：" + message_preview_text(m.text, m.message_type));
  const auto& allowed = w.ctx.senders.allowed_senders;
  if (std::find(allowed.begin(), allowed.end(), m.sender_id) != allowed.end()) return Gate::Allowed;
  if (!allowed.empty() && w.ctx.senders.other_senders == std::optional<std::string>("chat")) return Gate::ChatOnly;
  return drop(fmt::format("忽略未授权发送者 {} 的消息", m.sender_id.empty() ? "(未知)" : m.sender_id));
}

namespace {

PendingImage pending_image(const WorkerState& w, const Msg::Image& img) {
  PendingImage out;
  if (!img.ref.empty()) out.encrypted_ref = encrypted(w, img.ref);
  if (img.error) out.error = img.error;
  return out;
}

// The intake's record: what a turn needs to answer the message, and its place in the order.
void record_received(WorkerState& w, const Msg& m) {
  PendingRemoteReply p;
  set_owed_state(p, OwedState::Received);
  p.chat_id = m.chat_id;
  p.user_text = m.text;
  if (!m.event_id.empty()) p.event_id = m.event_id;
  if (!m.sender_id.empty()) p.sender_id = m.sender_id;
  if (m.message_type != "text") p.message_type = m.message_type;
  p.encrypted_reply_target = encrypted(w, m.reply_target);
  for (const auto& img : m.images) p.images.push_back(pending_image(w, img));
  p.order = w.next_order++;
  keep_pending(w, m.message_id, std::move(p));
}

}  // namespace

}  // namespace batch_detail

void load_worker_store(WorkerState& w) {
  using namespace batch_detail;
  Lock lock(w.mu);
  w.store = load_character_conversation_store(w.ctx.registry_key, w.ctx.platform);
  std::error_code ec;  // a journal left by a run that died is taken in by this run's next save
  if (const auto n = std::filesystem::file_size(conversation_journal_path(w.ctx.registry_key, w.ctx.platform), ec); !ec)
    w.journal_bytes = static_cast<std::size_t>(n);
  for (const auto& [id, p] : w.store.pending_replies) w.next_order = std::max(w.next_order, p.order + 1);
  w.cut_off_poll_began = load_last_poll_began(w.ctx.registry_key, w.ctx.platform);
}

bool retry_unrecorded(WorkerState& w) {
  using namespace batch_detail;
  Lock lock(w.mu);
  if (w.unrecorded) commit(w, true);
  return w.unrecorded;
}

void note_poll_completed(WorkerState& w, std::chrono::system_clock::time_point began) {
  std::lock_guard lock(w.poll_mu);
  if (w.polls_closed) return;
  // The note says what came before it is on the disk: what the journal could not take is tried
  // first, and while the disk is still full no note is written.
  if (retry_unrecorded(w)) return;
  // Not told on the relay's page: an older note only takes more in again, which the seen ids
  // then tell apart.
  if (auto r = save_last_poll_began(w.ctx.registry_key, w.ctx.platform, began); !r)
    core::log::warn("zelvik_work_lib::relay", "保存轮询时间失败", {{"error", core::Json(r.error().message)}});
}

bool take_in(WorkerState& w, std::vector<RemoteIncomingMessage> messages, std::vector<Intaken>& admitted) {
  using namespace batch_detail;
  Lock lock(w.mu);
  if (w.closed) return false;
  bool recorded = false;
  for (auto& m : messages) {
    // Pushed again while its kept reply is owed: that reply goes out again. Pushed again while it
    // waits for its turn (answered from its record, once), or once answered: a duplicate.
    if (pending_of(w, m.message_id)) {
      const bool owed = owes_kept_reply(w, m.message_id);
      admitted.push_back(Intaken{std::move(m), false, !owed});
      continue;
    }
    if (w.store.seen_message_ids.contains(m.message_id)) {
      admitted.push_back(Intaken{std::move(m), false, true});
      continue;
    }
    const Gate g = gate(w, m, false);
    if (g == Gate::Dropped) continue;
    record_received(w, m);
    recorded = true;
    admitted.push_back(Intaken{std::move(m), g == Gate::ChatOnly});
  }
  commit(w, recorded);
  return true;
}

void close_worker_store(WorkerState& w) {
  using namespace batch_detail;
  {
    // The run ended by itself or was stopped: the next start keeps the stale rule whole.
    std::lock_guard lock(w.poll_mu);
    w.polls_closed = true;
    if (auto r = remove_last_poll_began(w.ctx.registry_key, w.ctx.platform); !r) report_error(w, r.error().message);
  }
  Lock lock(w.mu);
  w.closed = true;
  // The run ends with its store whole and no journal to replay.
  if (w.journal_bytes > 0 || w.dirty) save_now(w);
}

}  // namespace relay
