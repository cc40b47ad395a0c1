#include "chat/task_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/strings.hpp"
#include "session/session.hpp"

namespace chat {

using session::SessionInfo;
using session::SessionStatus;
using session::TaskRuntimeInfo;
using session::TaskStatus;
using session::TaskStep;

namespace {

std::string fallback_title(std::string_view session_id) {
  return fmt::format("任务 {}", session::truncate_with_ellipsis(session_id, 12));
}

// The stored record, or a fresh one for the event's status; then what every turn writer fills in
// from the session.
TaskRuntimeInfo load_or_new(std::string_view session_id, const SessionInfo& s, TaskStatus fresh_status,
                            std::uint8_t fresh_progress, const char* fresh_description) {
  TaskRuntimeInfo t;
  if (auto stored = session::load_task_runtime(session_id)) {
    t = std::move(*stored);
  } else {
    t.status = fresh_status;
    t.progress = fresh_progress;
    t.description = fresh_description;
    t.mode = "agent";
  }
  if (!t.created_at) t.created_at = s.created_at;
  if (core::is_blank(t.title)) {
    t.title = s.title && !core::is_blank(*s.title) ? std::string(core::trim(*s.title)) : fallback_title(session_id);
  }
  if (s.project_path) t.project_path = s.project_path;
  t.updated_at = session::now_timestamp();
  return t;
}

std::vector<TaskStep> without_derive_prompts(const std::vector<TaskStep>& steps) {
  std::vector<TaskStep> out;
  for (const auto& st : steps)
    if (!session::is_task_derive_prompt(st.label)) out.push_back(st);
  return out;
}

bool title_is_fork_default(std::string_view title) {
  return title.starts_with("分叉:") || title.starts_with("分叉：");
}

}  // namespace

core::Status start_agent_task_state(std::string_view session_id, std::string_view task_text,
                                    const std::optional<std::string>& project_path) {
  const std::string text = session::collapse_whitespace(core::trim(task_text));
  std::string title, description;
  if (!text.empty()) {
    title = session::truncate_with_ellipsis(text, 32);
    description = session::truncate_with_ellipsis(text, 120);
  } else {
    title = fallback_title(session_id);
    description = "暂无任务描述";
  }
  auto s = session::update_session_state(session_id, SessionStatus::Active, project_path, title);
  if (!s) return std::unexpected(s.error());
  if (s->parent_session_id && s->title && title_is_fork_default(*s->title)) {
    s->title = title;
    if (auto r = session::write_session_state(*s); !r) return r;
  }
  TaskRuntimeInfo t = load_or_new(session_id, *s, TaskStatus::Running, 8, "暂无任务描述");
  t.status = TaskStatus::Running;
  t.title = title;
  t.description = description;
  t.mode = "agent";
  t.steps = session::normalize_task_steps(t.steps, TaskStatus::Running);
  t.progress = session::compute_task_progress(TaskStatus::Running, std::max<std::uint8_t>(t.progress, 8), t.steps);
  return session::save_task_runtime(session_id, t);
}

core::Status mark_task_failed(std::string_view session_id, std::string_view failure_text) {
  auto s = session::update_session_state(session_id, SessionStatus::Crashed, std::nullopt, std::nullopt);
  if (!s) return std::unexpected(s.error());
  TaskRuntimeInfo t = load_or_new(session_id, *s, TaskStatus::Failed, 15, "任务执行失败");
  t.status = TaskStatus::Failed;
  t.mode = "agent";
  const std::string collapsed = session::collapse_whitespace(failure_text);
  if (!collapsed.empty()) {
    t.steps.push_back({session::truncate_with_ellipsis(fmt::format("执行失败：{}", collapsed), 72), false, false});
  }
  t.steps = session::normalize_task_steps(t.steps, TaskStatus::Failed);
  t.progress = session::compute_task_progress(TaskStatus::Failed, std::max<std::uint8_t>(t.progress, 15), t.steps);
  return session::save_task_runtime(session_id, t);
}

core::Status mark_task_completed(std::string_view session_id, std::string_view final_reply) {
  auto s = session::update_session_state(session_id, SessionStatus::Completed, std::nullopt, std::nullopt);
  if (!s) return std::unexpected(s.error());
  TaskRuntimeInfo t = load_or_new(session_id, *s, TaskStatus::Completed, 100, "任务已完成");
  t.status = TaskStatus::Completed;
  t.mode = "agent";
  auto planned = session::parse_task_steps(final_reply);
  t.steps = session::normalize_task_steps(planned.empty() ? without_derive_prompts(t.steps) : planned,
                                          TaskStatus::Completed);
  t.progress = 100;
  return session::save_task_runtime(session_id, t);
}

core::Status mark_task_paused(std::string_view session_id) {
  auto s = session::update_session_state(session_id, SessionStatus::Paused, std::nullopt, std::nullopt);
  if (!s) return std::unexpected(s.error());
  TaskRuntimeInfo t = load_or_new(session_id, *s, TaskStatus::Paused, 20, "任务已暂停");
  t.status = TaskStatus::Paused;
  t.mode = "agent";
  t.description = "任务已暂停";
  t.steps = without_derive_prompts(t.steps);
  t.steps.push_back(
      {session::truncate_with_ellipsis(session::collapse_whitespace("任务已停止：用户手动停止执行"), 72), false, false});
  t.steps = session::normalize_task_steps(t.steps, TaskStatus::Paused);
  t.progress = session::compute_task_progress(TaskStatus::Paused, std::max<std::uint8_t>(t.progress, 5), t.steps);
  return session::save_task_runtime(session_id, t);
}

}  // namespace chat
