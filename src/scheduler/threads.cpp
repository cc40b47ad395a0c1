#include <mutex>

#include "core/background.hpp"
#include "core/executor.hpp"
#include "scheduler/threads.hpp"
#include "scheduler/cron_thread.hpp"
#include "scheduler/heartbeat.hpp"

namespace scheduler {

void start_scheduler_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::start_background_thread("zv-cron", cron_scheduler_loop);
    core::start_background_thread("zv-heartbeat", heartbeat_loop);
  });
}

core::TaskPool& scheduler_run_pool() {
  // Never destroyed: a run may still wait for the model past the stop at exit.
  static auto* pool = new core::TaskPool("zv-sched-run", 0, 64);
  return *pool;
}

}  // namespace scheduler
