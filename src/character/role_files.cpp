/*
 * Serves reads and writes of a role's soul, memory index and memory details. Each command first
 * confirms that the role is known and only then touches its folder, so an unknown id creates no
 * files. Soul and index share one reader and one writer, told apart by a flag; details and slugs
 * are handed on to the memory file functions.
 */
#include "character/role_files.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "character/memory_files.hpp"
#include "character/store.hpp"
#include "character/text.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"

namespace character {

ZV_RECORD(CharacterFileContent, req("character_id", &Self::character_id), req("content", &Self::content))

namespace {

// The form of the id is checked before the store is searched, so an id unfit as a folder name gets
// the not-found message at once.
core::Status check_known_role(std::string_view id) {
  if (!is_safe_id(id)) return core::fail(fmt::format("聊天对象未找到: {}", id));
  ZV_CHECK(find_character_by_id(id));
  return {};
}

core::Result<std::string> read_role_file(std::string_view id, bool soul) {
  ZV_CHECK(check_known_role(id));
  // Must follow the role check, as it creates files under the id's folder.
  ZV_CHECK(ensure_character_memory_files(id));
  ZV_TRY(path, soul ? character_soul_path(id) : character_memory_index_path(id));
  const char* what = soul ? "读取 soul.md 失败: {}" : "读取 memory/index.md 失败: {}";
  auto bytes = core::read_store_file(*path);
  if (!bytes) return core::with_context(core::underlying(bytes.error()), fmt::runtime(what));
  // Ensure has just run, but the file can still vanish before the read; that is reported as an
  // error and not as empty text. A file that exists and is empty does return "".
  if (!*bytes) return core::fail(fmt::format(fmt::runtime(what), core::errno_text(ENOENT)));
  if (!core::is_valid_utf8(**bytes)) return core::fail(fmt::format(fmt::runtime(what), "stream did not contain valid UTF-8"));
  return std::move(**bytes);
}

core::Status write_role_file(std::string_view id, bool soul, const std::string& content) {
  if (auto r = check_known_role(id); !r) return r;
  // Runs before the write so that the role's other files exist as well, even though this one is
  // about to be replaced.
  if (auto r = ensure_character_memory_files(id); !r) return r;
  ZV_TRY(path, soul ? character_soul_path(id) : character_memory_index_path(id));
  // Storing through the cache lets the next prompt pick up the new text without reading the file
  // again.
  return write_text_file_cached(*path, content);
}

// Takes the whole Result so that a failed read passes through unchanged and the getters need no
// check of their own.
core::Result<CharacterFileContent> file_content(std::string_view id, core::Result<std::string> text) {
  ZV_TRY(body, std::move(text));
  return CharacterFileContent{std::string(id), std::move(*body)};
}

}  // namespace

core::Result<CharacterFileContent> get_character_soul_cmd(std::string_view id) {
  return file_content(id, read_role_file(id, true));
}

core::Status update_character_soul_cmd(std::string_view id, const std::string& content) {
  return write_role_file(id, true, content);
}

core::Result<CharacterFileContent> get_character_memory_cmd(std::string_view id) {
  return file_content(id, read_role_file(id, false));
}

core::Status update_character_memory_cmd(std::string_view id, const std::string& content) {
  return write_role_file(id, false, content);
}

core::Result<CharacterFileContent> get_character_memory_detail_cmd(std::string_view id, std::string_view slug) {
  ZV_CHECK(check_known_role(id));
  return file_content(id, load_character_memory_detail(id, slug));
}

core::Status update_character_memory_detail_cmd(std::string_view id, std::string_view slug, std::string_view content) {
  if (auto r = check_known_role(id); !r) return r;
  // The slug may come as typed: "Note" is stored as note.md.
  return write_character_memory_detail(id, slug, content);
}

core::Result<std::vector<std::string>> list_character_memory_slugs_cmd(std::string_view id) {
  ZV_CHECK(check_known_role(id));
  return list_character_memory_slugs(id);
}

core::Status delete_character_memory_detail_cmd(std::string_view id, std::string_view slug) {
  if (auto r = check_known_role(id); !r) return r;
  return delete_character_memory_detail(id, slug);
}

}  // namespace character
