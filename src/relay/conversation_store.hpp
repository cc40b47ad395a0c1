#pragma once
// The conversation stores of the relays in the settings folder, one per relay (role key and
// platform): each chat's history and session, the message ids seen, and what the relay owes the
// messages it took in; beside each its journal of what changed since the store was last written.
// A store belongs to the worker of its relay's run (one run at a time per store).

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "relay/platform.hpp"

namespace relay {

struct HistoryEntry {
  std::string role;
  std::string content;
  static const core::RecordDesc& record();
};

// What the relay owes a message that passed its gate, under the message's id, from its intake to
// its answer. Written durably before the gathering pause, so a relay that dies at any moment
// answers it at its next start:
//   received  taken in, waiting for its turn (with what a turn needs: text, sender, the platform's
//             reply target and images, the secret parts encrypted);
//   taken     its turn began (`taken_runs` counts the turns begun; a message cut off that often is
//             given up with a notice);
//   sending   its reply is kept (`assistant_reply`, `send_id`) before it goes out: a start finds it
//             and sends that reply again under the same id instead of running the turn again;
//   owed      its reply could not be delivered: sent again when the platform pushes the message
//             again or the relay starts.
// Answered, the entry goes and the id is marked seen. Stores written before the states have none:
// a reply kept means "owed", a blank one with turns begun "taken".
enum class OwedState { Received, Taken, Sending, Owed };

struct PendingImage {
  std::optional<std::string> encrypted_ref;  // the connector's way to fetch it again, encrypted
  std::optional<std::string> error;          // its download failed
  static const core::RecordDesc& record();
};

struct PendingRemoteReply {
  std::string chat_id;
  std::string user_text;
  std::string assistant_reply;
  std::optional<std::string> session_id;
  bool local_failed = false;
  std::optional<std::string> event_id;
  std::optional<std::string> updated_at;
  std::uint32_t taken_runs = 0;
  std::optional<std::string> sender_id;
  std::optional<std::string> encrypted_reply_target;  // a session webhook or context token
  std::optional<std::string> state;                   // "received", "taken", "sending", "owed"
  std::optional<std::string> message_type;            // none: "text"
  std::optional<std::string> send_id;                 // the platform's id of the kept reply
  std::uint64_t order = 0;                            // intake order, for a start's resume
  std::vector<PendingImage> images;
  static const core::RecordDesc& record();
};
OwedState owed_state(const PendingRemoteReply& p);
void set_owed_state(PendingRemoteReply& p, OwedState s);

struct RemoteConversationContext {
  std::deque<std::string> seen_message_order;
  std::set<std::string> seen_message_ids;
  std::map<std::string, std::vector<HistoryEntry>> histories;
  std::map<std::string, std::string> session_ids;
  std::map<std::string, PendingRemoteReply> pending_replies;
};

inline constexpr std::size_t kMaxSeenIds = 4000;
// Replies kept after a failed delivery ("owed"): at most this many, none older than 24 h.
inline constexpr std::size_t kMaxPendingReplies = 200;

std::filesystem::path character_conversation_store_path(std::string_view role_key, Platform platform);
// Beside the store: what was handled since its last save.
std::filesystem::path conversation_journal_path(std::string_view role_key, Platform platform);
std::filesystem::path platform_conversation_store_path(Platform platform);
std::filesystem::path legacy_conversation_store_path();

// With the journal of the role key's store replayed on top.
RemoteConversationContext load_character_conversation_store(std::string_view role_key, Platform platform);
// Empties the store's journal once the store is written.
core::Status save_conversation_store(const RemoteConversationContext& ctx, std::string_view relay_mode,
                                     std::string_view role_key, Platform platform);
// What handling one message changed: the ids it marked seen, and the chats and pending replies it
// touched, each to be written as it stands now.
struct ConversationChange {
  std::vector<std::string> seen;
  std::set<std::string> chats;
  std::set<std::string> pending;
  bool empty() const { return seen.empty() && chats.empty() && pending.empty(); }
};
// Each intake and each handled message appends its change to the store's journal, so a relay
// that dies at any moment still knows what it took in and what it answered; the intake syncs the
// journal (its one durable write), the worker once per intake it handled, and the store is saved
// whole only when the journal has grown (or a chat was reset, or the run ends). The bytes appended.
// Each record is one line of its own; one that fails (a full disk) leaves the journal as it was.
core::Result<std::size_t> append_conversation_journal(const RemoteConversationContext& ctx, const ConversationChange& change,
                                                      std::string_view role_key, Platform platform);
// Plays the journal's lines over `ctx` in the order written; a line the process did not finish
// (the last one, after a crash) is skipped.
void replay_conversation_journal(RemoteConversationContext& ctx, const std::filesystem::path& path);
// Puts what the journal holds on the disk (no journal: nothing to do).
core::Status sync_conversation_journal(std::string_view role_key, Platform platform);

// Beside the journal, while a polling relay runs: when its last completed poll began. Every
// message the platform had before that time has been handed over, and taken in (the journal
// synced) before this is written. A run that ends by itself or by a stop removes it, so one left
// says the run was cut off (a crash, a kill): the next start takes in what came after that time,
// which a poll never handed over. Unreadable or absent: none.
std::filesystem::path conversation_poll_mark_path(std::string_view role_key, Platform platform);
core::Status save_last_poll_began(std::string_view role_key, Platform platform, std::chrono::system_clock::time_point began);
std::optional<std::chrono::system_clock::time_point> load_last_poll_began(std::string_view role_key, Platform platform);
core::Status remove_last_poll_began(std::string_view role_key, Platform platform);

void compact_conversation_history(std::vector<HistoryEntry>& history);
void remember_seen_message_id(RemoteConversationContext& ctx, std::string_view id);
// Keeps at most 200 owed replies, none older than 24 h: the oldest go first. Messages not answered
// yet are never dropped.
void prune_pending_replies(RemoteConversationContext& ctx);

}  // namespace relay
