#pragma once
// The scheduler's threads: the cron and heartbeat loops, and the pool their due runs go to. The
// loops are started once by app after the shell is built; app stops the pool at exit.

namespace core {
class TaskPool;
}

namespace scheduler {

// Starts the cron and heartbeat loops as background threads (core/background.hpp), once per
// process; later calls do nothing. Any thread may call it.
void start_scheduler_threads();

// Where the due scheduled tasks and the heartbeats run, each a job of its own; app stops it at exit.
core::TaskPool& scheduler_run_pool();

}  // namespace scheduler
