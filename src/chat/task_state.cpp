/*
 * Turns one change of an agent turn into a new session record and a new task record, then writes
 * the two together. The session is changed first and the task is derived from the result, because
 * the task takes its creation time, fallback title and project path from it. The two functions
 * that compute the records write nothing themselves; write_task_change loads, calls both with one
 * timestamp and saves.
 */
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
                            std::uint8_t fresh_progress, const char* fresh_description, const std::string& now,
                            const TaskRuntimeInfo* given) {
  TaskRuntimeInfo t;
  // A record handed in wins over the stored one, and the fresh values apply only when neither
  // exists.
  if (given) {
    t = *given;
  } else if (auto stored = session::load_task_runtime(session_id)) {
    t = std::move(*stored);
  } else {
    t.status = fresh_status;
    t.progress = fresh_progress;
    t.description = fresh_description;
    t.mode = "agent";
  }
  if (!t.created_at) t.created_at = s.created_at;
  // A blank title falls back to the session's trimmed title, then to one made from the id. A
  // session without a folder leaves the task's own path alone.
  if (core::is_blank(t.title)) {
    t.title = s.title && !core::is_blank(*s.title) ? std::string(core::trim(*s.title)) : fallback_title(session_id);
  }
  if (s.project_path) t.project_path = s.project_path;
  t.updated_at = now;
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

struct StartTitle {
  std::string title, description;
};

// Whitespace is collapsed before cutting, so line breaks and indentation do not use up the limits
// of 32 and 120. Blank text gets the fallback title and a fixed description.
StartTitle start_title(std::string_view session_id, std::string_view task_text) {
  const std::string text = session::collapse_whitespace(core::trim(task_text));
  if (text.empty()) return {fallback_title(session_id), "暂无任务描述"};
  return {session::truncate_with_ellipsis(text, 32), session::truncate_with_ellipsis(text, 120)};
}

}  // namespace

void apply_task_change(SessionInfo& s, std::string_view session_id, const TaskChange& c, const std::string& now) {
  s.id = std::string(session_id);
  if (!s.created_at) s.created_at = now;
  s.updated_at = now;
  switch (c.kind) {
    case TaskChange::Kind::Start: {
      // A missing or blank path keeps the folder the session already has.
      if (c.project_path && !core::is_blank(*c.project_path)) s.project_path = std::string(core::trim(*c.project_path));
      const std::string title = start_title(session_id, c.text).title;
      if (!s.title || core::is_blank(*s.title)) s.title = title;
      // A fork keeps its parent's default title only until its own first task names it.
      else if (s.parent_session_id && title_is_fork_default(*s.title)) s.title = title;
      s.state = SessionStatus::Active;
      break;
    }
    case TaskChange::Kind::Complete: s.state = SessionStatus::Completed; break;
    case TaskChange::Kind::Fail: s.state = SessionStatus::Crashed; break;
    case TaskChange::Kind::Pause: s.state = SessionStatus::Paused; break;
  }
  // Cleared for every kind of change, a start included.
  s.pid.reset();
}

namespace {

// What a change makes of the task: its status, the progress and description of a task that was
// not stored yet, and the least progress it shows after the change.
struct ChangeRow {
  TaskStatus status;
  std::uint8_t fresh_progress, least_progress;
  const char* fresh_description;
};

// Pause leaves the switch for the last return. Its two numbers differ: a task not stored yet
// begins at 20, while a stored one is only raised to at least 5, so 3 becomes 5 and 40 stays 40
// before compute_task_progress sees it.
ChangeRow change_row(TaskChange::Kind kind) {
  switch (kind) {
    case TaskChange::Kind::Start: return {TaskStatus::Running, 8, 8, "暂无任务描述"};
    case TaskChange::Kind::Fail: return {TaskStatus::Failed, 15, 15, "任务执行失败"};
    case TaskChange::Kind::Complete: return {TaskStatus::Completed, 100, 100, "任务已完成"};
    case TaskChange::Kind::Pause: break;
  }
  return {TaskStatus::Paused, 20, 5, "任务已暂停"};
}

}  // namespace

TaskRuntimeInfo task_after_change(std::string_view session_id, const SessionInfo& s, const TaskChange& c,
                                  const std::string& now, const TaskRuntimeInfo* stored) {
  const ChangeRow row = change_row(c.kind);
  TaskRuntimeInfo t = load_or_new(session_id, s, row.status, row.fresh_progress, row.fresh_description, now, stored);
  t.status = row.status;
  t.mode = "agent";
  switch (c.kind) {
    case TaskChange::Kind::Start: {
      // Each start renames the task, whereas the session keeps a title it already has, apart from
      // a fork's default one.
      StartTitle named = start_title(session_id, c.text);
      t.title = std::move(named.title);
      t.description = std::move(named.description);
      break;
    }
    case TaskChange::Kind::Fail: {
      const std::string collapsed = session::collapse_whitespace(c.text);
      // Blank failure text adds no step. The limit of 72 covers the prefix as well as the text.
      if (!collapsed.empty()) {
        t.steps.push_back({session::truncate_with_ellipsis(fmt::format("执行失败：{}", collapsed), 72), false, false});
      }
      break;
    }
    case TaskChange::Kind::Complete: {
      auto planned = session::parse_task_steps(c.text);
      // A reply without plan steps keeps the old ones, minus the derive prompts.
      t.steps = planned.empty() ? without_derive_prompts(t.steps) : std::move(planned);
      break;
    }
    case TaskChange::Kind::Pause:
      t.description = "任务已暂停";
      // Derive prompts are dropped before the stop step is added; a failure, by contrast, keeps
      // them.
      t.steps = without_derive_prompts(t.steps);
      t.steps.push_back(
          {session::truncate_with_ellipsis(session::collapse_whitespace("任务已停止：用户手动停止执行"), 72), false, false});
      break;
  }
  // Runs after the switch so that steps added above are normalized too, and before the progress,
  // which is computed from them. A failed task stored at 60 passes 60 on, one stored at 4 passes
  // 15; completion is 100 whatever the steps say.
  t.steps = session::normalize_task_steps(t.steps, row.status);
  t.progress = c.kind == TaskChange::Kind::Complete
                   ? 100
                   : session::compute_task_progress(row.status, std::max(t.progress, row.least_progress), t.steps);
  return t;
}

core::Status write_task_change(std::string_view session_id, const TaskChange& c) {
  // The id is checked before it is used for any lookup or write.
  if (!session::is_valid_session_id(session_id)) return core::fail("会话 ID 不合法");
  const std::string now = session::now_timestamp();
  // An unknown session starts from an empty record, which apply_task_change gives its id and
  // creation time.
  SessionInfo s = session::find_session_entry(session_id).value_or(SessionInfo{});
  apply_task_change(s, session_id, c, now);
  const session::TaskRuntimeInfo task = task_after_change(session_id, s, c, now);
  return session::write_session_state_and_task(s, &task).task;
}

}  // namespace chat
