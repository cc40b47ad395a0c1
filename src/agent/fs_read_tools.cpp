// read_file, list_directory, get_file_info and read_clipboard.

#include "agent/fs_read_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>

#include "file_manager/checked_dirs.hpp"
#include "agent/clipboard.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "file_manager/file_roots.hpp"
#include "file_manager/files.hpp"

namespace agent {

namespace fs = std::filesystem;
using file_manager::DirFd;
using file_manager::open_checked_dir;

namespace {

// When the path cannot be resolved, the spelling as given is returned, so the comparisons below
// still run on it instead of failing.
fs::path canonical_or_given(const fs::path& p) {
  auto c = file_manager::canonicalize_path_or_ancestor(p);
  return c ? *c : p;
}

// offset and limit count only as JSON integers of 0 or more.
std::optional<std::uint64_t> non_negative_int(const core::Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const core::Json* v = args.find(key);
  // A value of another type reads as absent, not as an error: a limit given as the string "10"
  // leaves the read unlimited.
  if (!v || v->type() != core::Json::Type::UInt) return std::nullopt;
  return v->as_uint();
}

}  // namespace

// Both sides of each comparison are canonicalized, so a link or a `..` that leads to one of these
// files matches as its plain path does. Three fixed files under the work root are tried first,
// then the layout of the role folders.
bool is_protected_memory_path(const fs::path& path) {
  const fs::path candidate = canonical_or_given(path);
  const fs::path work = core::work_root_dir();
  for (const fs::path& p : {work / "memory" / "memory.md", work / "memory" / "entries.json", work / "soul.md"})
    if (file_manager::paths_equal(candidate, canonical_or_given(p))) return true;
  // Role folders live in the data folder's characters/, whose soul.md and memory/ the prompt shows.
  const fs::path roles = canonical_or_given(core::characters_dir());
  // The component walk below counts on this: it skips as many leading components as `roles` has,
  // which is right only for a candidate inside it.
  if (!file_manager::path_within_roots(candidate, {roles})) return false;
  std::vector<std::string> below;
  auto c = candidate.begin();
  for (auto r = roles.begin(); r != roles.end() && c != candidate.end(); ++r) {
    // An empty component, as a trailing slash yields, has no counterpart in the candidate and must
    // not advance it.
    if (!r->empty()) ++c;
  }
  for (; c != candidate.end(); ++c)
    if (!c->empty() && *c != ".") below.push_back(c->string());
  // The first component is the role's folder, the second decides. With roles at /d/characters,
  // /d/characters/a/memory/x.json leaves {a, memory, x.json} and is protected; /d/characters/a
  // leaves one component and is not, nor is /d/characters/a/notes/soul.md, whose second is
  // "notes".
  return below.size() >= 2 && (below[1] == "soul.md" || below[1] == "memory");
}

// The views point into `text`, which must outlive them. A final newline opens no further line:
// "a\r\nb\n" gives "a" and "b", "\n" gives one empty line, and empty text gives none.
std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // `end > start` keeps an empty line from looking at the byte before it, which belongs to the
    // previous line or, at position 0, does not exist.
    if (end > start && text[end - 1] == '\r') --end;
    out.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return out;
}

std::string format_numbered_lines(const std::vector<std::string_view>& lines, std::size_t first) {
  if (lines.empty()) return {};
  // The last number is the widest, so it sets the column for all: three lines from 8 end at 10,
  // giving width 2 and " 8|", " 9|", "10|".
  const std::size_t width = std::to_string(first + lines.size() - 1).size();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += fmt::format("{:>{}}|", first + i, width);
    out += lines[i];
  }
  return out;
}

// The unit is chosen on the exact byte count, before rounding: 1536 gives "1.5 KB", and 1048575
// still gives "1024.0 KB". GB is the largest unit, however big the number.
std::string format_file_size(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", b / 1024.0);
  if (bytes < 1073741824) return fmt::format("{:.1f} MB", b / 1048576.0);
  return fmt::format("{:.1f} GB", b / 1073741824.0);
}

ToolResult read_file_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  auto path_arg = required_string_arg(args, "path");
  if (!path_arg) return path_arg.error();
  const fs::path resolved = resolve_user_path(*path_arg, ctx.working_dir);
  if (is_protected_memory_path(resolved))
    return tool_result_failure(
        "禁止通过 read_file 读取记忆文件或 soul.md：这些内容会自动注入系统提示词。如需子记忆详情请使用 "
        "read_character_memory_detail 工具");
  const auto offset = non_negative_int(args, "offset");
  const auto limit = non_negative_int(args, "limit");
  auto text = file_manager::read_file_content(core::path_display_string(resolved),
                                              ctx.judged ? ctx.judged->approved_once : std::vector<fs::path>{});
  if (!text) return tool_result_failure(text.error().message);
  // Returning here guarantees at least one line further down, which the range code needs before it
  // reads `*offset`.
  if (text->empty()) return tool_text_result("[文件为空（0 字节）]");

  if (!offset && !limit) {
    // The limit is measured on the file's bytes, before line numbers are added, so the reply
    // itself can be somewhat longer.
    if (text->size() <= kModelTextLimit) return tool_text_result(format_numbered_lines(split_text_lines(*text), 1));
    const std::string_view head = core::utf8_cut(*text, kModelTextLimit);
    return tool_text_result(fmt::format("{}\n\n[内容已截断，文件共 {} 字节，仅显示前 {} 字节]",
                                        format_numbered_lines(split_text_lines(head), 1), text->size(), kModelTextLimit));
  }
  // Lines count from 1; an offset of 0 means the same as none.
  const std::uint64_t first = offset && *offset > 0 ? *offset : 1;
  const auto lines = split_text_lines(*text);
  const std::uint64_t count = lines.size();
  // With at least one line present, `first` can exceed `count` only when an offset was given, so
  // `*offset` holds a value here.
  if (first > count) return tool_text_result(fmt::format("[offset {} 超出文件总行数 {}]", *offset, count));
  std::uint64_t last = count;
  if (limit) last = std::min<std::uint64_t>(count, *limit > count ? count : first - 1 + *limit);
  std::vector<std::string_view> shown;
  for (std::uint64_t i = first; i <= last; ++i) shown.push_back(lines[i - 1]);
  std::string out = format_numbered_lines(shown, first);
  if (first > 1 || last < count) out += fmt::format("\n\n[显示 L{}-L{}，文件共 {} 行]", first, last, count);
  return tool_text_result(std::move(out));
}

ToolResult list_directory_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  auto path_arg = required_string_arg(args, "path");
  if (!path_arg) return path_arg.error();
  const std::string path_text = core::path_display_string(resolve_user_path(*path_arg, ctx.working_dir));
  auto entries = file_manager::list_directory_entries(path_text, ctx.judged ? ctx.judged->approved_once : std::vector<fs::path>{});
  if (!entries) return tool_result_failure(entries.error().message);
  std::string out = fmt::format("目录: {} ({} 个条目)", path_text, entries->size());
  for (const auto& e : entries->items()) {
    // Each field may be missing: an entry without a type is listed like a file, and one without an
    // integer size gets a blank in its place.
    const core::Json* name = e.find("name");
    const core::Json* type = e.find("type");
    const core::Json* size = e.find("size_bytes");
    const std::string n = name && name->is_string() ? name->as_string() : "";
    if (type && type->is_string() && type->as_string() == "folder") {
      out += fmt::format("\n  {}/", n);
    } else {
      out += fmt::format("\n  {}  {}", n, size && size->is_integer() ? format_file_size(size->as_uint()) : "");
    }
  }
  return tool_text_result(std::move(out));
}

ToolResult get_file_info_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  auto path_arg = required_string_arg(args, "path");
  if (!path_arg) return path_arg.error();
  const fs::path resolved = resolve_user_path(*path_arg, ctx.working_dir);
  if (is_protected_memory_path(resolved))
    return tool_result_failure("禁止通过 get_file_info 读取记忆文件或 soul.md：这些内容会自动注入系统提示词");
  struct stat st{};
  // This call follows links, so a dangling link counts as absent. What it puts in `st` is replaced
  // by the later read through the opened folder.
  if (::stat(resolved.c_str(), &st) != 0) return tool_result_failure(fmt::format("路径不存在: {}", *path_arg));
  // The facts are read from the checked, canonical path.
  auto canon = file_manager::canonicalize_path_or_ancestor(resolved);
  if (!canon) return tool_result_failure(canon.error().message);
  // Access is judged on the canonical path because a link in an allowed folder may lead out of it.
  if (auto access = check_tool_path_access(*canon); !access) return tool_result_failure(access.error().message);
  // Relative to the checked folder, so a folder swapped for a link since the check is not followed.
  const bool is_root = canon->parent_path() == *canon;
  auto dir = open_checked_dir(is_root ? *canon : canon->parent_path(), false);
  if (!dir) return tool_result_failure(fmt::format("获取文件信息失败: {}", dir.error().message));
  // The filesystem root has no name within a parent, so its own descriptor is read. For the rest,
  // a last component that has since become a link is described as the link, not its target.
  const int got = is_root ? ::fstat(dir->get(), &st) : ::fstatat(dir->get(), canon->filename().c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (got != 0) return tool_result_failure(fmt::format("获取文件信息失败: {}", core::errno_text(errno)));
  const char* type = S_ISDIR(st.st_mode) ? "目录" : S_ISREG(st.st_mode) ? "文件" : S_ISLNK(st.st_mode) ? "符号链接" : "其他";
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // True only when owner, group and others all lack the write bit: 0444 is read-only, 0644 is not.
  // It does not tell whether this process may write.
  const bool read_only = (st.st_mode & 0222) == 0;
  return tool_text_result(fmt::format("路径: {}\n类型: {}\n大小: {}\n修改时间: {}\n只读: {}", core::path_display_string(resolved), type,
                                      format_file_size(static_cast<std::uint64_t>(st.st_size)),
                                      core::format_local(mtime, "%Y-%m-%d %H:%M:%S"), read_only ? "true" : "false"));
}

ToolResult read_clipboard_tool() {
  auto raw = read_clipboard_text();
  if (!raw) return tool_result_failure(fmt::format("读取剪贴板失败: {}", raw.error().message));
  std::string text = std::move(*raw);
  // Text ends at the first NUL, and cutting before the UTF-8 check keeps bytes after it from
  // failing the call.
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  if (!core::is_valid_utf8(text)) return tool_result_failure(fmt::format("读取剪贴板失败: {}", kClipboardConversion));
  if (text.empty()) return tool_text_result("剪贴板为空");
  if (text.size() <= kModelTextLimit) return tool_text_result(std::move(text));
  return tool_text_result(fmt::format("{}\n\n[剪贴板内容已截断，共 {} 字节]", core::utf8_cut(text, kModelTextLimit), text.size()));
}

}  // namespace agent
