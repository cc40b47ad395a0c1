#pragma once
// The page's memory commands: the Markdown files of the global memory folder, and the
// structured memory entries (list by page, create, update, delete).
//
// Safe for concurrent access from any thread: every change of the entries holds the structured
// memory lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "memory/store.hpp"

namespace memory {

struct CreateMemoryEntryRequest {
  std::string content;
  std::vector<std::string> tags;  // a list when sent: null is no list
  core::Changes<MemoryEntry> fields;
  static const core::RecordDesc& record();
};

// The entry named by id, with any of its own fields but where it came from, its use counts and
// its times; invalidate switches the entry off (true) or back on (false).
struct UpdateMemoryEntryRequest {
  std::string id;
  std::optional<bool> invalidate;
  core::Changes<MemoryEntry> changes;
  static const core::RecordDesc& record();
};

// Errors: "记忆 ID 不能为空", "记忆 ID 过长".
core::Result<std::string> validate_memory_id(std::string_view id);
// Trimmed, cut to max_entry_content_chars of the settings; "记忆内容不能为空" when nothing is left.
core::Result<std::string> normalize_memory_content(std::string_view content);
// The trimmed title, else the fallback; its first 64 characters; "未命名记忆" when empty.
std::string normalize_memory_title(const std::optional<std::string>& title, std::string_view fallback);

// fileName: absent, blank or "main" reads memory.md; ".md" is added when missing. Names with
// "/", "\", ":" or ".." are refused ("记忆文件名不合法"). A missing file is an empty text.
core::Result<std::string> get_memory(std::optional<std::string> file_name);
// memory.md first (a placeholder when it does not exist), then the other .md files, newest
// name first.
core::Result<core::Json> list_memories();
core::Result<core::Json> list_memory_entries_cmd(std::optional<bool> include_disabled, std::optional<std::uint32_t> limit,
                                                 std::optional<std::uint32_t> cursor,
                                                 std::optional<std::string> character_id);
// A create whose content (case and white space aside), kind and scope match an entry of the same
// role refreshes that entry instead of adding one. A role id must name a role of the store, and a
// store at kMaxMemoryEntries refuses new entries rather than dropping the oldest.
core::Result<MemoryEntry> create_memory_entry_cmd(CreateMemoryEntryRequest req);
core::Result<MemoryEntry> update_memory_entry_cmd(UpdateMemoryEntryRequest req);
core::Status delete_memory_entry_cmd(std::string memory_id);

}  // namespace memory
