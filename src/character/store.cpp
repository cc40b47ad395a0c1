/*
 * Turns the TOML file into a list of roles and back, with a process-wide cache between the two. A
 * load stamps the file, answers from the cache when path and stamp match, and otherwise parses,
 * adds the default role, numbers and sorts, then refills the cache. A save writes the list and
 * puts it in the cache directly. The cache mutex guards only the cached fields, so a caller that
 * loads, changes and saves must hold the write lock across all three.
 */
#include "character/store.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "core/log.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/toml.hpp"

namespace character {

namespace fs = std::filesystem;

// The unnamed pointer is never read: its type alone picks this overload.
const core::EnumWords& enum_words(ToolPermission*) {
  static const core::EnumWords w = core::make_enum_words(
      "ToolPermission", {{static_cast<int>(ToolPermission::Inherit), "inherit"},
                         {static_cast<int>(ToolPermission::All), "all"},
                         {static_cast<int>(ToolPermission::ReadOnly), "read_only"},
                         {static_cast<int>(ToolPermission::None), "none"}});
  return w;
}

// The order here is the order of the keys in the written file. A key missing on reading leaves the
// member's initialiser in place, and an empty optional is not written.
ZV_RECORD(CharacterConfig,
          opt("id", &Self::id),
          opt("name", &Self::name),
          opt("avatar_emoji", &Self::avatar_emoji),
          opt("description", &Self::description),
          opt("welcome_message", &Self::welcome_message),
          opt("system_prompt", &Self::system_prompt),
          opt("use_persona_preset", &Self::use_persona_preset),
          opt("persona_preset", &Self::persona_preset),
          opt("persona_prompt", &Self::persona_prompt),
          opt("enabled", &Self::enabled),
          opt("sort_order", &Self::sort_order),
          opt("skill_ids", &Self::skill_ids),
          opt("tool_permission", &Self::tool_permission),
          opt("model_provider_id", &Self::model_provider_id),
          opt("model_protocol", &Self::model_protocol),
          opt("model_id", &Self::model_id),
          opt("heartbeat_enabled", &Self::heartbeat_enabled),
          opt("heartbeat_interval_hours", &Self::heartbeat_interval_hours),
          opt("heartbeat_prompt", &Self::heartbeat_prompt),
          opt("last_heartbeat_at", &Self::last_heartbeat_at),
          opt("default_session_id", &Self::default_session_id),
          opt("deleted_at", &Self::deleted_at))

ZV_RECORD(CharacterStore, opt("characters", &Self::characters))

CharacterConfig default_character() {
  CharacterConfig c;
  c.id = kDefaultCharacterId;
  c.name = "泽维克";
  c.avatar_emoji = "\U0001F431";
  c.description = "你的默认工作搭子";
  c.use_persona_preset = true;
  c.persona_preset = "office_partner";
  return c;
}

fs::path characters_toml_path() { return core::settings_dir() / "characters.toml"; }

namespace {

// Both parts are compared, so two writes within one second still differ when their nanoseconds do.
struct FileTime {
  long long sec = 0;
  long long nsec = 0;
  bool operator==(const FileTime&) const = default;
};

// All fields below are guarded by mu. An empty stamp is a valid cached state (no file), which is
// why filled is a flag of its own.
struct Cache {
  std::mutex mu;
  bool filled = false;
  fs::path path;  // a cache of another file (another data folder) is no cache
  std::vector<CharacterConfig> list;
  std::optional<FileTime> stamp;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Only a missing file is absent; any other failure to look at it is an error.
core::Result<std::optional<FileTime>> file_stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileTime>();
    return core::fail(fmt::format("读取 characters.toml 失败: {}", core::errno_text(errno)));
  }
  return std::optional<FileTime>(FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
}

// Strict: one value of the wrong type or range refuses the whole file, so no role is silently
// dropped.
core::Result<std::vector<CharacterConfig>> parse_store(std::string_view text) {
  auto doc = core::parse_toml(text);
  if (!doc) return core::with_context(doc.error(), "解析 characters.toml 失败: {}");
  auto store = core::from_json<CharacterStore>(*doc);
  if (!store) return core::with_context(store.error(), "解析 characters.toml 失败: {}");
  return std::move(store->characters);
}

}  // namespace

// Stability matters for ties: roles with equal sort_order keep their relative order from the list.
void sort_characters(std::vector<CharacterConfig>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const CharacterConfig& a, const CharacterConfig& b) { return a.sort_order < b.sort_order; });
}

core::Result<std::vector<CharacterConfig>> load_character_store() {
  const fs::path path = characters_toml_path();
  core::sweep_stale_temp_files_once(path.parent_path());
  // Stamped before the read: if the file changes in between, the cache holds the older stamp and
  // the next load reads again.
  ZV_TRY(stamp, file_stamp(path));
  auto& c = cache();
  {
    std::lock_guard lock(c.mu);
    // Two empty stamps are equal, so a missing file is served from the cache too.
    if (c.filled && c.path == path && c.stamp == *stamp) return c.list;
  }
  // The mutex is free during the read and the parse; threads that miss together each read the
  // file, and the last one fills the cache.
  std::vector<CharacterConfig> list;
  if (*stamp) {
    auto bytes = core::read_store_file(path);
    if (!bytes) return core::with_context(core::underlying(bytes.error()), "读取 characters.toml 失败: {}");
    if (*bytes) {
      if (!core::is_valid_utf8(**bytes))
        return core::fail("读取 characters.toml 失败: stream did not contain valid UTF-8");
      // A failure returns before the cache is touched, so a broken file is parsed again on the
      // next load.
      ZV_TRY(parsed, core::on_failure(parse_store(**bytes), [&](const core::Error& e) {
        core::log::broken_store("zelvik_work_lib::character", "解析 characters.toml 失败", core::path_display_string(path),
                                e.message);
      }));
      list = std::move(*parsed);
    }
  }
  // The match is exact and ignores deleted_at: "Zelvik" does not count as the default role, a
  // deleted "zelvik" does.
  const bool has_default = std::any_of(list.begin(), list.end(),
                                       [](const CharacterConfig& r) { return r.id == kDefaultCharacterId; });
  if (!has_default) list.insert(list.begin(), default_character());
  // Zero means "not numbered" except for the first role. With the default role inserted before a
  // and b, both at 0, they become 1 and 2. This runs before the sort, so the numbers follow the
  // file's order.
  for (std::size_t i = 1; i < list.size(); ++i)
    if (list[i].sort_order == 0) list[i].sort_order = static_cast<std::int32_t>(std::min<std::size_t>(i, INT32_MAX));
  if (list.size() >= 2) sort_characters(list);
  std::lock_guard lock(c.mu);
  c.filled = true;
  c.path = path;
  c.list = list;
  c.stamp = *stamp;
  return list;
}

core::Status save_character_store(const std::vector<CharacterConfig>& list) {
  CharacterStore store{list};
  auto text = core::write_toml(core::to_json(store));
  if (!text) return core::with_context(text.error(), "序列化 characters.toml 失败: {}");
  const fs::path path = characters_toml_path();
  // A file edited by hand into something we cannot read is kept aside, never overwritten.
  if (auto current = core::read_store_file(path); current && *current) {
    // If moving the file aside fails, the save stops here and leaves it in place.
    if (!core::is_valid_utf8(**current) || !parse_store(**current)) {
      ZV_CHECK(core::move_aside_broken(path));
    }
  }
  // On failure the cache still describes the previous contents.
  if (auto r = core::write_file_atomically(path, *text); !r) return r;
  auto stamp = file_stamp(path);
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.filled = true;
  c.path = path;
  c.list = list;
  // A failed stamp is stored as empty, which matches no existing file, so the next load reads from
  // the disk.
  c.stamp = stamp ? *stamp : std::nullopt;
  return {};
}

// With duplicate ids the first in list order wins, and deleted roles are found too. The move
// empties this call's own copy, not the cache.
core::Result<CharacterConfig> find_character_by_id(std::string_view id) {
  ZV_TRY(list, load_character_store());
  for (auto& r : *list)
    if (r.id == id) return std::move(r);
  return core::fail(fmt::format("聊天对象未找到: {}", id));
}

// Presence of deleted_at decides, not its text: an empty string counts as deleted.
core::Result<std::vector<CharacterConfig>> load_active_characters() {
  auto list = load_character_store();
  if (!list) return list;
  std::erase_if(*list, [](const CharacterConfig& r) { return r.deleted_at.has_value(); });
  return list;
}

// Separate from the cache mutex, which load and save take themselves, so they can be called with
// this one held. It is not recursive: a holder must not lock it again.
std::mutex& character_store_write_lock() {
  static std::mutex m;
  return m;
}

}  // namespace character
