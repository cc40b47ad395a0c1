#pragma once

namespace core {
class CommandTable;
}

namespace scheduler {

void register_commands(core::CommandTable& table);

// Starts the cron thread and the heartbeat thread, once per process; later calls do nothing.
void start_scheduler_threads();

}  // namespace scheduler
