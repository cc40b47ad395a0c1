#pragma once
// The one entry through which a chat turn runs a built-in tool call, and what every tool handler
// shares: the result record, the call's context and the argument helpers.
//
// execute_tool never fails in any other way than a failed ToolResult: unreadable arguments, an
// unknown name and a tool the turn runs itself all come back as results with `success` false.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace file_manager {
enum class RuntimeRootAccess;
}

namespace agent {

// The outcome of one tool call. JSON keys in this order: output, error, success.
struct ToolResult {
  std::string output;               // what the model is shown; empty on failure
  std::optional<std::string> error;  // the failure text; none on success
  bool success = false;
  static const core::RecordDesc& record();
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// output empty, error = message, success false.
ToolResult tool_result_failure(std::string message);
// output = text, no error, success true.
ToolResult tool_text_result(std::string text);

// A turn's tool abort flag: shared by every copy of the context, reset by the turn before each
// round of tool calls, set on cancel or when a call passes the turn's hard limit. Running work
// (external programs) stops when it is set.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag new_cancel_flag();
inline bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

// The role a tool works for when the context names none.
inline constexpr std::string_view kDefaultCharacterId = "zelvik";

// What the approval gate judged of a file tool's call (file_places.hpp): where each of its paths
// led then, reached through descriptors (none where one could not be reached).
struct JudgedPlaces {
  std::vector<std::optional<std::filesystem::path>> places;  // in the order of file_places.hpp
  // The places the user approved for this call alone (a secret read, a write into the user's
  // configuration: sandbox/sandbox.hpp), which its approval records as no root: the
  // body may use them though the directory policy would ask. Set only where the call asks, so a
  // body that runs has had them approved.
  std::vector<std::filesystem::path> approved_once;
};

// What every call is given. Each call works on its own copy; copies share the flag.
struct ToolExecutionContext {
  // Relative tool paths resolve against it: the session's folder in the work root's workspace,
  // or a relayed conversation's own folder. None for a pet sub-agent.
  std::optional<std::filesystem::path> working_dir;
  // The turn's role ("zelvik" for a turn without one); none for a pet sub-agent.
  std::optional<std::string> character_id;
  CancelFlag cancel_flag;  // may be null: nothing can stop the call then
  // run_command runs the line in the command sandbox, without secret-looking variables: set where
  // the gate's verdict contains the call (tool_gate.hpp: a line the user did not approve itself,
  // and every line of a remote sender's turn; see runner.hpp).
  bool contain_commands = false;
  // The running turn's id (its request id); empty outside a turn. Tools that act for a turn's
  // conversation (the relay's media tools) find it by this key.
  std::string turn_id;
  // The turn's stop, for bodies that wait on a cancel token rather than the flag (code runs).
  core::CancelToken cancel;
  // A file tool's call as the gate judged it: its body changes nothing unless its paths still
  // lead there. None outside a turn's gate: the body then changes no code that runs later.
  std::optional<JudgedPlaces> judged;
};

// Runs the built-in tool `name` (exact bytes: no trimming, no case folding) with the model's
// argument text. Arguments that are not JSON: "解析工具参数失败: {}" (checked before the name);
// unknown names: "未知工具: {}"; the tools the turn runs itself (web_search, web_fetch,
// execute_code, ask_clarification, call_pet, delegate_task) get their fixed refusals.
// Blocks for as long as the tool runs: call it on the blocking pool.
ToolResult execute_tool(std::string_view name, std::string_view arguments, const ToolExecutionContext& ctx);

// The member's text when args is an object whose member `key` is a JSON string (an empty one
// counts as present; the text is not trimmed); otherwise the failed result "缺少参数: {}".
std::expected<std::string, ToolResult> required_string_arg(const core::Json& args, std::string_view key);

// The text trimmed; "~" is the home folder and "~/rest" the home folder joined with rest; an
// absolute path stays; a relative one joins `base` when given and stays relative otherwise.
// Nothing is checked on disk.
std::filesystem::path resolve_user_path(std::string_view text, const std::optional<std::filesystem::path>& base);

// Nothing when the directory policy allows the path for reading; otherwise the refusal text (a
// protected root's refusal, or "未授权：{} 不在默认授权目录内，请在执行时手动确认，或前往 设置 > 文件权限",
// since a tool call has no way to ask: paths that need consent are approved before the call).
core::Status check_tool_path_access(const std::filesystem::path& path);
// The same for a path already in its real form (a place reached through descriptors), with no
// walk of it again, for the verb `want` (a run-time root granted for a read admits no write), and
// with what the call's own approval covered (JudgedPlaces::approved_once) allowed as well.
core::Status decide_tool_path_access(const std::filesystem::path& real, const ToolExecutionContext& ctx,
                                     file_manager::RuntimeRootAccess want);

// The folder a tool that runs a program works in: a non-blank `working_directory` argument
// (trimmed, expanded with resolve_user_path against default_dir) that must be an existing folder
// ("working_directory 不存在: {}", "working_directory 不是目录: {}"); else default_dir when it
// is an existing folder; else the home folder; else none.
core::Result<std::optional<std::filesystem::path>> resolve_working_directory(
    const core::Json& args, const std::optional<std::filesystem::path>& default_dir);

// ---- write_todos ---------------------------------------------------------------------------
// The tool keeps nothing: it checks the list and reports its counts; the chat turn parses the
// same arguments to show the list.

struct TodoItem {
  std::string id;
  std::string content;
  std::string status;  // "in_progress" and "completed" are counted; any other word is accepted
  static const core::RecordDesc& record();
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

struct WriteTodosParams {
  std::vector<TodoItem> todos;
  static const core::RecordDesc& record();
};

// The reader's own error text on failure.
core::Result<WriteTodosParams> parse_write_todos_params(std::string_view arguments);
// "任务列表已更新：共 {} 项，进行中 {} 项，已完成 {} 项"; failure "解析 todos 参数失败: {}".
ToolResult execute_write_todos_tool(std::string_view arguments);

}  // namespace agent
