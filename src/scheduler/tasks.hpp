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

struct UpdateScheduledTaskRequest {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> cron;
  std::optional<std::string> prompt;
  std::optional<std::string> mode;
  std::optional<bool> enabled;
  static const core::RecordDesc& record();
};

// Newest updated_at first (whole seconds; an unreadable time counts as 0), then id descending.
void sort_task_list(std::vector<ScheduledTask>& tasks);

core::Result<std::vector<ScheduledTask>> list_scheduled_tasks_cmd();
core::Result<ScheduledTask> create_scheduled_task(const CreateScheduledTaskRequest& req);
core::Result<ScheduledTask> create_scheduled_task_cmd(const CreateScheduledTaskRequest& req);
core::Result<ScheduledTask> update_scheduled_task_cmd(const UpdateScheduledTaskRequest& req);
core::Status delete_scheduled_task_cmd(std::string_view task_id);
core::Result<ScheduledTask> create_scheduled_task_from_text_cmd(std::string_view text);

}  // namespace scheduler
