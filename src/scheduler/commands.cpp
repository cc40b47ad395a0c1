/*
 * Fills a command table with the scheduler's commands, pairing the name of each and its argument
 * names with its handler. The run-now command goes in through add_task, the others through
 * add_sync. Nothing is kept here: the table belongs to the caller.
 */
#include "scheduler/commands.hpp"

#include "core/commands.hpp"
#include "scheduler/heartbeat.hpp"
#include "scheduler/run.hpp"
#include "scheduler/tasks.hpp"

namespace scheduler {

void register_commands(core::CommandTable& t) {
  core::add_sync(t, "list_scheduled_tasks_cmd", {}, list_scheduled_tasks_cmd);
  core::add_sync(t, "create_scheduled_task_cmd", {"req"}, create_scheduled_task_cmd);
  core::add_sync(t, "update_scheduled_task_cmd", {"req"}, update_scheduled_task_cmd);
  core::add_sync(t, "delete_scheduled_task_cmd", {"taskId"}, delete_scheduled_task_cmd);
  core::add_sync(t, "create_scheduled_task_from_text_cmd", {"text"}, create_scheduled_task_from_text_cmd);
  core::add_task(t, "run_scheduled_task_now_cmd", {"taskId"}, run_scheduled_task_now_cmd);
  core::add_sync(t, "trigger_heartbeat_cmd", {"characterId"}, trigger_heartbeat_cmd);
}

}  // namespace scheduler
