// What the page and other modules do to sessions and their folders: the session commands' bodies.

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/names.hpp"
#include "core/strings.hpp"
#include "file_manager/file_roots.hpp"
#include "session/hooks_internal.hpp"
#include "session/messages_internal.hpp"
#include "session/session.hpp"
#include "session/state_internal.hpp"

namespace session {

namespace fs = std::filesystem;

namespace {

// Sessions listed with this many lines or more have their logs counted ahead of their first page.
constexpr std::uint32_t kCountAheadFrom = 2000;

// An absent limit takes the default as it is, while a given one is forced into 1..max: with max
// 500, 0 becomes 1 and 900 becomes 500.
std::uint32_t clamp_limit(std::optional<std::uint32_t> v, std::uint32_t absent, std::uint32_t max) {
  if (!v) return absent;
  return std::clamp<std::uint32_t>(*v, 1, max);
}

core::Json messages_json(const std::vector<SessionMessage>& list) {
  core::JsonArray a;
  a.reserve(list.size());
  for (const auto& m : list) a.push_back(to_json(m));
  return core::Json(std::move(a));
}

// Runs op on the sessions collected under id first and on id last. The results of the earlier
// calls are dropped, so a descendant that fails does not stop the rest, and the status returned is
// that of id alone.
core::Status run_with_cascade(std::string_view id, bool cascade, core::Status (*op)(std::string_view)) {
  if (cascade) {
    for (const auto& child : collect_session_tree(id)) (void)op(child);
  }
  return op(id);
}

// Checks the id's form before looking it up and the title after trimming. The session's state and
// its task record, if there is one, get the same title and the same timestamp.
core::Status rename_session(std::string_view id, std::string_view title) {
  if (!is_valid_session_id(id)) return core::fail("会话 ID 不合法");
  const auto trimmed = core::trim(title);
  if (trimmed.empty()) return core::fail("会话标题不能为空");
  auto info = find_session_entry(id);
  if (!info) return core::fail(fmt::format("会话不存在: {}", id));
  // The limit of 80 does not include the ellipsis: a title of 100 letters is stored as 80 letters
  // and "...", 83 in all.
  const std::string new_title = truncate_with_ellipsis(trimmed, 80);
  const std::string now = now_timestamp();
  info->title = new_title;
  info->updated_at = now;
  // The session's state is written first, so a failure here ends the rename before the task record
  // is touched.
  if (auto r = write_session_state(*info); !r) return r;
  if (auto task = load_task_runtime(id)) {
    task->title = new_title;
    task->updated_at = now;
    (void)save_task_runtime(id, *task);  // the title in state.json stands either way
  }
  return {};
}

// Leaves updated_at as it was, unlike a rename: pinning does not make a session look recently
// used.
core::Status set_pinned(std::string_view id, bool pinned) {
  if (!is_valid_session_id(id)) return core::fail("会话 ID 不合法");
  auto info = find_session_entry(id);
  if (!info) return core::fail(fmt::format("会话不存在: {}", id));
  info->pinned = pinned;
  return write_session_state(*info);
}

// ---- folders ---------------------------------------------------------------------------------

core::Result<SessionFolder> create_folder(std::string_view name, std::string_view character_id) {
  // The name is trimmed before the empty and length checks, so surrounding spaces neither count
  // towards the limit nor get stored. All checks come before the list is loaded, and a refused
  // folder leaves the file unwritten.
  const auto trimmed = core::trim(name);
  if (trimmed.empty()) return core::fail("文件夹名称不能为空");
  ZV_CHECK(core::check_name_length(trimmed, "文件夹名称"));
  ZV_CHECK(detail::check_character_id(character_id));
  ZV_TRY(list, load_session_folders());
  // Starting at -1 gives the first folder order 0. The maximum is taken over the folders of all
  // characters, so a character's own orders may have gaps. The sum is made in 64 bits and then
  // capped, so a stored INT32_MAX yields INT32_MAX again and does not overflow.
  std::int64_t largest = -1;
  for (const auto& f : *list) largest = std::max<std::int64_t>(largest, f.sort_order);
  SessionFolder folder{fmt::format("folder_{}", core::uuid_v4()), std::string(trimmed),
                       static_cast<std::int32_t>(std::min<std::int64_t>(largest + 1, INT32_MAX)),
                       std::string(character_id)};
  // The list gets a copy, because the folder itself is returned once the save has succeeded.
  list->push_back(folder);
  ZV_CHECK(save_session_folders(*list));
  return folder;
}

// Rewrites the whole folder list with one name changed; the id, order and character stay, so
// sessions that refer to the folder by id are unaffected.
core::Status rename_folder(std::string_view folder_id, std::string_view name) {
  const auto trimmed = core::trim(name);
  if (trimmed.empty()) return core::fail("文件夹名称不能为空");
  ZV_CHECK(core::check_name_length(trimmed, "文件夹名称"));
  ZV_TRY(list, load_session_folders());
  auto it = std::find_if(list->begin(), list->end(), [&](const SessionFolder& f) { return f.id == folder_id; });
  if (it == list->end()) return core::fail(fmt::format("文件夹不存在: {}", folder_id));
  it->name = std::string(trimmed);
  return save_session_folders(*list);
}

core::Status delete_folder(std::string_view folder_id) {
  ZV_TRY(list, load_session_folders());
  // The size before the erase is the test for an unknown id: if nothing was removed, the call
  // fails without writing the file.
  const auto before = list->size();
  std::erase_if(*list, [&](const SessionFolder& f) { return f.id == folder_id; });
  if (list->size() == before) return core::fail(fmt::format("文件夹不存在: {}", folder_id));
  // The shortened list is saved before any session is changed. If that save fails, the folder
  // still exists and its sessions still point to it.
  if (auto r = save_session_folders(*list); !r) return r;
  SessionList all = load_session_info();
  for (const auto& s : *all) {
    // A session without a folder holds an empty optional, which compares unequal to any id and is
    // skipped here.
    if (s.folder_id != folder_id) continue;
    // The loaded list is read through const references, so the change is made on a copy and
    // written through the session's state.
    SessionInfo copy = s;
    copy.folder_id.reset();
    (void)write_session_state(copy);
  }
  return {};
}

// An absent folder id takes the session out of its folder, so the folder list is loaded and
// searched only when an id is given. The target is checked before the session is looked up, and a
// session is not assigned to a folder missing from the list.
core::Status move_to_folder(std::string_view session_id, const std::optional<std::string>& folder_id) {
  if (!is_valid_session_id(session_id)) return core::fail(fmt::format("无效的会话 ID: {}", session_id));
  if (folder_id) {
    ZV_TRY(list, load_session_folders());
    if (std::none_of(list->begin(), list->end(), [&](const SessionFolder& f) { return f.id == *folder_id; }))
      return core::fail(fmt::format("文件夹不存在: {}", *folder_id));
  }
  auto info = find_session_entry(session_id);
  if (!info) return core::fail(fmt::format("会话不存在: {}", session_id));
  info->folder_id = folder_id;
  return write_session_state(*info);
}

}  // namespace

core::Json list_sessions(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> cursor,
                         const std::optional<std::string>& character_id) {
  // The cursor is the number of sessions to skip, 0 when absent, and the limit is 80 when absent
  // and at most 500.
  core::JsonArray a;
  for (const auto& s : list_session_infos(cursor.value_or(0), clamp_limit(limit, 80, 500), character_id)) {
    // Sessions being deleted are dropped after the page was taken, so a page can hold fewer items
    // than its limit even when more sessions follow.
    if (detail::session_being_deleted(s.id)) continue;
    a.push_back(session_list_item(s));
    // A long log, perhaps copied from elsewhere with no count beside it: counted now, so that
    // opening the session finds the count.
    if (s.message_count >= kCountAheadFrom) detail::count_log_soon(s.id);
  }
  return core::Json(std::move(a));
}

core::Result<core::Json> get_session_detail(std::string_view id, std::optional<std::uint32_t> message_limit) {
  // A session whose deletion is under way is reported as not found, as if it were already gone.
  auto info = detail::session_being_deleted(id) ? std::nullopt : find_session_entry(id);
  if (!info) return core::fail(fmt::format("会话未找到: {}", id));
  core::sweep_stale_temp_files_once(session_dir(id));  // opening a session tidies its folder
  // Taken before the log is read, so the running turn in the reply is no newer than the messages
  // beside it.
  core::Json running = running_turn_of(id);
  // What the page pages back from: the messages the log holds before those shown, counted as the
  // pages count them. The stored count is the log's non-blank lines as last known: a damaged
  // line, or a turn whose state write failed, put it off, and the page's older pages then
  // repeated or missed messages.
  detail::PlacedMessages shown;
  // With a limit, 1 to 500 of the last messages are read together with the number before them.
  // Without one the whole log is loaded and nothing is omitted.
  if (message_limit) shown = detail::read_last_messages_placed(id, clamp_limit(message_limit, 1, 500));
  else shown.messages = load_session_messages_or_empty(id);
  // The 64-bit count is capped at the largest 32-bit value, since a plain cast would wrap a huge
  // count to a small one.
  const auto omitted = static_cast<std::uint32_t>(std::min<std::uint64_t>(shown.before, 0xFFFFFFFFu));
  core::Json o = core::Json::object();
  o.set("info", session_detail_info(*info));
  o.set("messages", messages_json(shown.messages));
  // While the count is still pending, the number omitted is not settled, so the reply already says
  // truncated. With 10 messages and a limit of 3, the last three are shown and 7 are omitted.
  o.set("messages_truncated", message_limit.has_value() && (omitted > 0 || shown.counting));
  o.set("omitted_message_count", omitted);
  o.set("omitted_count_pending", shown.counting);
  o.set("running_turn", std::move(running));
  return o;
}

core::Result<core::Json> get_session_messages_page(std::string_view id, std::uint32_t offset, std::uint32_t limit) {
  // The entry is looked up only to refuse an unknown session; the page itself comes from the log
  // file.
  auto info = find_session_entry(id);
  if (!info) return core::fail(fmt::format("会话未找到: {}", id));
  // Whether messages follow, from the log as the page was read from it (not the stored count).
  const auto page = detail::read_messages_page_placed(messages_path(id), offset, std::clamp<std::uint32_t>(limit, 1, 200));
  core::Json o = core::Json::object();
  o.set("messages", messages_json(page.messages));
  o.set("has_more", page.more);
  return o;
}

core::Result<std::vector<std::string>> list_attachment_allowed_roots(const std::optional<std::string>& session_id) {
  auto roots = file_manager::load_effective_file_roots();
  if (!roots) return core::with_context(roots.error(), "读取文件权限失败: {}");
  // When all directories are allowed, the reply is an empty list, and the session id is not
  // examined.
  if (roots->allow_all_directories) return std::vector<std::string>{};
  std::optional<fs::path> extra;
  // A blank id counts as no session. Any other id must name an existing session before its
  // workspace folder is ensured, so an unknown id leaves no folder behind.
  if (session_id && !core::is_blank(*session_id)) {
    ZV_CHECK(detail::check_existing_session_id(*session_id));
    ZV_TRY(dir, ensure_session_workspace_dir(*session_id));
    extra = *dir;
  }
  ZV_TRY(list, file_manager::collect_attachment_roots(extra));
  std::vector<std::string> out;
  for (const auto& p : *list) out.push_back(core::path_display_string(p));
  // unique removes neighbouring duplicates only, so the sort has to come first; it also gives the
  // list a stable order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// With a session id the answer is that session's own workspace folder, otherwise the shared
// workspace folder. Either one is created if missing before its path is returned.
core::Result<std::string> get_working_directory(const std::optional<std::string>& session_id) {
  if (session_id && !core::is_blank(*session_id)) {
    ZV_CHECK(detail::check_existing_session_id(*session_id));
    ZV_TRY(dir, ensure_session_workspace_dir(*session_id));
    return core::path_display_string(*dir);
  }
  const fs::path dir = workspace_dir();
  if (auto r = core::ensure_dir(dir); !r) return core::with_context(core::underlying(r.error()), "创建工作目录失败: {}");
  return core::path_display_string(dir);
}

// An absent cascade means false. As in the other wrappers using with_context, a failure gets this
// command's prefix in place of {} and success passes through unchanged.
core::Status delete_session_cmd(std::string_view id, std::optional<bool> cascade) {
  return core::with_context(run_with_cascade(id, cascade.value_or(false), &delete_session), "删除会话失败: {}");
}

core::Status rename_session_cmd(std::string_view id, std::string_view title) {
  return core::with_context(rename_session(id, title), "重命名会话失败: {}");
}

core::Status archive_session_cmd(std::string_view id, std::optional<bool> cascade) {
  return core::with_context(run_with_cascade(id, cascade.value_or(false), &archive_session), "归档会话失败: {}");
}

core::Status set_session_pinned_cmd(std::string_view id, bool pinned) {
  return core::with_context(set_pinned(id, pinned), "更新会话置顶状态失败: {}");
}

core::Result<core::Json> get_default_session_cmd(std::string_view character_id) {
  auto s = ensure_default_session(character_id);
  if (!s) return core::with_context(s.error(), "获取默认会话失败: {}");
  return session_list_item(*s);
}

// The error of fork_session is returned as it is, without the prefix that the session wrappers
// above add.
core::Result<core::Json> fork_session_cmd(std::string_view id, std::uint32_t fork_at) {
  ZV_TRY(child, fork_session(id, fork_at));
  return session_list_item(*child);
}

core::Result<std::vector<SessionFolder>> list_session_folders_cmd(std::string_view character_id) {
  auto list = load_session_folders();
  if (!list) return core::with_context(list.error(), "读取文件夹失败: {}");
  std::vector<SessionFolder> out;
  for (auto& f : *list)
    if (f.character_id == character_id) out.push_back(std::move(f));
  // A stable sort keeps folders with equal orders in file order, which can occur once
  // create_folder has reached its cap.
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionFolder& a, const SessionFolder& b) { return a.sort_order < b.sort_order; });
  return out;
}

core::Result<SessionFolder> create_session_folder_cmd(std::string_view name, std::string_view character_id) {
  auto f = create_folder(name, character_id);
  if (!f) return core::with_context(f.error(), "创建文件夹失败: {}");
  return f;
}

core::Status rename_session_folder_cmd(std::string_view folder_id, std::string_view name) {
  return core::with_context(rename_folder(folder_id, name), "重命名文件夹失败: {}");
}

core::Status delete_session_folder_cmd(std::string_view folder_id) {
  return core::with_context(delete_folder(folder_id), "删除文件夹失败: {}");
}

core::Status move_session_to_folder_cmd(std::string_view session_id, const std::optional<std::string>& folder_id) {
  return core::with_context(move_to_folder(session_id, folder_id), "移动会话失败: {}");
}

}  // namespace session
