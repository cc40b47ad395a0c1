#include "relay/conversation_store.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "core/unique_fd.hpp"

namespace fs = std::filesystem;

namespace relay {

namespace {

// One line of a store's journal: each chat and pending reply as it stood after the change.
struct JournalChat {
  std::vector<HistoryEntry> history;
  std::optional<std::string> session_id;
  static const core::RecordDesc& record();
};
struct PollMark {
  std::string poll_began_at;
  static const core::RecordDesc& record();
};
struct JournalLine {
  std::vector<std::string> seen;
  std::map<std::string, JournalChat> chats;
  std::map<std::string, PendingRemoteReply> pending;
  std::vector<std::string> pending_gone;
  static const core::RecordDesc& record();
};

}  // namespace

ZV_RECORD(JournalChat,
          opt("history", &Self::history, core::kOmitIfEmpty),
          opt("session_id", &Self::session_id, core::kOmitIfNone))
ZV_RECORD(PollMark, req("poll_began_at", &Self::poll_began_at))
ZV_RECORD(JournalLine,
          opt("seen", &Self::seen, core::kOmitIfEmpty),
          opt("chats", &Self::chats, core::kOmitIfEmpty),
          opt("pending", &Self::pending, core::kOmitIfEmpty),
          opt("pending_gone", &Self::pending_gone, core::kOmitIfEmpty))

// Lines in the order written, each setting what it names to how it stood then. A line the
// process did not finish (the last one, after a crash) is skipped.
void replay_conversation_journal(RemoteConversationContext& ctx, const fs::path& path) {
  auto text = core::read_store_file(path);
  if (!text) {
    core::log::broken_store("zelvik_work_lib::relay", "读取远程会话日志失败", core::path_display_string(path),
                            text.error().message);
    return;
  }
  if (!*text) return;
  std::size_t pos = 0;
  const std::string_view all = **text;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    if (nl == std::string_view::npos) nl = all.size();
    const std::string_view raw = all.substr(pos, nl - pos);
    pos = nl + 1;
    auto j = core::parse_json(raw);
    auto line = j ? core::from_json<JournalLine>(*j) : core::Result<JournalLine>(core::fail("JSON"));
    if (!line) continue;
    for (const auto& id : line->seen) remember_seen_message_id(ctx, id);
    for (auto& [chat, c] : line->chats) {
      if (c.history.empty()) ctx.histories.erase(chat);
      else ctx.histories[chat] = std::move(c.history);
      if (c.session_id) ctx.session_ids[chat] = *c.session_id;
      else ctx.session_ids.erase(chat);
    }
    for (auto& [id, p] : line->pending) ctx.pending_replies[id] = std::move(p);
    for (const auto& id : line->pending_gone) ctx.pending_replies.erase(id);
  }
}

core::Result<std::size_t> append_conversation_journal(const RemoteConversationContext& ctx, const ConversationChange& change,
                                                      std::string_view role_key, Platform platform) {
  if (change.empty()) return std::size_t{0};
  JournalLine line;
  line.seen = change.seen;
  for (const auto& c : change.chats) {
    JournalChat& j = line.chats[c];
    if (auto h = ctx.histories.find(c); h != ctx.histories.end()) j.history = h->second;
    if (auto s = ctx.session_ids.find(c); s != ctx.session_ids.end()) j.session_id = s->second;
  }
  for (const auto& id : change.pending) {
    if (auto p = ctx.pending_replies.find(id); p != ctx.pending_replies.end()) line.pending[id] = p->second;
    else line.pending_gone.push_back(id);
  }
  const fs::path path = conversation_journal_path(role_key, platform);
  if (auto r = core::ensure_dir(path.parent_path()); !r) return core::with_context(r.error(), "保存远程会话上下文失败: {}");
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return core::fail(fmt::format("保存远程会话上下文失败: {}", core::errno_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(fmt::format("保存远程会话上下文失败: {}", core::errno_text(errno)));
  const auto whole = static_cast<off_t>(st.st_size);
  std::string bytes = core::to_json(line).dump() + "\n";
  // A record torn before (a cut below that failed too, or a process that died in its write) ends
  // without its line end: this one starts on a line of its own, so the torn one is skipped alone.
  char last = '\n';
  if (whole > 0 && ::pread(fd.get(), &last, 1, whole - 1) == 1 && last != '\n') bytes.insert(0, 1, '\n');
  if (auto w = core::write_all(fd.get(), bytes); !w) {
    // A full disk took part of the record: it is cut off again, so the journal ends with its last
    // whole record. Were it left, the next record would go on its line, and both be lost to the
    // reader.
    (void)::ftruncate(fd.get(), whole);
    return core::with_context(w.error(), "保存远程会话上下文失败: {}");
  }
  return bytes.size();
}

core::Status sync_conversation_journal(std::string_view role_key, Platform platform) {
  const fs::path path = conversation_journal_path(role_key, platform);
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    return core::fail(fmt::format("保存远程会话上下文失败: {}", core::errno_text(errno)));
  }
  auto r = core::sync_file_data(fd.get(), path);
  fd.reset();
  if (!r) return core::with_context(r.error(), "保存远程会话上下文失败: {}");
  return {};
}

fs::path conversation_poll_mark_path(std::string_view role_key, Platform platform) {
  fs::path p = conversation_journal_path(role_key, platform);
  p.replace_extension(".polled");
  return p;
}

core::Status save_last_poll_began(std::string_view role_key, Platform platform, std::chrono::system_clock::time_point began) {
  const std::string text = core::to_json(PollMark{core::rfc3339_utc_exact(began)}).dump() + "\n";
  return core::with_context(core::write_file_atomically(conversation_poll_mark_path(role_key, platform), text),
                            "保存远程会话上下文失败: {}");
}

std::optional<std::chrono::system_clock::time_point> load_last_poll_began(std::string_view role_key, Platform platform) {
  auto text = core::read_store_file(conversation_poll_mark_path(role_key, platform));
  if (!text || !*text) return std::nullopt;
  auto mark = core::from_json_text<PollMark>(**text);
  if (!mark) return std::nullopt;
  return core::parse_rfc3339(mark->poll_began_at);
}

core::Status remove_last_poll_began(std::string_view role_key, Platform platform) {
  const fs::path path = conversation_poll_mark_path(role_key, platform);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return core::fail(fmt::format("保存远程会话上下文失败: {}", core::errno_text(errno)));
  return {};
}

}  // namespace relay
