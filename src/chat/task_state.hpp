#pragma once
// What an agent-mode turn writes into its session's state.json and task.json as it starts,
// completes, fails or is stopped.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "session/session.hpp"

namespace chat {

// One change of an agent turn's task, applied to the session's record and its task record in
// memory, so that a turn's start and end each write every store once (with the message log).
struct TaskChange {
  enum class Kind {
    Start,     // session active (with the working folder and the task's title), task running
    Complete,  // session completed, task completed with the reply's plan steps (or the old ones)
    Fail,      // session crashed, task failed with a "执行失败：{}" step
    Pause,     // session paused, task paused with a "任务已停止：用户手动停止执行" step
  };
  Kind kind = Kind::Start;
  // Start: the task's text; Complete: the final reply; Fail: the failure text.
  std::string text;
  std::optional<std::string> project_path;  // Start only
};

// The session record as the change leaves it: state, times and pid; at a start also the
// working folder and the title (a fork's default title gives way to the task's).
void apply_task_change(session::SessionInfo& s, std::string_view session_id, const TaskChange& c,
                       const std::string& now);
// The task record the change leaves, from the stored one (or a fresh one) and the session
// record after apply_task_change. `stored`: the record to build on in place of the store's (one
// still being written).
session::TaskRuntimeInfo task_after_change(std::string_view session_id, const session::SessionInfo& s,
                                           const TaskChange& c, const std::string& now,
                                           const session::TaskRuntimeInfo* stored = nullptr);
// Both, written together (state.json, then task.json, one sync of their folder).
core::Status write_task_change(std::string_view session_id, const TaskChange& c);

inline core::Status start_agent_task_state(std::string_view session_id, std::string_view task_text,
                                           const std::optional<std::string>& project_path) {
  return write_task_change(session_id, {TaskChange::Kind::Start, std::string(task_text), project_path});
}
inline core::Status mark_task_failed(std::string_view session_id, std::string_view failure_text) {
  return write_task_change(session_id, {TaskChange::Kind::Fail, std::string(failure_text), std::nullopt});
}
inline core::Status mark_task_paused(std::string_view session_id) {
  return write_task_change(session_id, {TaskChange::Kind::Pause, {}, std::nullopt});
}

}  // namespace chat
