// The general tool entry (over the built-in rows), the result makers, the argument and path helpers, and write_todos.

#include "agent/tools.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "agent/tool.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "file_manager/file_roots.hpp"

namespace agent {

namespace fs = std::filesystem;

// Turns a tool name and argument text into a ToolResult, and supplies the path and folder rules
// that tool bodies share. A call is parsed as JSON, matched to a built-in row by name and handed
// to that row's run function, and failures on the way become results. The path helpers work in
// steps: text is first resolved to a path without touching the disk, then a separate check puts
// the path to the directory policy. Nothing here keeps state between calls.
ZV_RECORD(ToolResult, req("output", &Self::output), opt("error", &Self::error), req("success", &Self::success))
ZV_RECORD(TodoItem, req("id", &Self::id), req("content", &Self::content), req("status", &Self::status))
ZV_RECORD(WriteTodosParams, req("todos", &Self::todos))

namespace {

// stat follows links, so a link to a folder counts as one; a path that cannot be examined counts
// as no folder.
bool is_existing_directory(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ToolResult tool_result_failure(std::string message) { return ToolResult{"", std::move(message), false}; }

ToolResult tool_text_result(std::string text) { return ToolResult{std::move(text), std::nullopt, true}; }

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

ToolResult execute_tool(std::string_view name, std::string_view arguments, const ToolExecutionContext& ctx) {
  auto args = core::parse_json(arguments);
  if (!args) return tool_result_failure(fmt::format("解析工具参数失败: {}", args.error().message));
  // The general entry knows the built-in rows only; added rows run through the turn.
  for (const auto& tool : builtin_tools()) {
    if (tool.name != name) continue;
    // The name is known here, but its work belongs to the turn's runtime, so the row is refused
    // before its run function is touched.
    if (tool.host == ToolHost::Async) return tool_result_failure(fmt::format("{} 为异步工具，由 Agent 运行时托管执行", name));
    const ToolExecutionContext copy = ctx;
    return tool.run(ToolCall{tool.name, *args, arguments, copy});
  }
  return tool_result_failure(fmt::format("未知工具: {}", name));
}

std::expected<std::string, ToolResult> required_string_arg(const core::Json& args, std::string_view key) {
  if (args.is_object()) {
    if (const core::Json* v = args.find(key); v && v->is_string()) return v->as_string();
  }
  return std::unexpected(tool_result_failure(fmt::format("缺少参数: {}", key)));
}

fs::path resolve_user_path(std::string_view text, const std::optional<fs::path>& base) {
  const std::string_view t = core::trim(text);
  if (t == "~" || t.starts_with("~/")) {
    const fs::path home = core::home_dir();
    // Both leading characters are dropped because joining an absolute path replaces the left side:
    // home / "/a" would give "/a", not a path under home. With no home folder known, the text
    // falls through and "~" is treated as an ordinary relative name.
    if (!home.empty()) return t == "~" ? home : home / std::string(t.substr(2));
  }
  fs::path p{std::string(t)};
  if (p.is_absolute() || !base) return p;
  return *base / p;
}

namespace {

core::Status tool_access_of(const file_manager::FileAccessDecision& d) {
  using Kind = file_manager::FileAccessDecision::Kind;
  switch (d.kind) {
    case Kind::Allowed:
      return {};
    case Kind::Denied:
      return core::fail(d.message);
    case Kind::NeedsConfirmation:
      // This refusal alone carries not_authorized, so a caller can tell a path that consent could
      // open from one the policy denies.
      return core::fail(fmt::format("未授权：{} 不在默认授权目录内，请在执行时手动确认，或前往 设置 > 文件权限",
                                    core::path_display_string(d.path)),
                        core::ErrorKind::not_authorized);
  }
  return {};
}

}  // namespace

core::Status check_tool_path_access(const fs::path& path) {
  ZV_TRY(d, file_manager::check_path_access(path));
  return tool_access_of(*d);
}

core::Status decide_tool_path_access(const fs::path& real, const ToolExecutionContext& ctx,
                                     file_manager::RuntimeRootAccess want) {
  ZV_TRY(d, file_manager::decide_path_access(real, want));
  // Never over a protected root's refusal: only what would have asked.
  if (d->kind == file_manager::FileAccessDecision::Kind::NeedsConfirmation && ctx.judged) {
    const auto& once = ctx.judged->approved_once;
    // Each approved place is compared with the path itself, with no test for containment, so
    // approving a folder does not by itself admit the entries inside it.
    if (std::any_of(once.begin(), once.end(), [&](const fs::path& p) { return file_manager::paths_equal(p, real); })) return {};
  }
  return tool_access_of(*d);
}

core::Result<std::optional<fs::path>> resolve_working_directory(const core::Json& args,
                                                                const std::optional<fs::path>& default_dir) {
  if (args.is_object()) {
    // A missing, non-string or blank value is not an error: it falls through to the defaults
    // below. A given folder that fails the checks is an error and never falls back, so a command
    // cannot start somewhere the model did not name.
    if (const core::Json* v = args.find("working_directory"); v && v->is_string() && !core::is_blank(v->as_string())) {
      // With default_dir "/w", the value "src" becomes "/w/src"; without a default it stays
      // relative, and stat reads it against the process's current directory.
      const fs::path p = resolve_user_path(v->as_string(), default_dir);
      struct stat st{};
      if (::stat(p.c_str(), &st) != 0)
        return core::fail(fmt::format("working_directory 不存在: {}", core::path_display_string(p)));
      if (!S_ISDIR(st.st_mode)) return core::fail(fmt::format("working_directory 不是目录: {}", core::path_display_string(p)));
      return std::optional<fs::path>(p);
    }
  }
  if (default_dir && is_existing_directory(*default_dir)) return default_dir;
  if (const fs::path home = core::home_dir(); !home.empty() && is_existing_directory(home)) return std::optional<fs::path>(home);
  // Success with an empty optional means no folder was found, so callers must test the inner value
  // as well as the result.
  return std::optional<fs::path>();
}

core::Result<WriteTodosParams> parse_write_todos_params(std::string_view arguments) {
  return core::from_json_text<WriteTodosParams>(arguments);
}

ToolResult execute_write_todos_tool(std::string_view arguments) {
  auto params = parse_write_todos_params(arguments);
  if (!params) return tool_result_failure(fmt::format("解析 todos 参数失败: {}", params.error().message));
  std::size_t in_progress = 0, completed = 0;
  for (const auto& t : params->todos) {
    // Statuses are matched exactly. Items marked "in_progress", "completed" and "pending" report a
    // total of 3, with 1 in progress and 1 completed; the third shows only in the total.
    if (t.status == "in_progress") ++in_progress;
    if (t.status == "completed") ++completed;
  }
  return tool_text_result(fmt::format("任务列表已更新：共 {} 项，进行中 {} 项，已完成 {} 项", params->todos.size(),
                                      in_progress, completed));
}

}  // namespace agent
