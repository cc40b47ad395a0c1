#pragma once
// The read-only file tools (read_file, list_directory, get_file_info) and read_clipboard, with
// the text helpers the other tools share. Reading a file and listing a folder go through the
// file manager's own bodies, so the tools and the page's file commands apply one policy.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "core/json.hpp"

namespace agent {

// What the model is shown of a whole file or of the clipboard.
inline constexpr std::size_t kModelTextLimit = 50000;

// The memory files whose content the system prompt already carries: the work root's soul.md,
// memory/memory.md and memory/entries.json, and in every role folder (the data folder's
// characters/<id>/) its soul.md and everything in its memory folder. Judged on canonical paths.
bool is_protected_memory_path(const std::filesystem::path& path);

// Lines split at "\n"; a "\r" right before it goes too; no empty line after a final "\n".
std::vector<std::string_view> split_text_lines(std::string_view text);
// Each line as its number right-aligned to the width of the last number, "|", the text.
std::string format_numbered_lines(const std::vector<std::string_view>& lines, std::size_t first);
// "512 B", "1.5 KB", "2.0 MB", "1.0 GB".
std::string format_file_size(std::uint64_t bytes);

ToolResult read_file_tool(const core::Json& args, const ToolExecutionContext& ctx);
ToolResult list_directory_tool(const core::Json& args, const ToolExecutionContext& ctx);
ToolResult get_file_info_tool(const core::Json& args, const ToolExecutionContext& ctx);
ToolResult read_clipboard_tool();

}  // namespace agent
