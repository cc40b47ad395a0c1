#pragma once
// delegate_task: the turn's model hands a long text and a task to one model call of its own
// (fixed system prompt, no tools, no history, no session; one request, neither retried nor
// compressed) and gets only the short result back.

#include <string>
#include <string_view>

#include "agent/tools.hpp"
#include "core/cancel.hpp"
#include "settings/providers.hpp"

namespace chat {

// The text trimmed; past `limit` characters its first `limit` characters and the marker.
std::string truncate_with_marker(std::string_view text, std::size_t limit, std::string_view marker);

struct DelegateTaskCall {
  std::string_view arguments;
  const settings::ResolvedModelRoute* route = nullptr;  // the turn's own
  core::CancelToken cancel;                             // the turn's; only read
  std::string_view request_id;                          // the turn's, on the call's log lines
};

// Success: {"task","model","reply","input_chars"} as compact JSON. Failures: the argument
// texts ("delegate_task 参数解析失败: {}", "… task 不能为空", "… input 不能为空"), a stop
// ("本次执行已停止，子任务已取消") or the model's error ("子任务执行失败: {}"). Writes nothing.
agent::ToolResult execute_delegate_task_tool(const DelegateTaskCall& call);

}  // namespace chat
