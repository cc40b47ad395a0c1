#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "scheduler/commands.hpp"
#include "scheduler/cron_thread.hpp"
#include "scheduler/heartbeat.hpp"

namespace scheduler {

void start_scheduler_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      std::thread(cron_thread_main).detach();
      std::thread(heartbeat_thread).detach();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "无法启动定时任务线程: %s\n", e.what());
    }
  });
}

}  // namespace scheduler
