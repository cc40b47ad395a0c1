#pragma once
// What the batch step's two halves share: the run's store (WorkerState) with its journal, and the
// record-keeping through which the intake (batch_intake.cpp: the gate and the "received" record)
// and the answers (batch_answer.cpp: the turns, the replies, the batches, a start's resume) change
// it. Not for other modules.
//
// The functions that read or change the store are called with w.mu held (batch.hpp); the log lines
// and errors are written with it or without.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "relay/batch.hpp"
#include "relay/connector.hpp"
#include "relay/conversation_store.hpp"
#include "relay/env.hpp"

namespace relay {

struct WorkerState {
  RelayRunContext ctx;
  std::shared_ptr<Connector> connector;
  std::shared_ptr<const RelayEnv> env;
  // Held by the intake and the worker for what they read and change of what follows; never
  // across a turn or a send.
  std::mutex mu;
  RemoteConversationContext store;
  ConversationChange change;      // since the last journal line
  // `change` holds what the journal could not take (its disk full): it goes with the next record.
  bool unrecorded = false;
  std::size_t journal_bytes = 0;  // appended since the store was last saved whole
  bool dirty = false;             // journal lines not yet synced
  bool closed = false;            // the run ended: nothing more is taken in
  std::uint64_t next_order = 1;
  // When the last completed poll of a run that was cut off began: what came after it was never
  // handed over, so it is not older than this run for the stale rule. None: this run's start.
  std::optional<std::chrono::system_clock::time_point> cut_off_poll_began;
  // Held by the link's note of a completed poll and by the run's end, which removes the note;
  // `polls_closed` says the end came, after which no note is written.
  std::mutex poll_mu;
  bool polls_closed = false;
};

namespace batch_detail {

using Msg = RemoteIncomingMessage;
using Lock = std::lock_guard<std::mutex>;

// The ids a message's log lines carry.
struct Ids {
  std::optional<std::string> chat, message, event;
};
inline Ids ids_of(const Msg& m) { return {m.chat_id, m.message_id, m.event_id}; }

// One line of the run's relay log; an error of the run, logged and kept as its last.
void log_event(const WorkerState& w, const std::string& dir, const Ids& ids, const std::string& preview,
               const std::string& status, const std::optional<std::string>& sender = std::nullopt);
void report_error(const WorkerState& w, const std::string& text);

// ---- the store, under w.mu ---------------------------------------------------------------------

// The store written whole (the journal synced instead when that fails).
void save_now(WorkerState& w);
// What changed goes to the journal as one line before the lock is let go; `durable` puts the
// journal on the disk too. A line the journal cannot take (a full disk) leaves the change held, to
// go with the next one: the step it records (a reply sent) is not undone.
void commit(WorkerState& w, bool durable);
// The end of an intake: the store written whole once the journal is long. The journal itself is
// synced by the next intake's record (a kill leaves what was written in any case).
void flush(WorkerState& w);
// The message is owed nothing more (answered, or dropped by the gate): its id is seen, so a push of
// it again is a duplicate, and its record goes.
void settled(WorkerState& w, const std::string& id);
// The message's record; null when it has none.
PendingRemoteReply* pending_of(WorkerState& w, const std::string& id);
// The message's record as it is now, stamped with the time of the change.
void keep_pending(WorkerState& w, const std::string& id, PendingRemoteReply p);
// Its record keeps a reply that is sent again rather than a turn (sending, or owed).
bool owes_kept_reply(WorkerState& w, const std::string& id);
// A secret of the record (the reply target, an image's ref) encrypted as the store keeps it, and
// read back; a failure is reported, and the secret is then not kept (empty when read).
std::optional<std::string> encrypted(const WorkerState& w, const std::string& secret);
std::string decrypted(const WorkerState& w, const std::optional<std::string>& secret);

// ---- the gate ----------------------------------------------------------------------------------

// What a message that comes in (or a record a start finds) may have: turns, chat turns only, or
// nothing (it is then settled, counted and logged "ignored"). `recorded`: the store holds it.
enum class Gate { Allowed, ChatOnly, Dropped };
Gate gate(WorkerState& w, const Msg& m, bool recorded);

}  // namespace batch_detail
}  // namespace relay
