#pragma once
// The batch step of a relay run, and why it is shaped so.
//
// A message the platform hands over is owed exactly one answer, whatever moment the program dies
// at. So every message that passes the gate (an allowed sender, not seen, not stale) is written
// down in the conversation store's journal as "received" the moment it arrives, with what a turn
// needs to answer it, and that write is made durable (one sync for all the messages of one frame
// or poll) before the platform is told the message arrived. Only then does it wait for the
// gathering pause and for the turns of the chats before it. From there each step writes its state
// before it acts: "taken" before the model is called, "sending" with the reply's text and id before
// the reply goes out (made durable too, one sync per reply: a reply the platform has is never
// sent under a new id, nor its turn run again, after a power cut), and the answer (the id seen,
// the entry gone, the chat's history) once the platform confirmed it. A start resumes what it finds, first and in the order taken in: a
// received or taken message gets its turn (a burst of one chat merged as any burst is; a turn cut
// off twice is given up with a notice), a sending or owed one gets its kept reply sent again under
// the same id, so a platform that can tell a repeat drops it and the turn never runs twice.
//
// A disk too full for a record does not stop a step: the reply still goes out, and what the
// journal could not take is held and goes with its next line, which the run tries again at each of
// its steps, at each completed poll and every few seconds while it waits (a failed line is cut
// off again, so no record is ever torn in two with the next on its line). Room that comes back is
// so used before a kill could lose what the relay did; a kill while the disk is still full loses
// the records held then, and a message they would have marked answered is answered again.
//
// The intake runs on the link's thread and the batches on the worker's; both work on one store
// under one mutex, held for what they read and change but never across a turn or a send. The
// store and the intake are batch_intake.cpp's, the turns, the answers and the resume
// batch_answer.cpp's, and what both change the store through batch_internal.hpp's.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "relay/connector.hpp"
#include "relay/conversation_store.hpp"
#include "relay/env.hpp"

namespace relay {

// A message taken in: recorded, and whether its sender only gets chat turns; or one that was seen
// or already waiting for its answer when it came, which its batch ignores as the duplicate it is
// (unless by then the store keeps a reply owed to it, which then goes out again).
struct Intaken {
  RemoteIncomingMessage message;
  bool chat_only = false;
  bool duplicate = false;
};

struct WorkerState;
std::shared_ptr<WorkerState> make_worker_state(const RelayRunContext& ctx, std::shared_ptr<Connector> connector,
                                               std::shared_ptr<const RelayEnv> env = relay_env());
// The run's store as the last run left it (its journal replayed on top).
void load_worker_store(WorkerState& w);
// The store itself, for a caller that runs no intake meanwhile (the run before its link starts).
RemoteConversationContext& worker_context(WorkerState& w);

// The intake: the gate, and the record of every message it admits, made durable before it
// returns. Messages the gate drops are acknowledged here and never reach `admitted`; duplicates
// do, unrecorded, for their batch to count them where they stand (and a redelivered message whose
// reply is kept owed, to have that reply sent again). False when the run has ended (nothing is
// taken).
bool take_in(WorkerState& w, std::vector<RemoteIncomingMessage> messages, std::vector<Intaken>& admitted);
// The worker's step over what it took from the queue after its pause: consecutive messages of one
// chat make one batch; the journal is synced once at the end.
void answer_intake(WorkerState& w, std::vector<Intaken> intake, const core::CancelToken& cancel);
// A poll that began at `began` has completed and what it brought is taken in: noted beside the
// store's journal for a start after a crash (conversation_store.hpp). Any thread; none after the
// run's end.
void note_poll_completed(WorkerState& w, std::chrono::system_clock::time_point began);
// A run's first step: every message the store still owes an answer, answered before anything new.
void resume_owed_messages(WorkerState& w, const core::CancelToken& cancel);
// What the journal could not take (its disk full) is held and goes with the next line; this writes
// it now (synced) if it can. True while it is still held. Any thread.
bool retry_unrecorded(WorkerState& w);
// How often a run that holds such a change tries it again while no message comes.
inline constexpr std::chrono::seconds kUnrecordedRetry{5};
// The run's end: the intake takes nothing more and the store is written whole.
void close_worker_store(WorkerState& w);

}  // namespace relay
