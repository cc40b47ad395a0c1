// Session, task and folder commands.

#include "session/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "file_manager/file_roots.hpp"
#include "session/session.hpp"
#include "session/session_internal.hpp"

namespace session {

namespace fs = std::filesystem;

namespace {

struct Hooks {
  std::mutex mu;
  detail::CharacterTitleLookup title;
  std::function<core::Status()> persona;
  std::function<void(std::string_view)> character_memory;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

core::Status prefixed(const char* prefix, core::Status r) {
  if (!r) return core::fail(fmt::format(fmt::runtime(prefix), r.error().message));
  return r;
}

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

core::Status run_with_cascade(std::string_view id, bool cascade, core::Status (*op)(std::string_view)) {
  if (cascade) {
    for (const auto& child : collect_session_tree(id)) (void)op(child);
  }
  return op(id);
}

core::Status rename_session(const std::string& id, const std::string& title) {
  if (!is_valid_session_id(id)) return core::fail("会话 ID 不合法");
  const auto trimmed = core::trim(title);
  if (trimmed.empty()) return core::fail("会话标题不能为空");
  auto info = find_session_entry(id);
  if (!info) return core::fail(fmt::format("会话不存在: {}", id));
  const std::string new_title = truncate_with_ellipsis(trimmed, 80);
  const std::string now = now_timestamp();
  info->title = new_title;
  info->updated_at = now;
  if (auto r = write_session_state(*info); !r) return r;
  if (auto task = load_task_runtime(id)) {
    task->title = new_title;
    task->updated_at = now;
    (void)save_task_runtime(id, *task);  // the title in state.json stands either way
  }
  return {};
}

core::Status set_pinned(const std::string& id, bool pinned) {
  if (!is_valid_session_id(id)) return core::fail("会话 ID 不合法");
  auto info = find_session_entry(id);
  if (!info) return core::fail(fmt::format("会话不存在: {}", id));
  info->pinned = pinned;
  return write_session_state(*info);
}

core::Result<std::vector<std::string>> attachment_roots(const std::optional<std::string>& session_id) {
  auto roots = file_manager::load_effective_file_roots();
  if (!roots) return core::fail(fmt::format("读取文件权限失败: {}", roots.error().message));
  if (roots->allow_all_directories) return std::vector<std::string>{};
  std::optional<fs::path> extra;
  if (session_id && !core::is_blank(*session_id)) {
    auto id = resolve_session_id(session_id);
    if (!id) return std::unexpected(id.error());
    auto dir = ensure_session_workspace_dir(*id);
    if (!dir) return std::unexpected(dir.error());
    extra = *dir;
  }
  auto list = file_manager::collect_attachment_roots(extra);
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> out;
  for (const auto& p : *list) out.push_back(core::path_display_string(p));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

core::Result<std::string> working_directory(const std::optional<std::string>& session_id) {
  if (session_id && !core::is_blank(*session_id)) {
    auto id = resolve_session_id(session_id);
    if (!id) return std::unexpected(id.error());
    auto dir = ensure_session_workspace_dir(*id);
    if (!dir) return std::unexpected(dir.error());
    return core::path_display_string(*dir);
  }
  const fs::path dir = workspace_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(fmt::format("创建工作目录失败: {}", ec.message()));
  return core::path_display_string(dir);
}

// ---- folders ---------------------------------------------------------------------------------

core::Result<SessionFolder> create_folder(const std::string& name, const std::string& character_id) {
  const auto trimmed = core::trim(name);
  if (trimmed.empty()) return core::fail("文件夹名称不能为空");
  auto list = load_session_folders();
  if (!list) return std::unexpected(list.error());
  std::int64_t largest = -1;
  for (const auto& f : *list) largest = std::max<std::int64_t>(largest, f.sort_order);
  SessionFolder folder{fmt::format("folder_{}", core::uuid_v4()), std::string(trimmed),
                       static_cast<std::int32_t>(std::min<std::int64_t>(largest + 1, INT32_MAX)), character_id};
  list->push_back(folder);
  if (auto r = save_session_folders(*list); !r) return std::unexpected(r.error());
  return folder;
}

core::Status rename_folder(const std::string& folder_id, const std::string& name) {
  const auto trimmed = core::trim(name);
  if (trimmed.empty()) return core::fail("文件夹名称不能为空");
  auto list = load_session_folders();
  if (!list) return std::unexpected(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const SessionFolder& f) { return f.id == folder_id; });
  if (it == list->end()) return core::fail(fmt::format("文件夹不存在: {}", folder_id));
  it->name = std::string(trimmed);
  return save_session_folders(*list);
}

core::Status delete_folder(const std::string& folder_id) {
  auto list = load_session_folders();
  if (!list) return std::unexpected(list.error());
  const auto before = list->size();
  std::erase_if(*list, [&](const SessionFolder& f) { return f.id == folder_id; });
  if (list->size() == before) return core::fail(fmt::format("文件夹不存在: {}", folder_id));
  if (auto r = save_session_folders(*list); !r) return r;
  SessionList all = load_session_info();
  for (const auto& s : *all) {
    if (s.folder_id != folder_id) continue;
    SessionInfo copy = s;
    copy.folder_id.reset();
    (void)write_session_state(copy);
  }
  return {};
}

core::Status move_to_folder(const std::string& session_id, const std::optional<std::string>& folder_id) {
  if (!is_valid_session_id(session_id)) return core::fail(fmt::format("无效的会话 ID: {}", session_id));
  if (folder_id) {
    auto list = load_session_folders();
    if (!list) return std::unexpected(list.error());
    if (std::none_of(list->begin(), list->end(), [&](const SessionFolder& f) { return f.id == *folder_id; }))
      return core::fail(fmt::format("文件夹不存在: {}", *folder_id));
  }
  auto info = find_session_entry(session_id);
  if (!info) return core::fail(fmt::format("会话不存在: {}", session_id));
  info->folder_id = folder_id;
  return write_session_state(*info);
}

}  // namespace

namespace detail {
CharacterTitleLookup character_title_hook() {
  std::lock_guard lock(hooks().mu);
  return hooks().title;
}
std::function<core::Status()> persona_rebuilder() {
  std::lock_guard lock(hooks().mu);
  return hooks().persona;
}
std::function<void(std::string_view)> character_memory_rebuilder() {
  std::lock_guard lock(hooks().mu);
  return hooks().character_memory;
}
}  // namespace detail

void set_character_memory_rebuilder(std::function<void(std::string_view)> rebuild) {
  std::lock_guard lock(hooks().mu);
  hooks().character_memory = std::move(rebuild);
}

void set_character_title_lookup(std::function<std::optional<std::string>(std::string_view)> lookup) {
  std::lock_guard lock(hooks().mu);
  hooks().title = std::move(lookup);
}

void set_persona_rebuilder(std::function<core::Status()> rebuild) {
  std::lock_guard lock(hooks().mu);
  hooks().persona = std::move(rebuild);
}

void register_data_commands(core::CommandTable& t);

void register_commands(core::CommandTable& t) {
  core::add_sync(t, "list_sessions", {"limit", "cursor", "characterId"},
                 [](std::optional<std::uint32_t> limit, std::optional<std::uint32_t> cursor,
                    std::optional<std::string> character_id) -> core::Result<core::Json> {
                   core::JsonArray a;
                   for (const auto& s : list_session_infos(cursor.value_or(0), clamp_limit(limit, 80, 500), character_id))
                     a.push_back(session_list_item(s));
                   return core::Json(std::move(a));
                 });
  core::add_sync(t, "list_tasks", {"limit"},
                 [](std::optional<std::uint32_t> limit) -> core::Result<core::Json> { return list_tasks(limit); });
  core::add_sync(t, "get_session_detail", {"sessionId", "messageLimit"},
                 [](std::string id, std::optional<std::uint32_t> message_limit) -> core::Result<core::Json> {
                   auto info = find_session_entry(id);
                   if (!info) return core::fail(fmt::format("会话未找到: {}", id));
                   std::vector<SessionMessage> messages =
                       message_limit ? read_last_session_messages(id, clamp_limit(message_limit, 1, 500))
                                     : load_session_messages_or_empty(id);
                   const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(messages.size(), 0xFFFFFFFFu));
                   core::Json o = core::Json::object();
                   o.set("info", session_detail_info(*info));
                   o.set("messages", messages_json(messages));
                   o.set("messages_truncated", message_limit.has_value() && n < info->message_count);
                   o.set("omitted_message_count", info->message_count > n ? info->message_count - n : 0u);
                   return o;
                 });
  core::add_sync(t, "get_session_messages_page", {"sessionId", "offset", "limit"},
                 [](std::string id, std::uint32_t offset, std::uint32_t limit) -> core::Result<core::Json> {
                   auto info = find_session_entry(id);
                   if (!info) return core::fail(fmt::format("会话未找到: {}", id));
                   auto messages = read_messages_page(messages_path(id), offset, std::clamp<std::uint32_t>(limit, 1, 200));
                   core::Json o = core::Json::object();
                   const std::uint64_t reached = static_cast<std::uint64_t>(offset) + messages.size();
                   o.set("messages", messages_json(messages));
                   o.set("has_more", reached < info->message_count);
                   return o;
                 });
  core::add_sync(t, "list_attachment_allowed_roots", {"sessionId"},
                 [](std::optional<std::string> id) { return attachment_roots(id); });
  core::add_sync(t, "get_working_directory", {"sessionId"},
                 [](std::optional<std::string> id) { return working_directory(id); });
  core::add_sync(t, "delete_session_cmd", {"sessionId", "cascade"},
                 [](std::string id, std::optional<bool> cascade) {
                   return prefixed("删除会话失败: {}", run_with_cascade(id, cascade.value_or(false), &delete_session));
                 });
  core::add_sync(t, "rename_session_cmd", {"sessionId", "title"}, [](std::string id, std::string title) {
    return prefixed("重命名会话失败: {}", rename_session(id, title));
  });
  core::add_sync(t, "archive_session_cmd", {"sessionId", "cascade"},
                 [](std::string id, std::optional<bool> cascade) {
                   return prefixed("归档会话失败: {}", run_with_cascade(id, cascade.value_or(false), &archive_session));
                 });
  core::add_sync(t, "set_session_pinned_cmd", {"sessionId", "pinned"}, [](std::string id, bool pinned) {
    return prefixed("更新会话置顶状态失败: {}", set_pinned(id, pinned));
  });
  core::add_sync(t, "get_default_session_cmd", {"characterId"},
                 [](std::string character_id) -> core::Result<core::Json> {
                   auto s = ensure_default_session(character_id);
                   if (!s) return core::fail(fmt::format("获取默认会话失败: {}", s.error().message));
                   return session_list_item(*s);
                 });
  core::add_sync(t, "fork_session", {"sessionId", "forkAtMessageIndex"},
                 [](std::string id, std::uint32_t at) -> core::Result<core::Json> {
                   auto child = fork_session(id, at);
                   if (!child) return std::unexpected(child.error());
                   return session_list_item(*child);
                 });

  core::add_sync(t, "list_session_folders_cmd", {"characterId"},
                 [](std::string character_id) -> core::Result<std::vector<SessionFolder>> {
                   auto list = load_session_folders();
                   if (!list) return core::fail(fmt::format("读取文件夹失败: {}", list.error().message));
                   std::vector<SessionFolder> out;
                   for (auto& f : *list)
                     if (f.character_id == character_id) out.push_back(std::move(f));
                   std::stable_sort(out.begin(), out.end(),
                                    [](const SessionFolder& a, const SessionFolder& b) { return a.sort_order < b.sort_order; });
                   return out;
                 });
  core::add_sync(t, "create_session_folder_cmd", {"name", "characterId"},
                 [](std::string name, std::string character_id) -> core::Result<SessionFolder> {
                   auto f = create_folder(name, character_id);
                   if (!f) return core::fail(fmt::format("创建文件夹失败: {}", f.error().message));
                   return f;
                 });
  core::add_sync(t, "rename_session_folder_cmd", {"folderId", "name"}, [](std::string id, std::string name) {
    return prefixed("重命名文件夹失败: {}", rename_folder(id, name));
  });
  core::add_sync(t, "delete_session_folder_cmd", {"folderId"},
                 [](std::string id) { return prefixed("删除文件夹失败: {}", delete_folder(id)); });
  core::add_sync(t, "move_session_to_folder_cmd", {"sessionId", "folderId"},
                 [](std::string id, std::optional<std::string> folder) {
                   return prefixed("移动会话失败: {}", move_to_folder(id, folder));
                 });
  register_data_commands(t);
}

}  // namespace session
