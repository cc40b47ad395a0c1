#pragma once
// The page's commands on scheduled tasks: list, create, update, delete, and create from a
// one-line schedule command. Each holds the store lock from its load to its save.

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "scheduler/store.hpp"

namespace scheduler {

struct CreateScheduledTaskRequest {
  std::optional<std::string> title;
  std::string cron;
  std::string prompt;
  std::optional<std::string> mode;
  std::optional<bool> enabled;
  static const core::RecordDesc& record();
};

// The task named by id, with any of its own fields but its times and its last run.
struct UpdateScheduledTaskRequest {
  std::string id;
  core::Changes<ScheduledTask> changes;
  static const core::RecordDesc& record();
};

// Newest updated_at first (whole seconds; an unreadable time counts as 0), then id descending.
void sort_task_list(std::vector<ScheduledTask>& tasks);

core::Result<std::vector<ScheduledTask>> list_scheduled_tasks_cmd();
core::Result<ScheduledTask> create_scheduled_task(const CreateScheduledTaskRequest& req);
core::Result<ScheduledTask> create_scheduled_task_cmd(const CreateScheduledTaskRequest& req);
core::Result<ScheduledTask> update_scheduled_task_cmd(UpdateScheduledTaskRequest req);
core::Status delete_scheduled_task_cmd(std::string_view task_id);
core::Result<ScheduledTask> create_scheduled_task_from_text_cmd(std::string_view text);

}  // namespace scheduler
