/*
 * Creates, edits, deletes, restores, expires and reorders roles in the character store. Every
 * changing command holds the store's write lock from load to save, so two commands cannot
 * overwrite each other's result. Deletion has two stages: a role is first only marked, and its
 * entry and folder go later, on request or once the mark is old enough. The store is saved before
 * a folder is made or removed, so a failed save leaves the files as they were.
 */
#include "character/roles.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "character/memory_files.hpp"
#include "character/text.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/names.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "core/time.hpp"

namespace character {

// The left-out fields cannot be set by the caller: id and sort_order are worked out in
// create_character_cmd, the others keep their defaults. The tool permission arrives as a word and
// is parsed there.
ZV_RECORD(CreateCharacterRequest,
          opt("tool_permission", &Self::tool_permission_word),
          base_fields<CharacterConfig>({.left_out = {"id", "enabled", "sort_order", "heartbeat_enabled",
                                                     "heartbeat_interval_hours", "heartbeat_prompt",
                                                     "last_heartbeat_at", "default_session_id", "deleted_at"},
                                        .required = {"name"}}))

ZV_RECORD(UpdateCharacterRequest,
          req("character_id", &Self::character_id),
          opt("tool_permission", &Self::tool_permission),
          fields_of(&Self::changes, {"id", "sort_order", "last_heartbeat_at", "default_session_id", "deleted_at"}))

namespace {

constexpr const char* kDefaultUndeletable = "默认聊天对象 (泽维克) 不可删除";
// A derived id stays far below one file name's limit, clash suffix included.
constexpr std::size_t kMaxDerivedIdBytes = 100;
constexpr long long kExpirySeconds = 2592000;  // 30 days

std::string not_found(std::string_view id) { return fmt::format("聊天对象未找到: {}", id); }

std::string uuid_hex() {
  std::string u = core::uuid_v4();
  std::erase(u, '-');
  return u;
}

// Roles marked as deleted are still in the list, so their ids stay taken and a restore cannot
// clash.
bool id_taken(const std::vector<CharacterConfig>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const CharacterConfig& r) { return r.id == id; });
}

// Removes a role's folder once no role of that id is left in the store.
void remove_folder_if_unused(const std::vector<CharacterConfig>& remaining, std::string_view id) {
  // The id becomes part of a path whose whole tree is removed, so one like ".." must stop here. A
  // second entry with the same id keeps the folder. Failure to remove it is ignored, as the store
  // is already saved.
  if (!is_safe_id(id) || id_taken(remaining, id)) return;
  (void)remove_tree(characters_root_dir() / std::string(id));
}

core::Result<core::Json> list_views(bool deleted) {
  ZV_TRY(list, load_character_store());
  core::Json out = core::Json::array();
  for (const auto& r : *list)
    if (r.deleted_at.has_value() == deleted) out.push(core::to_json(r));
  return out;
}

}  // namespace

// Case and outer spaces do not matter: " ALL " gives All. An unknown or empty word is no error but
// means Inherit.
ToolPermission parse_tool_permission(std::string_view text) {
  const std::string t = core::unicode_lower(core::trim(text));
  if (t == "all") return ToolPermission::All;
  if (t == "read_only") return ToolPermission::ReadOnly;
  if (t == "none") return ToolPermission::None;
  return ToolPermission::Inherit;
}

// " My Bot! " becomes "my bot!", then "my_bot_", and trimming the ends gives "my_bot". The id is
// not unique yet; the caller handles clashes.
std::string derive_character_id(std::string_view name) {
  const std::string lower = core::unicode_lower(core::trim(name));
  std::string id;
  for (std::string_view ch : split_chars(lower)) {
    const char c = ch[0];
    // A character of several bytes fails the size test and becomes a single '_', whatever its
    // length.
    const bool keep = ch.size() == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                         (c >= '0' && c <= '9') || c == '-');
    id += keep ? c : '_';
    if (id.size() >= kMaxDerivedIdBytes) break;
  }
  const auto first = id.find_first_not_of('_');
  // Nothing usable was in the name, as with "小明", which gives "__"; a random id stands in.
  if (first == std::string::npos) return "char_" + uuid_hex();
  return id.substr(first, id.find_last_not_of('_') - first + 1);
}

core::Result<core::Json> list_characters_cmd() { return list_views(false); }

core::Result<core::Json> list_deleted_characters_cmd() { return list_views(true); }

core::Result<CharacterConfig> create_character_cmd(const CreateCharacterRequest& req) {
  ZV_CHECK(core::check_name_length(req.name, "聊天对象名称"));
  // Copies just the CharacterConfig part of the request; the permission word is converted
  // separately below.
  CharacterConfig role = req;
  role.tool_permission = parse_tool_permission(req.tool_permission_word);
  if (core::is_blank(role.avatar_emoji)) role.avatar_emoji = CharacterConfig{}.avatar_emoji;

  std::lock_guard lock(character_store_write_lock());
  ZV_TRY(list, load_character_store());
  std::string id = derive_character_id(req.name);
  if (id_taken(*list, id)) {
    // Eight random hex digits are added, as in "my_bot_1a2b3c4d", at most 100 + 1 + 8 = 109 bytes.
    // Should that be taken too, creation fails instead of trying again.
    id = fmt::format("{}_{}", id, uuid_hex().substr(0, 8));
    if (id_taken(*list, id)) return core::fail(fmt::format("聊天对象 ID 已存在: {}", id));
  }
  role.id = id;
  std::int32_t top = 0;
  for (const auto& r : *list) top = std::max(top, r.sort_order);
  // The new role goes last: with orders 1 and 4 it gets 5. At INT32_MAX the value is repeated,
  // since adding one would overflow.
  role.sort_order = list->empty() ? 1 : (top == INT32_MAX ? top : top + 1);
  list->push_back(role);
  // A failed save returns before any folder is made. Failure to make the files afterwards is
  // ignored: reading the soul or index makes them again.
  ZV_CHECK(save_character_store(*list));
  (void)ensure_character_memory_files(role.id);
  return role;
}

core::Result<CharacterConfig> update_character_cmd(const UpdateCharacterRequest& req) {
  std::lock_guard lock(character_store_write_lock());
  ZV_TRY(list, load_character_store());
  auto it = std::find_if(list->begin(), list->end(), [&](const CharacterConfig& r) { return r.id == req.character_id; });
  if (it == list->end()) return core::fail(not_found(req.character_id));
  CharacterConfig& r = *it;
  if (req.tool_permission) r.tool_permission = parse_tool_permission(*req.tool_permission);
  req.changes.apply_to(r);
  // Checked on the merged role, so an update that leaves the name out is tested with the stored
  // one. A failure here returns before anything is saved.
  ZV_CHECK(core::check_name_length(r.name, "聊天对象名称"));
  CharacterConfig changed = r;
  ZV_CHECK(save_character_store(*list));
  return changed;
}

core::Status delete_character_cmd(std::string_view id) {
  if (id == kDefaultCharacterId) return core::fail(kDefaultUndeletable);
  const std::string now = core::rfc3339_utc_exact(core::clock().now());
  std::lock_guard lock(character_store_write_lock());
  ZV_TRY(list, load_character_store());
  auto it = std::find_if(list->begin(), list->end(), [&](const CharacterConfig& r) { return r.id == id; });
  if (it == list->end()) return core::fail(not_found(id));
  // Only marks the role; entry and folder stay for a restore. Deleting it again renews the time
  // and so restarts the 30 days.
  it->deleted_at = now;
  it->enabled = false;
  return save_character_store(*list);
}

core::Status restore_character_cmd(std::string_view id) {
  std::lock_guard lock(character_store_write_lock());
  ZV_TRY(list, load_character_store());
  auto it = std::find_if(list->begin(), list->end(), [&](const CharacterConfig& r) { return r.id == id; });
  if (it == list->end()) return core::fail(not_found(id));
  it->deleted_at.reset();
  // The role comes back enabled even if it was disabled before its deletion.
  it->enabled = true;
  return save_character_store(*list);
}

core::Status permanently_delete_character_cmd(std::string_view id) {
  if (id == kDefaultCharacterId) return core::fail(kDefaultUndeletable);
  std::lock_guard lock(character_store_write_lock());
  ZV_TRY(list, load_character_store());
  auto it = std::find_if(list->begin(), list->end(), [&](const CharacterConfig& r) { return r.id == id; });
  if (it == list->end()) return core::fail(not_found(id));
  // No earlier soft delete is required; any role but the default one can be removed outright.
  list->erase(it);
  if (auto r = save_character_store(*list); !r) return r;
  remove_folder_if_unused(*list, id);
  return {};
}

core::Result<std::uint32_t> cleanup_expired_characters_cmd() {
  std::lock_guard lock(character_store_write_lock());
  ZV_TRY(list, load_character_store());
  const auto now = core::clock().now();
  std::vector<CharacterConfig> kept;
  std::vector<std::string> expired;
  for (auto& r : *list) {
    bool expire = false;
    if (r.deleted_at) {
      // A time that does not parse leaves expire false, so a damaged entry is kept rather than
      // lost. The comparison is strict: exactly 30 days is still kept.
      if (auto at = core::parse_rfc3339(*r.deleted_at))
        expire = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *at) > std::chrono::seconds(kExpirySeconds);
    }
    // Kept roles are moved out of the list, so from here on only kept may be used, for the save as
    // well as the folder check.
    if (expire) expired.push_back(r.id);
    else kept.push_back(std::move(r));
  }
  // With nothing expired the store is not rewritten.
  if (expired.empty()) return 0u;
  ZV_CHECK(save_character_store(kept));
  for (const auto& id : expired) remove_folder_if_unused(kept, id);
  return static_cast<std::uint32_t>(expired.size());
}

core::Status reorder_characters_cmd(const std::vector<std::string>& ordered_ids) {
  std::lock_guard lock(character_store_write_lock());
  ZV_TRY(list, load_character_store());
  std::int32_t k = 0;
  // An unknown id still uses up its position: for b, x, a with x unknown, b gets 0 and a gets 2.
  // An id listed twice ends with its later position. Roles not listed keep their old order value
  // and may tie with a new one.
  for (const auto& id : ordered_ids) {
    auto it = std::find_if(list->begin(), list->end(), [&](const CharacterConfig& r) { return r.id == id; });
    if (it != list->end()) it->sort_order = k;
    if (k < INT32_MAX) ++k;
  }
  sort_characters(*list);
  return save_character_store(*list);
}

}  // namespace character
