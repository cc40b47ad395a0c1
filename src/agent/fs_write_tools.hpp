#pragma once
// The tools that change files: write_file, update_file (exact text replacements),
// update_file_by_range, and the tree operations create_directory, delete_entry, move_entry and
// copy_entry.
//
// Paths are judged and used in their canonical form. File content is replaced through a
// temporary file beside the target (fsync, rename, fsync of the folder) that takes the old
// file's mode, so a failed write leaves the old content whole. Links are never followed by a
// recursive operation: a move renames the link, a delete removes it, a copy refuses it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace agent {

inline constexpr std::size_t kMaxEdits = 64;

struct UpdateFileEditInput {
  std::string old_text;
  std::string new_text;
  bool replace_all = false;
  static const core::RecordDesc& record();
};

struct UpdateFileByRangeInput {
  std::string path;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  std::string new_text;
  static const core::RecordDesc& record();
};

struct TextEditOutcome {
  std::string text;
  std::vector<std::size_t> counts;  // replacements per edit, in edit order
};

// Applies the edits one after another; the first failing edit fails the whole list. An
// old_text with no exact hit is retried with curly quotes read as straight ones, and then the
// file's own spelling of the hit is what gets replaced.
core::Result<TextEditOutcome> apply_text_edits(std::string_view text, const std::vector<UpdateFileEditInput>& edits);

// Replaces the file's bytes atomically, keeping its mode (a new file gets 0666 less the umask).
core::Status replace_file_content(const std::filesystem::path& path, std::string_view bytes);

ToolResult write_file_tool(const core::Json& args, const ToolExecutionContext& ctx);
ToolResult update_file_tool(const core::Json& args, const ToolExecutionContext& ctx);
ToolResult update_file_by_range_tool(const core::Json& args, const ToolExecutionContext& ctx);

ToolResult create_directory_tool(const core::Json& args, const ToolExecutionContext& ctx);
ToolResult delete_entry_tool(const core::Json& args, const ToolExecutionContext& ctx);
ToolResult move_entry_tool(const core::Json& args, const ToolExecutionContext& ctx);
ToolResult copy_entry_tool(const core::Json& args, const ToolExecutionContext& ctx);

}  // namespace agent
