#pragma once

namespace core {
class CommandTable;
class TaskPool;
}

namespace scheduler {

void register_commands(core::CommandTable& table);

// Starts the cron and heartbeat loops as background threads (core/background.hpp), once per
// process; later calls do nothing.
void start_scheduler_threads();

// Where the due scheduled tasks and the heartbeats run, each a job of its own; app stops it at exit.
core::TaskPool& scheduler_run_pool();

}  // namespace scheduler
