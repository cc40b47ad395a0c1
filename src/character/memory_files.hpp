#pragma once
// A role's long-term memory as Markdown files in its own folder:
//   characters/<id>/soul.md, characters/<id>/memory/index.md, characters/<id>/memory/<slug>.md
// Without a role, the work root holds one global soul.md and memory/index.md.
//
// Safe for concurrent access from any thread: the cache of the files read is kept under one mutex.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace character {

std::filesystem::path characters_root_dir();
// Refuse ids that are not one plain folder name with "聊天对象未找到: {}".
core::Result<std::filesystem::path> character_dir(std::string_view id);
core::Result<std::filesystem::path> character_memory_dir(std::string_view id);
core::Result<std::filesystem::path> character_soul_path(std::string_view id);
core::Result<std::filesystem::path> character_memory_index_path(std::string_view id);
// The slug must already be normalised.
core::Result<std::filesystem::path> character_memory_detail_path(std::string_view id, std::string_view slug);

// Trim, full lower-case, every character but [a-z0-9_] becomes '-', '-' trimmed at both ends.
std::string normalize_memory_slug(std::string_view text);

core::Status ensure_character_memory_files(std::string_view id);
core::Result<std::string> load_character_memory_detail(std::string_view id, std::string_view slug);
core::Status write_character_memory_detail(std::string_view id, std::string_view slug, std::string_view content);
core::Status delete_character_memory_detail(std::string_view id, std::string_view slug);
// Slugs that load as listed: detail files whose name is a normalised slug, sorted byte-wise.
core::Result<std::vector<std::string>> list_character_memory_slugs(std::string_view id);

struct MemoryAndSoulFiles {
  std::filesystem::path base_dir;
  std::filesystem::path index_path;
  std::filesystem::path soul_path;
  std::string index_text;
  std::string soul_text;
};
// Never fails: missing or unreadable files give empty texts; nothing is created.
MemoryAndSoulFiles load_memory_and_soul_files(const std::optional<std::string>& id);

// The text of an existing file, absent for a missing one, so the system prompt does not re-read
// unchanged files every turn. An entry is used while the file's metadata (modification and
// change times, size, inode) is what it was when the text was read; any write, rename or touch
// makes the next call read the file again. Keys are the path's components (repeated separators
// and "." do not matter). Errors: "读取文件元信息失败 {}: {}", "读取文件失败 {}: {}" (nothing is
// cached then).
core::Result<std::optional<std::string>> read_text_file_cached(const std::filesystem::path& path);
// Puts a just-written text into the cache, with the file's metadata as it is now.
void cache_written_text(const std::filesystem::path& path, std::string text);
// Writes the file atomically (core::write_file_atomically) and caches its text: the way every
// memory writer (soul, index, details, the maintenance pass) stores a file the prompt shows.
core::Status write_text_file_cached(const std::filesystem::path& path, std::string text);
// Entries in the cache (tests).
std::size_t text_cache_size();
bool text_cache_holds(const std::filesystem::path& path);
void clear_text_cache();

}  // namespace character
