// Operations that change the shape of the store: fork, archive, delete, and the folder list.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "session/messages_internal.hpp"
#include "session/session.hpp"
#include "session/state_internal.hpp"

namespace session {

namespace fs = std::filesystem;

core::Result<SessionInfo> fork_session(std::string_view parent_id, std::uint32_t fork_at) {
  if (!is_valid_session_id(parent_id)) return core::fail("父会话 ID 不合法");
  // The parent's last turn may still be syncing: the fork copies it once that is done.
  await_session_writes(parent_id);
  auto parent = find_session_entry(parent_id);
  if (!parent) return core::fail(fmt::format("父会话不存在: {}", parent_id));
  const fs::path parent_log = messages_path(parent_id);
  std::error_code ec;
  if (!fs::exists(parent_log, ec)) return core::fail("父会话没有消息记录");
  if (fork_at == 0) return core::fail("分叉位置不能为 0");
  auto messages = read_messages_page(parent_log, 0, fork_at);
  if (messages.empty()) return core::fail("分叉位置超出消息范围");

  const std::string child_id = new_session_id();
  const fs::path child_dir = session_dir(child_id);
  if (auto r = core::ensure_dir(child_dir); !r) return core::with_context(core::underlying(r.error()), "创建分叉会话目录失败: {}");
  {
    const fs::path log = child_dir / "messages.jsonl";
    // Read too: a long copy gets the count of its messages kept beside it.
    const core::UniqueFd fd(::open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return core::fail(fmt::format("创建分叉消息文件失败: {}", core::errno_text(errno)));
    detail::WrittenLines written;
    bool whole = true;  // every line a message or another line, none of bad UTF-8
    for (const auto& m : messages) {
      std::string line = to_json(m).dump();
      const auto kind = detail::classify_message_line(line);
      whole = whole && kind != detail::LineKind::bad_utf8;
      if (whole && kind == detail::LineKind::message) ++written.messages;
      line.push_back('\n');
      if (auto r = core::write_all(fd.get(), line); !r)
        return core::with_context(r.error(), "写入分叉消息失败: {}");
      if (whole) written.to += line.size();
    }
    if (written.to != 0) detail::count_written_lines(log, fd.get(), written);
  }

  const std::string now = now_timestamp();
  SessionInfo child;
  child.id = child_id;
  child.created_at = now;
  child.updated_at = now;
  child.project_path = parent->project_path;
  child.message_count = static_cast<std::uint32_t>(std::min<std::size_t>(messages.size(), 0xFFFFFFFFu));
  child.title = truncate_with_ellipsis(fmt::format("分叉: {}", parent->title.value_or("未命名会话")), 40);
  child.character_id = parent->character_id;
  if (parent->context_compression && parent->context_compression->compressed_up_to_message_index < fork_at)
    child.context_compression = parent->context_compression;
  child.parent_session_id = std::string(parent_id);
  child.fork_at_message_index = fork_at;
  ZV_CHECK(write_session_state(child));

  SessionInfo latest = find_session_entry(parent_id).value_or(*parent);
  auto& kids = latest.child_session_ids;
  if (!kids) kids.emplace();
  if (std::find(kids->begin(), kids->end(), child_id) == kids->end()) kids->push_back(child_id);
  latest.updated_at = now;
  ZV_CHECK(write_session_state(latest));
  return child;
}

core::Status archive_session(std::string_view id) {
  if (!is_valid_session_id(id)) return core::fail("会话 ID 不合法");
  if (id.starts_with("default_")) return core::fail("默认会话不可归档");
  // Nothing still syncs in the folder when it moves.
  await_session_writes(id);
  const fs::path dir = session_dir(id);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return core::fail(fmt::format("会话不存在: {}", id));
  const fs::path archive = archive_dir();
  if (auto r = core::ensure_dir(archive); !r)
    return core::with_context(core::underlying(r.error()), "创建归档目录失败 {}: {}", core::path_display_string(archive));
  auto taken = [&](const fs::path& p) {
    std::error_code e;
    return fs::exists(fs::symlink_status(p, e));
  };
  fs::path target = archive / std::string(id);
  if (taken(target)) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(core::clock().now().time_since_epoch()).count();
    const std::string base = fmt::format("{}-archived-{}", id, secs);
    bool found = false;
    for (int i = 1; i <= 1000; ++i) {
      target = archive / (i == 1 ? base : fmt::format("{}-{}", base, i - 1));
      if (!taken(target)) {
        found = true;
        break;
      }
    }
    if (!found) return core::fail(fmt::format("归档会话失败: 无法为 {} 生成唯一归档目录（已尝试 {} 次）", id, 1000));
  }
  // No-replace rename: a name taken between the check and the move is never overwritten.
  if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return core::fail(fmt::format("归档会话失败 {} -> {}: {}", core::path_display_string(dir),
                                  core::path_display_string(target), core::errno_text(errno)));
  }
  invalidate_session_caches(id);
  return {};
}

namespace {

struct DeletingSessions {
  std::mutex mu;
  std::multiset<std::string, std::less<>> ids;
};
DeletingSessions& deleting_sessions() {
  static DeletingSessions d;
  return d;
}

// Marks the session as being deleted for its lifetime (two deletes of one id may overlap).
class DeletingMark {
 public:
  explicit DeletingMark(std::string_view id) : id_(id) {
    std::lock_guard lock(deleting_sessions().mu);
    deleting_sessions().ids.insert(id_);
  }
  ~DeletingMark() {
    std::lock_guard lock(deleting_sessions().mu);
    auto& ids = deleting_sessions().ids;
    if (auto it = ids.find(id_); it != ids.end()) ids.erase(it);
  }
  DeletingMark(const DeletingMark&) = delete;
  DeletingMark& operator=(const DeletingMark&) = delete;

 private:
  std::string id_;
};

}  // namespace

bool detail::session_being_deleted(std::string_view id) {
  std::lock_guard lock(deleting_sessions().mu);
  return deleting_sessions().ids.contains(id);
}

core::Status delete_session(std::string_view id) {
  if (!is_valid_session_id(id)) return core::fail("会话 ID 不合法");
  if (id.starts_with("default_")) return core::fail("默认会话不可删除");
  // The turn cancelled below answers its caller before the folder is gone: a caller that then asks
  // for the session must already be told it is gone, or it would keep it.
  const DeletingMark deleting(id);
  // What still runs for the session ends first: a turn that is cancelled and waited for has
  // written its last line, so the folder removed below is not made again (a first turn's included,
  // whose folder may not exist until its start has written).
  notify_session_ending(std::string(id));
  const fs::path dir = session_dir(id);
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(st)) {
    invalidate_session_caches(id);  // a state staged for it and never written goes as well
    return core::fail(fmt::format("会话不存在: {}", id));
  }
  // remove_all never follows links: a link in place of the folder is removed as a link.
  fs::remove_all(dir, ec);
  if (ec) return core::fail(fmt::format("删除会话目录失败 {}: {}", core::path_display_string(dir), ec.message()));
  invalidate_session_caches(id);
  return {};
}

std::vector<std::string> collect_session_tree(std::string_view id) {
  std::vector<std::string> out;
  std::vector<std::string> stack{std::string(id)};
  std::set<std::string> seen{std::string(id)};  // hand-edited links may form a cycle
  while (!stack.empty()) {
    const std::string cur = stack.back();
    stack.pop_back();
    auto info = find_session_entry(cur);
    if (!info || !info->child_session_ids) continue;
    for (const auto& child : *info->child_session_ids) {
      if (!is_valid_session_id(child) || !seen.insert(child).second) continue;
      out.push_back(child);
      stack.push_back(child);
    }
  }
  return out;
}

// ---- folders ---------------------------------------------------------------------------------

ZV_RECORD(SessionFolder,
          req("id", &Self::id),
          req("name", &Self::name),
          req("sort_order", &Self::sort_order),
          req("character_id", &Self::character_id))

std::filesystem::path session_folders_path() { return core::settings_dir() / "session_folders.json"; }

core::Result<std::vector<SessionFolder>> load_session_folders() {
  ZV_TRY(text, core::read_store_file(session_folders_path()));
  if (!*text) return std::vector<SessionFolder>{};
  auto list = core::from_json_text<std::vector<SessionFolder>>(**text);
  if (!list) return std::vector<SessionFolder>{};
  return std::move(*list);
}

core::Status save_session_folders(const std::vector<SessionFolder>& folders) {
  if (auto r = core::ensure_dir(core::settings_dir()); !r) return core::with_context(core::underlying(r.error()), "创建设置目录失败: {}");
  const fs::path path = session_folders_path();
  if (auto old = core::read_store_file(path); old && *old && !core::from_json_text<std::vector<SessionFolder>>(**old)) {
    ZV_CHECK(core::move_aside_broken(path));
  }
  return core::write_file_atomically(path, core::to_json(folders).dump_pretty());
}

}  // namespace session
