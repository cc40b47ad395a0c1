/*
 * Keeps a relay's conversation state in a TOML store and rebuilds it from there. On load, the
 * first existing store of three candidates is parsed into file records, cleaned into a
 * RemoteConversationContext, and the journal is replayed over it. On save, the context is written
 * as TOML in one atomic write, and only then is the journal deleted. Helpers bound the seen ids,
 * the owed replies and the length of chat histories. Reading goes through the record descriptions
 * while writing is by hand, so both must use the same keys.
 */
#include "relay/conversation_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "relay/text.hpp"
#include "relay/toml_record.hpp"

namespace fs = std::filesystem;

namespace relay {

// These descriptions serve the journal's JSON as well as the reading of the TOML store. A key
// renamed here must be renamed in save_conversation_store too, and files already on disk would
// still carry the old one.
ZV_RECORD(HistoryEntry, req("role", &Self::role), req("content", &Self::content))

ZV_RECORD(PendingImage,
          opt("encrypted_ref", &Self::encrypted_ref, core::kOmitIfNone),
          opt("error", &Self::error, core::kOmitIfNone))

ZV_RECORD(PendingRemoteReply,
          req("chat_id", &Self::chat_id),
          req("user_text", &Self::user_text),
          req("assistant_reply", &Self::assistant_reply),
          opt("session_id", &Self::session_id, core::kOmitIfNone),
          opt("local_failed", &Self::local_failed),
          opt("event_id", &Self::event_id, core::kOmitIfNone),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone),
          opt("taken_runs", &Self::taken_runs),
          opt("sender_id", &Self::sender_id, core::kOmitIfNone),
          opt("encrypted_reply_target", &Self::encrypted_reply_target, core::kOmitIfNone),
          opt("state", &Self::state, core::kOmitIfNone),
          opt("message_type", &Self::message_type, core::kOmitIfNone),
          opt("send_id", &Self::send_id, core::kOmitIfNone),
          opt("order", &Self::order),
          opt("images", &Self::images, core::kOmitIfEmpty))

namespace {

// The words are what stores and journals hold on disk. Were "sending" renamed, an entry kept under
// the old word would match nothing in owed_state and, having a reply, come back as Owed.
constexpr std::pair<OwedState, const char*> kStateWords[] = {
    {OwedState::Received, "received"}, {OwedState::Taken, "taken"}, {OwedState::Sending, "sending"}, {OwedState::Owed, "owed"}};

}  // namespace

// A state word that matches none of the known ones is treated like a missing one: the state is
// then inferred from the reply and the count of turns begun.
OwedState owed_state(const PendingRemoteReply& p) {
  if (p.state)
    for (const auto& [s, word] : kStateWords)
      if (*p.state == word) return s;
  // Stores from before the states: a kept reply is owed, a blank one a taken message.
  if (!core::is_blank(p.assistant_reply)) return OwedState::Owed;
  return p.taken_runs > 0 ? OwedState::Taken : OwedState::Received;
}

void set_owed_state(PendingRemoteReply& p, OwedState s) {
  for (const auto& [state, word] : kStateWords)
    if (state == s) p.state = word;
}

namespace {

// One chat's table in the store. Only the session id and the history reach the context; the mode
// and the time are written anew for each chat at every save.
struct ConversationSessionFile {
  std::optional<std::string> session_id;
  std::vector<HistoryEntry> history;
  std::optional<std::string> relay_mode;
  std::optional<std::string> updated_at;
  static const core::RecordDesc& record();
};

struct ConversationStoreFile {
  std::map<std::string, ConversationSessionFile> chats;
  // Oldest first: the order is kept across a restart, so the cap goes on evicting the ids seen
  // longest ago.
  std::vector<std::string> seen_message_ids;
  std::map<std::string, PendingRemoteReply> pending_replies;
  std::optional<std::string> updated_at;
  static const core::RecordDesc& record();
};

}  // namespace

ZV_RECORD(ConversationSessionFile,
          opt("session_id", &Self::session_id, core::kOmitIfNone),
          opt("history", &Self::history),
          opt("relay_mode", &Self::relay_mode, core::kOmitIfNone),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone))
ZV_RECORD(ConversationStoreFile,
          opt("chats", &Self::chats),
          opt("seen_message_ids", &Self::seen_message_ids),
          opt("pending_replies", &Self::pending_replies),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone))

// ---- conversation stores -------------------------------------------------------------------

fs::path character_conversation_store_path(std::string_view role_key, Platform platform) {
  return core::settings_dir() / fmt::format("remote_chat_sessions_{}_{}.toml", role_key, key_of(platform));
}
// Same name as the character store but for the extension, which conversation_poll_mark_path
// replaces in turn to get its own file beside this one.
fs::path conversation_journal_path(std::string_view role_key, Platform platform) {
  return core::settings_dir() / fmt::format("remote_chat_sessions_{}_{}.journal", role_key, key_of(platform));
}
fs::path platform_conversation_store_path(Platform platform) {
  return core::settings_dir() / fmt::format("remote_chat_sessions_{}.toml", key_of(platform));
}
fs::path legacy_conversation_store_path() { return core::settings_dir() / "remote_chat_sessions.toml"; }

// The set answers whether an id is known and the deque remembers which came first; both must hold
// the same ids. A repeated id returns early and keeps its old place, so age counts from the first
// sight. With 4000 ids held, a new one pushes out the front one, which would then count as unseen.
void remember_seen_message_id(RemoteConversationContext& ctx, std::string_view id) {
  const std::string key(id);
  if (!ctx.seen_message_ids.insert(key).second) return;
  ctx.seen_message_order.push_back(key);
  while (ctx.seen_message_order.size() > kMaxSeenIds) {
    ctx.seen_message_ids.erase(ctx.seen_message_order.front());
    ctx.seen_message_order.pop_front();
  }
}

// Works in two passes: the first drops owed replies past their age and counts those left, the
// second removes the oldest until the count fits. With 203 left, it runs three times. Entries in
// other states are passed over in both.
void prune_pending_replies(RemoteConversationContext& ctx) {
  const auto now = core::clock().now();
  std::size_t owed = 0;
  for (auto it = ctx.pending_replies.begin(); it != ctx.pending_replies.end();) {
    if (owed_state(it->second) != OwedState::Owed) {
      ++it;
      continue;
    }
    // A missing or unreadable time never expires an entry, and one exactly 24 hours old is still
    // kept.
    auto t = it->second.updated_at ? core::parse_rfc3339(*it->second.updated_at) : std::nullopt;
    if (t && now - *t > std::chrono::hours(24)) {
      it = ctx.pending_replies.erase(it);
    } else {
      ++owed;
      ++it;
    }
  }
  for (; owed > kMaxPendingReplies; --owed) {
    // Times are compared as text, which follows their real order only while they share one format
    // and offset. An entry without a time compares as empty and so goes first. As the count is
    // above the limit here, an owed entry is there to be found and the erase gets a valid
    // iterator.
    auto oldest = ctx.pending_replies.end();
    for (auto it = ctx.pending_replies.begin(); it != ctx.pending_replies.end(); ++it)
      if (owed_state(it->second) == OwedState::Owed &&
          (oldest == ctx.pending_replies.end() || it->second.updated_at.value_or("") < oldest->second.updated_at.value_or("")))
        oldest = it;
    ctx.pending_replies.erase(oldest);
  }
}

namespace {

constexpr const char* kSummaryPrefix = "[上下文摘要] ";

// Whatever role a summary was kept under (older stores and hand edits use others than "user"),
// it is the summary: folded into, never condensed away as a plain entry.
bool is_summary(const HistoryEntry& e) {
  // The tag is matched without the space that ends kSummaryPrefix, so a summary whose text was
  // trimmed down to the bare tag is still recognised.
  return (e.role == "system" || e.role == "user" || e.role == "assistant") &&
         std::string_view(e.content).starts_with("[上下文摘要]");
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (!s || core::is_blank(*s)) return std::nullopt;
  return std::string(core::trim(*s));
}

// Runs on load and on save alike, so both drop the same entries: those without an id or a chat. It
// returns a trimmed copy, in which optional ids that are blank become absent; the encrypted
// target, state and send id are passed on unchanged.
std::optional<PendingRemoteReply> clean_pending(const std::string& id, const PendingRemoteReply& p) {
  if (core::is_blank(id) || core::is_blank(p.chat_id)) return std::nullopt;
  // A reply-less entry of an older store that no turn began is nothing owed.
  if (!p.state && core::is_blank(p.assistant_reply) && p.taken_runs == 0) return std::nullopt;
  PendingRemoteReply out = p;
  out.chat_id = std::string(core::trim(p.chat_id));
  out.user_text = std::string(core::trim(p.user_text));
  out.assistant_reply = std::string(core::trim(p.assistant_reply));
  out.session_id = trimmed_or_none(p.session_id);
  out.event_id = trimmed_or_none(p.event_id);
  out.sender_id = trimmed_or_none(p.sender_id);
  return out;
}

RemoteConversationContext restore_conversation_context(ConversationStoreFile store) {
  RemoteConversationContext ctx;
  for (auto& [key, chat] : store.chats) {
    if (core::is_blank(key)) continue;
    if (chat.session_id && !core::is_blank(*chat.session_id)) ctx.session_ids[key] = std::string(core::trim(*chat.session_id));
    // A store may hold a longer history than the relay keeps, so it is condensed before it enters
    // the context.
    compact_conversation_history(chat.history);
    if (!chat.history.empty()) ctx.histories[key] = std::move(chat.history);
  }
  for (const auto& id : store.seen_message_ids) {
    const std::string t(core::trim(id));
    // Repeats must be skipped before the push: an id twice in the deque but once in the set would
    // leave the set when its first copy is evicted, while the second copy still stood in the
    // deque.
    if (t.empty() || ctx.seen_message_ids.contains(t)) continue;
    ctx.seen_message_ids.insert(t);
    ctx.seen_message_order.push_back(t);
  }
  while (ctx.seen_message_order.size() > kMaxSeenIds) {
    ctx.seen_message_ids.erase(ctx.seen_message_order.front());
    ctx.seen_message_order.pop_front();
  }
  for (const auto& [id, p] : store.pending_replies)
    if (auto c = clean_pending(id, p)) ctx.pending_replies[std::string(core::trim(id))] = *c;
  return ctx;
}

// The store is written after every intake and can hold thousands of entries, so it is laid out
// directly rather than through a document tree; the generic reader reads it back.
void toml_string(std::string& out, std::string_view s) {
  // Only what this call appends is searched for DEL. Invalid UTF-8 is replaced first, as TOML must
  // be valid UTF-8 and one bad byte could make the whole store unreadable. The escape is six
  // characters long, so a DEL at 10 is replaced and the search resumes at 16.
  const std::size_t from = out.size();
  if (core::is_valid_utf8(s)) core::append_json_quoted(out, s);
  else core::append_json_quoted(out, core::lossy_utf8(s));
  // JSON leaves DEL bare; TOML wants it escaped.
  for (std::size_t i = out.find('\x7f', from); i != std::string::npos; i = out.find('\x7f', i + 6)) out.replace(i, 1, "\\u007F");
}

void toml_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  toml_string(out, value);
  out += '\n';
}


// The first candidate that exists decides, even when it is broken: falling through to an older
// store would bring back outdated conversations.
RemoteConversationContext restore_first(const std::vector<fs::path>& candidates) {
  for (const auto& p : candidates) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    auto text = core::read_store_file(p);
    if (text && *text) {
      if (auto store = parse_toml_record<ConversationStoreFile>(**text)) return restore_conversation_context(std::move(*store));
    }
    // A broken store starts the relay empty; the file is kept aside rather than written over.
    core::log::broken_store("zelvik_work_lib::relay", "读取远程会话上下文失败", core::path_display_string(p),
                            text ? "TOML" : text.error().message);
    // Only a file that was read but not understood is moved; one that could not be read stays
    // where it is, as its content may be fine.
    if (text) (void)core::move_aside_broken(p);
    return {};
  }
  return {};
}

}  // namespace

// Leaves at most 17 entries: one summary and the last 16. For 20 plain entries, the first 4 are
// folded. For 19 that begin with a summary, entries 1 and 2 join its text. For 17 that begin with
// a summary nothing new is folded, so a repeated call does not shorten the history further.
void compact_conversation_history(std::vector<HistoryEntry>& history) {
  if (history.size() <= 16) return;
  const std::size_t keep_from = history.size() - 16;
  std::size_t start = 0;
  std::string previous;
  if (is_summary(history.front())) {
    // Older entries are folded into the summary that is there, never dropped with it.
    previous = std::string(core::trim(std::string_view(history.front().content).substr(std::string_view("[上下文摘要]").size())));
    start = 1;
  }
  std::vector<std::string> parts;
  if (!previous.empty()) parts.push_back(previous);
  for (std::size_t i = start; i < keep_from; ++i) {
    const std::string_view c = history[i].content;
    // The prefix is cut at a character boundary; the ellipsis is added only when something was cut
    // off.
    const std::string_view cut = core::utf8_prefix(c, 60);
    parts.push_back(fmt::format("{}:{}{}", history[i].role == "user" ? "U" : "A", cut, cut.size() < c.size() ? "…" : ""));
  }
  // A user message, as the chat engine keeps only user and assistant entries of a history.
  std::vector<HistoryEntry> out;
  out.reserve(17);
  out.push_back(HistoryEntry{"user", fmt::format("{}{}", kSummaryPrefix, core::join(parts, " | "))});
  for (std::size_t i = keep_from; i < history.size(); ++i) out.push_back(std::move(history[i]));
  history = std::move(out);
}

RemoteConversationContext load_character_conversation_store(std::string_view role_key, Platform platform) {
  // Saves go to the first path only, so once written it takes precedence over the two older ones.
  // The journal is replayed over whatever base was found, including an empty one.
  RemoteConversationContext ctx = restore_first({character_conversation_store_path(role_key, platform),
                                                 platform_conversation_store_path(platform), legacy_conversation_store_path()});
  replay_conversation_journal(ctx, conversation_journal_path(role_key, platform));
  return ctx;
}

core::Status save_conversation_store(const RemoteConversationContext& ctx, std::string_view relay_mode,
                                     std::string_view role_key, Platform platform) {
  const std::string now = now_rfc3339();
  std::string out;
  out.reserve(64 * 1024);
  // Top-level keys must come before the first table header, or TOML would count them as part of
  // that table.
  out += "seen_message_ids = [";
  bool first = true;
  for (const auto& id : ctx.seen_message_order) {
    if (!first) out += ", ";
    first = false;
    toml_string(out, id);
  }
  out += "]\n";
  toml_line(out, "updated_at", now);
  // A chat may have a history, a session or both; the set gives it a single header, as TOML
  // forbids defining a table twice. The views point into the context's maps, which stay unchanged
  // here.
  std::set<std::string_view> keys;
  for (const auto& [k, _] : ctx.histories) keys.insert(k);
  for (const auto& [k, _] : ctx.session_ids) keys.insert(k);
  for (const std::string_view k : keys) {
    const auto h = ctx.histories.find(std::string(k));
    const auto sid = ctx.session_ids.find(std::string(k));
    const std::vector<HistoryEntry>* history = h == ctx.histories.end() ? nullptr : &h->second;
    // The pipeline condenses after every turn; only a longer list is condensed (on a copy) here.
    std::vector<HistoryEntry> condensed;
    if (history && history->size() > 16 && !(history->size() == 17 && is_summary(history->front()))) {
      condensed = *history;
      compact_conversation_history(condensed);
      history = &condensed;
    }
    const bool empty = !history || history->empty();
    if (empty && sid == ctx.session_ids.end()) continue;
    out += "\n[chats.";
    // The key is quoted so that a dot or other special character in a chat id does not split the
    // table name.
    toml_string(out, k);
    out += "]\n";
    if (sid != ctx.session_ids.end()) toml_line(out, "session_id", sid->second);
    out += "history = [";
    if (history)
      for (std::size_t i = 0; i < history->size(); ++i) {
        out += i ? ", { role = " : "{ role = ";
        toml_string(out, (*history)[i].role);
        out += ", content = ";
        toml_string(out, (*history)[i].content);
        out += " }";
      }
    out += "]\n";
    toml_line(out, "relay_mode", relay_mode);
    toml_line(out, "updated_at", now);
  }
  for (const auto& [id, raw] : ctx.pending_replies) {
    auto p = clean_pending(id, raw);
    if (!p) continue;
    out += "\n[pending_replies.";
    toml_string(out, core::trim(id));
    out += "]\n";
    toml_line(out, "chat_id", p->chat_id);
    toml_line(out, "user_text", p->user_text);
    toml_line(out, "assistant_reply", p->assistant_reply);
    if (p->session_id) toml_line(out, "session_id", *p->session_id);
    out += p->local_failed ? "local_failed = true\n" : "local_failed = false\n";
    if (p->event_id) toml_line(out, "event_id", *p->event_id);
    // An entry without a time gets that of this save, so after a reload its 24 hours count from
    // here.
    toml_line(out, "updated_at", raw.updated_at.value_or(now));
    if (p->taken_runs > 0) out += fmt::format("taken_runs = {}\n", p->taken_runs);
    if (p->sender_id) toml_line(out, "sender_id", *p->sender_id);
    if (p->encrypted_reply_target) toml_line(out, "encrypted_reply_target", *p->encrypted_reply_target);
    if (p->state) toml_line(out, "state", *p->state);
    if (p->message_type) toml_line(out, "message_type", *p->message_type);
    if (p->send_id) toml_line(out, "send_id", *p->send_id);
    if (p->order > 0) out += fmt::format("order = {}\n", p->order);
    if (!p->images.empty()) {
      out += "images = [";
      for (std::size_t i = 0; i < p->images.size(); ++i) {
        // An image with neither field still writes an empty table, so the number and order of
        // images hold.
        out += i ? ", { " : "{ ";
        const PendingImage& img = p->images[i];
        if (img.encrypted_ref) {
          out += "encrypted_ref = ";
          toml_string(out, *img.encrypted_ref);
        }
        if (img.error) {
          out += img.encrypted_ref ? ", error = " : "error = ";
          toml_string(out, *img.error);
        }
        out += " }";
      }
      out += "]\n";
    }
  }
  // If this write fails the journal must stay: the previous store and the journal together still
  // hold what was recorded.
  if (auto r = core::write_file_atomically(character_conversation_store_path(role_key, platform), out); !r)
    return core::with_context(r.error(), "保存远程会话上下文失败: {}");
  // The store now holds all the journal said; a journal left behind would be replayed over it.
  if (::unlink(conversation_journal_path(role_key, platform).c_str()) != 0 && errno != ENOENT)
    return core::fail(fmt::format("清理远程会话日志失败: {}", core::errno_text(errno)));
  return {};
}

}  // namespace relay
