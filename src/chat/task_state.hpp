#pragma once
// What an agent-mode turn writes into its session's state.json and task.json as it starts,
// completes, fails or is stopped.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace chat {

// Session active (with the working folder and the task's title), task running.
core::Status start_agent_task_state(std::string_view session_id, std::string_view task_text,
                                    const std::optional<std::string>& project_path);
// Session crashed, task failed with a "执行失败：{}" step.
core::Status mark_task_failed(std::string_view session_id, std::string_view failure_text);
// Session completed, task completed with the reply's plan steps (or the old ones).
core::Status mark_task_completed(std::string_view session_id, std::string_view final_reply);
// Session paused, task paused with a "任务已停止：用户手动停止执行" step.
core::Status mark_task_paused(std::string_view session_id);

}  // namespace chat
